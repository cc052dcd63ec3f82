#pragma once

#include "platform/handoff/hand_off_queue.hpp"
#include "platform/cpu/parallelism.hpp"

namespace connserver {

// How the accept loop and the handler meet: on at most one CPU (affinity or
// quota) always together, since two threads there can only take turns;
// otherwise as HandOffChoice measures. No thread is bound to a CPU: binding
// would hold the process to fewer CPUs than a quota gives it.
HandOffPlan PlanWaits(const Parallelism& cpus) noexcept;

}  // namespace connserver
