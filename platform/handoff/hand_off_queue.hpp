#pragma once

#include <cstddef>

#include "platform/handoff/blocking_queue.hpp"
#include "platform/handoff/hand_off_choice.hpp"

namespace connserver {

// How a HandOffQueue's two sides meet.
struct HandOffPlan {
  enum class Ways {
    kMeasured,       // apart or together, as HandOffChoice measures
    kTogether,       // the producer serves every item it can
    kApart,          // every item is handed over (what a queue without `serve` does)
  };
  SpinLimits spins;  // for the waits of the queue beneath
  Ways ways = Ways::kMeasured;
};

// A BlockingQueue from one producer thread to its consumers, where the
// producer serves an item itself while the queue is empty and HandOffChoice
// finds that the better way. Each item is served once, and only after every
// earlier one was taken (a consumer may still be busy with it).
// model/handoff.pml checks this (its SERVE configurations).
template <typename T>
class HandOffQueue {
 public:
  // Serves the item (what a consumer does with one it takes).
  using Serve = void (*)(T&);

  // `serve` may be null: every item is then handed over.
  explicit HandOffQueue(std::size_t capacity, HandOffPlan plan = {}, Serve serve = nullptr)
      : queue_(capacity, plan.spins),
        serve_(plan.ways == HandOffPlan::Ways::kApart ? nullptr : serve),
        choice_(serve_ != nullptr && plan.ways == HandOffPlan::Ways::kMeasured) {}
  HandOffQueue(const HandOffQueue&) = delete;
  HandOffQueue& operator=(const HandOffQueue&) = delete;

  // Serves `item` here or (when that is not the way) moves it into the
  // queue, waiting while the queue is full. One producer thread only.
  void Put(T& item) {
    if (serve_ != nullptr && choice_.Current() == HandOffChoice::Way::kTogether && queue_.Empty()) {
      serve_(item);
    } else {
      queue_.Put(item);
    }
    // An item handed over while together waited behind a queued one
    // counts too: a window's time is what the way costs per item.
    choice_.Counted();
  }

  // Removes and returns the oldest item, waiting while the queue is empty.
  T Take() { return queue_.Take(); }

 protected:
  // For tests, which queue an item without serving it.
  BlockingQueue<T> queue_;

 private:
  const Serve serve_;
  // Used by the producer alone, in Put.
  HandOffChoice choice_;
};

}  // namespace connserver
