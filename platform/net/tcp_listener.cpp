#include "platform/net/tcp_listener.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "platform/net/accept_wait.hpp"

namespace connserver {
namespace {

Error Closed(std::string_view verb, const std::string& local, int code = 0) {
  return Error::New(std::string(verb) + " tcp " + local + ": use of closed network connection", code);
}

// accept(2) reports the pending network errors of the new socket as its
// own: the connection died before we took it, the listener is fine.
bool IsAbortedConnection(int code) {
  switch (code) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

TcpListener::AcceptResult TcpListener::Accept() noexcept {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    AcceptAttempt got = AcceptOrWait(socket_.Get(), wait_, closed_, peer, len);
    if (got.conn.Valid()) {
      options_.Apply(got.conn.Get());
      return {TcpConn(std::move(got.conn), peer, len), Error()};
    }
    if (got.pollFailed) {
      return {TcpConn(), Error::FromErrno("accept tcp " + localAddr_, "epoll_wait", got.code)};
    }
    if (got.code == EINTR || IsAbortedConnection(got.code)) {
      continue;
    }
    if (closed_.load(std::memory_order_acquire)) {
      return {TcpConn(), Closed("accept", localAddr_, got.code)};
    }
    return {TcpConn(), Error::FromErrno("accept tcp " + localAddr_, "", got.code)};
  }
}

Error TcpListener::Close() noexcept {
  if (closed_.exchange(true, std::memory_order_acq_rel)) {
    return Closed("close", localAddr_);
  }
  const std::string context = "close tcp " + localAddr_;
  if (wait_.Valid()) {
    // The manager keeps this socket listening for the next start, and
    // other servers may share it: shutdown would end it for all of them,
    // so only our own wait is woken.
    if (const int code = wait_.Wake(); code != 0) {
      return Error::FromErrno(context, "write", code);
    }
    return Error();
  }
  // close(2) would not wake an accept blocked on this socket; shutdown takes
  // it out of the listening state, so that accept fails with EINVAL at once.
  // ENOTCONN: it had already left that state.
  if (::shutdown(socket_.Get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return Error::FromErrno(context, "", errno);
  }
  return Error();
}

}  // namespace connserver
