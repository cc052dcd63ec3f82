#include "platform/wait_plan.hpp"

#include <sched.h>

#include <cerrno>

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
