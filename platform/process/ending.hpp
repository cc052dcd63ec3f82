#pragma once

#include <atomic>

#include "platform/base/doorbell.hpp"

namespace connserver {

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
