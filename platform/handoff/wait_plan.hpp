#pragma once

#include "platform/handoff/hand_off_queue.hpp"
#include "platform/cpu/parallelism.hpp"

namespace connserver {

// How the accept loop and the handler meet, fitted to the CPUs the process
// can use (bench/README.md has the measurements):
//  - at most one CPU (one in the affinity mask, or a CPU quota of one or
//    less): the accept loop serves every connection itself and the handler
//    sleeps; two threads on one CPU can only take turns, two thread
//    switches per connection that one thread does not pay;
//  - more, or nothing known: measured as it runs (HandOffChoice), apart
//    (a pipeline, each side spinning briefly before it sleeps) while that
//    is faster, together otherwise.
// No thread is bound to a CPU: a single thread serving everything needs no
// binding to stay on one CPU, and binding would hold the process to fewer
// CPUs than a quota gives it.
HandOffPlan PlanWaits(const Parallelism& cpus) noexcept;

}  // namespace connserver
