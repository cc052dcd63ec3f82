// The real binary serving on a listening socket handed over as a service
// manager hands one over (LISTEN_PID, LISTEN_FDS, descriptor 3), the way a
// restart keeps the port open: the socket outlives each server process.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.hpp"
#include "platform/process/stop_deadline.hpp"
#include "tests/support/client.hpp"
#include "tests/support/handed_socket.hpp"
#include "tests/support/server_process.hpp"

namespace connserver::testing {
namespace {

constexpr std::string_view kCreationLine = "Server created on address: localhost:3000\n";

class HandedSocket : public ::testing::TestWithParam<int> {};

TEST_P(HandedSocket, ServesIpv4AndIpv6AndStopsLeavingTheSocketListening) {
  const UniqueFd socket = ManagersSocket();
  ServerProcess server(HandedOver(socket.Get()));
  ASSERT_EQ(server.WaitForStdoutLine(), kCreationLine);

  // The port listens before the server runs: no wait for it to be ready.
  const Visit v4 = Connect(AF_INET, 5s);
  const Visit v6 = Connect(AF_INET6, 5s);
  EXPECT_EQ(v4.seen, Seen::kClosed) << Name(v4.seen);
  EXPECT_EQ(v6.seen, Seen::kClosed) << Name(v6.seen);
  ASSERT_TRUE(server.WaitForStderrLines(2));
  const std::vector<std::string> lines = server.StderrLines();
  EXPECT_TRUE(IsLogLine(lines[0], ConnectionMessage(AF_INET, v4.port))) << lines[0];
  EXPECT_TRUE(IsLogLine(lines[1], ConnectionMessage(AF_INET6, v6.port))) << lines[1];
  // The accepted-connection options are set on the shared socket itself,
  // where the connections it accepts inherit them.
  EXPECT_EQ(IntOption(socket.Get(), IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(IntOption(socket.Get(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(socket.Get(), IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(IntOption(socket.Get(), IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(IntOption(socket.Get(), IPPROTO_TCP, TCP_KEEPCNT), 9);

  // The stop wakes the accept loop's wait on the shared socket at once:
  // ended by the stop's deadline instead, every restart would take that
  // much longer.
  const auto signalled = std::chrono::steady_clock::now();
  server.Signal(GetParam());
  const std::optional<int> status = server.Wait();
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  EXPECT_TRUE(IsLogLine(server.StderrLines().back(), "Gracefully shutting down the server"));
  EXPECT_LT(took, kStopBound / 2) << "the stop took "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  // Still listening for the next start: a client's handshake completes
  // into the backlog, and the connection waits there for the next server.
  EXPECT_EQ(IntOption(socket.Get(), SOL_SOCKET, SO_ACCEPTCONN), 1);
  for (const int family : {AF_INET, AF_INET6}) {
    const Visit later = Connect(family, 100ms);
    EXPECT_EQ(later.seen, Seen::kTimeout) << "connected and waiting, got " << Name(later.seen);
  }
  ServerProcess next(HandedOver(socket.Get()));
  EXPECT_TRUE(next.WaitForStderrLines(2)) << "the next server serves the two that waited";
}

INSTANTIATE_TEST_SUITE_P(Signals, HandedSocket, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& each) { return std::string(each.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

// One server after another on the same socket while a client connects
// every millisecond: none is refused or reset, and every client is logged
// by one of the servers, exactly once.
TEST(HandedSocketRestart, RefusesAndResetsNoneAndLosesNoLine) {
  const UniqueFd socket = ManagersSocket();
  std::atomic<bool> stop{false};
  std::vector<Visit> visits;
  std::thread clients([&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int i = 0; !stop.load() && i < 5000 && std::chrono::steady_clock::now() < deadline; ++i) {
      visits.push_back(Connect(i % 2 == 0 ? AF_INET : AF_INET6, 5s));
      std::this_thread::sleep_for(1ms);
    }
  });

  constexpr int kServers = 4;
  std::vector<std::string> logged;
  for (int round = 0; round < kServers; ++round) {
    ServerProcess server(HandedOver(socket.Get()));
    EXPECT_EQ(server.WaitForStdoutLine(), kCreationLine);
    // Serves a few clients, then stops while they keep coming.
    EXPECT_TRUE(server.WaitForStderrLines(20)) << "round " << round;
    if (round == kServers - 1) {
      stop = true;
      clients.join();
    }
    server.Signal(SIGTERM);
    const std::optional<int> status = server.Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "round " << round << ": " << *status;
    for (const auto& message : Messages(server)) {
      logged.push_back(message);
    }
  }

  std::map<std::string, int> counts;
  for (const auto& message : logged) {
    ++counts[message];
  }
  // A source port comes back now and then among thousands of clients, so
  // each line is expected as often as clients closed with that address.
  std::map<std::string, int> closed;
  std::map<Seen, int> seen;
  for (const Visit& visit : visits) {
    ++seen[visit.seen];
    if (visit.seen == Seen::kClosed) {
      ++closed[ConnectionMessage(visit.family, visit.port)];
    }
  }
  for (const auto& [message, times] : closed) {
    EXPECT_EQ(counts[message], times) << message << " logged once for each client closed with it";
  }
  EXPECT_GE(visits.size(), std::size_t{kServers} * 20);
  EXPECT_EQ(seen[Seen::kClosed], static_cast<int>(visits.size()))
      << "refused " << seen[Seen::kRefused] << ", reset " << seen[Seen::kReset] << ", other "
      << seen[Seen::kOtherError] << ", not closed " << seen[Seen::kTimeout];
}

TEST(HandedSocketRejected, PrintsTheCreationLineThenWhatItGotAndEndsWithStatus1) {
  const UniqueFd socket = ManagersSocket(SOCK_DGRAM);
  ServerProcess server(HandedOver(socket.Get()));
  const std::optional<int> status = server.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
  EXPECT_EQ(server.Stdout(), kCreationLine);
  const std::vector<std::string> lines = server.StderrLines();
  ASSERT_EQ(lines.size(), 1u) << server.Stderr();
  EXPECT_TRUE(IsLogLine(lines[0],
                        "socket activation: descriptor 3 is a datagram (SOCK_DGRAM) socket; expected one listening "
                        "TCP socket on port 3000"))
      << lines[0];
}

}  // namespace
}  // namespace connserver::testing
