#include "platform/net/open_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/support/client.hpp"
#include "tests/support/kernel_state.hpp"

namespace connserver {
namespace {

using namespace std::chrono_literals;
using testing::ConnectAndWaitForClose;
using testing::IntOption;

TEST(Listen, OpensOneDualStackEndpointWithReuseAddr) {
  auto [ln, err] = Listen("tcp", ":3000");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ln->LocalAddr(), "[::]:3000");
  // Off, so that the one IPv6 socket takes IPv4 clients as well.
  EXPECT_EQ(IntOption(ln->Fd(), IPPROTO_IPV6, IPV6_V6ONLY), 0);
  EXPECT_EQ(IntOption(ln->Fd(), SOL_SOCKET, SO_REUSEADDR), 1);
  // Reads 1 only after listen(2), so this tells a listening socket from one merely bound.
  EXPECT_EQ(IntOption(ln->Fd(), SOL_SOCKET, SO_ACCEPTCONN), 1);
  // Multipath TCP where the kernel has it enabled.
  std::FILE* f = std::fopen("/proc/sys/net/mptcp/enabled", "r");
  // Where the file is missing or does not say 1, the protocol is left unchecked.
  if (f != nullptr) {
    int enabled = 0;
    if (std::fscanf(f, "%d", &enabled) == 1 && enabled == 1) {
      EXPECT_EQ(IntOption(ln->Fd(), SOL_SOCKET, SO_PROTOCOL), 262);
    }
    std::fclose(f);
  }
}

TEST(Listen, ReportsATakenPortWithTheFailingCall) {
  auto [first, err] = Listen("tcp", ":3000");
  ASSERT_FALSE(err) << err.Text();
  // `first` is still in scope and listening; SO_REUSEADDR does not let a second socket bind a port
  // that has a listener.
  auto [second, err2] = Listen("tcp", ":3000");
  ASSERT_TRUE(err2);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(err2.Text(), "listen tcp :3000: bind: address already in use");
  // The errno survives beside the text, so a caller can test for this case without matching
  // strings.
  EXPECT_EQ(err2.Code(), EADDRINUSE);
}

TEST(Listen, RejectsWhatItCannotOpen) {
  EXPECT_EQ(Listen("udp", ":3000").err.Text(), "listen udp :3000: unknown network udp");
  EXPECT_EQ(Listen("tcp", "3000").err.Text(), "listen tcp 3000: address 3000: invalid address");
  EXPECT_EQ(Listen("tcp", ":70000").err.Text(), "listen tcp :70000: address :70000: invalid address");
  // Past what any integer holds: refused, not taken as port 0.
  EXPECT_EQ(Listen("tcp", ":4294967296").err.Text(), "listen tcp :4294967296: address :4294967296: invalid address");
  EXPECT_TRUE(Listen("tcp", ":").err);
  // A port is the whole rest of the address, not the number it starts with.
  EXPECT_EQ(Listen("tcp", ":3000x").err.Text(), "listen tcp :3000x: address :3000x: invalid address");
  EXPECT_EQ(Listen("tcp", ":3000 ").err.Text(), "listen tcp :3000 : address :3000 : invalid address");
}

// The parameter is the address family the client connects with; the listener is the same for both.
class AcceptTest : public ::testing::TestWithParam<int> {};

TEST_P(AcceptTest, AcceptedConnectionsCarryPeerAndSettings) {
  auto [ln, err] = Listen("tcp", ":3000");
  ASSERT_FALSE(err) << err.Text();
  // If an ASSERT below returns early, the destructor of this future still waits for the client to
  // finish.
  auto client = std::async(std::launch::async, [] { return ConnectAndWaitForClose(GetParam(), {}, 5s); });
  auto [conn, acceptErr] = ln->Accept();
  ASSERT_FALSE(acceptErr) << acceptErr.Text();
  const int fd = conn.Fd();
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  // Together these drop a silent peer after about 150 seconds: 15 idle, then 9 probes 15 apart.
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
  // Keeps the connection from leaking into programs this process starts.
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  // Taken while the connection is still open; it is compared once the client has told its own
  // port.
  const std::string addr = conn.RemoteAddr();
  conn.Close();
  const auto seen = client.get();
  ASSERT_TRUE(seen.connected);
  EXPECT_TRUE(seen.closedByServer);
  const std::string host = GetParam() == AF_INET6 ? "[::1]" : "127.0.0.1";
  EXPECT_EQ(addr, host + ":" + std::to_string(seen.localPort));
}

INSTANTIATE_TEST_SUITE_P(IpVersions, AcceptTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& p) { return p.param == AF_INET6 ? "IPv6" : "IPv4"; });

// A listening socket without the settings, handed to a TcpListener that
// either knows (the listener refused them) or believes the kernel copies
// them: as on a kernel that takes them on the listener and does not pass
// them on. Either way the first connection and the next are given them.
class PerConnectionFallback : public ::testing::TestWithParam<bool> {};

TEST_P(PerConnectionFallback, ConnectionsGetTheSettingsTheListenerDoesNotPassOn) {
  UniqueFd socket = testing::WildcardSocket(AF_INET6, SOCK_STREAM, 0, false, 8);
  ASSERT_TRUE(socket.Valid());
  ASSERT_FALSE(HasFailure());
  TcpListener ln(std::move(socket), "[::]:3000", /*optionsSet=*/GetParam());
  for (const int family : {AF_INET, AF_INET6, AF_INET}) {
    auto client = std::async(std::launch::async, [family] { return ConnectAndWaitForClose(family, {}, 5s); });
    auto [conn, err] = ln.Accept();
    ASSERT_FALSE(err) << err.Text();
    const int fd = conn.Fd();
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
    conn.Close();
    EXPECT_TRUE(client.get().closedByServer);
  }
}

INSTANTIATE_TEST_SUITE_P(Listener, PerConnectionFallback, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "BelievedToPassThemOn" : "RefusedThem"; });

// SetConnectionOptions says whether every one was set: on a stream socket
// all are; on a datagram socket the TCP ones cannot be.
TEST(SetConnectionOptions, ReportsWhetherAllFiveWereSet) {
  const UniqueFd tcp(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(SetConnectionOptions(tcp.Get()));
  // Reads one value back, so the true result is not taken on its word.
  EXPECT_EQ(IntOption(tcp.Get(), IPPROTO_TCP, TCP_KEEPIDLE), 15);
  const UniqueFd udp(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(SetConnectionOptions(udp.Get()));
  // SO_KEEPALIVE belongs to the socket level, which a datagram socket accepts too.
  EXPECT_EQ(IntOption(udp.Get(), SOL_SOCKET, SO_KEEPALIVE), 1) << "one refused, the others still tried";
}

TEST(Close, WakesAPendingAcceptAtOnce) {
  auto [ln, err] = Listen("tcp", ":3000");
  ASSERT_FALSE(err) << err.Text();
  // 0 stands for "thread not running yet"; the thread stores its id before it calls Accept.
  std::atomic<pid_t> tid{0};
  // Clang 14 cannot capture a structured binding itself.
  auto accepted = std::async(std::launch::async, [&listener = ln, &tid] {
    tid = testing::CurrentThreadId();
    return listener->Accept();
  });
  // Closing before the thread is blocked in accept4 would test only an accept on a closed
  // listener, not the wakeup.
  ASSERT_TRUE(testing::WaitUntil([&] { return tid != 0 && testing::ThreadInSyscall(tid, SYS_accept4); }))
      << "accept never waited";
  const auto start = std::chrono::steady_clock::now();
  // An Error that tests false means success.
  ASSERT_FALSE(ln->Close());
  // The longer limit here catches an accept that never wakes; the next line then demands that it
  // took under a second.
  ASSERT_EQ(accepted.wait_for(2s), std::future_status::ready) << "Close did not wake the accept";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  const auto result = accepted.get();
  EXPECT_FALSE(result.conn.Valid());
  EXPECT_EQ(result.err.Text(), "accept tcp [::]:3000: use of closed network connection");
  // And later accepts fail too, without blocking.
  EXPECT_TRUE(ln->Accept().err);
}

TEST(Close, SecondCloseReportsTheClosedEndpoint) {
  auto [ln, err] = Listen("tcp", ":3000");
  ASSERT_FALSE(err) << err.Text();
  // Noted now, because the listener is gone by the time of the last check.
  const int fd = ln->Fd();
  ASSERT_FALSE(ln->Close());
  const Error again = ln->Close();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Text(), "close tcp [::]:3000: use of closed network connection");
  // The descriptor is still ours until the listener goes: no number was
  // released that another thread could be handed.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  // Destroying the listener is what releases the number, so fcntl now fails on it.
  ln.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(Close, FreesThePortForANewListener) {
  {
    // The block ends the life of this listener and its connection before the port is opened again.
    auto [ln, err] = Listen("tcp", ":3000");
    ASSERT_FALSE(err) << err.Text();
    // A served connection leaves TIME_WAIT behind; SO_REUSEADDR lets the
    // next listener bind all the same.
    auto client = std::async(std::launch::async, [] { return ConnectAndWaitForClose(AF_INET); });
    auto accepted = ln->Accept();
    ASSERT_FALSE(accepted.err);
    // The side that closes first keeps the TIME_WAIT, so closing here, before the client does,
    // leaves it on port 3000.
    accepted.conn.Close();
    client.get();
    ASSERT_FALSE(ln->Close());
  }
  auto [again, err] = Listen("tcp", ":3000");
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace connserver
