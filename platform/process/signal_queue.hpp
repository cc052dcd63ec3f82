#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>

#include "platform/base/error.hpp"
#include "platform/base/doorbell.hpp"

namespace connserver {

// A bounded queue of signal numbers that a signal handler can put into
// (TryPut takes no lock and keeps errno). Take returns waiting signals in
// no particular order.
class SignalQueue {
 public:
  // `capacity` must be at least 1.
  explicit SignalQueue(std::size_t capacity);
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Adds `signo` (non-zero) and returns true, or returns false at once when
  // the queue is full. Async-signal-safe.
  bool TryPut(int signo) noexcept;

  // Whether TryPut has ever been called, its signal kept or dropped: lets
  // the subscriber see that a signal came before it went on.
  bool Received() const noexcept { return received_.load(); }

  // Removes and returns a signal number, waiting while the queue is empty.
  int Take() noexcept;

 private:
  const std::size_t capacity_;
  std::unique_ptr<std::atomic<int>[]> slots_;  // 0 marks a free slot
  Doorbell put_;                               // rung by each TryPut that keeps its signal
  std::atomic<bool> received_{false};
};

// From this call on, each of `signals` is put into `queue` without waiting
// (dropped when it is full, but seen by Received) instead of ending the
// process, also when it was ignored or blocked at start: they are unblocked
// for the calling thread, so one already pending reaches the queue before
// this returns. Other threads receive them only where they have them
// unblocked. The handler runs with every signal blocked and keeps errno;
// the calls it interrupts fail with EINTR, so every blocking call retries
// on EINTR. `queue` must outlive the process's threads. Errors read
// "<call>: <cause>" or "invalid signal <n>", for the caller to say what
// it was setting up.
Error SubscribeSignals(SignalQueue& queue, std::initializer_list<int> signals);

// Blocks `signals` (valid ones) for the calling thread and the threads it
// starts from then on, leaving them to a thread that has them unblocked.
void BlockSignals(std::initializer_list<int> signals) noexcept;

}  // namespace connserver
