#pragma once

#include "platform/signal_queue.hpp"
#include "server/server.hpp"

namespace connserver {

// The shutdown watcher: takes one signal from `sigs`; for SIGINT or
// SIGTERM tells the service manager STOPPING=1 (where NOTIFY_SOCKET names
// one), logs "Gracefully shutting down the server" and stops `srv`.
// When stopping fails it logs "Failed to close the server: <error>" and
// ends the process with status 1.
void watchSignals(SignalQueue& sigs, Server& srv);

}  // namespace connserver
