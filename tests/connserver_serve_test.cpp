// The real binary, serving real clients on loopback.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "platform/net/open_listener.hpp"
#include "tests/support/client.hpp"
#include "tests/support/kernel_state.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/server_process.hpp"

namespace connserver::testing {
namespace {

constexpr std::string_view kCreationLine = "Server created on address: localhost:3000\n";

// A started server that is listening.
struct ServingProcess : ServerProcess {
  explicit ServingProcess(const SpawnOptions& options = {}) : ServerProcess(options) {
    EXPECT_EQ(WaitForStdoutLine(), kCreationLine);
    EXPECT_TRUE(WaitUntilListening());
  }
};

// Every line of `lines` is a well-formed log line, and the lines log
// exactly `messages`: one line per client. A source port can come round
// again once its connection has closed, so a message may repeat.
void ExpectLoggedOnce(const std::vector<std::string>& lines, const std::vector<std::string>& messages) {
  std::multiset<std::string> seen;
  for (const auto& line : lines) {
    ASSERT_GT(line.size(), 20u) << line;
    EXPECT_TRUE(IsLogLine(line, line.substr(20, line.size() - 21))) << line;
    seen.insert(line.substr(20, line.size() - 21));
  }
  const std::multiset<std::string> want(messages.begin(), messages.end());
  EXPECT_EQ(seen, want);
}

TEST(Serve, PrintsTheCreationLineFirstAndAloneOnAPipe) {
  ServingProcess server;
  EXPECT_EQ(server.Stdout(), kCreationLine);
  EXPECT_EQ(server.Stderr(), "") << "nothing is logged before a client comes";
}

class ServeIpVersion : public ::testing::TestWithParam<int> {};

TEST_P(ServeIpVersion, LogsEachClientWithItsSourcePortAndClosesWithoutData) {
  ServingProcess server;
  std::vector<std::string> messages;
  // A silent client, one that sends data, and one that sends a lot: none
  // gets a byte back, each sees the server close.
  const std::string large(100000, 'z');
  for (const std::string_view payload : {std::string_view{}, std::string_view{"hello\r\n"}, std::string_view{large}}) {
    const auto seen = ConnectAndWaitForClose(GetParam(), payload);
    ASSERT_TRUE(seen.connected) << seen.error;
    EXPECT_TRUE(seen.closedByServer);
    EXPECT_EQ(seen.received, "");
    messages.push_back(ConnectionMessage(GetParam(), seen.localPort));
  }
  ASSERT_TRUE(server.WaitForStderrLines(messages.size()));
  ExpectLoggedOnce(server.StderrLines(), messages);
  EXPECT_EQ(server.Stdout(), kCreationLine);
}

INSTANTIATE_TEST_SUITE_P(IpVersions, ServeIpVersion, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& p) { return p.param == AF_INET6 ? "IPv6" : "IPv4"; });

// Whether a new IPv6 socket takes IPv6 alone is the system's choice, per
// network namespace (net.ipv6.bindv6only), unless the socket says. The
// server's must say, or IPv4 clients are refused.
TEST(Serve, IPv4ClientsConnectWhereIPv6SocketsDefaultToIPv6Only) {
  NetSysctl v6only("net/ipv6/bindv6only", "1");
  if (!v6only.Failure().empty()) {
    GTEST_SKIP() << v6only.Failure();
  }
  ServingProcess server;
  std::vector<std::string> messages;
  for (const int family : {AF_INET, AF_INET6, AF_INET}) {
    const auto seen = ConnectAndWaitForClose(family);
    ASSERT_TRUE(seen.connected) << (family == AF_INET ? "IPv4" : "IPv6") << " client: " << std::strerror(seen.error);
    EXPECT_TRUE(seen.closedByServer);
    messages.push_back(ConnectionMessage(family, seen.localPort));
  }
  ASSERT_TRUE(server.WaitForStderrLines(messages.size()));
  ExpectLoggedOnce(server.StderrLines(), messages);
}

// The backlog is what net.core.somaxconn says (per network namespace), read
// back from the kernel's view of the listening socket.
class ServeBacklog : public ::testing::TestWithParam<unsigned> {};

TEST_P(ServeBacklog, ListensWithTheBacklogSomaxconnSets) {
  NetSysctl somaxconn("net/core/somaxconn", std::to_string(GetParam()));
  if (!somaxconn.Failure().empty()) {
    GTEST_SKIP() << somaxconn.Failure();
  }
  ServingProcess server;
  const auto backlog = ListenBacklogOf(3000);
  ASSERT_TRUE(backlog) << "the kernel did not report the listener";
  EXPECT_EQ(*backlog, GetParam());
  ASSERT_TRUE(ConnectAndWaitForClose(AF_INET).closedByServer) << "the listener does not serve";
}

// Both above the 128 a fixed backlog would give; the kernel caps any
// backlog at somaxconn, so a value below could not tell them apart.
INSTANTIATE_TEST_SUITE_P(Somaxconn, ServeBacklog, ::testing::Values(1000u, 65535u),
                         [](const auto& p) { return "Of" + std::to_string(p.param); });

TEST(Serve, HundredsOfClientsOneAfterAnother) {
  ServingProcess server;
  std::vector<std::string> messages;
  for (int i = 0; i < 300; ++i) {
    const int family = i % 2 ? AF_INET6 : AF_INET;
    const auto seen = ConnectAndWaitForClose(family, {}, 5s);
    ASSERT_TRUE(seen.closedByServer) << "client " << i;
    messages.push_back(ConnectionMessage(family, seen.localPort));
  }
  ASSERT_TRUE(server.WaitForStderrLines(messages.size()));
  ExpectLoggedOnce(server.StderrLines(), messages);
}

TEST(Serve, HundredsOfClientsAtOnce) {
  ServingProcess server;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 60;
  std::vector<std::future<std::vector<std::string>>> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.push_back(std::async(std::launch::async, [t] {
      std::vector<std::string> messages;
      for (int i = 0; i < kPerThread; ++i) {
        const int family = (t + i) % 2 ? AF_INET6 : AF_INET;
        const auto seen = ConnectAndWaitForClose(family, {}, 10s);
        EXPECT_TRUE(seen.closedByServer) << "thread " << t << " client " << i << " error " << seen.error;
        messages.push_back(ConnectionMessage(family, seen.localPort));
      }
      return messages;
    }));
  }
  std::vector<std::string> messages;
  for (auto& c : clients) {
    auto part = c.get();
    messages.insert(messages.end(), part.begin(), part.end());
  }
  ASSERT_TRUE(server.WaitForStderrLines(messages.size()));
  ExpectLoggedOnce(server.StderrLines(), messages);
}

TEST(Serve, ATakenPortGivesTheCreationLineAnErrorLineAndStatusOne) {
  auto [holder, err] = Listen("tcp", ":3000");
  ASSERT_FALSE(err) << err.Text();
  ServerProcess server;
  const auto status = server.Wait(5s);
  ASSERT_TRUE(status) << "the server kept running on a taken port";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(server.WaitForStdoutLine(), kCreationLine);
  ASSERT_TRUE(server.WaitForStderrLines(1));
  const auto lines = server.StderrLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(IsLogLine(lines[0], "listen tcp :3000: bind: address already in use")) << lines[0];
}

TEST(Serve, ClosedStdoutChangesNothingElse) {
  SpawnOptions options;
  options.closeStdout = true;
  ServerProcess server(options);
  ASSERT_TRUE(server.WaitUntilListening());
  const auto seen = ConnectAndWaitForClose(AF_INET);
  ASSERT_TRUE(seen.closedByServer);
  EXPECT_EQ(seen.received, "");
  ASSERT_TRUE(server.WaitForStderrLines(1));
  ExpectLoggedOnce(server.StderrLines(), {ConnectionMessage(AF_INET, seen.localPort)});
  EXPECT_EQ(server.Stdout(), "");
}

TEST(Serve, LogsInTheTimeZoneTzNames) {
  for (const char* tz : {"TZ=UTC0", "TZ=XYZ-13"}) {
    SpawnOptions options;
    options.environment = {tz};
    ServingProcess server(options);
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(ConnectAndWaitForClose(AF_INET).closedByServer);
    ASSERT_TRUE(server.WaitForStderrLines(1));
    const std::time_t after = std::time(nullptr);
    const std::string line = server.StderrLines().at(0);
    const int offset = std::string_view(tz) == "TZ=UTC0" ? 0 : 13 * 3600;
    bool matched = false;
    for (std::time_t t = before; t <= after; ++t) {
      std::time_t shifted = t + offset;
      std::tm tm{};
      ::gmtime_r(&shifted, &tm);
      char want[32];
      std::strftime(want, sizeof want, "%Y/%m/%d %H:%M:%S ", &tm);
      matched = matched || line.compare(0, 20, want) == 0;
    }
    EXPECT_TRUE(matched) << tz << ": " << line;
  }
}

}  // namespace
}  // namespace connserver::testing
