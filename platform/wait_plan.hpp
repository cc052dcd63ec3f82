#pragma once

#include "platform/blocking_queue.hpp"
#include "platform/parallelism.hpp"

namespace connserver {

// How the accept loop and the handler wait for each other, fitted to the
// CPUs the process can use (bench/README.md has the measurements):
//  - two CPUs or more: each side spins briefly before it sleeps, which
//    keeps a loaded pipeline from sleeping at every hand-off;
//  - less than two (one CPU in the affinity mask, or a CPU quota below two
//    CPUs): no spin, which there would only keep the partner off the CPU
//    or use up the quota; a waiter yields the CPU a few times, then
//    sleeps. Under a quota the threads are also kept on one CPU, so that
//    they wake each other on it rather than across CPUs, which costs the
//    quota more CPU per connection than the work itself;
//  - nothing known: as for two CPUs or more.
// The plan is made once, at start. A machine whose affinity or quota
// changes later is still served correctly by it, if less quickly.
struct WaitPlan {
  QueueSpin queue;
  // Bind the threads to the CPU the process starts on (ShareOneCpu).
  bool shareOneCpu = false;
};

WaitPlan PlanWaits(const Parallelism& cpus) noexcept;

}  // namespace connserver
