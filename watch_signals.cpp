#include "watch_signals.hpp"

#include <csignal>

#include "platform/logger.hpp"
#include "platform/service_notify.hpp"

namespace connserver {

void watchSignals(SignalQueue& sigs, Server& srv) {
  const int s = sigs.Take();
  if (s != SIGINT && s != SIGTERM) {
    return;
  }
  // Ignored, as READY=1 is in main: no manager listening, no difference.
  // It does not wait for a busy manager.
  static_cast<void>(TellServiceManager("STOPPING=1"));
  Logger& log = ProcessLogger();
  static_cast<void>(log.LogWithin("Gracefully shutting down the server", kShutdownLineWait));
  if (Error err = srv.Stop()) {
    log.Fatal("Failed to close the server:", err.Text());
  }
}

}  // namespace connserver
