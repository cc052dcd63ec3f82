#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/unique_fd.hpp"
#include "tests/support/server_process.hpp"

namespace connserver::testing {

// What a service manager makes of a socket unit: one dual-stack socket of
// `type` bound to port 3000 (SO_REUSEADDR), listening when a stream socket,
// held by the test for as long as the manager would hold it.
UniqueFd ManagersSocket(int type = SOCK_STREAM);

// SpawnOptions that hand `socket` over as descriptor 3 with LISTEN_PID and
// LISTEN_FDS, as the manager starts a service.
SpawnOptions HandedOver(int socket);

// What one client saw: refused and reset are the faults a restart must
// not show; closed is the server's accept, log line and close.
enum class Seen { kClosed, kRefused, kReset, kOtherError, kData, kTimeout };
const char* Name(Seen seen);

struct Visit {
  int family = AF_INET;
  unsigned port = 0;  // the client's source port, once connected
  Seen seen = Seen::kTimeout;
};

// One client of `family` to port 3000 on loopback: connects, then waits up
// to `timeout` for the server to close (kTimeout: connected, not closed).
Visit Connect(int family, std::chrono::milliseconds timeout);

// The messages of the server's log lines, without their time prefix.
std::vector<std::string> Messages(ServerProcess& server);

}  // namespace connserver::testing
