#include "platform/process/stop_deadline.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "platform/process/task.hpp"

namespace connserver {
namespace {

// The watchdog's state, shared with every thread that arms it; atomics
// alone, so that arming takes no lock and a signal handler may arm too.
std::atomic<bool> started{false};
Doorbell armed;  // rung by each arm
// steady_clock of the first arm, in its ticks; 0 until then.
std::atomic<std::chrono::steady_clock::rep> armedAt{0};
std::atomic<int> exitStatus{0};

void* Watch(void*) {
  static_cast<void>(::pthread_setname_np(::pthread_self(), "stop-deadline"));
  for (std::uint32_t seen = armed.Rings(); armedAt.load() == 0; seen = armed.Rings()) {
    armed.WaitPast(seen);
  }
  const auto end = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(armedAt.load())) + kStopBound;
  while (std::chrono::steady_clock::now() < end) {
    armed.WaitPast(armed.Rings(), end);
  }
  ::_exit(exitStatus.load());
}

}  // namespace

Error StartStopDeadline() {
  // Every signal blocked: none meant for the program lands on the watchdog,
  // which only sleeps and exits, on a small stack.
  sigset_t all;
  sigfillset(&all);
  if (Error err = StartThread(Watch, nullptr, all, std::size_t{64} * 1024)) {
    return err;
  }
  started.store(true);
  return Error();
}

void ArmStopDeadline(int status) noexcept {
  if (!started.load()) {
    return;
  }
  int current = exitStatus.load();
  while (current < status && !exitStatus.compare_exchange_weak(current, status)) {
  }
  // Never 0: the clock's epoch is the boot, long past.
  std::chrono::steady_clock::rep unset = 0;
  static_cast<void>(armedAt.compare_exchange_strong(unset, std::chrono::steady_clock::now().time_since_epoch().count()));
  armed.Ring();
}

bool Ending::claim(Claim by, int status) noexcept {
  int open = kOpen;
  if (!claim_.compare_exchange_strong(open, by)) {
    return false;
  }
  ArmStopDeadline(status);
  return true;
}

bool Ending::ClaimForStop() noexcept { return claim(kStop, EXIT_SUCCESS); }
bool Ending::ClaimForError() noexcept { return claim(kError, EXIT_FAILURE); }
void Ending::StopFailed() noexcept { ArmStopDeadline(EXIT_FAILURE); }

void Ending::StopWritten() noexcept {
  written_.store(true);
  bell_.Ring();
}

void Ending::AwaitStopWritten() noexcept {
  for (std::uint32_t seen = bell_.Rings(); !written_.load(); seen = bell_.Rings()) {
    bell_.WaitPast(seen);
  }
}

Ending& ProcessEnding() noexcept {
  // Constant-initialised and trivially destructible: no guard, and nothing
  // runs at exit under the threads that may still claim it.
  static constinit Ending ending;
  return ending;
}

}  // namespace connserver
