#pragma once

#include <chrono>

#include "platform/signal_queue.hpp"
#include "server/server.hpp"

namespace connserver {

// The shutdown watcher: takes one signal from `sigs`; for SIGINT or
// SIGTERM tells the service manager STOPPING=1 (where NOTIFY_SOCKET names
// one), logs "Gracefully shutting down the server" and stops `srv`.
// When stopping fails it logs "Failed to close the server: <error>" and
// ends the process with status 1.
//
// The shutdown line holds the shutdown up for at most kShutdownLineWait,
// whatever standard error does: a reader that has stopped reading, a file
// on a stalled file system or a busy log must not keep the server from
// stopping. A line not written by then is left to its writer, which may
// still get it out before the process exits (Logger::LogWithin). A
// healthy log takes it at once, before the server stops accepting.
inline constexpr std::chrono::milliseconds kShutdownLineWait{500};

void watchSignals(SignalQueue& sigs, Server& srv);

}  // namespace connserver
