// The real binary's accepted sockets carry TCP_NODELAY and keep-alive (15 s
// idle, 15 s between probes, 9 probes), read from the sockets the server
// holds: taken out of it with pidfd_getfd while it waits to log them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/net/connection_options.hpp"
#include "platform/base/unique_fd.hpp"
#include "tests/support/client.hpp"
#include "tests/support/kernel_state.hpp"
#include "tests/support/server_process.hpp"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace connserver::testing {
namespace {

constexpr std::string_view kCreationLine = "Server created on address: localhost:3000\n";

enum class Client { kIPv4, kIPv6, kMultipath };

const char* ClientName(Client c) { return c == Client::kIPv4 ? "IPv4" : c == Client::kIPv6 ? "IPv6" : "Multipath"; }

struct Connected {
  UniqueFd fd;
  unsigned localPort = 0;
  int error = 0;
};

// A client connected to port 3000 on loopback and left open.
Connected Connect(Client kind) {
  Connected c;
  const int family = kind == Client::kIPv4 ? AF_INET : AF_INET6;
  c.fd = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, kind == Client::kMultipath ? IPPROTO_MPTCP : 0));
  if (!c.fd.Valid()) {
    c.error = errno;
    return c;
  }
  sockaddr_storage addr{};
  const socklen_t len = ServerAddress(family, addr);
  if (::connect(c.fd.Get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    c.error = errno;
    return c;
  }
  c.localPort = LocalPort(c.fd.Get(), family);
  return c;
}

unsigned PeerPort(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return 0;
  return ntohs(peer.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
}

// Copies of the server's own descriptors, as pidfd_getfd hands them out.
class ServerDescriptors {
 public:
  explicit ServerDescriptors(const ServerProcess& server)
      : server_(server), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, server.Pid(), 0))) {}

  // Empty when this test may take the server's descriptors; else why not.
  std::string WhyNot() {
    if (!pidfd_.Valid()) return std::string("pidfd_open: ") + std::strerror(errno);
    const UniqueFd out = Take(STDOUT_FILENO);
    if (!out.Valid()) return std::string("pidfd_getfd (it needs ptrace permission): ") + std::strerror(errno);
    return {};
  }

  // The server's socket connected to a client whose port is `clientPort`.
  UniqueFd AcceptedFrom(unsigned clientPort) {
    for (const int fd : server_.OpenDescriptors()) {
      UniqueFd copy = Take(fd);
      if (copy.Valid() && PeerPort(copy.Get()) == clientPort) return copy;
    }
    return UniqueFd();
  }

 private:
  UniqueFd Take(int fd) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd_.Get(), fd, 0))); }

  const ServerProcess& server_;
  UniqueFd pidfd_;
};

int Protocol(int fd) {
  int value = -1;
  socklen_t len = sizeof value;
  ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &value, &len);
  return value;
}

// The first connection is the one the server learns from; the second is
// served by what it learnt, and may be of the other kind of socket that a
// Multipath listener hands out.
class AcceptedSettings : public ::testing::TestWithParam<std::vector<Client>> {};

// Reads everything `readEnd` holds until `client` has been closed by the
// server, then everything written before that close: the log's pipe is
// empty again, and the connection that waited for it was served.
bool DrainUntilClosed(int readEnd, int client) {
  char buffer[65536];
  return WaitUntil([&] {
    int queued = 0;
    while (::ioctl(readEnd, FIONREAD, &queued) == 0 && queued > 0) {
      if (::read(readEnd, buffer, std::min<std::size_t>(sizeof buffer, static_cast<std::size_t>(queued))) <= 0) {
        return false;
      }
    }
    char byte = 0;
    const ssize_t n = ::recv(client, &byte, 1, MSG_DONTWAIT);
    if (n != 0) return false;  // not closed yet
    return ::ioctl(readEnd, FIONREAD, &queued) == 0 && queued == 0;
  });
}

TEST_P(AcceptedSettings, EveryServedSocketCarriesTheFive) {
  // Standard error a pipe filled to the brim that nobody reads: the
  // line of a connection waits, and the server holds that connection open
  // for the test to read. Refilled for each client, and drained after it,
  // since the accept loop may serve a connection itself and accept no
  // other until it has.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd readEnd(ends[0]);
  const UniqueFd writeEnd(ends[1]);
  const int capacity = ::fcntl(writeEnd.Get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const std::string filler(static_cast<std::size_t>(capacity), 'x');
  ASSERT_EQ(::write(writeEnd.Get(), filler.data(), filler.size()), capacity);

  SpawnOptions options;
  options.stderrTo = writeEnd.Get();
  ServerProcess server(options);
  ASSERT_EQ(server.WaitForStdoutLine(), kCreationLine);
  ASSERT_TRUE(server.WaitUntilListening());
  ServerDescriptors descriptors(server);
  if (const std::string why = descriptors.WhyNot(); !why.empty()) {
    GTEST_SKIP() << "cannot read the server's sockets: " << why;
  }

  std::vector<Connected> clients;
  for (const Client kind : GetParam()) {
    Connected c = Connect(kind);
    if (kind == Client::kMultipath && (c.error == EPROTONOSUPPORT || c.error == ENOPROTOOPT || c.error == EINVAL)) {
      GTEST_SKIP() << "no Multipath TCP in this kernel: " << std::strerror(c.error);
    }
    ASSERT_EQ(c.error, 0) << ClientName(kind) << ": " << std::strerror(c.error);
    // One at a time, so the first the server accepts is the first here.
    UniqueFd served;
    ASSERT_TRUE(WaitUntil([&] { return (served = descriptors.AcceptedFrom(c.localPort)).Valid(); }))
        << ClientName(kind) << " client's connection was never accepted";
    if (kind == Client::kMultipath) {
      if (Protocol(served.Get()) != IPPROTO_MPTCP) {
        GTEST_SKIP() << "the server's listener does not take Multipath TCP here";
      }
    }
    const auto values = ReadConnectionOptions(served.Get());
    ASSERT_TRUE(values) << ClientName(kind) << ": getsockopt failed on the served socket";
    EXPECT_NE(values->noDelay, 0) << ClientName(kind);
    EXPECT_NE(values->keepAlive, 0) << ClientName(kind);
    EXPECT_EQ(values->keepIdle, 15) << ClientName(kind);
    EXPECT_EQ(values->keepInterval, 15) << ClientName(kind);
    EXPECT_EQ(values->keepCount, 9) << ClientName(kind);
    served.Reset();
    ASSERT_TRUE(DrainUntilClosed(readEnd.Get(), c.fd.Get())) << ClientName(kind) << " client was not served";
    ASSERT_EQ(::write(writeEnd.Get(), filler.data(), filler.size()), capacity);
    clients.push_back(std::move(c));
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, AcceptedSettings,
                         ::testing::Values(std::vector{Client::kIPv4, Client::kIPv4},
                                           std::vector{Client::kIPv6, Client::kIPv6},
                                           std::vector{Client::kMultipath, Client::kIPv4},
                                           std::vector{Client::kIPv4, Client::kMultipath}),
                         [](const auto& p) {
                           return std::string(ClientName(p.param[0])) + "Then" + ClientName(p.param[1]);
                         });

}  // namespace
}  // namespace connserver::testing
