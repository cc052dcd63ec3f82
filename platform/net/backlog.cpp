/*
 * Works out a listen backlog from the kernel's somaxconn setting: the file is read once, its text
 * parsed, and the result kept for the life of the process.
 */
#include "platform/net/backlog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/base/unique_fd.hpp"

namespace connserver {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int ReadBacklog() noexcept {
  UniqueFd file(::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) {
    return kDefaultBacklog;
  }
  char buf[64];
  ssize_t n = 0;
  do {
    n = ::read(file.Get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    return kDefaultBacklog;
  }
  return ParseBacklog(std::string_view(buf, static_cast<std::size_t>(n)));
}

}  // namespace

int ParseBacklog(std::string_view contents) noexcept {
  std::size_t i = 0;
  while (i < contents.size() && IsSpace(contents[i])) {
    ++i;
  }
  long long value = 0;
  std::size_t digits = 0;
  // Stops at the first whitespace after the number, so "4096\n" gives 4096, while "12x" gives the
  // default and not 12.
  for (; i < contents.size() && !IsSpace(contents[i]); ++i, ++digits) {
    const char c = contents[i];
    if (c < '0' || c > '9') {
      return kDefaultBacklog;
    }
    value = value * 10 + (c - '0');
    // Clamping after each digit keeps the next value * 10 + 9 well inside long long, however many
    // digits follow.
    if (value > INT_MAX) {
      value = INT_MAX;  // saturate; the kernel caps it at somaxconn anyway
    }
  }
  if (digits == 0 || value == 0) {
    return kDefaultBacklog;
  }
  return static_cast<int>(value);
}

int ListenBacklog() noexcept {
  static const int backlog = ReadBacklog();
  return backlog;
}

}  // namespace connserver
