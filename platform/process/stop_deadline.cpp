#include "platform/process/stop_deadline.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/process/task.hpp"

namespace connserver {
namespace {

// The watchdog's state, shared with every thread that arms it; atomics
// alone, so that arming takes no lock and a signal handler may arm too.
std::atomic<bool> started{false};
// The futex word the watchdog sleeps on until it is armed: 0, then 1.
std::atomic<std::uint32_t> armed{0};
static_assert(sizeof armed == sizeof(std::uint32_t) && std::atomic<std::uint32_t>::is_always_lock_free);
// CLOCK_MONOTONIC of the first arm, in nanoseconds; 0 until then.
std::atomic<std::int64_t> armedAt{0};
std::atomic<int> exitStatus{0};

std::int64_t MonotonicNanoseconds() noexcept {
  timespec now{};
  static_cast<void>(::clock_gettime(CLOCK_MONOTONIC, &now));
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void* Watch(void*) {
  static_cast<void>(::pthread_setname_np(::pthread_self(), "stop-deadline"));
  while (armed.load(std::memory_order_acquire) == 0) {
    // Returns at once when the word is no longer 0; EINTR and spurious
    // wake-ups go round again.
    static_cast<void>(::syscall(SYS_futex, &armed, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0));
  }
  const std::int64_t deadline =
      armedAt.load(std::memory_order_acquire) + std::chrono::nanoseconds(kStopBound).count();
  const timespec until{static_cast<time_t>(deadline / 1'000'000'000), static_cast<long>(deadline % 1'000'000'000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
  ::_exit(exitStatus.load(std::memory_order_acquire));
}

}  // namespace

Error StartStopDeadline() {
  // Every signal blocked: none meant for the program lands on the watchdog,
  // which only sleeps and exits, on a small stack.
  sigset_t all;
  sigfillset(&all);
  if (Error err = StartThread("start the stop deadline", Watch, nullptr, all, std::size_t{64} * 1024)) {
    return err;
  }
  started.store(true, std::memory_order_release);
  return Error();
}

void ArmStopDeadline(int status) noexcept {
  if (!started.load(std::memory_order_acquire)) {
    return;
  }
  int current = exitStatus.load(std::memory_order_relaxed);
  while (current < status && !exitStatus.compare_exchange_weak(current, status, std::memory_order_release)) {
  }
  std::int64_t unset = 0;
  static_cast<void>(armedAt.compare_exchange_strong(unset, MonotonicNanoseconds(), std::memory_order_release));
  if (armed.exchange(1, std::memory_order_release) == 0) {
    static_cast<void>(::syscall(SYS_futex, &armed, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0));
  }
}

}  // namespace connserver
