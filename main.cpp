// connserver: accepts TCP connections on port 3000, logs each peer and
// closes the connection; SIGINT or SIGTERM shuts it down.

#include <csignal>
#include <cstdlib>

#include "handle_connection.hpp"
#include "platform/logger.hpp"
#include "platform/service_notify.hpp"
#include "platform/signal_queue.hpp"
#include "platform/signal_subscription.hpp"
#include "platform/stdio.hpp"
#include "platform/task.hpp"
#include "platform/wait_plan.hpp"
#include "server/server.hpp"
#include "watch_signals.hpp"

using namespace connserver;

int main() {
  const Error reserved = ReserveStandardDescriptors();
  Logger& log = ProcessLogger();
  if (reserved) {
    // Goes nowhere when it is descriptor 2 that could not be held.
    log.Fatal(reserved.Text());
  }

  // These live as long as the process: the tasks that use them are
  // abandoned, still running, when main returns, so nothing may destroy
  // them. Static pointers keep them reachable for leak checkers.
  static Server* const server = NewServer("localhost:3000").release();
  Server& srv = *server;
  PrintLine("Server created on address: " + srv.Addr + "\n");

  // The accept loop may serve a connection itself, as the handler would,
  // where handing it over is measured to cost more (platform/wait_plan.hpp).
  static ConnQueue* const connections = new ConnQueue(1, PlanWaits(ReadParallelism()), serveConnection);
  ConnQueue& handler = *connections;
  srv.SetListener(&handler);
  // READY=1 for a service manager that waits for the port (systemd's
  // Type=notify). The result is ignored on purpose: without a manager that
  // listens, the server must behave, and log, exactly as it does without one.
  srv.SetReadyHook([] { static_cast<void>(NotifyServiceManager("READY=1")); });
  if (Error err = StartTask("conn-handler", [&handler] { handleConnection(handler); })) {
    log.Fatal("Failed to start the connection handler:", err.Text());
  }

  static SignalQueue* const signals = new SignalQueue(1);
  SignalQueue& sigs = *signals;
  if (Error err = StartTask("signal-watcher", [&sigs, &srv] { watchSignals(sigs, srv); })) {
    log.Fatal("Failed to start the signal watcher:", err.Text());
  }
  if (Error err = Notify(sigs, {SIGINT, SIGTERM})) {
    log.Fatal("Failed to subscribe to signals:", err.Text());
  }

  // Returns no error only after a stop. Its error texts name what failed
  // ("listen tcp :3000: bind: address already in use").
  if (Error err = srv.Start()) {
    log.Fatal(err.Text());
  }
  return EXIT_SUCCESS;
}
