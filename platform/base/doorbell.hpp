#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace connserver {

// The one way the program's own threads wait for each other (the hand-off
// queue's ParkingSpot aside): a waiter reads Rings(), checks its condition
// and calls WaitPast with what it read; whoever makes the condition true
// calls Ring. Wakes may be spurious, so waiters check again.
//
// Safe in a signal handler and while other threads are stuck: Ring is two
// atomics and, only while someone waits, one futex wake; it takes no lock,
// allocates nothing and keeps errno.
class Doorbell {
 public:
  std::uint32_t Rings() const noexcept { return rings_.load(); }

  // Wakes every waiter. Async-signal-safe.
  void Ring() noexcept;

  // Waits while the count is still `seen`, until `until` at the latest
  // (steady_clock is CLOCK_MONOTONIC); max() waits without a bound.
  void WaitPast(std::uint32_t seen,
                std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) noexcept;

 private:
  // Sequentially consistent: a waiter counts itself in before it reads the
  // rings, a ringer adds its ring before it reads the waiters, so one of
  // the two always sees the other.
  std::atomic<std::uint32_t> rings_{0};
  std::atomic<std::uint32_t> waiters_{0};
};

}  // namespace connserver
