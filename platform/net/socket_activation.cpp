/*
 * Takes over one listening TCP socket announced through environment variables, or says why it
 * cannot be used. InheritListener copies the values, unsets the variables, checks that they are
 * meant for this process, and then has WhatIsWrong examine the descriptor. The outcome is an empty
 * result without error, an error, or an owned close-on-exec descriptor. ParseNumber, FamilyName
 * and TypeName only serve these checks and their messages.
 */
#include "platform/net/socket_activation.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/connection_options.hpp"
#include "platform/net/peer_address.hpp"

namespace connserver {
namespace {

constexpr std::string_view kContext = "socket activation: ";

// A whole decimal number; nothing for an unset, empty or partly numeric value.
std::optional<unsigned long> ParseNumber(const char* text) {
  if (text == nullptr) {
    return std::nullopt;
  }
  const std::string_view digits(text);
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character that is no digit, so "1x" leaves end short of the
  // text's end and is refused. A sign, a leading blank or a number too large for unsigned long is
  // refused as well.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

std::string FamilyName(int family) {
  switch (family) {
    case AF_UNIX: return "a unix (AF_UNIX) socket";
    case AF_INET: return "an IPv4 socket";
    case AF_INET6: return "an IPv6 socket";
    default: return "a socket of address family " + std::to_string(family);
  }
}

std::string TypeName(int type) {
  switch (type) {
    case SOCK_STREAM: return "a stream socket";
    case SOCK_DGRAM: return "a datagram (SOCK_DGRAM) socket";
    case SOCK_SEQPACKET: return "a packet (SOCK_SEQPACKET) socket";
    case SOCK_RAW: return "a raw socket";
    default: return "a socket of type " + std::to_string(type);
  }
}

// What `fd` is, when it is not what the server listens on; empty when it is.
std::string WhatIsWrong(int fd, std::uint16_t port) {
  int family = 0;
  // The first query also tells whether the descriptor is open and a socket at all, so only here
  // are EBADF and ENOTSOCK given their own words. The later checks rely on the earlier ones: the
  // port is read below as IPv4 or IPv6 because other families have already returned.
  if (const int code = GetIntOption(fd, SOL_SOCKET, SO_DOMAIN, family)) {
    return code == EBADF      ? "not an open descriptor"
           : code == ENOTSOCK ? "not a socket"
                              : "getsockopt: " + ErrnoText(code);
  }
  if (family != AF_INET && family != AF_INET6) {
    return FamilyName(family);
  }
  int type = 0;
  if (const int code = GetIntOption(fd, SOL_SOCKET, SO_TYPE, type)) {
    return "getsockopt: " + ErrnoText(code);
  }
  if (type != SOCK_STREAM) {
    return TypeName(type);
  }
  int protocol = 0;
  if (const int code = GetIntOption(fd, SOL_SOCKET, SO_PROTOCOL, protocol)) {
    return "getsockopt: " + ErrnoText(code);
  }
  // SOCK_STREAM on an IP family does not yet mean TCP, since SCTP offers stream sockets too.
  if (protocol != IPPROTO_TCP && protocol != IPPROTO_MPTCP) {
    return "a stream socket of protocol " + std::to_string(protocol) + ", neither TCP nor MPTCP";
  }
  int listening = 0;
  if (const int code = GetIntOption(fd, SOL_SOCKET, SO_ACCEPTCONN, listening)) {
    return "getsockopt: " + ErrnoText(code);
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return "getsockname: " + ErrnoText(errno);
  }
  const std::string bound = AddressText(reinterpret_cast<const sockaddr*>(&local), len);
  // Tested only after getsockname, so that the message can name the address the socket is bound
  // to.
  if (listening == 0) {
    return "a TCP socket bound to " + bound + " that is not listening";
  }
  if (family == AF_INET6) {
    int v6only = 0;
    if (const int code = GetIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, v6only)) {
      return "getsockopt: " + ErrnoText(code);
    }
    // Such a socket would never receive IPv4 clients, which a dual-stack one sees as mapped
    // addresses.
    if (v6only != 0) {
      return "an IPv6-only (IPV6_V6ONLY) socket listening on " + bound;
    }
  }
  const std::uint16_t boundPort = local.ss_family == AF_INET6
                                      ? ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port)
                                      : ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  return boundPort == port ? "" : "a TCP socket listening on " + bound;
}

}  // namespace

InheritResult InheritListener(std::uint16_t port) {
  // Read before they are unset, which may free the strings; secure_getenv,
  // so that a set-user-ID or file-capability start takes no socket.
  const std::optional<unsigned long> pid = ParseNumber(::secure_getenv("LISTEN_PID"));
  const char* const fdsText = ::secure_getenv("LISTEN_FDS");
  const bool fdsSet = fdsText != nullptr;
  const std::string fds = fdsSet ? fdsText : "";
  // Safe here: the contract is that no other thread reads the environment.
  ::unsetenv("LISTEN_PID");      // NOLINT(concurrency-mt-unsafe)
  ::unsetenv("LISTEN_FDS");      // NOLINT(concurrency-mt-unsafe)
  ::unsetenv("LISTEN_FDNAMES");  // NOLINT(concurrency-mt-unsafe)

  // The variables survive fork and exec, so a child may see those meant for its parent; the
  // process ID tells them apart. A LISTEN_PID that is unset or not a number counts as no
  // hand-over, not as an error.
  if (!pid || *pid != static_cast<unsigned long>(::getpid()) || !fdsSet) {
    return {};
  }
  const auto refused = [port](const std::string& what) {
    return InheritResult{UniqueFd(), Error::New(std::string(kContext) + what +
                                                "; expected one listening TCP socket on port " + std::to_string(port))};
  };
  // Parsed only once the process ID has matched, so a malformed count meant for another process is
  // no error here. A LISTEN_FDS that is set but empty is refused, while an unset one has already
  // returned above.
  const std::optional<unsigned long> count = ParseNumber(fds.c_str());
  if (!count) {
    return refused("LISTEN_FDS=\"" + fds + "\" is not a number of sockets");
  }
  if (*count == 0) {
    return {};
  }
  if (*count != 1) {
    // The descriptors are left as they are: the process ends on this error.
    return refused(fds + " sockets handed over (LISTEN_FDS=" + fds + ")");
  }
  if (const std::string wrong = WhatIsWrong(kFirstPassedFd, port); !wrong.empty()) {
    return refused("descriptor " + std::to_string(kFirstPassedFd) + " is " + wrong);
  }
  // The present flags are read first so that adding FD_CLOEXEC keeps the others. Without it, a
  // program started later through exec would inherit the listening socket.
  const int flags = ::fcntl(kFirstPassedFd, F_GETFD);
  if (flags < 0 || ::fcntl(kFirstPassedFd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return {UniqueFd(), Error::FromErrno(std::string(kContext) + "descriptor 3", "fcntl", errno)};
  }
  // Ownership starts only here; the error returns above carry an empty UniqueFd and leave the
  // descriptor open.
  return {UniqueFd(kFirstPassedFd), Error()};
}

}  // namespace connserver
