#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace connserver::testing {

using namespace std::chrono_literals;

// What one client saw of its connection to the server.
struct ClientResult {
  bool connected = false;
  unsigned localPort = 0;  // the client's own source port
  std::string received;    // bytes the server sent (none expected)
  bool closedByServer = false;  // saw EOF or a reset
  int error = 0;                // errno of the connect or read that failed
};

// Connects to port 3000 on the loopback address of `family` (AF_INET or
// AF_INET6), sends `payload` if any, and reads until the server closes the
// connection or `timeout` passes.
ClientResult ConnectAndWaitForClose(int family, std::string_view payload = {},
                                    std::chrono::milliseconds timeout = 5s);

// The log message the server writes for a client of `family` whose source
// port is `port`.
std::string ConnectionMessage(int family, unsigned port);

}  // namespace connserver::testing
