#pragma once

#include "server/server.hpp"

namespace connserver {

// The connection handler: for the life of the process, takes each
// connection from `handler` in turn and serves it (serveConnection).
[[noreturn]] void handleConnection(ConnQueue& handler);

// Logs "Got new connection from <peer>" and closes `conn`, reading and
// writing nothing. The accept loop calls it too, for a connection it
// serves itself instead of handing it over.
void serveConnection(TcpConn conn);

}  // namespace connserver
