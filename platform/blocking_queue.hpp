#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace connserver {

// A first-in first-out queue of fixed capacity shared between threads.
// Put waits while the queue is full and Take while it is empty. A Put can
// be given a stop token, which ends its wait: a producer never stays stuck
// behind a consumer that no longer takes.
template <typename T>
class BlockingQueue {
 public:
  // `capacity` must be at least 1.
  explicit BlockingQueue(std::size_t capacity)
      : capacity_(capacity < 1 ? 1 : capacity), slots_(std::make_unique<T[]>(capacity_)) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  std::size_t Capacity() const noexcept { return capacity_; }

  // Moves `item` into the queue, waiting while it is full, and returns
  // true. Returns false, leaving `item` with the caller, when `stop` is
  // requested before room frees up (also when it was requested before).
  bool Put(T& item, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (count_ == capacity_) {
      if (!stop.stop_possible()) {
        notFull_.wait(lock, [this] { return count_ < capacity_; });
      } else if (!WaitForRoomOrStop(lock, stop)) {
        return false;
      }
    }
    slots_[(head_ + count_) % capacity_] = std::move(item);
    ++count_;
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Removes and returns the oldest item, waiting while the queue is empty.
  T Take() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [this] { return count_ > 0; });
    T item = std::move(slots_[head_]);
    head_ = (head_ + 1) % capacity_;
    --count_;
    lock.unlock();
    // Notifying after unlocking lets the woken thread take mu_ at once.
    notFull_.notify_one();
    return item;
  }

  // Moves `item` in if there is room and returns true; never waits.
  bool TryPut(T& item) {
    std::unique_lock lock(mu_);
    if (count_ == capacity_) {
      return false;
    }
    slots_[(head_ + count_) % capacity_] = std::move(item);
    ++count_;
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

 private:
  // Called with `lock` held on a full queue; returns with it held, true
  // once there is room, false once `stop` is requested first.
  bool WaitForRoomOrStop(std::unique_lock<std::mutex>& lock, const std::stop_token& stop) {
    auto wakeProducer = [this] {
      const std::lock_guard guard(mu_);
      notFull_.notify_all();
    };
    for (;;) {
      // The callback takes mu_, so it is registered and unregistered while
      // mu_ is free: registering runs it at once when stop was already
      // requested, and unregistering waits for one that is running on the
      // stopping thread.
      lock.unlock();
      {
        const std::stop_callback<decltype(wakeProducer)> wake(stop, wakeProducer);
        lock.lock();
        notFull_.wait(lock, [&] { return count_ < capacity_ || stop.stop_requested(); });
        lock.unlock();
      }
      lock.lock();
      if (count_ < capacity_) {
        return true;
      }
      if (stop.stop_requested()) {
        return false;
      }
    }
  }

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable notFull_;   // waited on by Put, under mu_
  std::condition_variable notEmpty_;  // waited on by Take, under mu_
  std::unique_ptr<T[]> slots_;        // ring buffer; guarded by mu_
  std::size_t head_ = 0;              // guarded by mu_
  std::size_t count_ = 0;             // guarded by mu_
};

}  // namespace connserver
