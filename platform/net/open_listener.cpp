/*
 * Produces a TcpListener in two ways: Listen builds a socket from a ":port" address, and
 * AdoptListener takes one that is already listening. Listen gets the address family from
 * WildcardFamily, then opens the socket, sets its options, binds and listens, in that order.
 * AdoptListener makes its socket non-blocking and pairs it with a SharedSocketWait, which the
 * listener then owns too. In both, a UniqueFd holds the descriptor until the listener takes it
 * over, so an early error return needs no cleanup of its own.
 */
#include "platform/net/open_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>

#include "platform/net/backlog.hpp"
#include "platform/net/connection_options.hpp"
#include "platform/net/peer_address.hpp"

namespace connserver {
namespace {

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

// Tries the bind on a throwaway socket that is closed on return, so nothing stays bound.
// IPV6_V6ONLY is cleared before bind because a mapped IPv4 address can only be bound with it off.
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

std::string LocalAddressText(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return "?";
  }
  return AddressText(reinterpret_cast<const sockaddr*>(&local), len);
}

}  // namespace

ListenResult AdoptListener(UniqueFd socket) {
  const int fd = socket.Get();
  std::string local = LocalAddressText(fd);
  const std::string context = "listen tcp " + local;
  // Another process may take the pending connection between the readiness report and accept4, and
  // a blocking accept4 would then hang. The flag belongs to the open file description, so other
  // holders of this socket see it as well.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return {nullptr, Error::FromErrno(context, "fcntl", errno)};
  }
  auto made = SharedSocketWait::New(fd);
  if (!made.wait.Valid()) {
    return {nullptr, Error::FromErrno(context, made.call, made.code)};
  }
  const bool optionsSet = SetConnectionOptions(fd);
  auto listener =
      std::make_unique<TcpListener>(std::move(socket), std::move(local), optionsSet, std::move(made.wait));
  return {std::move(listener), Error()};
}

ListenResult Listen(std::string_view network, std::string_view address) {
  const std::string context = "listen " + std::string(network) + " " + std::string(address);
  if (network != "tcp") {
    return {nullptr, Error::New(context + ": unknown network " + std::string(network))};
  }
  std::uint16_t port = 0;
  const char* last = address.data() + address.size();
  // Parsing starts after the colon, and min keeps that start inside an empty address. ":8080"
  // gives 8080 with ptr at last, ":80x" stops before last, and ":70000" is out of range for 16
  // bits, so both of these are refused below.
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
    // Needed before bind, where it lets a restarted server take the port while old connections
    // still sit in TIME_WAIT.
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
  // The address is read back from the socket, so for ":0" it holds the port the kernel picked. The
  // move is only a cast here, so fd is still open when LocalAddressText runs.
  auto listener = std::make_unique<TcpListener>(std::move(socket), LocalAddressText(fd), optionsSet);
  return {std::move(listener), Error()};
}

}  // namespace connserver
