#include "platform/net/tcp_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <vector>

#include "platform/net/backlog.hpp"
#include "platform/net/peer_address.hpp"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace connserver {
namespace {

Error Closed(std::string_view verb, const std::string& local, int code = 0) {
  return Error::New(std::string(verb) + " tcp " + local + ": use of closed network connection", code);
}

// The wildcard (or loopback) address of `family` at `port`; returns its length.
socklen_t FillAddress(int family, bool loopback, std::uint16_t port, sockaddr_storage& out) noexcept {
  out = {};
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = loopback ? in6addr_loopback : in6addr_any;
    v6->sin6_port = htons(port);
    return sizeof *v6;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
  v4->sin_port = htons(port);
  return sizeof *v4;
}

bool CanBind(int family, const sockaddr_storage& addr, socklen_t len, bool dualStack) {
  const UniqueFd probe(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return probe.Valid() && (!dualStack || SetIntOption(probe.Get(), IPPROTO_IPV6, IPV6_V6ONLY, 0) == 0) &&
         ::bind(probe.Get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0;
}

// IPv6 where it also carries IPv4 as mapped addresses or where there is no
// IPv4, else IPv4: probed once per process on loopback, port 0.
int WildcardFamily() {
  static const int family = [] {
    sockaddr_storage addr;
    socklen_t len = FillAddress(AF_INET6, true, 0, addr);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr);
    if (CanBind(AF_INET6, addr, len, true)) {
      return AF_INET6;
    }
    len = FillAddress(AF_INET, true, 0, addr);
    return CanBind(AF_INET, addr, len, false) ? AF_INET : AF_INET6;
  }();
  return family;
}

// Multipath TCP first; any failure (ENOPROTOOPT when disabled,
// EPROTONOSUPPORT when not built, EINVAL on old kernels) falls back to
// plain TCP, which then reports its own failure.
int OpenStreamSocket(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
  return fd >= 0 ? fd : ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

// Bounds only a probe that a firewall or sandbox stalls: a loopback connect
// completes within the kernel at once.
constexpr int kProbeWaitMs = 200;

// What `listener` accepts from a client of `protocol` reads back; nullopt
// where the client cannot be connected or accepted.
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
  return accepted.Valid() ? ReadConnectionOptions(accepted.Get()) : std::nullopt;
}

// A Multipath listener hands a TCP client a TCP socket and a Multipath
// client a Multipath one, whose options are different kernel code, and
// accept does not say which it returned. So both are probed once, on a
// throwaway loopback listener of `family` set up the same way.
std::vector<std::optional<ConnectionOptionValues>> ProbeMultipathKinds(int family) noexcept {
  const std::optional<ConnectionOptionValues> unknown;
  const UniqueFd probe(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_MPTCP));
  if (!probe.Valid() || !SetConnectionOptions(probe.Get())) {
    return {unknown};
  }
  sockaddr_storage addr;
  socklen_t len = FillAddress(family, true, 0, addr);
  // Port 0: the kernel picks a free one, which getsockname then reports.
  if (::bind(probe.Get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(probe.Get(), 2) != 0 ||
      ::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return {unknown};
  }
  return {ProbeClient(probe.Get(), addr, len, IPPROTO_TCP), ProbeClient(probe.Get(), addr, len, IPPROTO_MPTCP)};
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

std::string LocalAddressText(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return "?";
  }
  return AddressText(reinterpret_cast<const sockaddr*>(&local), len);
}

}  // namespace

// Asked of the kernel once: what the first accepted socket reads back, and
// on a Multipath listener what both kinds it hands out read back. A
// listener that refused a setting never gets here: no socket inherits what
// its listener lacks, and a Multipath listener refuses an option its
// Multipath sockets lack while a TCP socket it accepts may take it.
OptionSource TcpListener::LearnOptionSource(int accepted) noexcept {
  std::vector<std::optional<ConnectionOptionValues>> seen{ReadConnectionOptions(accepted)};
  int protocol = 0;
  if (GetIntOption(socket_.Get(), SOL_SOCKET, SO_PROTOCOL, protocol) == 0 && protocol == IPPROTO_MPTCP) {
    int family = -1;
    const auto kinds =
        ProbeMultipathKinds(GetIntOption(socket_.Get(), SOL_SOCKET, SO_DOMAIN, family) == 0 ? family : -1);
    seen.insert(seen.end(), kinds.begin(), kinds.end());
  }
  return ChooseOptionSource(optionsSet_, seen);
}

TcpListener::AcceptResult TcpListener::Accept() noexcept {
  for (;;) {
    if (wake_.Valid() && closed_.load(std::memory_order_acquire)) {
      // Connections still in a shared socket's backlog stay for the next process.
      return {TcpConn(), Closed("accept", localAddr_)};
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
        // Close sets closed_ before it signals wake_: a Close before the
        // load above is seen there, and one after it ends this poll.
        pollfd waits[2] = {{socket_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
          return {TcpConn(), Error::FromErrno("accept tcp " + localAddr_, "poll", errno)};
        }
        if ((waits[1].revents & POLLIN) == 0) {
          continue;
        }
      }
      if (closed_.load(std::memory_order_acquire)) {
        return {TcpConn(), Closed("accept", localAddr_, code)};
      }
      return {TcpConn(), Error::FromErrno("accept tcp " + localAddr_, "", code)};
    }
    if (optionSource_ == OptionSource::kUnknown) {
      optionSource_ = LearnOptionSource(fd);
    }
    if (optionSource_ == OptionSource::kPerConnection) {
      static_cast<void>(SetConnectionOptions(fd));  // a connection without them is still served
    }
    return {TcpConn(UniqueFd(fd), peer, len), Error()};
  }
}

Error TcpListener::Close() noexcept {
  if (closed_.exchange(true, std::memory_order_acq_rel)) {
    return Closed("close", localAddr_);
  }
  const std::string context = "close tcp " + localAddr_;
  if (wake_.Valid()) {
    // The manager keeps this socket listening for the next start, which
    // shutdown would end too: only our own wait is woken.
    const std::uint64_t one = 1;
    if (::write(wake_.Get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
      return Error::FromErrno(context, "write", errno);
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
  std::uint16_t port = 0;
  const char* last = address.data() + address.size();
  const auto parsed = std::from_chars(address.data() + std::min<std::size_t>(address.size(), 1), last, port);
  if (address.size() < 2 || address.front() != ':' || parsed.ec != std::errc() || parsed.ptr != last) {
    return {nullptr, Error::New(context + ": address " + std::string(address) + ": invalid address")};
  }

  const int family = WildcardFamily();
  UniqueFd socket(OpenStreamSocket(family));
  if (!socket.Valid()) {
    return {nullptr, Error::FromErrno(context, "socket", errno)};
  }
  const int fd = socket.Get();
  int code = family == AF_INET6 ? SetIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0) : 0;
  if (code == 0) {
    code = SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  }
  if (code != 0) {
    return {nullptr, Error::FromErrno(context, "setsockopt", code)};
  }
  sockaddr_storage bound;
  const socklen_t boundLen = FillAddress(family, false, port, bound);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bound), boundLen) != 0) {
    return {nullptr, Error::FromErrno(context, "bind", errno)};
  }
  // Set once here, the kernel copies them to each socket it accepts; a
  // refusal only means setting them per connection.
  const bool optionsSet = SetConnectionOptions(fd);
  if (::listen(fd, ListenBacklog()) != 0) {
    return {nullptr, Error::FromErrno(context, "listen", errno)};
  }
  auto listener = std::make_unique<TcpListener>(std::move(socket), LocalAddressText(fd), optionsSet);
  return {std::move(listener), Error()};
}

}  // namespace connserver
