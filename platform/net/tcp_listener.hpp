#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "platform/net/connection_options.hpp"
#include "platform/base/error.hpp"
#include "platform/net/tcp_conn.hpp"
#include "platform/base/unique_fd.hpp"

namespace connserver {

// A listening TCP endpoint. Accept runs on one thread while Close may be
// called from any other: Close only shuts the socket down, which makes a
// pending or later accept fail at once, and the descriptor itself is
// released when the object is destroyed. So no thread can ever pass a
// number to accept that has already been closed and reused.
//
// A socket a service manager handed over (AdoptListener) is shared with
// the manager, which keeps it listening for the next start: Close never
// shuts it down, but wakes Accept through an eventfd of the listener's
// own, and the connections still in its backlog stay there.
class TcpListener {
 public:
  struct AcceptResult {
    TcpConn conn;
    Error err;
  };

  // `optionsSet`: SetConnectionOptions succeeded on `socket` (before
  // listen, or on a listening socket handed over); false: every accepted
  // connection is given them itself. `wake`: for a shared socket (made
  // non-blocking), the eventfd that Close signals; none for our own.
  // cppcheck-suppress passedByValue ; taken by value to be moved in
  TcpListener(UniqueFd socket, std::string localAddr, bool optionsSet = false, UniqueFd wake = UniqueFd()) noexcept
      : socket_(std::move(socket)),
        localAddr_(std::move(localAddr)),
        optionsSet_(optionsSet),
        optionSource_(optionsSet ? OptionSource::kUnknown : OptionSource::kPerConnection),
        wake_(std::move(wake)) {}
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Waits for the next connection and returns it with the settings of
  // SetConnectionOptions. Where the kernel copies them from the listener
  // (learnt from the first connection) no call is spent on them; otherwise
  // each connection is given them, a failure being ignored. Interrupted
  // waits and connections that were aborted before they could be accepted
  // are retried silently. Errors read "accept tcp <local>: <cause>".
  // One thread at a time.
  AcceptResult Accept() noexcept;

  // Wakes any pending Accept and makes later ones fail. A second Close
  // touches no descriptor and returns
  // "close tcp <local>: use of closed network connection".
  Error Close() noexcept;

  // The bound address as text, e.g. "[::]:3000" or "0.0.0.0:3000".
  const std::string& LocalAddr() const noexcept { return localAddr_; }

  // The socket's number, for inspection only; the listener owns it.
  int Fd() const noexcept { return socket_.Get(); }

 private:
  OptionSource LearnOptionSource(int accepted) noexcept;

  const UniqueFd socket_;
  const std::string localAddr_;
  const bool optionsSet_;
  // Where accepted connections get their settings from: decided once, on
  // the first connection. Read and written only by the thread that calls
  // Accept (the accept loop), so it needs no guard.
  OptionSource optionSource_;
  // A shared socket's: Accept waits in poll on the socket and on this
  // only when the socket has no connection ready, so a busy listener costs
  // no more calls than a blocking one. Close signals it and nobody reads
  // it, so every later wait ends at once too. Invalid for our own socket.
  const UniqueFd wake_;
  std::atomic<bool> closed_{false};  // set once by the first Close
};

// Sets on `fd` what every accepted connection carries: TCP_NODELAY on,
// SO_KEEPALIVE on, TCP_KEEPIDLE 15 s, TCP_KEEPINTVL 15 s, TCP_KEEPCNT 9.
// Tries all five; returns whether every one was set. On a socket that is
// about to listen (or already does) it makes the kernel copy them to the
// sockets it accepts, where it can.
bool SetConnectionOptions(int fd) noexcept;

struct ListenResult {
  std::unique_ptr<TcpListener> listener;
  Error err;
};

// Opens a listening endpoint on network "tcp" at `address`, which is
// ":<port>" (every local interface). One dual-stack IPv6 socket where the
// host supports IPv4-mapped addresses, else IPv4, else IPv6 only; Multipath
// TCP where the kernel offers it, plain TCP otherwise; SO_REUSEADDR before
// bind; SetConnectionOptions before listen, a failure of it ignored; the
// backlog from ListenBacklog. Errors read
// "listen tcp <address>: <syscall>: <cause>".
ListenResult Listen(std::string_view network, std::string_view address);

// Serves on `socket`, a listening TCP socket that a service manager handed
// over and keeps (CheckInheritedListener has accepted it). Makes it
// non-blocking (a flag the manager's copy shares; the manager only polls
// it) and gives it the accepted-connection options of
// SetConnectionOptions. Errors read "listen tcp <local>: <syscall>: <cause>".
ListenResult AdoptListener(UniqueFd socket);


}  // namespace connserver
