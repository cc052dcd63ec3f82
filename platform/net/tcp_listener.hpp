#pragma once

#include <atomic>
#include <string>

#include "platform/base/error.hpp"
#include "platform/base/unique_fd.hpp"
#include "platform/net/accept_wait.hpp"
#include "platform/net/option_learning.hpp"
#include "platform/net/tcp_conn.hpp"

namespace connserver {

// A listening TCP endpoint: Accept on one thread, Close from any other.
// Close never closes the descriptor (destruction does), so Accept is never
// handed a reused number: it shuts our own socket down, and on one a service
// manager keeps (AdoptListener) it only ends our own wait, leaving the
// backlog queued for the others.
class TcpListener {
 public:
  struct AcceptResult {
    TcpConn conn;
    Error err;
  };

  // `optionsSet`: SetConnectionOptions succeeded on `socket`. `wait`: that
  // of a shared (non-blocking) socket; empty for our own.
  // cppcheck-suppress passedByValue ; taken by value to be moved in
  TcpListener(UniqueFd socket, std::string localAddr, bool optionsSet = false,
              SharedSocketWait wait = SharedSocketWait()) noexcept
      : socket_(std::move(socket)),
        localAddr_(std::move(localAddr)),
        options_(socket_.Get(), optionsSet),
        wait_(std::move(wait)) {}
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Waits for the next connection, which carries SetConnectionOptions'
  // settings; retries interrupted waits and connections aborted before
  // their accept. Errors read "accept tcp <local>: <cause>". One thread.
  AcceptResult Accept() noexcept;

  // Wakes any pending Accept and fails later ones. A second Close returns
  // "close tcp <local>: use of closed network connection".
  Error Close() noexcept;

  // The bound address as text, e.g. "[::]:3000" or "0.0.0.0:3000".
  const std::string& LocalAddr() const noexcept { return localAddr_; }

  // The socket's number, for inspection only.
  int Fd() const noexcept { return socket_.Get(); }

 private:
  const UniqueFd socket_;
  const std::string localAddr_;
  OptionLearning options_;  // only the Accept thread touches it
  // Woken by Close; AcceptOrWait waits in it on the Accept thread.
  const SharedSocketWait wait_;
  std::atomic<bool> closed_{false};  // set once by the first Close
};

}  // namespace connserver
