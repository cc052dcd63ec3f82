#include "tests/support/handed_socket.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "tests/support/client.hpp"

namespace connserver::testing {

UniqueFd ManagersSocket(int type) {
  UniqueFd fd = WildcardSocket(AF_INET6, type, 0, false, type == SOCK_STREAM ? 4096 : 0);
  EXPECT_TRUE(fd.Valid()) << std::strerror(errno);
  return fd;
}

SpawnOptions HandedOver(int socket) {
  SpawnOptions options;
  options.listeningSocket = socket;
  return options;
}

const char* Name(Seen seen) {
  switch (seen) {
    case Seen::kClosed: return "closed";
    case Seen::kRefused: return "refused";
    case Seen::kReset: return "reset";
    case Seen::kOtherError: return "other error";
    case Seen::kData: return "sent data";
    case Seen::kTimeout: return "not closed in time";
  }
  return "?";
}

Visit Connect(int family, std::chrono::milliseconds timeout) {
  Visit visit{family, 0, Seen::kTimeout};
  UniqueFd sock(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage addr{};
  const socklen_t len = ServerAddress(family, addr);
  if (::connect(sock.Get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    visit.seen = errno == ECONNREFUSED ? Seen::kRefused : errno == ECONNRESET ? Seen::kReset : Seen::kOtherError;
    return visit;
  }
  visit.port = LocalPort(sock.Get(), family);
  pollfd pfd{sock.Get(), POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) {
    return visit;
  }
  char byte = 0;
  const ssize_t n = ::recv(sock.Get(), &byte, 1, 0);
  visit.seen = n == 0 ? Seen::kClosed : n > 0 ? Seen::kData : errno == ECONNRESET ? Seen::kReset : Seen::kOtherError;
  return visit;
}

std::vector<std::string> Messages(ServerProcess& server) {
  std::vector<std::string> messages;
  for (const auto& line : server.StderrLines()) {
    if (line.size() > 21) {
      messages.push_back(line.substr(20, line.size() - 21));
    }
  }
  return messages;
}

}  // namespace connserver::testing
