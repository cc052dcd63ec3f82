/*
 * Maps the CPUs usable at once to a hand-off plan.
 */
#include "platform/handoff/wait_plan.hpp"

namespace connserver {

HandOffPlan PlanWaits(const Parallelism& cpus) noexcept {
  const double effective = cpus.Effective();
  // Zero means unknown, so it is measured; a 0.5 quota gives together.
  const bool oneCpu = effective > 0 && effective <= 1;
  return HandOffPlan{SpinLimits{}, oneCpu ? HandOffPlan::Ways::kTogether : HandOffPlan::Ways::kMeasured};
}

}  // namespace connserver
