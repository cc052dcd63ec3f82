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
  bool pollFailed = false;  // `code` is epoll_wait's, not accept4's
};

// What a server waits on while a listening socket it shares with other
// processes has nothing pending: the socket, and an eventfd that Wake
// signals. Default-constructed it is empty (Valid false): the socket is the
// server's own and accept4 blocks. Owned by one listener; AcceptOrWait
// runs on one thread while Wake may be called from another.
class SharedSocketWait {
 public:
  struct NewResult;
  SharedSocketWait() noexcept = default;

  // The wait for `socket`, which stays the caller's. On failure the errno
  // and the call that failed ("eventfd", "epoll_create1", "epoll_ctl").
  static NewResult New(int socket) noexcept;

  bool Valid() const noexcept { return set_.Valid(); }

  // Ends the current and every later wait at once; 0 or write's errno.
  [[nodiscard]] int Wake() const noexcept;

  // Waits until the socket is readable or Wake was called: 1 when the
  // socket was reported readable, 0 when not (a Wake, a signal), minus the
  // errno when epoll_wait failed.
  int Wait() const noexcept;

 private:
  SharedSocketWait(UniqueFd set, UniqueFd wake) noexcept : set_(std::move(set)), wake_(std::move(wake)) {}

  UniqueFd set_;   // epoll: the socket, exclusive wake-ups; wake_, not exclusive
  UniqueFd wake_;  // signalled by Wake and never read, so every later wait ends at once
};

struct SharedSocketWait::NewResult {
  SharedSocketWait wait;
  int code = 0;
  const char* call = "";
};

// Takes the next connection from `socket` (its peer into `peer`, `len`).
// With `wait` empty the socket is our own and blocking: one accept4.
// Otherwise it is a handed-over, non-blocking socket shared with other
// servers: while none is pending this waits in `wait`, and returns without
// a connection once `closed` is set (EAGAIN, or 0 when it was set before),
// except that a wait that reported the socket readable is always followed
// by one more accept4 (see the .cpp). The caller sets `closed` before it
// calls Wake.
AcceptAttempt AcceptOrWait(int socket, const SharedSocketWait& wait, const std::atomic<bool>& closed,
                           sockaddr_storage& peer, socklen_t& len) noexcept;

}  // namespace connserver
