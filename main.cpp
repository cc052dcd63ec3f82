// connserver: accepts TCP connections on port 3000, logs each peer and
// closes the connection; SIGINT or SIGTERM shuts it down.

#include <csignal>
#include <cstdlib>
#include <initializer_list>
#include <latch>

#include "handle_connection.hpp"
#include "platform/log/logger.hpp"
#include "platform/process/service_notify.hpp"
#include "platform/process/signal_queue.hpp"
#include "platform/process/signal_subscription.hpp"
#include "platform/net/socket_activation.hpp"
#include "platform/log/stdio.hpp"
#include "platform/process/stop_deadline.hpp"
#include "platform/process/task.hpp"
#include "platform/handoff/wait_plan.hpp"
#include "server/server.hpp"
#include "watch_signals.hpp"

using namespace connserver;

int main() {
  // First, so that no allocation of start-up or later can throw.
  ExitWhenOutOfMemory();
  // Next, so that every stop from here on, a fatal error's included, ends
  // within its bound.
  const Error deadline = StartStopDeadline();
  const Error reserved = ReserveStandardDescriptors();
  Logger& log = ProcessLogger();
  if (reserved) {
    // Goes nowhere when it is descriptor 2 that could not be held.
    log.Fatal(reserved.Text());
  }
  if (deadline) {
    log.Fatal("Failed to start the stop deadline:", deadline.Text());
  }

  // These live as long as the process: the tasks that use them are
  // abandoned, still running, when main returns, so nothing may destroy
  // them. Static pointers keep them reachable for leak checkers.
  static Server* const server = NewServer("localhost:3000").release();
  Server& srv = *server;
  PrintLine("Server created on address: " + srv.Addr + "\n");
  // Before any thread that reads the environment (the stop deadline only
  // sleeps and exits): this unsets the service manager's variables.
  if (auto [socket, err] = InheritListener(3000); err) {
    log.Fatal(err.Text());
  } else if (socket.Valid()) {
    srv.SetInheritedSocket(std::move(socket));
  }

  // The accept loop may serve a connection itself, as the handler would,
  // where handing it over is measured to cost more (platform/handoff/wait_plan.hpp).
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
  // Counted down once the watcher has stopped the server and logged the
  // shutdown.
  static std::latch* const shutdownLogged = new std::latch(1);
  const auto watch = [&sigs, &srv] {
    watchSignals(sigs, srv);
    shutdownLogged->count_down();
  };
  if (Error err = StartTask("signal-watcher", shutdownSignals, watch)) {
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
  // Stopped: every connection the server accepted is served before the
  // process ends, the ones still with the handler or in the queue too, and
  // the shutdown line is out. Lines of connections in flight may so come
  // after it. The stop's deadline, armed by the watcher, ends whatever of
  // this the log holds up.
  awaitConnectionsServed(srv.HandedOver());
  shutdownLogged->wait();
  return EXIT_SUCCESS;
}
