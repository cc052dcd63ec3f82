#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace connserver {

// The one way the process's own threads wait for each other (the hand-off
// queue aside): a count of rings that a waiter watches change. A waiter
// reads Rings(), checks its condition, and calls WaitPast with what it
// read; whoever makes the condition true then calls Ring. Wakes may be
// spurious, so waiters check again.
//
// Safe in a signal handler and under a frozen log: Ring is two atomics and
// at most one futex wake, and takes no lock, allocates nothing and keeps
// errno. While nobody waits it makes no system call.
class Doorbell {
 public:
  std::uint32_t Rings() const noexcept { return rings_.load(); }

  // Wakes every waiter. Async-signal-safe.
  void Ring() noexcept;

  // Waits while the count is still `seen`, until `until` at the latest
  // (steady_clock, which is CLOCK_MONOTONIC); max() waits without a bound.
  void WaitPast(std::uint32_t seen,
                std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) noexcept;

 private:
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
  // Both sequentially consistent: a waiter counts itself in before it
  // reads the rings, a ringer adds its ring before it reads the waiters,
  // so one of the two always sees the other.
  std::atomic<std::uint32_t> rings_{0};
  std::atomic<std::uint32_t> waiters_{0};
};

}  // namespace connserver
