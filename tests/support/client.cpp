#include "tests/support/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.hpp"

namespace connserver::testing {

ClientResult ConnectAndWaitForClose(int family, std::string_view payload, std::chrono::milliseconds timeout) {
  ClientResult result;
  UniqueFd sock(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.Valid()) {
    result.error = errno;
    return result;
  }
  sockaddr_storage addr{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(3000);
    len = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(3000);
    len = sizeof *v4;
  }
  if (::connect(sock.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    result.error = errno;
    return result;
  }
  result.connected = true;
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  ::getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&local), &localLen);
  result.localPort = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  if (!payload.empty()) {
    static_cast<void>(::send(sock.Get(), payload.data(), payload.size(), MSG_NOSIGNAL));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return result;
    }
    pollfd pfd{sock.Get(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    const ssize_t n = ::recv(sock.Get(), buf, sizeof buf, 0);
    if (n > 0) {
      result.received.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != ECONNRESET) {
      result.error = errno;
      return result;
    }
    result.closedByServer = true;
    return result;
  }
}

std::string ConnectionMessage(int family, unsigned port) {
  const std::string host = family == AF_INET6 ? "[::1]" : "127.0.0.1";
  return "Got new connection from " + host + ":" + std::to_string(port);
}

}  // namespace connserver::testing
