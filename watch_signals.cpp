#include "watch_signals.hpp"

#include <csignal>
#include <cstdlib>

#include "platform/log/logger.hpp"
#include "platform/process/stop_deadline.hpp"
#include "platform/process/service_notify.hpp"

namespace connserver {

void watchSignals(SignalQueue& sigs, Server& srv, Ending& ending) {
  const int s = sigs.Take();
  if (s == SIGINT || s == SIGTERM) {
    stopAndLog([&srv] { return srv.Stop(); }, ending);
  }
}

void stopAndLog(const std::function<Error()>& stop, Ending& ending) {
  // Arms the deadline with 0 first; a fatal error that came first ends the
  // process itself, and nothing is added to its story.
  if (!ending.ClaimForStop()) {
    return;
  }
  // Ignored, as READY=1 is in main: no manager listening, no difference.
  // It never waits for a busy manager.
  static_cast<void>(TellServiceManager("STOPPING=1"));
  const Error err = stop();
  if (err) {
    ending.StopFailed();  // before the lines, which may block
  }
  Logger& log = ProcessLogger();
  log.Log("Gracefully shutting down the server");
  if (err) {
    log.Log("Failed to close the server:", err.Text());
    std::_Exit(EXIT_FAILURE);
  }
  ending.StopWritten();
}

}  // namespace connserver
