/*
 * Runs ChooseOptionSource over a table of made-up probe results, with no real sockets. Each row
 * says whether the listener took the options and what was read back from the accepted sockets, and
 * names the expected source. Most rows spoil a single input of an otherwise good probe, so a wrong
 * answer points at the check that failed.
 */
#include "platform/net/connection_options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace connserver {
namespace {

using Read = std::optional<ConnectionOptionValues>;

// The count of 9 is also the wanted one, so the row for a wrong count uses 5 instead.
constexpr ConnectionOptionValues kKernelDefaults{0, 0, 7200, 75, 9};

// Changes one field of a copy, so With(&ConnectionOptionValues::keepIdle, 7200) differs from the
// wanted values in the idle time alone.
ConnectionOptionValues With(int ConnectionOptionValues::*field, int value) {
  ConnectionOptionValues v = kWantedConnectionOptions;
  v.*field = value;
  return v;
}

struct Case {
  std::string name;
  bool listenerTookThem;
  // One entry per probed socket; nullopt stands for a failed read, and an empty list must give
  // kPerConnection.
  std::vector<Read> accepted;
  OptionSource want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ChooseOptionSourceTest : public ::testing::TestWithParam<Case> {};

TEST_P(ChooseOptionSourceTest, TrustsTheListenerOnlyWhenEverySocketProbedCarriesAllFive) {
  EXPECT_EQ(ChooseOptionSource(GetParam().listenerTookThem, GetParam().accepted), GetParam().want);
}

const auto kPer = OptionSource::kPerConnection;
const auto kListener = OptionSource::kListener;

// Row names become test names, so they must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, ChooseOptionSourceTest,
    ::testing::Values(
        Case{"AllFiveInherited", true, {kWantedConnectionOptions}, kListener},
        Case{"BooleansReadBackAsAnyNonZero", true, {ConnectionOptionValues{4, 8, 15, 15, 9}}, kListener},
        Case{"BothKindsInherit", true, {kWantedConnectionOptions, kWantedConnectionOptions}, kListener},
        Case{"NoDelayMissing", true, {With(&ConnectionOptionValues::noDelay, 0)}, kPer},
        Case{"KeepAliveMissing", true, {With(&ConnectionOptionValues::keepAlive, 0)}, kPer},
        Case{"KeepIdleMissing", true, {With(&ConnectionOptionValues::keepIdle, 7200)}, kPer},
        Case{"KeepIntervalMissing", true, {With(&ConnectionOptionValues::keepInterval, 75)}, kPer},
        Case{"KeepCountDiffers", true, {With(&ConnectionOptionValues::keepCount, 5)}, kPer},
        Case{"NothingInherited", true, {kKernelDefaults}, kPer},
        Case{"GetsockoptFailing", true, {std::nullopt}, kPer},
        // A Multipath listener's other kind of socket does not inherit, or
        // could not be probed: the first connection alone does not vouch.
        Case{"OtherKindMissingOne", true, {kWantedConnectionOptions, With(&ConnectionOptionValues::keepIdle, 7200)},
             kPer},
        Case{"OtherKindNotProbed", true, {kWantedConnectionOptions, std::nullopt}, kPer},
        Case{"ListenerRefusedOne", false, {kWantedConnectionOptions}, kPer},
        Case{"NothingProbed", true, {}, kPer}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace connserver
