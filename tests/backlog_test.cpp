#include "platform/net/backlog.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <string>

namespace connserver {
namespace {

TEST(ParseBacklog, TakesTheFirstNumberOrFallsBack) {
  const struct {
    std::string_view contents;
    int want;
  } cases[] = {
      {"4096\n", 4096},
      {"4096", 4096},
      {"  511 \n", 511},
      {"1\n", 1},
      {"200 300\n", 200},
      {"65536\n", 65536},
      {"99999999999999999999\n", INT_MAX},  // saturates instead of wrapping
      {"", kDefaultBacklog},
      {"\n", kDefaultBacklog},
      {"0\n", kDefaultBacklog},
      {"-5\n", kDefaultBacklog},
      {"12abc\n", kDefaultBacklog},
      {"abc\n", kDefaultBacklog},
      {"+7\n", kDefaultBacklog},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseBacklog(c.contents), c.want) << "contents: \"" << c.contents << '"';
  }
  // What a listener gets when somaxconn says nothing usable is fixed: 128.
  EXPECT_EQ(ParseBacklog("none\n"), 128);
}

// The test runs where the server does: the same file decides for both.
// (The end-to-end test sets somaxconn and reads the listener's backlog.)
TEST(ListenBacklog, IsWhatTheSystemsSomaxconnSays) {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  std::string contents;
  const bool read = static_cast<bool>(std::getline(in, contents));
  EXPECT_EQ(ListenBacklog(), read ? ParseBacklog(contents) : kDefaultBacklog) << "somaxconn: " << contents;
}

}  // namespace
}  // namespace connserver
