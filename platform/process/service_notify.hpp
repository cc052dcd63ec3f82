#pragma once

#include <string_view>

#include "platform/base/error.hpp"

namespace connserver {

// Sends `state` (e.g. "READY=1", "STOPPING=1") as one datagram to the
// AF_UNIX socket NOTIFY_SOCKET names (systemd's notification protocol).
// NOTIFY_SOCKET is read at each call; unset or empty, or the process
// started with raised privileges (secure_getenv(3)): nothing is done, no
// error. It never waits: a datagram the socket cannot queue at once is
// dropped ("...: sendto: resource temporarily unavailable"). Errors read
// "notify <NOTIFY_SOCKET>: <step>: <cause>" or say why the value is no
// socket address; the server works the same whether anyone listens.
Error TellServiceManager(std::string_view state);

// The same, to `socketName` in NOTIFY_SOCKET's form: an absolute path, or
// an abstract name with '@' for its leading NUL ("@/org/example/notify").
// Anything else (empty included), or a name too long for sockaddr_un, is
// refused without opening a socket.
Error TellServiceManagerAt(std::string_view socketName, std::string_view state);

}  // namespace connserver
