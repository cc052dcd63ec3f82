#include "platform/process/signal_queue.hpp"

namespace connserver {

// make_unique value-initialises the slots: all 0, free.
SignalQueue::SignalQueue(std::size_t capacity)
    : capacity_(capacity < 1 ? 1 : capacity), slots_(std::make_unique<std::atomic<int>[]>(capacity_)) {}

bool SignalQueue::TryPut(int signo) noexcept {
  received_.store(true, std::memory_order_release);
  for (std::size_t i = 0; i < capacity_; ++i) {
    int expected = 0;
    if (slots_[i].compare_exchange_strong(expected, signo, std::memory_order_release, std::memory_order_relaxed)) {
      put_.Ring();
      return true;
    }
  }
  return false;
}

int SignalQueue::Take() noexcept {
  for (;;) {
    const std::uint32_t seen = put_.Rings();
    for (std::size_t i = 0; i < capacity_; ++i) {
      const int signo = slots_[i].exchange(0, std::memory_order_acquire);
      if (signo != 0) {
        return signo;
      }
    }
    put_.WaitPast(seen);
  }
}

}  // namespace connserver
