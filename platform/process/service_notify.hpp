#pragma once

#include <string_view>

#include "platform/base/error.hpp"

namespace connserver {

// Tells the service manager that started this process about a change of
// state, with systemd's notification protocol: `state` (e.g. "READY=1" or
// "STOPPING=1") goes as one datagram to the AF_UNIX socket that
// NOTIFY_SOCKET names. NOTIFY_SOCKET belongs to the service manager, as TZ
// belongs to the C library: it is read at each call, and where it is unset
// or empty nothing at all is done and no error is returned. A process
// started with raised privileges (set-user-ID, file capabilities) ignores
// it, as secure_getenv(3) does.
//
// It never waits: a datagram the manager's socket cannot queue at once is
// dropped ("...: sendto: resource temporarily unavailable").
//
// Errors read "notify <NOTIFY_SOCKET>: <step>: <cause>" or name why the
// value is not a socket address. Callers may ignore them: the server works
// the same whether or not anyone listens.
Error TellServiceManager(std::string_view state);

// The same, to the socket named by `socketName` in NOTIFY_SOCKET's form: an
// absolute path ("/run/systemd/notify"), or an abstract name written with
// a leading '@' in place of the NUL ("@/org/example/notify"). Anything
// else, and a name too long for sockaddr_un, is refused without opening a
// socket. An empty `socketName` is refused too.
Error TellServiceManagerAt(std::string_view socketName, std::string_view state);

}  // namespace connserver
