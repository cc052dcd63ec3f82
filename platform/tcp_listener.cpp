#include "platform/tcp_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/backlog.hpp"
#include "platform/peer_address.hpp"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace connserver {
namespace {

constexpr std::string_view kClosedCause = "use of closed network connection";

// Whether a socket of `family` can be bound to `addr` on this host.
bool CanBind(int family, const sockaddr* addr, socklen_t len, bool dualStack) {
  UniqueFd probe(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.Valid()) {
    return false;
  }
  if (dualStack) {
    const int off = 0;
    if (::setsockopt(probe.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      return false;
    }
  }
  return ::bind(probe.Get(), addr, len) == 0;
}

// The family for a wildcard listener: IPv6 where it can also carry IPv4
// as mapped addresses or where there is no IPv4, IPv4 otherwise. Probed
// once per process by binding throwaway sockets to loopback, port 0.
int WildcardFamily() {
  static const int family = [] {
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
    if (CanBind(AF_INET6, reinterpret_cast<const sockaddr*>(&mapped), sizeof mapped, true)) {
      return AF_INET6;
    }
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (CanBind(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4, false)) {
      return AF_INET;
    }
    return AF_INET6;
  }();
  return family;
}

// Multipath TCP first; any failure (ENOPROTOOPT when disabled,
// EPROTONOSUPPORT when not built, EINVAL on old kernels) falls back to
// plain TCP, which then reports its own failure.
int OpenStreamSocket(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
  if (fd >= 0) {
    return fd;
  }
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

void SetIntOption(int fd, int level, int name, int value) noexcept {
  // Best effort: a connection without these options is still served.
  static_cast<void>(::setsockopt(fd, level, name, &value, sizeof value));
}

// Errors that mean the connection at the head of the queue died before we
// took it, not that the listener is in trouble: accept(2) hands pending
// network errors of the new socket back as its own.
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

std::string LocalAddressText(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return "?";
  }
  return AddressText(reinterpret_cast<const sockaddr*>(&local), len);
}

}  // namespace

TcpListener::AcceptResult TcpListener::Accept() noexcept {
  for (;;) {
    if (wake_.Valid() && closed_.load(std::memory_order_acquire)) {
      // A shared socket may still hold connections after Close: they stay
      // in its backlog for the next process.
      return {TcpConn(), Error::New("accept tcp " + localAddr_ + ": " + std::string(kClosedCause))};
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(socket_.Get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      const int code = errno;
      if (code == EINTR || IsAbortedConnection(code)) {
        continue;
      }
      if ((code == EAGAIN || code == EWOULDBLOCK) && wake_.Valid() && !closed_.load(std::memory_order_acquire)) {
        // A shared socket with nothing ready: wait for a connection or for
        // Close. Close sets closed_ before it signals wake_, so a Close
        // that came before the load above is seen there, and one that
        // comes after it ends this poll.
        pollfd waits[2] = {{socket_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
          return {TcpConn(), Error::FromErrno("accept tcp " + localAddr_, "poll", errno)};
        }
        if ((waits[1].revents & POLLIN) == 0) {
          continue;
        }
      }
      std::string context = "accept tcp " + localAddr_;
      if (closed_.load(std::memory_order_acquire)) {
        return {TcpConn(), Error::New(context + ": " + std::string(kClosedCause), code)};
      }
      return {TcpConn(), Error::FromErrno(context, "", code)};
    }
    SetConnectionOptions(fd);
    return {TcpConn(UniqueFd(fd), peer, len), Error()};
  }
}

Error TcpListener::Close() noexcept {
  const std::string context = "close tcp " + localAddr_;
  if (closed_.exchange(true, std::memory_order_acq_rel)) {
    return Error::New(context + ": " + std::string(kClosedCause));
  }
  if (wake_.Valid()) {
    // The service manager listens on this socket too, and keeps it for the
    // next start: shutdown would end that as well. Only our wait is woken.
    const std::uint64_t one = 1;
    if (::write(wake_.Get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
      return Error::FromErrno(context, "write", errno);
    }
    return Error();
  }
  // close(2) would not wake a thread blocked in accept on this socket, and
  // would free the number while that thread may still mean it. shutdown
  // moves the socket out of the listening state: a pending accept returns
  // EINVAL at once and later ones fail the same way.
  // ENOTCONN means the socket had already left the listening state, which
  // is what closing is for.
  if (::shutdown(socket_.Get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return Error::FromErrno(context, "", errno);
  }
  return Error();
}

void SetConnectionOptions(int fd) noexcept {
  SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, 15);
  SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, 15);
  SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, 9);
}

ListenResult AdoptListener(UniqueFd socket) {
  const int fd = socket.Get();
  std::string local = LocalAddressText(fd);
  const std::string context = "listen tcp " + local;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return {nullptr, Error::FromErrno(context, "fcntl", errno)};
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) {
    return {nullptr, Error::FromErrno(context, "eventfd", errno)};
  }
  SetConnectionOptions(fd);
  auto listener = std::make_unique<TcpListener>(std::move(socket), std::move(local), std::move(wake));
  return {std::move(listener), Error()};
}

ListenResult Listen(std::string_view network, std::string_view address) {
  const std::string context = "listen " + std::string(network) + " " + std::string(address);
  if (network != "tcp") {
    return {nullptr, Error::New(context + ": unknown network " + std::string(network))};
  }
  // Only the wildcard form ":<port>" is needed: every local interface.
  unsigned port = 0;
  const char* first = address.data() + 1;
  const char* last = address.data() + address.size();
  if (address.size() < 2 || address.front() != ':' || std::from_chars(first, last, port).ptr != last ||
      port > 65535) {
    return {nullptr, Error::New(context + ": address " + std::string(address) + ": invalid address")};
  }

  const int family = WildcardFamily();
  UniqueFd socket(OpenStreamSocket(family));
  if (!socket.Valid()) {
    return {nullptr, Error::FromErrno(context, "socket", errno)};
  }
  const int fd = socket.Get();
  const int on = 1;
  const int off = 0;
  if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return {nullptr, Error::FromErrno(context, "setsockopt", errno)};
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return {nullptr, Error::FromErrno(context, "setsockopt", errno)};
  }

  sockaddr_storage bound{};
  socklen_t boundLen = 0;
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&bound);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_any;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    boundLen = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&bound);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    boundLen = sizeof *v4;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bound), boundLen) != 0) {
    return {nullptr, Error::FromErrno(context, "bind", errno)};
  }
  if (::listen(fd, ListenBacklog()) != 0) {
    return {nullptr, Error::FromErrno(context, "listen", errno)};
  }
  auto listener = std::make_unique<TcpListener>(std::move(socket), LocalAddressText(fd));
  return {std::move(listener), Error()};
}

}  // namespace connserver
