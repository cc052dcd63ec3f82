#include "platform/wait_plan.hpp"

#include <sched.h>

#include <cerrno>

namespace connserver {
namespace {

// Enough rounds for a partner on the same CPU to run and make the
// condition true (one mostly does); few enough that a waiter whose partner
// is itself asleep gives up within a microsecond or two.
constexpr int kYieldRounds = 4;

// Unused where a benchmark build fixes the plan.
[[maybe_unused]] WaitPlan Spin() noexcept { return WaitPlan{QueueSpin{}, false}; }

[[maybe_unused]] WaitPlan Yield(bool shareOneCpu) noexcept {
  return WaitPlan{QueueSpin{std::chrono::nanoseconds(0), std::chrono::nanoseconds(0), kYieldRounds}, shareOneCpu};
}

}  // namespace

WaitPlan PlanWaits(const Parallelism& cpus) noexcept {
  // Benchmark builds can fix the plan, to measure each against the others
  // on the same machine (CONNSERVER_WAIT_PLAN in CMakeLists.txt).
#if defined(CONNSERVER_WAIT_PLAN_SPIN)
  static_cast<void>(cpus);
  return Spin();
#elif defined(CONNSERVER_WAIT_PLAN_SLEEP)
  static_cast<void>(cpus);
  return WaitPlan{QueueSpin{std::chrono::nanoseconds(0), std::chrono::nanoseconds(0), 0}, false};
#elif defined(CONNSERVER_WAIT_PLAN_SLEEP_ONE_CPU)
  static_cast<void>(cpus);
  return WaitPlan{QueueSpin{std::chrono::nanoseconds(0), std::chrono::nanoseconds(0), 0}, true};
#elif defined(CONNSERVER_WAIT_PLAN_YIELD)
  static_cast<void>(cpus);
  return Yield(false);
#elif defined(CONNSERVER_WAIT_PLAN_YIELD_ONE_CPU)
  static_cast<void>(cpus);
  return Yield(true);
#else
  const double effective = cpus.Effective();
  if (effective <= 0 || effective >= 2) {
    return Spin();
  }
  // With one CPU in the mask the threads share it anyway.
  return Yield(cpus.affinityCpus != 1);
#endif
}

Error ShareOneCpu() {
  const int cpu = ::sched_getcpu();
  if (cpu < 0) {
    return Error::FromErrno("share one cpu", "sched_getcpu", errno);
  }
  // Sized for the CPU's number, which may lie past CPU_SETSIZE.
  const auto count = static_cast<std::size_t>(cpu) + 1;
  cpu_set_t* const set = CPU_ALLOC(count);
  if (set == nullptr) {
    return Error::FromErrno("share one cpu", "CPU_ALLOC", ENOMEM);
  }
  const std::size_t size = CPU_ALLOC_SIZE(count);
  CPU_ZERO_S(size, set);
  CPU_SET_S(static_cast<std::size_t>(cpu), size, set);
  const int rc = ::sched_setaffinity(0, size, set);
  const int code = errno;
  CPU_FREE(set);
  if (rc != 0) {
    return Error::FromErrno("share one cpu", "sched_setaffinity", code);
  }
  return Error();
}

}  // namespace connserver
