// PlanWaits with the way fixed instead of fitted to the CPUs, linked into
// builds of connserver that compare.sh runs next to the real one
// (connserver_apart, connserver_together, connserver_together_bound;
// bench/CMakeLists.txt). CONNSERVER_FIXED_WAYS names a
// HandOffPlan::Ways; CONNSERVER_FIXED_PIN also binds the process to the
// lowest CPU of its mask before the tasks start, as the program once did
// under a quota.

#include "platform/handoff/wait_plan.hpp"

#if defined(CONNSERVER_FIXED_PIN)
#include "platform/handoff/cpu_affinity.hpp"
#endif

namespace connserver {

HandOffPlan PlanWaits(const Parallelism& /*cpus*/) noexcept {
#if defined(CONNSERVER_FIXED_PIN)
  static_cast<void>(PinToLowestCpus(1));
#endif
  return HandOffPlan{SpinLimits{}, HandOffPlan::Ways::CONNSERVER_FIXED_WAYS};
}

}  // namespace connserver
