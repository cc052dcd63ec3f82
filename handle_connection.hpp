#pragma once

#include "server/server.hpp"

namespace connserver {

// The connection handler: for the life of the process, takes each
// connection from `handler` in turn and serves it (serveConnection).
[[noreturn]] void handleConnection(ConnQueue& handler);

// Logs "Got new connection from <peer>" and closes `conn`, reading and
// writing nothing. The line waits for the log as long as it takes, so no
// line is lost on a slow log.
void serveConnection(TcpConn conn);

// The same for the accept loop, serving a connection itself instead of
// handing it over, which must never wait for the log: serves `conn` and
// returns true only when its line goes out at once (Logger::TryLog);
// otherwise returns false, leaving `conn` open for the handler.
bool tryServeConnection(TcpConn& conn);

}  // namespace connserver
