#pragma once

#include <sys/socket.h>

#include <atomic>

#include "platform/base/unique_fd.hpp"

namespace connserver {

// How one AcceptOrWait ended: a connection, or the errno of the call that
// failed.
struct AcceptAttempt {
  UniqueFd conn;
  int code = 0;
  bool pollFailed = false;  // `code` is poll's, not accept4's
};

// Takes the next connection from `socket` (its peer into `peer`, `len`).
// With `wake` (an eventfd) at -1 the socket is our own and blocking: one
// accept4. Otherwise it is a handed-over, non-blocking socket: while none
// is pending this waits in poll on the socket and on `wake` together, and
// returns without a connection once `closed` is set (EAGAIN, or 0 when it
// was set before). The caller sets `closed` before it signals `wake`.
AcceptAttempt AcceptOrWait(int socket, int wake, const std::atomic<bool>& closed, sockaddr_storage& peer,
                           socklen_t& len) noexcept;

}  // namespace connserver
