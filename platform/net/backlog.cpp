/*
 * Turns the kernel's somaxconn limit into the backlog given to listen: ListenBacklog keeps the
 * result of one ReadBacklog, which passes the raw bytes to ParseBacklog, and unreadable or
 * unusable input ends in kDefaultBacklog.
 */
#include "platform/net/backlog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/base/unique_fd.hpp"

namespace connserver {
namespace {

constexpr std::string_view kSpaces = " \t\n\r\v\f";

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
  // Empty or all-blank text makes the search return npos, and min turns that into the full size
  // because remove_prefix must not pass the end. The field is then empty and value stays 0.
  contents.remove_prefix(std::min(contents.find_first_not_of(kSpaces), contents.size()));
  const std::string_view field = contents.substr(0, contents.find_first_of(kSpaces));
  long long value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') {
      return kDefaultBacklog;
    }
    // Saturated: the kernel caps it at somaxconn anyway.
    value = std::min<long long>(value * 10 + (c - '0'), INT_MAX);
  }
  return value == 0 ? kDefaultBacklog : static_cast<int>(value);
}

int ListenBacklog() noexcept {
  static const int backlog = ReadBacklog();
  return backlog;
}

}  // namespace connserver
