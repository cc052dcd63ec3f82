#pragma once

#include "server/server.hpp"

namespace connserver {

// The connection handler: for the life of the process, takes each
// connection from `handler` in turn, logs "Got new connection from
// <peer>" and closes it, reading and writing nothing. The line waits for
// the log as long as it takes, so no line is lost on a slow log.
[[noreturn]] void handleConnection(ConnQueue& handler);

// The same for one connection: logs its line and closes `conn`. The
// handler's own, and the accept loop's when it serves a connection itself.
void serveConnection(TcpConn& conn);

}  // namespace connserver
