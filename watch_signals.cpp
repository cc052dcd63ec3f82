#include "watch_signals.hpp"

#include <csignal>

#include "platform/log/logger.hpp"
#include "platform/process/service_notify.hpp"
#include "platform/process/stop_deadline.hpp"

namespace connserver {

void watchSignals(SignalQueue& sigs, Server& srv) {
  const int s = sigs.Take();
  if (s != SIGINT && s != SIGTERM) {
    return;
  }
  // First, before anything on the way can block.
  ArmStopDeadline(0);
  // Ignored, as READY=1 is in main: no manager listening, no difference.
  // It does not wait for a busy manager.
  static_cast<void>(TellServiceManager("STOPPING=1"));
  const Error err = srv.Stop();
  Logger& log = ProcessLogger();
  log.Log("Gracefully shutting down the server");
  if (err) {
    log.Fatal("Failed to close the server:", err.Text());
  }
}

}  // namespace connserver
