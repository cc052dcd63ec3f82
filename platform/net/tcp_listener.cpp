#include "platform/net/tcp_listener.hpp"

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
#include <vector>

#include "platform/net/backlog.hpp"
#include "platform/net/peer_address.hpp"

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

bool SetIntOption(int fd, int level, int name, int value) noexcept {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

int IntOption(int fd, int name) noexcept {
  int value = -1;
  socklen_t len = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, name, &value, &len) == 0 ? value : -1;
}

// A loopback connection made by this process completes within the kernel
// at once; this only bounds a probe that a firewall or a sandbox stalls.
constexpr int kProbeWaitMs = 200;

// What the socket a listener accepts from a client of `protocol` reads
// back; nullopt where the client cannot be connected or accepted.
std::optional<ConnectionOptionValues> ProbeClient(int listener, const sockaddr_storage& addr, socklen_t len,
                                                  int protocol) noexcept {
  const UniqueFd client(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
  if (!client.Valid() ||
      (::connect(client.Get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 && errno != EINPROGRESS)) {
    return std::nullopt;
  }
  pollfd ready{listener, POLLIN, 0};
  if (::poll(&ready, 1, kProbeWaitMs) != 1) {
    return std::nullopt;
  }
  const UniqueFd accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!accepted.Valid()) {
    return std::nullopt;
  }
  return ReadConnectionOptions(accepted.Get());
}

// A Multipath TCP listener hands a plain TCP client a TCP socket and a
// Multipath client a Multipath socket: two kinds with different code
// behind their options, and accept does not say which kind it returned.
// So both are learnt up front, once, on a throwaway listener on loopback
// of the same family set up the same way: one entry for each kind,
// nullopt where it could not be learnt.
std::vector<std::optional<ConnectionOptionValues>> ProbeMultipathKinds(int family) noexcept {
  const std::optional<ConnectionOptionValues> unknown;
  const UniqueFd probe(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_MPTCP));
  if (!probe.Valid() || !SetConnectionOptions(probe.Get())) {
    return {unknown};
  }
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    len = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *v4;
  }
  // Port 0: the kernel picks a free one, which getsockname then reports.
  if (::bind(probe.Get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(probe.Get(), 2) != 0 ||
      ::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return {unknown};
  }
  return {ProbeClient(probe.Get(), addr, len, IPPROTO_TCP), ProbeClient(probe.Get(), addr, len, IPPROTO_MPTCP)};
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

bool SetConnectionOptions(int fd) noexcept {
  // Every one is tried: a kernel that lacks one still gets the others.
  bool all = SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, kWantedConnectionOptions.noDelay);
  all &= SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, kWantedConnectionOptions.keepAlive);
  all &= SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kWantedConnectionOptions.keepIdle);
  all &= SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kWantedConnectionOptions.keepInterval);
  all &= SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kWantedConnectionOptions.keepCount);
  return all;
}

// Whether the kernel copies the settings to accepted sockets is asked of
// the kernel itself, once: what the first accepted socket reads back, and
// on a Multipath listener what both kinds of socket it hands out read back
// (see ProbeMultipathKinds). This costs a few calls once, and none per
// connection afterwards.
// A listener that refused one of the settings never gets here (the
// constructor chose per connection): a socket cannot inherit what its
// listener does not hold, and on a Multipath listener a refusal is how a
// kernel whose Multipath sockets lack an option shows it, while a plain
// TCP socket accepted from that listener may still take it itself.
OptionSource TcpListener::LearnOptionSource(int accepted) noexcept {
  std::vector<std::optional<ConnectionOptionValues>> seen{ReadConnectionOptions(accepted)};
  if (IntOption(socket_.Get(), SO_PROTOCOL) == IPPROTO_MPTCP) {
    const auto kinds = ProbeMultipathKinds(IntOption(socket_.Get(), SO_DOMAIN));
    seen.insert(seen.end(), kinds.begin(), kinds.end());
  }
  return ChooseOptionSource(optionsSet_, seen);
}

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
    if (optionSource_ == OptionSource::kUnknown) {
      optionSource_ = LearnOptionSource(fd);
    }
    if (optionSource_ == OptionSource::kPerConnection) {
      // Best effort: a connection without these settings is still served.
      static_cast<void>(SetConnectionOptions(fd));
    }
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
  const bool optionsSet = SetConnectionOptions(fd);
  auto listener = std::make_unique<TcpListener>(std::move(socket), std::move(local), optionsSet, std::move(wake));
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
  // Set once here, the kernel copies them to each socket it accepts; a
  // refusal is not an error, only a reason to set them per connection.
  const bool optionsSet = SetConnectionOptions(fd);
  if (::listen(fd, ListenBacklog()) != 0) {
    return {nullptr, Error::FromErrno(context, "listen", errno)};
  }
  auto listener = std::make_unique<TcpListener>(std::move(socket), LocalAddressText(fd), optionsSet);
  return {std::move(listener), Error()};
}

}  // namespace connserver
