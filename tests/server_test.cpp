#include "server/server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/support/client.hpp"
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
    result_ = std::async(std::launch::async, [this] { return srv_->Start(); });
  }
  ~RunningServer() {
    if (result_.valid()) {
      static_cast<void>(srv_->Stop());
      static_cast<void>(result_.get());
    }
  }
  Server& srv() { return *srv_; }
  bool WaitUntilListening() { return testing::WaitUntilPort3000Listens(); }
  // Waits for Start to return; nullopt when it has not within `timeout`.
  std::optional<Error> Result(std::chrono::milliseconds timeout = 2s) {
    if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  std::unique_ptr<Server> srv_;
  std::future<Error> result_;
};

TEST(NewServer, StartsStoppedWithNothingAttached) {
  auto srv = NewServer("localhost:3000");
  EXPECT_EQ(srv->Addr, "localhost:3000");
  EXPECT_FALSE(srv->Running);
  EXPECT_EQ(srv->ConnChan, nullptr);
}

TEST(Server, StopOnAServerNeverStartedReturnsNoError) {
  auto srv = NewServer("localhost:3000");
  EXPECT_FALSE(srv->Stop());
  EXPECT_FALSE(srv->Stop()) << "nothing was closed, so nothing is closed twice";
  EXPECT_FALSE(srv->Running);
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
  std::this_thread::sleep_for(20ms);  // let the loop reach accept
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
  for (int i = 0; i < 3; ++i) {
    auto client = std::async(std::launch::async, [] { return ConnectAndWaitForClose(AF_INET); });
    TcpConn conn = queue.Take();
    const std::string addr = conn.RemoteAddr();
    conn.Close();
    const auto seen = client.get();
    EXPECT_TRUE(seen.closedByServer);
    EXPECT_EQ(addr, "127.0.0.1:" + std::to_string(seen.localPort));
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

TEST(Server, StopEndsAHandOffIntoAFullQueueAndClosesItsConnection) {
  ConnQueue queue(1);  // nobody takes from it
  RunningServer rs(&queue);
  ASSERT_TRUE(rs.WaitUntilListening());
  // The first connection fills the queue; the second waits in the hand-off.
  auto first = std::async(std::launch::async, [] { return ConnectAndWaitForClose(AF_INET, {}, 3s); });
  auto second = std::async(std::launch::async, [] { return ConnectAndWaitForClose(AF_INET, {}, 3s); });
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(rs.srv().Stop());
  const auto result = rs.Result();
  ASSERT_TRUE(result) << "Start stayed in the hand-off after Stop";
  EXPECT_FALSE(*result);
  // One of the two was held by the hand-off and is closed; the other sits
  // in the queue until its owner takes it.
  TcpConn queued = queue.Take();
  queued.Close();
  EXPECT_TRUE(first.get().closedByServer);
  EXPECT_TRUE(second.get().closedByServer);
}

TEST(Server, AStopBeforeStartIsHonoured) {
  auto srv = NewServer("localhost:3000");
  ASSERT_FALSE(srv->Stop());
  auto result = std::async(std::launch::async, [&] { return srv->Start(); });
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready) << "Start served after a Stop";
  EXPECT_FALSE(result.get());
  EXPECT_FALSE(srv->Running);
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

}  // namespace
}  // namespace connserver
