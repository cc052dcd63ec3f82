#include "platform/log/log_line.hpp"

#include <cstring>

namespace connserver {
namespace {

void PutTwoDigits(char* p, int value) noexcept {
  p[0] = static_cast<char>('0' + value / 10 % 10);
  p[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

void FormatLogPrefix(const std::tm& tm, std::span<char, kLogPrefixSize> out) noexcept {
  int year = (tm.tm_year + 1900) % 10000;
  if (year < 0) {
    year += 10000;
  }
  char* p = out.data();
  PutTwoDigits(p, year / 100);
  PutTwoDigits(p + 2, year % 100);
  p[4] = '/';
  PutTwoDigits(p + 5, tm.tm_mon + 1);
  p[7] = '/';
  PutTwoDigits(p + 8, tm.tm_mday);
  p[10] = ' ';
  PutTwoDigits(p + 11, tm.tm_hour);
  p[13] = ':';
  PutTwoDigits(p + 14, tm.tm_min);
  p[16] = ':';
  PutTwoDigits(p + 17, tm.tm_sec);
  p[19] = ' ';
}

void LocalLogPrefix(std::time_t when, std::span<char, kLogPrefixSize> out) noexcept {
  // Per thread, so the cache needs no lock. localtime_r takes glibc's
  // time-zone lock; the cache keeps that off the per-line path.
  thread_local std::time_t cachedSecond = -1;
  thread_local char cachedPrefix[kLogPrefixSize];
  if (when != cachedSecond) {
    std::tm tm{};
    if (::localtime_r(&when, &tm) == nullptr) {
      // Both fail only for a year past what int holds; tm then stays
      // zeroed, which still gives a prefix of the right shape.
      static_cast<void>(::gmtime_r(&when, &tm));
    }
    FormatLogPrefix(tm, cachedPrefix);
    cachedSecond = when;
  }
  std::memcpy(out.data(), cachedPrefix, kLogPrefixSize);
}

std::size_t FinishLogLine(std::time_t when, char* line, std::size_t size) noexcept {
  LocalLogPrefix(when, std::span<char, kLogPrefixSize>(line, kLogPrefixSize));
  char* const end = line + kLogPrefixSize + size;
  if (size == 0 || end[-1] != '\n') {
    *end = '\n';
    return kLogPrefixSize + size + 1;
  }
  return kLogPrefixSize + size;
}

std::string ComposeLogLine(std::time_t when, std::string_view message) {
  std::string line(kLogPrefixSize + message.size() + 1, '\0');
  message.copy(line.data() + kLogPrefixSize, message.size());
  line.resize(FinishLogLine(when, line.data(), message.size()));
  return line;
}

}  // namespace connserver
