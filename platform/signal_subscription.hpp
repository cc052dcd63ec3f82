#pragma once

#include <initializer_list>

#include "platform/error.hpp"
#include "platform/signal_queue.hpp"

namespace connserver {

// Subscribes `queue` to `signals` for the rest of the process's life: from
// this call on, each of them is put into `queue` without waiting (dropped
// when the queue is full) and no longer ends the process, also when it was
// ignored or blocked at start: they are unblocked for the calling thread,
// which is the one that receives them (tasks keep them blocked; see
// StartTask). The handler runs with every signal blocked and saves
// and restores errno; the calls it interrupts fail with EINTR, so every
// blocking call in the program retries on EINTR. `queue` must outlive the
// process's threads.
Error Notify(SignalQueue& queue, std::initializer_list<int> signals);

}  // namespace connserver
