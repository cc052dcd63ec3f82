// PlanWaits with the way fixed instead of measured, linked into builds of
// connserver that compare.sh runs next to the real one (connserver_apart,
// connserver_together, connserver_cpus_rule; bench/CMakeLists.txt).
// CONNSERVER_FIXED_WAYS names a HandOffPlan::Ways; with
// CONNSERVER_FIXED_ONE_CPU_TOGETHER it is used only with more than one CPU,
// and at most one goes together, as the real plan does.

#include "platform/handoff/wait_plan.hpp"

namespace connserver {

HandOffPlan PlanWaits(const Parallelism& cpus) noexcept {
  auto ways = HandOffPlan::Ways::CONNSERVER_FIXED_WAYS;
#if defined(CONNSERVER_FIXED_ONE_CPU_TOGETHER)
  const double effective = cpus.Effective();
  if (effective > 0 && effective <= 1) {
    ways = HandOffPlan::Ways::kTogether;
  }
#else
  static_cast<void>(cpus);
#endif
  return HandOffPlan{SpinLimits{}, ways};
}

}  // namespace connserver
