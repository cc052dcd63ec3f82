#pragma once

#include "platform/process/signal_queue.hpp"
#include "server/server.hpp"

namespace connserver {

// The shutdown watcher: takes one signal from `sigs`; for SIGINT or
// SIGTERM arms the stop's deadline with status 0, tells the service
// manager STOPPING=1 (where NOTIFY_SOCKET names one), stops `srv`, which
// closes the port at once, and then logs "Gracefully shutting down the
// server": a log that is slow or stalled never keeps the port open. When
// stopping failed it then logs "Failed to close the server: <error>" and
// ends the process with status 1. Whatever blocks from the signal on
// (the log, above all) is cut short by the deadline.
void watchSignals(SignalQueue& sigs, Server& srv);

}  // namespace connserver
