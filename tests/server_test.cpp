#include "server/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.hpp"
#include "platform/net/open_listener.hpp"
#include "tests/support/client.hpp"
#include "tests/support/kernel_state.hpp"
#include "tests/support/server_process.hpp"

namespace connserver {
namespace {

using namespace std::chrono_literals;
using testing::ConnectAndWaitForClose;
using testing::PortIsListening;

// A server whose Start runs on a thread of its own.
class RunningServer {
 public:
  explicit RunningServer(ConnQueue* queue = nullptr) : srv_(NewServer("localhost:3000")) {
    srv_->SetListener(queue);
    result_ = std::async(std::launch::async, [this] {
      tid_ = testing::CurrentThreadId();
      return srv_->Start();
    });
  }
  ~RunningServer() {
    if (result_.valid()) {
      static_cast<void>(srv_->Stop());
      // A Start that a Stop cannot end would block this destructor (and
      // the future's) for good; the test has failed by then, so the
      // process ends now instead of at ctest's timeout.
      if (result_.wait_for(5s) != std::future_status::ready) {
        std::fprintf(stderr, "Start did not return after Stop; ending the test process\n");
        std::_Exit(1);
      }
      static_cast<void>(result_.get());
    }
  }
  Server& srv() { return *srv_; }
  bool WaitUntilListening() { return testing::WaitUntilPort3000Listens(); }
  // Whether the thread that runs Start is blocked in system call `number`.
  bool StartIsIn(long number) const { return tid_ != 0 && testing::ThreadInSyscall(tid_, number); }
  // Waits for Start to return; nullopt when it has not within `timeout`.
  std::optional<Error> Result(std::chrono::milliseconds timeout = 2s) {
    if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  std::unique_ptr<Server> srv_;
  std::future<Error> result_;
  std::atomic<pid_t> tid_{0};
};

// A client connected to port 3000 on IPv4 loopback: connect returns once
// the handshake is done, with the connection in the listener's accept
// queue until the server takes it.
struct Client {
  UniqueFd fd;
  unsigned port = 0;
};

Client Connect() {
  Client c;
  c.fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(3000);
  if (!c.fd.Valid() || ::connect(c.fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
    return c;
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(c.fd.Get(), reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    c.port = ntohs(local.sin_port);
  }
  return c;
}

// Whether the server closes `c` (end of file or a reset) within `timeout`.
bool SeesClose(const Client& c, std::chrono::milliseconds timeout = 2s) {
  pollfd pfd{c.fd.Get(), POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return false;
  char byte;
  return ::recv(c.fd.Get(), &byte, 1, MSG_DONTWAIT) <= 0;
}

TEST(Server, StopOnAServerNeverStartedReturnsNoError) {
  auto srv = NewServer("localhost:3000");
  EXPECT_EQ(srv->Addr, "localhost:3000");
  EXPECT_FALSE(srv->Stop());
  EXPECT_FALSE(srv->Stop()) << "nothing was closed, so nothing is closed twice";
  EXPECT_FALSE(srv->Running);
  EXPECT_FALSE(PortIsListening(3000)) << "Stop opened an endpoint";
}

// A stop that came first is honoured before the port is opened: the taken
// port would otherwise turn a graceful end into a bind error.
TEST(Server, AStopBeforeStartReturnsNoErrorWithoutBinding) {
  auto [holder, err] = Listen("tcp", ":3000");
  ASSERT_FALSE(err) << err.Text();
  auto srv = NewServer("localhost:3000");
  ASSERT_FALSE(srv->Stop());
  const Error startErr = srv->Start();
  EXPECT_FALSE(startErr) << startErr.Text();
  EXPECT_FALSE(srv->Running);
}

TEST(Server, StartReportsATakenPortAndChangesNothing) {
  auto [holder, err] = Listen("tcp", ":3000");
  ASSERT_FALSE(err) << err.Text();
  auto srv = NewServer("localhost:3000");
  const Error startErr = srv->Start();
  ASSERT_TRUE(startErr);
  EXPECT_EQ(startErr.Text(), "listen tcp :3000: bind: address already in use");
  EXPECT_FALSE(srv->Running);
  EXPECT_FALSE(srv->Stop()) << "no endpoint was stored";
}

TEST(Server, StopWhileAcceptWaitsEndsStartPromptly) {
  RunningServer rs;
  ASSERT_TRUE(rs.WaitUntilListening());
  ASSERT_TRUE(testing::WaitUntil([&] { return rs.StartIsIn(SYS_accept4); })) << "the loop never waited in accept";
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(rs.srv().Stop());
  const auto result = rs.Result();
  ASSERT_TRUE(result) << "Start did not return after Stop";
  EXPECT_FALSE(*result) << result->Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_FALSE(rs.srv().Running);
  EXPECT_FALSE(PortIsListening(3000));
  EXPECT_FALSE(rs.srv().Stop()) << "the loop cleared the endpoint, so there is nothing to close";
}

TEST(Server, HandsConnectionsToTheQueueInOrder) {
  ConnQueue queue(1);
  RunningServer rs(&queue);
  ASSERT_TRUE(rs.WaitUntilListening());
  // All connected before the first is taken: one lands in the queue, one
  // waits in the hand-off, the rest in the listener's accept queue.
  std::vector<Client> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(Connect());
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    TcpConn conn = queue.Take();
    EXPECT_EQ(conn.RemoteAddr(), "127.0.0.1:" + std::to_string(clients[i].port)) << "connection " << i;
    conn.Close();
    EXPECT_TRUE(SeesClose(clients[i])) << "connection " << i;
  }
}

TEST(Server, ClosesConnectionsWhenNoQueueIsAttached) {
  RunningServer rs(nullptr);
  ASSERT_TRUE(rs.WaitUntilListening());
  for (int i = 0; i < 5; ++i) {
    const auto seen = ConnectAndWaitForClose(AF_INET6, {}, 2s);
    ASSERT_TRUE(seen.connected);
    EXPECT_TRUE(seen.closedByServer) << "the connection was left open";
  }
}

// A stop while the loop waits in the hand-off: the port closes at once,
// and the connection the loop holds is still handed over, once there is
// room, before Start returns. Nothing accepted goes unserved.
TEST(Server, StopClosesThePortAtOnceAndTheHandOffStillDeliversItsConnection) {
  ConnQueue queue(1);
  RunningServer rs(&queue);
  ASSERT_TRUE(rs.WaitUntilListening());
  // The first connection fills the queue; the second waits in the hand-off:
  // both have left the accept queue, and the loop sleeps in Put.
  const Client first = Connect();
  const Client second = Connect();
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::AcceptQueueLength(3000) == 0u && rs.StartIsIn(SYS_futex); }))
      << "the loop never came to wait in the hand-off";
  ASSERT_FALSE(rs.srv().Stop());
  EXPECT_FALSE(PortIsListening(3000)) << "the port stayed open while the hand-off waited";
  ASSERT_FALSE(rs.Result(100ms).has_value()) << "Start returned with a connection still to hand over";
  for (const Client* c : {&first, &second}) {
    TcpConn conn = queue.Take();
    EXPECT_EQ(conn.RemoteAddr(), "127.0.0.1:" + std::to_string(c->port));
    conn.Close();
    EXPECT_TRUE(SeesClose(*c));
  }
  const auto result = rs.Result();
  ASSERT_TRUE(result) << "Start stayed in the hand-off after it was done";
  EXPECT_FALSE(*result);
  EXPECT_EQ(rs.srv().HandedOver(), 2u);
}

// A stop that lands between opening the endpoint and storing it wins,
// whatever opening gave: no error (not even the bind error of a taken
// port), nothing served, the port not left open.
class StopWhileOpening : public ::testing::TestWithParam<bool> {};

TEST_P(StopWhileOpening, WinsOverWhatOpeningGave) {
  const bool portTaken = GetParam();
  std::unique_ptr<TcpListener> holder;
  if (portTaken) {
    auto [held, err] = Listen("tcp", ":3000");
    ASSERT_FALSE(err) << err.Text();
    holder = std::move(held);
  }
  auto srv = NewServer("localhost:3000");
  bool hooked = false;
  srv->SetOpenedHook([&] {
    hooked = true;
    EXPECT_FALSE(srv->Stop()) << "no endpoint is stored yet";
  });
  const Error err = srv->Start();
  EXPECT_TRUE(hooked);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(srv->Running);
  EXPECT_EQ(PortIsListening(3000), portTaken) << "the endpoint opened was left listening";
}

INSTANTIATE_TEST_SUITE_P(Port, StopWhileOpening, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "Taken" : "Free"); });

TEST(Server, AStopBeforeStartIsHonoured) {
  auto srv = NewServer("localhost:3000");
  ASSERT_FALSE(srv->Stop());
  auto result = std::async(std::launch::async, [&] { return srv->Start(); });
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready) << "Start served after a Stop";
  EXPECT_FALSE(result.get());
  EXPECT_FALSE(srv->Running);
  EXPECT_FALSE(PortIsListening(3000));
}

// What the entry does when a shutdown signal came before Start: waits for
// the watcher's Stop, then Start returns without opening the port.
TEST(Server, AwaitStopReturnsOnceAStopHasRunAndAtOnceAfterwards) {
  auto srv = NewServer("localhost:3000");
  auto waited = std::async(std::launch::async, [&] { srv->AwaitStop(); });
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout) << "returned before any Stop";
  ASSERT_FALSE(srv->Stop());
  ASSERT_EQ(waited.wait_for(2s), std::future_status::ready) << "Stop did not end the wait";
  auto again = std::async(std::launch::async, [&] { srv->AwaitStop(); });
  ASSERT_EQ(again.wait_for(2s), std::future_status::ready) << "a wait after the Stop did not return";
  EXPECT_FALSE(srv->Start());
  EXPECT_FALSE(PortIsListening(3000));
}

TEST(Server, SetListenerLeavesTheEndpointAlone) {
  ConnQueue a(1), b(1);
  RunningServer rs(&a);
  ASSERT_TRUE(rs.WaitUntilListening());
  rs.srv().SetListener(&b);
  rs.srv().SetListener(nullptr);
  EXPECT_TRUE(PortIsListening(3000));
  ASSERT_FALSE(rs.srv().Stop()) << "the endpoint is still the one Start stored";
  EXPECT_TRUE(rs.Result());
  EXPECT_FALSE(PortIsListening(3000)) << "Stop closed the stored endpoint";
}

// This process's soft RLIMIT_NOFILE, lowered so that no descriptor number
// is free below it, and restored on every way out of the test.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~NoFreeDescriptors() { Release(); }
  // accept(2) takes its number before it waits, so the accept waiting now
  // still gets one: a client should use it up first.
  bool Impose() const {
    int lowest = 0;
    while (::fcntl(lowest, F_GETFD) != -1) ++lowest;
    const rlimit none{static_cast<rlim_t>(lowest), saved_.rlim_max};
    return ::setrlimit(RLIMIT_NOFILE, &none) == 0;
  }
  bool Release() const { return ::setrlimit(RLIMIT_NOFILE, &saved_) == 0; }

 private:
  rlimit saved_{};
};

// A shortage of descriptors is waited out with a back-off that grows to a
// second, and starts again from its shortest after each accept: a second
// shortage later on is waited out as briefly as the first one began, not
// a second per try.
TEST(Server, TheBackOffStartsAgainAfterEachAccept) {
  RunningServer running;
  ASSERT_TRUE(running.WaitUntilListening());
  ASSERT_TRUE(testing::WaitUntil([&] { return running.StartIsIn(SYS_accept4); }));
  // Made before the limit, with their descriptors.
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 4; ++i) clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto connect = [&](std::size_t i) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(3000);
    return ::connect(clients[i].Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  };
  const auto closed = [&](std::size_t i, std::chrono::milliseconds within) {
    Client c;
    c.fd = std::move(clients[i]);
    const bool seen = SeesClose(c, within);
    clients[i] = std::move(c.fd);
    return seen;
  };
  NoFreeDescriptors limit;
  for (const auto shortage : {1300ms, 60ms}) {
    ASSERT_TRUE(limit.Impose());
    const std::size_t primer = shortage == 1300ms ? 0 : 2;
    ASSERT_TRUE(connect(primer));
    ASSERT_TRUE(closed(primer, 2s)) << "the waiting accept's own number was not enough";
    ASSERT_TRUE(connect(primer + 1));
    // The first shortage lasts until the back-off waits its longest.
    std::this_thread::sleep_for(shortage);
    ASSERT_FALSE(closed(primer + 1, 0ms)) << "accepted with no descriptor free";
    ASSERT_TRUE(limit.Release());
    EXPECT_TRUE(closed(primer + 1, shortage == 1300ms ? 2000ms : 700ms))
        << "not accepted soon after the shortage ended: the back-off of the first shortage still held";
  }
}

}  // namespace
}  // namespace connserver
