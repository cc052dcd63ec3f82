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

// Takes the listening socket a service manager handed over (LISTEN_PID,
// LISTEN_FDS, LISTEN_FDNAMES). None, and no error, unless LISTEN_PID is this
// process and LISTEN_FDS is set and not 0; then it must be one socket,
// descriptor 3, TCP or Multipath TCP listening on `port` (IPv6 with
// IPV6_V6ONLY off, or IPv4), returned close-on-exec; anything else is an
// error naming what was handed over. Unsets the three variables in every
// case; unsetenv races getenv: call this before any thread is started.
InheritResult InheritListener(std::uint16_t port);

}  // namespace connserver
