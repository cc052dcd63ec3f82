#pragma once

#include <atomic>
#include <chrono>

#include "platform/base/doorbell.hpp"
#include "platform/base/error.hpp"

namespace connserver {

// How long a stop may take, from when it is asked for until the process has
// ended, whatever its threads are blocked in.
inline constexpr std::chrono::milliseconds kStopBound{500};

// Starts the watchdog that keeps that bound, now, so that a stop needs no
// new thread (RLIMIT_NPROC may be reached by then) and no memory. Once
// armed and the bound has passed, it ends the process with _exit, whatever
// the other threads are blocked in, as far as the kernel lets a process end
// (a wait no signal cuts short, on a frozen file system say, holds the exit
// until it ends). Call it once, early in main; until then arming does
// nothing.
Error StartStopDeadline();

// Arms the deadline: the process ends at the latest kStopBound after the
// first arm, with the highest `status` armed (a fatal error during a stop
// is never reported as success). Takes no lock, allocates nothing, never
// blocks: any thread may call it, a signal handler too.
void ArmStopDeadline(int status) noexcept;

// Decides how the process ends: by a stop (status 0) or a fatal error
// (status 1), whichever claims the ending first; the loser writes nothing
// and leaves the ending alone. A claim arms the stop deadline with its
// status before it returns, so the status is fixed before anything on the
// winner's way can block. Nothing here takes a lock; only
// AwaitStopWritten waits.
class Ending {
 public:
  bool ClaimForStop() noexcept;   // true when the stop came first
  bool ClaimForError() noexcept;  // true when the fatal error came first
  // The stop that holds the ending failed a step of its own (closing the
  // port): status 1 from now on, whatever blocks next.
  void StopFailed() noexcept;
  // The stop's line is written: for the thread that returns from main,
  // which waits for it in AwaitStopWritten.
  void StopWritten() noexcept;
  void AwaitStopWritten() noexcept;

 private:
  enum Claim : int { kOpen, kStop, kError };
  bool claim(Claim by, int status) noexcept;

  std::atomic<int> claim_{kOpen};
  std::atomic<bool> written_{false};
  Doorbell bell_;  // rung by StopWritten
};

// The process's own, never destroyed.
Ending& ProcessEnding() noexcept;

}  // namespace connserver
