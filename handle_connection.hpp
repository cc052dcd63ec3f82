#pragma once

#include "server/server.hpp"

namespace connserver {

// The connection handler: for the life of the process, takes each
// connection from `handler` in turn, logs "Got new connection from
// <peer>" and closes it, reading and writing nothing.
[[noreturn]] void handleConnection(ConnQueue& handler);

}  // namespace connserver
