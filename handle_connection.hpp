#pragma once

#include <chrono>

#include "server/server.hpp"

namespace connserver {

// The connection handler: for the life of the process, takes each
// connection from `handler` in turn, logs "Got new connection from
// <peer>" and closes it, reading and writing nothing. The line waits for
// the log as long as it takes, so no line is lost on a slow log.
[[noreturn]] void handleConnection(ConnQueue& handler);

// The same for one connection, for the accept loop, serving it itself
// instead of handing it over, which may wait for the log only briefly: serves `conn`
// and returns true only when its line goes out within kServeLogWait
// (Logger::TryLog); otherwise returns false, leaving `conn` open for the
// handler. A log that is merely slow to read (a busy reader of a pipe)
// costs the accept loop a short wait, like a single-threaded server's;
// one that is stalled costs it kServeLogWait a connection until the
// handler and the queue are full, and the accept loop then waits in the
// hand-off, which a Stop ends. So a shutdown is held up by at most
// kServeLogWait.
bool tryServeConnection(TcpConn& conn);

inline constexpr std::chrono::milliseconds kServeLogWait{50};

}  // namespace connserver
