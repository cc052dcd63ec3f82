#pragma once

#include <cstdint>

#include "platform/base/error.hpp"
#include "platform/base/unique_fd.hpp"

namespace connserver {

// The first descriptor a service manager passes (sd_listen_fds(3)).
inline constexpr int kFirstPassedFd = 3;

struct InheritResult {
  UniqueFd socket;  // the handed-over listening socket; invalid when none was
  Error err;        // set when sockets were handed over but are not usable
};

// Takes the listening socket a service manager handed over with LISTEN_PID,
// LISTEN_FDS and LISTEN_FDNAMES (systemd's socket activation):
//   - LISTEN_PID not this process's id (or unset, or no number), or
//     LISTEN_FDS unset or 0: none is taken, no error;
//   - otherwise exactly one socket, descriptor 3, a TCP (or Multipath TCP)
//     stream socket listening on `port`, IPv4 or IPv6 with IPV6_V6ONLY off;
//     it comes back close-on-exec. Anything else is an error naming what
//     was handed over ("a datagram socket", "not listening", ...).
// The three variables are unset in every case, so nothing this process
// starts inherits them. unsetenv races getenv (and a log line's time zone
// lookup) on other threads: call this before any thread is started.
InheritResult InheritListener(std::uint16_t port);

}  // namespace connserver
