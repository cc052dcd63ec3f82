#include "platform/process/ending.hpp"

#include <cstdlib>
#include <new>

#include "platform/process/stop_deadline.hpp"

namespace connserver {

bool Ending::ClaimForStop() noexcept {
  int open = kOpen;
  if (!claim_.compare_exchange_strong(open, kStop)) {
    return false;
  }
  ArmStopDeadline(EXIT_SUCCESS);
  return true;
}

bool Ending::ClaimForError() noexcept {
  int open = kOpen;
  if (!claim_.compare_exchange_strong(open, kError)) {
    return false;
  }
  ArmStopDeadline(EXIT_FAILURE);
  return true;
}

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
  // Never destroyed: threads still running at exit may claim it.
  alignas(Ending) static unsigned char storage[sizeof(Ending)];
  static Ending* const ending = new (storage) Ending();
  return *ending;
}

}  // namespace connserver
