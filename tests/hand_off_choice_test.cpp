#include "platform/handoff/hand_off_choice.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace connserver {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<FakeClock>;
  static time_point now() noexcept { return current; }
  static inline time_point current{};
};

using Choice = BasicHandOffChoice<FakeClock>;
using Way = Choice::Way;

// What an item costs the producer each way, window by window.
using Host = std::function<std::chrono::nanoseconds(Way way, int window)>;

// Runs `windows` windows of items through `choice`, each item taking what
// `host` says for the way the choice gives; returns the way each window
// ran (the way of its last item).
std::vector<Way> RunWindows(Choice& choice, const Host& host, int windows) {
  std::vector<Way> ran;
  for (int w = 0; w < windows; ++w) {
    Way way = choice.Current();
    for (std::uint32_t i = 0; i < Choice::kWindowItems; ++i) {
      way = choice.Current();
      FakeClock::current += host(way, w);
      choice.Counted();
    }
    ran.push_back(way);
  }
  return ran;
}

int Count(const std::vector<Way>& ran, Way way, std::size_t from = 0) {
  int n = 0;
  for (std::size_t i = from; i < ran.size(); ++i) {
    n += ran[i] == way ? 1 : 0;
  }
  return n;
}

Host Fixed(std::chrono::nanoseconds apart, std::chrono::nanoseconds together) {
  return [=](Way way, int) { return way == Way::kApart ? apart : together; };
}

struct HostCase {
  const char* name;
  Host host;
  Way mostly;  // the way at least 7 windows in 8 run, once settled
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class HandOffChoiceOn : public ::testing::TestWithParam<HostCase> {};

TEST_P(HandOffChoiceOn, SettlesOnTheFasterWay) {
  Choice choice(true);
  const std::vector<Way> ran = RunWindows(choice, GetParam().host, 80);
  // Settled after the first probe; from then on only probes run the other way.
  const int other = Count(ran, GetParam().mostly == Way::kApart ? Way::kTogether : Way::kApart, 16);
  EXPECT_LE(other, (80 - 16) / static_cast<int>(Choice::kProbeEvery) + 1);
  EXPECT_GE(Count(ran, GetParam().mostly, 64), 14) << "not settled by the end";
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HandOffChoiceOn,
    ::testing::Values(
        // A quiet host: the pipeline overlaps the two sides' work.
        HostCase{"QuietHostApartIsFaster", Fixed(15us, 20us), Way::kApart},
        // A host that takes the CPUs away: every hand-off waits for the other thread.
        HostCase{"BusyHostTogetherIsFaster", Fixed(50us, 22us), Way::kTogether},
        // Apart barely ahead: not worth its wake-ups and CPU.
        HostCase{"ApartWithinTheMargin", Fixed(19us, 20us), Way::kTogether},
        // Light load: both ways wait for clients.
        HostCase{"LightLoad", Fixed(400us, 400us), Way::kTogether},
        HostCase{"LightLoadEvenIfApartSeemsFaster", Fixed(300us, 400us), Way::kTogether}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(HandOffChoice, FollowsTheHostWhenItChanges) {
  Choice choice(true);
  // Quiet for 40 windows, busy for 40, quiet again.
  const Host host = [](Way way, int window) {
    const bool busy = window >= 40 && window < 80;
    return way == Way::kApart ? (busy ? 60us : 15us) : 20us;
  };
  const std::vector<Way> ran = RunWindows(choice, host, 120);
  const auto settled = [&](std::size_t from, std::size_t to, Way way) {
    int n = 0;
    for (std::size_t i = from; i < to; ++i) {
      n += ran[i] == way ? 1 : 0;
    }
    return n;
  };
  // Within two probe periods of each change it runs the faster way.
  EXPECT_GE(settled(24, 40, Way::kApart), 14);
  EXPECT_GE(settled(56, 80, Way::kTogether), 21);
  EXPECT_GE(settled(96, 120, Way::kApart), 21);
}

// After a pause (light load) a burst on a quiet host goes apart again
// within three windows, not a whole probe period later.
TEST(HandOffChoice, TriesApartSoonAfterAPause) {
  Choice choice(true);
  const Host quiet = Fixed(15us, 20us);
  RunWindows(choice, quiet, 24);
  ASSERT_EQ(choice.Current(), Way::kApart);
  FakeClock::current += 1s;  // nothing comes for a second
  const std::vector<Way> ran = RunWindows(choice, quiet, 4);
  EXPECT_EQ(ran[0], Way::kApart) << "the window over the pause ran as before";
  EXPECT_EQ(ran[1], Way::kTogether) << "light load goes together";
  EXPECT_EQ(ran[2], Way::kApart) << "apart not tried as the load came back";
  EXPECT_EQ(ran[3], Way::kApart);
}

TEST(HandOffChoice, NotMeasuredIsAlwaysTogether) {
  Choice choice(false);
  const std::vector<Way> ran = RunWindows(choice, Fixed(1us, 100us), 40);
  EXPECT_EQ(Count(ran, Way::kTogether), 40);
}

}  // namespace
}  // namespace connserver
