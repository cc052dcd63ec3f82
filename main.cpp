// connserver: accepts TCP connections on port 3000, logs each peer and
// closes the connection; SIGINT or SIGTERM shuts it down.

#include <csignal>
#include <cstdlib>
#include <initializer_list>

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
  // First, so that no allocation of start-up or later can throw.
  ExitWhenOutOfMemory();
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
  srv.SetReadyHook([] { static_cast<void>(TellServiceManager("READY=1")); });
  // The shutdown signals go to this thread alone: the tasks keep them
  // blocked, so none of their waits is interrupted and the subscription's
  // handler runs here.
  const std::initializer_list<int> shutdownSignals = {SIGINT, SIGTERM};
  if (Error err = StartTask("conn-handler", shutdownSignals, [&handler] { handleConnection(handler); })) {
    log.Fatal("Failed to start the connection handler:", err.Text());
  }

  static SignalQueue* const signals = new SignalQueue(1);
  SignalQueue& sigs = *signals;
  if (Error err = StartTask("signal-watcher", shutdownSignals, [&sigs, &srv] { watchSignals(sigs, srv); })) {
    log.Fatal("Failed to start the signal watcher:", err.Text());
  }
  if (Error err = SubscribeSignals(sigs, shutdownSignals)) {
    log.Fatal("Failed to subscribe to signals:", err.Text());
  }
  if (sigs.Received()) {
    // A shutdown signal came already, pending since before exec (a service
    // manager stopping the unit as it starts) or in the moments since the
    // subscription: the watcher writes the shutdown line and stops the
    // server. Waiting for that Stop makes Start return without opening the
    // port, and keeps the process from exiting before the line. A signal
    // that comes after this check and before Start has stored its endpoint
    // is honoured by Start itself, as soon as the watcher's Stop has run.
    srv.AwaitStop();
  }

  // Returns no error only after a stop. Its error texts name what failed
  // ("listen tcp :3000: bind: address already in use").
  if (Error err = srv.Start()) {
    log.Fatal(err.Text());
  }
  return EXIT_SUCCESS;
}
