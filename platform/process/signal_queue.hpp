#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "platform/process/doorbell.hpp"

namespace connserver {

// A bounded queue of signal numbers that a signal handler can put into
// (TryPut takes no lock and keeps errno: atomics and a Doorbell). Take
// returns waiting signals in no particular order.
class SignalQueue {
 public:
  // `capacity` must be at least 1.
  explicit SignalQueue(std::size_t capacity);
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Adds `signo` (non-zero) and returns true, or returns false at once when
  // the queue is full. Async-signal-safe.
  bool TryPut(int signo) noexcept;

  // Whether TryPut has ever been called, its signal kept or dropped, taken
  // or not: lets the subscriber see that a signal came before it went on.
  bool Received() const noexcept { return received_.load(std::memory_order_acquire); }

  // Removes and returns a signal number, waiting while the queue is empty.
  int Take() noexcept;

 private:
  static_assert(std::atomic<int>::is_always_lock_free);

  const std::size_t capacity_;
  // 0 marks a free slot.
  std::unique_ptr<std::atomic<int>[]> slots_;
  Doorbell put_;  // rung by each TryPut that keeps its signal
  static_assert(std::atomic<bool>::is_always_lock_free);
  std::atomic<bool> received_{false};
};

}  // namespace connserver
