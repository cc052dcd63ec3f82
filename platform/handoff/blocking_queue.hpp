#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "platform/base/mutex.hpp"
#include "platform/handoff/parking_spot.hpp"

namespace connserver {

// How long each side of a BlockingQueue spins at most before it sleeps.
struct SpinLimits {
  // Under load the accept loop waits for room about as long as the handler
  // takes to write and close: riding that out keeps it from sleeping.
  std::chrono::nanoseconds put{std::chrono::microseconds(100)};
  // An empty queue mostly means an accept loop asleep in accept: this only
  // catches a producer just behind.
  std::chrono::nanoseconds take{std::chrono::microseconds(5)};
};

// A first-in first-out queue of fixed capacity shared between threads; Put
// waits while it is full and Take while it is empty (ParkingSpot: a wake-up
// system call only for a side that is asleep).
template <typename T>
class BlockingQueue {
 public:
  // `capacity` must be at least 1.
  explicit BlockingQueue(std::size_t capacity, SpinLimits spin = {})
      : capacity_(capacity < 1 ? 1 : capacity), spin_(spin), slots_(std::make_unique<T[]>(capacity_)) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Whether the queue holds nothing at this moment.
  bool Empty() const noexcept { return count_.load() == 0; }

  // Moves `item` into the queue, waiting while it is full.
  void Put(T& item) {
    while (!TryPut(item)) {
      roomFreed_.Wait([this] { return count_.load() < capacity_; }, spin_.put);
    }
  }

  // Removes and returns the oldest item, waiting while the queue is empty.
  T Take() {
    T item;
    while (!TryTake(item)) {
      itemAdded_.Wait([this] { return count_.load() > 0; }, spin_.take);
    }
    return item;
  }

  // Moves `item` in if there is room and returns true; never waits.
  bool TryPut(T& item) {
    {
      const MutexLock lock(mu_);
      const std::size_t count = count_.load(std::memory_order_relaxed);
      if (count == capacity_) {
        return false;
      }
      slots_[(head_ + count) % capacity_] = std::move(item);
      count_.store(count + 1);
    }
    itemAdded_.Wake();
    return true;
  }

 private:
  bool TryTake(T& out) {
    {
      const MutexLock lock(mu_);
      const std::size_t count = count_.load(std::memory_order_relaxed);
      if (count == 0) {
        return false;
      }
      out = std::move(slots_[head_]);
      head_ = (head_ + 1) % capacity_;
      count_.store(count - 1);
    }
    roomFreed_.Wake();
    return true;
  }

  const std::size_t capacity_;
  const SpinLimits spin_;
  // Held only to move an item in or out, never across a wait.
  Mutex mu_;
  const std::unique_ptr<T[]> slots_ GUARDED_BY(mu_);  // the ring
  std::size_t head_ GUARDED_BY(mu_) = 0;
  // Written under mu_; read without it by waiters deciding whether to go on
  // waiting (decided again under mu_).
  std::atomic<std::size_t> count_{0};
  ParkingSpot roomFreed_;  // producers wait here while the queue is full
  ParkingSpot itemAdded_;  // consumers wait here while it is empty
};

}  // namespace connserver
