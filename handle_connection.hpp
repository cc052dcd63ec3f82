#pragma once

#include <cstdint>

#include "server/server.hpp"

namespace connserver {

// The connection handler: for the life of the process, takes each
// connection from `handler` in turn, logs "Got new connection from
// <peer>" and closes it, reading and writing nothing. The line waits for
// the log as long as it takes; a stop's deadline ends that wait, and the
// line still waiting then is lost, its connection closed by the exit
// (logger.hpp). A line the log took is never lost.
[[noreturn]] void handleConnection(ConnQueue& handler);

// Logs "Got new connection from <peer>" for `conn` and closes it, reading
// and writing nothing: what the handler does with each connection it
// takes, and what the accept loop does when it serves one itself instead
// of handing it over.
void serveConnection(TcpConn& conn);

// Waits until `count` connections in all have been served, by either of
// the two, since the process started: for the entry, which at a stop
// waits for every connection the server handed over to be logged.
void awaitConnectionsServed(std::uint64_t count);

}  // namespace connserver
