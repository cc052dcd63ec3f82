#include "platform/process/ending.hpp"

#include <cstdlib>

#include "platform/process/stop_deadline.hpp"

namespace connserver {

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
