#pragma once

#include <functional>

#include "platform/base/error.hpp"
#include "platform/process/stop_deadline.hpp"
#include "platform/process/signal_queue.hpp"
#include "server/server.hpp"

namespace connserver {

// The shutdown watcher: takes one signal from `sigs` and, for SIGINT or
// SIGTERM, stops `srv` as stopAndLog says (`ending`: the process's own, or
// a test's). Run it on the one thread that receives the shutdown signals,
// which never waits for the log before the port is closed.
void watchSignals(SignalQueue& sigs, Server& srv, Ending& ending = ProcessEnding());

// The stop, unless a fatal error has claimed the ending first
// (stop_deadline.hpp): arms the deadline with status 0, tells the service
// manager STOPPING=1 (where NOTIFY_SOCKET names one), runs `stop` (which
// closes the port), then logs "Gracefully shutting down the server" and
// marks the stop written. When `stop` failed, status 1 is armed before that
// line, "Failed to close the server: <error>" follows it, and the process
// ends with status 1.
void stopAndLog(const std::function<Error()>& stop, Ending& ending = ProcessEnding());

}  // namespace connserver
