// connserver: accepts TCP connections on port 3000, logs each peer and
// closes the connection; SIGINT or SIGTERM shuts it down.

#include <csignal>
#include <cstdlib>
#include <initializer_list>

#include "handle_connection.hpp"
#include "platform/log/logger.hpp"
#include "platform/process/stop_deadline.hpp"
#include "platform/process/service_notify.hpp"
#include "platform/process/signal_queue.hpp"
#include "platform/net/socket_activation.hpp"
#include "platform/log/stdio.hpp"
#include "platform/process/task.hpp"
#include "platform/handoff/wait_plan.hpp"
#include "server/server.hpp"
#include "watch_signals.hpp"

using namespace connserver;

int main() {
  // First, before anything that can fail: what a user sees first.
  PrintLine("Server created on address: localhost:3000\n");
  // Next, so that no allocation of start-up or later can throw.
  ExitWhenOutOfMemory();
  // Then before any other thread, so that every stop from here on, a fatal
  // error's included, ends within its bound.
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
  const std::initializer_list<int> shutdownSignals = {SIGINT, SIGTERM};
  if (Error err = StartTask("conn-handler", shutdownSignals, [&handler] { handleConnection(handler); })) {
    log.Fatal("Failed to start the connection handler:", err.Text());
  }

  // The shutdown signals are received by the watcher alone, which waits
  // for nothing but them until the port is closed: this thread and the
  // handler may be stuck in a log write no signal interrupts (a frozen
  // file system, a FUSE daemon that ignores interrupts), and a signal
  // delivered to such a thread would never be handled. On this thread they
  // are unblocked only from the subscription (which lets one left pending
  // at exec into the queue) until the watcher, which inherits that mask,
  // has started.
  static SignalQueue* const signals = new SignalQueue(1);
  SignalQueue& sigs = *signals;
  if (Error err = SubscribeSignals(sigs, shutdownSignals)) {
    log.Fatal("Failed to subscribe to signals:", err.Text());
  }
  const Error watcher = StartTask("signal-watcher", {}, [&sigs, &srv] { watchSignals(sigs, srv); });
  BlockSignals(shutdownSignals);
  if (watcher) {
    log.Fatal("Failed to start the signal watcher:", watcher.Text());
  }
  if (sigs.Received()) {
    // A shutdown signal came already, pending since before exec (a service
    // manager stopping the unit as it starts) or in the moments since the
    // subscription: waiting for the watcher's Stop makes Start return
    // without opening the port. One that comes after this check is
    // honoured by Start itself.
    srv.AwaitStop();
  }

  // Returns no error only after a stop. Its error texts name what failed
  // ("listen tcp :3000: bind: address already in use"); a stop that has
  // claimed the ending first wins over the error, which is then dropped.
  if (Error err = srv.Start()) {
    log.FatalUnlessStopping(err.Text());
  }
  // Stopped: every connection the server handed over is served before the
  // process ends, so lines of connections in flight may come after the
  // shutdown line. The deadline, armed by the stop, ends whatever of this
  // the log holds up.
  awaitConnectionsServed(srv.HandedOver());
  ProcessEnding().AwaitStopWritten();
  return EXIT_SUCCESS;
}
