#pragma once

#include <initializer_list>

#include "platform/base/error.hpp"
#include "platform/process/signal_queue.hpp"

namespace connserver {

// Subscribes `queue` to `signals` for the rest of the process's life: from
// this call on, each of them is put into `queue` without waiting (dropped
// when the queue is full, but still counted by its Received) and no longer
// ends the process, also when it was ignored or blocked at start: they are
// unblocked for the calling thread, which is the one that receives them
// when the caller's other threads keep them blocked (StartTask). A signal
// already pending, say one left by a launcher that blocked it before exec,
// reaches the queue before this returns. The handler runs with every signal
// blocked and saves and restores errno; the calls it interrupts fail with
// EINTR, so every blocking call in the program retries on EINTR. `queue`
// must outlive the process's threads.
Error SubscribeSignals(SignalQueue& queue, std::initializer_list<int> signals);

}  // namespace connserver
