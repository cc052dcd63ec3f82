#pragma once

#include <initializer_list>

#include "platform/base/error.hpp"
#include "platform/process/signal_queue.hpp"

namespace connserver {

// From this call on, each of `signals` is put into `queue` without waiting
// (dropped when it is full, but seen by Received) instead of ending the
// process, also when it was ignored or blocked at start: they are unblocked
// for the calling thread, which receives them while the other threads keep
// them blocked (StartTask). One already pending reaches the queue before
// this returns. The handler runs with every signal blocked and keeps errno;
// the calls it interrupts fail with EINTR, so every blocking call retries
// on EINTR. `queue` must outlive the process's threads.
Error SubscribeSignals(SignalQueue& queue, std::initializer_list<int> signals);

// Blocks `signals` (valid ones) for the calling thread and the threads it
// starts from then on, which so leave them to a thread that has them
// unblocked.
void BlockSignals(std::initializer_list<int> signals) noexcept;

}  // namespace connserver
