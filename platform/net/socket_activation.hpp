#pragma once

#include <cstdint>

#include "platform/base/error.hpp"
#include "platform/base/unique_fd.hpp"

namespace connserver {

// The first descriptor a service manager passes (sd_listen_fds(3)): the
// sockets it hands over are 3, 4, ... in the order of its socket unit.
inline constexpr int kFirstPassedFd = 3;

struct InheritResult {
  UniqueFd socket;  // the handed-over listening socket; invalid when none was
  Error err;        // set when sockets were handed over but are not usable
};

// Takes the listening socket that a service manager handed over with
// LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES (systemd's socket activation):
//   - LISTEN_PID not this process's id (or unset, or no number): the
//     variables were meant for another process; none is taken, no error.
//   - LISTEN_FDS unset or 0: none was handed over; no error.
//   - otherwise exactly one socket, descriptor 3, that CheckInheritedListener
//     accepts for `port`; it comes back marked close-on-exec. Anything else
//     is an error naming what was handed over.
// The three variables are unset in every case, so that nothing this
// process starts inherits them. unsetenv is not safe against getenv (or
// the time zone lookup of a log line) on other threads: call this before
// any thread that may read the environment is started.
InheritResult InheritListener(std::uint16_t port);

// None when `fd` is a TCP (or Multipath TCP) stream socket in the listening
// state, bound to `port`, and either IPv4 or IPv6 with IPV6_V6ONLY off (so
// IPv4 clients reach it too); otherwise an error whose text names what the
// descriptor is instead ("a datagram socket", "not listening", "bound to
// [::]:4000", ...).
Error CheckInheritedListener(int fd, std::uint16_t port);

}  // namespace connserver
