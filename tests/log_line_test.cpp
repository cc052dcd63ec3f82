/*
 * Pins the exact text of a log line: a 20-character local-time prefix, the message, and a newline
 * if it has none. The prefix cases fill a std::tm by hand, so no clock or time zone plays a part.
 * The whole-line cases start from a time_t, so they set TZ first.
 */
#include "platform/log/log_line.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace connserver {
namespace {

std::string Prefix(const std::tm& tm) {
  // The array has no room for a terminating NUL, so the string is built from the size. Comparing
  // it with 20-character literals also pins kLogPrefixSize.
  char out[kLogPrefixSize];
  FormatLogPrefix(tm, out);
  return std::string(out, kLogPrefixSize);
}

std::tm Tm(int year, int mon, int day, int hour, int min, int sec) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0. Nothing is normalised here, so a second of
  // 60 or a negative year reaches the formatter as given.
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return tm;
}

TEST(FormatLogPrefix, PadsEveryField) {
  EXPECT_EQ(Prefix(Tm(2026, 12, 20, 23, 59, 59)), "2026/12/20 23:59:59 ");
  EXPECT_EQ(Prefix(Tm(2027, 1, 2, 3, 4, 5)), "2027/01/02 03:04:05 ");
  EXPECT_EQ(Prefix(Tm(1970, 1, 1, 0, 0, 0)), "1970/01/01 00:00:00 ");
  EXPECT_EQ(Prefix(Tm(987, 6, 7, 8, 9, 10)), "0987/06/07 08:09:10 ");
  EXPECT_EQ(Prefix(Tm(2024, 2, 29, 12, 0, 60)), "2024/02/29 12:00:60 ");  // leap second
  // A year of more than four digits, or before year 0, keeps the shape:
  // four digits, the year modulo 10000, never a minus sign.
  EXPECT_EQ(Prefix(Tm(12027, 1, 2, 3, 4, 5)), "2027/01/02 03:04:05 ");
  EXPECT_EQ(Prefix(Tm(-1, 1, 2, 3, 4, 5)), "9999/01/02 03:04:05 ");
  // The remainder is brought above zero: -123 + 10000 = 9877.
  EXPECT_EQ(Prefix(Tm(-123, 1, 2, 3, 4, 5)), "9877/01/02 03:04:05 ");
}

// One test process per case (ctest runs each test alone), so TZ can be set.
class LogLineZone : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
};

TEST_F(LogLineZone, FollowsTz) {
  const std::time_t when = 1798761599;  // 2026-12-31 23:59:59 UTC
  SetZone("UTC0");
  EXPECT_EQ(ComposeLogLine(when, "m"), "2026/12/31 23:59:59 m\n");
  // POSIX TZ offsets count hours west of Greenwich, so EST5 is UTC-5 and JST-9 is UTC+9. One
  // second past `when` is midnight UTC on 1 January, still 19:00 on 31 December in EST.
  SetZone("EST5");
  EXPECT_EQ(ComposeLogLine(when + 1, "m"), "2026/12/31 19:00:00 m\n");
  SetZone("JST-9");
  EXPECT_EQ(ComposeLogLine(when + 2, "m"), "2027/01/01 09:00:01 m\n");
}

TEST(ComposeLogLine, AddsANewlineOnlyWhenMissing) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  const std::time_t when = 0;
  EXPECT_EQ(ComposeLogLine(when, "Gracefully shutting down the server"),
            "1970/01/01 00:00:00 Gracefully shutting down the server\n");
  EXPECT_EQ(ComposeLogLine(when, "Got new connection from 127.0.0.1:5\n"),
            "1970/01/01 00:00:00 Got new connection from 127.0.0.1:5\n");
  EXPECT_EQ(ComposeLogLine(when, ""), "1970/01/01 00:00:00 \n");
  EXPECT_EQ(ComposeLogLine(when, "two\n\n"), "1970/01/01 00:00:00 two\n\n");
}

}  // namespace
}  // namespace connserver
