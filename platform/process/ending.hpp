#pragma once

#include <atomic>

#include "platform/process/doorbell.hpp"

namespace connserver {

// Decides how the process ends: by a stop (status 0) or a fatal error
// (status 1), whichever claims the ending first. The loser writes nothing
// and leaves the ending alone. A claim arms the stop deadline with its
// status before it returns, so the status is fixed before anything on the
// winner's way can block. Claims take no lock and never block.
class Ending {
 public:
  // True when the stop came first and now ends the process.
  bool ClaimForStop() noexcept;
  // True when the fatal error came first: its caller logs it and exits 1.
  bool ClaimForError() noexcept;
  // The stop that holds the ending failed in a step of its own (closing
  // the port): status 1 from now on, whatever blocks next.
  void StopFailed() noexcept;
  // The stop's line is written; wakes AwaitStopWritten.
  void StopWritten() noexcept;
  // Waits until StopWritten has been called. For the thread that returns
  // from main, so that the stop's line is out before the exit.
  void AwaitStopWritten() noexcept;

 private:
  enum Claim : int { kOpen, kStop, kError };
  std::atomic<int> claim_{kOpen};
  std::atomic<bool> written_{false};
  Doorbell bell_;  // rung by StopWritten
};

// The process's own, in static storage and never destroyed.
Ending& ProcessEnding() noexcept;

}  // namespace connserver
