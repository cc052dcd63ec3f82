#include "platform/wait_plan.hpp"

namespace connserver {
namespace {

// Enough rounds for a partner on the same CPU to run and make the
// condition true (one mostly does); few enough that a waiter whose partner
// is itself asleep gives up within a microsecond or two.
constexpr int kYieldRounds = 4;

constexpr BeforeSleep kSleepAtOnce{std::chrono::nanoseconds(0)};
constexpr BeforeSleep kYield{std::chrono::nanoseconds(0), kYieldRounds};

// The plans, by the names CONNSERVER_WAIT_PLAN gives them. Benchmark
// builds can fix one, to measure each against the others on the same
// machine; some are then unused.
[[maybe_unused]] constexpr WaitPlan kSpin{QueueSpin{}, false};
[[maybe_unused]] constexpr WaitPlan kSleep{QueueSpin{kSleepAtOnce, kSleepAtOnce}, false};
[[maybe_unused]] constexpr WaitPlan kSleepOneCpu{QueueSpin{kSleepAtOnce, kSleepAtOnce}, true};
[[maybe_unused]] constexpr WaitPlan kYieldApart{QueueSpin{kYield, kYield}, false};
[[maybe_unused]] constexpr WaitPlan kYieldOneCpu{QueueSpin{kYield, kYield}, true};

}  // namespace

WaitPlan PlanWaits(const Parallelism& cpus) noexcept {
#if defined(CONNSERVER_FIXED_WAIT_PLAN)
  static_cast<void>(cpus);
  return CONNSERVER_FIXED_WAIT_PLAN;
#else
  const double effective = cpus.Effective();
  if (effective <= 0 || effective >= 2) {
    return kSpin;
  }
  // With one CPU in the mask the threads share it anyway.
  return cpus.affinityCpus == 1 ? kYieldApart : kYieldOneCpu;
#endif
}

}  // namespace connserver
