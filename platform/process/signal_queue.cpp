#include "platform/process/signal_queue.hpp"

#include <cerrno>

namespace connserver {

// make_unique value-initialises the slots: all 0, free.
SignalQueue::SignalQueue(std::size_t capacity)
    : capacity_(capacity < 1 ? 1 : capacity), slots_(std::make_unique<std::atomic<int>[]>(capacity_)) {
  // Fails only for a value above SEM_VALUE_MAX.
  static_cast<void>(::sem_init(&ready_, 0, 0));
}

// Fails only for a semaphore that was never initialised.
SignalQueue::~SignalQueue() { static_cast<void>(::sem_destroy(&ready_)); }

bool SignalQueue::TryPut(int signo) noexcept {
  received_.store(true, std::memory_order_release);
  for (std::size_t i = 0; i < capacity_; ++i) {
    int expected = 0;
    if (slots_[i].compare_exchange_strong(expected, signo, std::memory_order_release, std::memory_order_relaxed)) {
      // Fails only past SEM_VALUE_MAX; the count never exceeds the slots.
      static_cast<void>(::sem_post(&ready_));
      return true;
    }
  }
  return false;
}

int SignalQueue::Take() noexcept {
  while (::sem_wait(&ready_) != 0) {
    // Only EINTR is possible on a valid semaphore.
  }
  for (;;) {
    for (std::size_t i = 0; i < capacity_; ++i) {
      const int signo = slots_[i].exchange(0, std::memory_order_acquire);
      if (signo != 0) {
        return signo;
      }
    }
  }
}

}  // namespace connserver
