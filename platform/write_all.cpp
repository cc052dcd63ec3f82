#include "platform/write_all.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>

namespace connserver {

int WriteAll(int fd, std::string_view data) noexcept {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // O_NONBLOCK belongs to the open file, which whoever started us
        // shares and may have set: wait for room as a blocking write would,
        // rather than drop the rest of a line and tear it. A reader that
        // goes meanwhile wakes the wait, and the next write reports it.
        pollfd room{fd, POLLOUT, 0};
        if (::poll(&room, 1, -1) < 0 && errno != EINTR) {
          return errno;
        }
        continue;
      }
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

int WriteAllBefore(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) noexcept {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    if (const int code = AwaitRoom(fd, deadline); code != 0) {
      return code;
    }
    // POLLERR or POLLHUP too: the write tells what went wrong, as it would
    // for WriteAll (EPIPE, or SIGPIPE).
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        continue;
      }
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

int AwaitRoom(int fd, std::chrono::steady_clock::time_point deadline) noexcept {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return ETIMEDOUT;
    }
    // Rounded up, so that a wait of less than a millisecond is not a spin.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd room{fd, POLLOUT, 0};
    const int ready = ::poll(&room, 1, static_cast<int>(std::min<long long>(wait, INT_MAX)));
    if (ready > 0) {
      return 0;
    }
    if (ready < 0 && errno != EINTR) {
      return errno;
    }
    // Interrupted, or the deadline, checked above.
  }
}

}  // namespace connserver
