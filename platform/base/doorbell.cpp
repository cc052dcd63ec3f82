#include "platform/base/doorbell.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace connserver {

void Doorbell::Ring() noexcept {
  rings_.fetch_add(1);
  if (waiters_.load() != 0) {
    const int savedErrno = errno;
    static_cast<void>(::syscall(SYS_futex, &rings_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0));
    errno = savedErrno;
  }
}

void Doorbell::WaitPast(std::uint32_t seen, std::chrono::steady_clock::time_point until) noexcept {
  const bool bounded = until != std::chrono::steady_clock::time_point::max();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
  const timespec deadline{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  waiters_.fetch_add(1);
  if (rings_.load() == seen) {
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time. A ring, a
    // timeout, EINTR and spurious wakes all return, for the caller to check.
    static_cast<void>(::syscall(SYS_futex, &rings_, FUTEX_WAIT_BITSET_PRIVATE, seen, bounded ? &deadline : nullptr,
                                nullptr, FUTEX_BITSET_MATCH_ANY));
  }
  waiters_.fetch_sub(1);
}

}  // namespace connserver
