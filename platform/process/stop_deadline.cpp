#include "platform/process/stop_deadline.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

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
  // It only sleeps and exits.
  constexpr std::size_t kStack = std::size_t{64} * 1024;
  pthread_attr_t attr;
  if (const int code = ::pthread_attr_init(&attr); code != 0) {
    return Error::FromErrno("start the stop deadline", "pthread_attr_init", code);
  }
  int code = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const char* failed = "pthread_attr_setdetachstate";
  if (code == 0) {
    code = ::pthread_attr_setstacksize(&attr, kStack);
    failed = "pthread_attr_setstacksize";
  }
  if (code == 0) {
    // Every signal blocked, inherited from this thread for the moment of
    // the creation: no signal meant for the program lands on the watchdog.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    code = ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    failed = "pthread_sigmask";
    if (code == 0) {
      pthread_t thread{};
      code = ::pthread_create(&thread, &attr, Watch, nullptr);
      failed = "pthread_create";
      static_cast<void>(::pthread_sigmask(SIG_SETMASK, &previous, nullptr));
    }
  }
  static_cast<void>(::pthread_attr_destroy(&attr));
  if (code != 0) {
    return Error::FromErrno("start the stop deadline", failed, code);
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
