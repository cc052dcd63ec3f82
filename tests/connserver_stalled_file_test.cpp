// Standard error a regular file on a file system that stops answering
// writes: poll calls such a file ready at once and the write then blocks in
// the kernel, so only a shutdown that never waits for the write itself
// gets through.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <tuple>

#include "platform/base/unique_fd.hpp"
#include "tests/support/client.hpp"
#include "tests/support/frozen_file_system.hpp"
#include "tests/support/kernel_state.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/stalling_file_system.hpp"

namespace connserver::testing {
namespace {

constexpr std::string_view kCreationLine = "Server created on address: localhost:3000\n";
constexpr char kShutdownMessage[] = "Gracefully shutting down the server";

// Whether a connection's line is being written when the file system
// stalls (the handler then holds the log) or nobody writes (the shutdown
// line's own write is the one that blocks).
// On one CPU the accept loop would serve the connection itself, were it
// not that a regular file cannot take a line without the risk of waiting.
class StalledFile : public ::testing::TestWithParam<std::tuple<bool, ServerCpus>> {};

TEST_P(StalledFile, ASignalStillEndsTheProcessWithinASecondAndClosesThePort) {
  const bool handlerBlocked = std::get<0>(GetParam());
  StallingFileSystem fs;
  if (!fs.Why().empty()) {
    GTEST_SKIP() << fs.Why();
  }
  SpawnOptions options;
  options.stderrTo = fs.LogFd();
  options.cpus = CpusFor(std::get<1>(GetParam()));
  ServerProcess server(options);
  ASSERT_EQ(server.WaitForStdoutLine(), kCreationLine);
  ASSERT_TRUE(server.WaitUntilListening());
  const auto first = ConnectAndWaitForClose(AF_INET);
  ASSERT_TRUE(first.closedByServer);
  ASSERT_TRUE(IsLogLine(fs.Written(), ConnectionMessage(AF_INET, first.localPort))) << fs.Written();

  fs.Stall();
  if (handlerBlocked) {
    // Accepted, and then the handler waits in its write.
    const UniqueFd second = ConnectToServer(AF_INET6);
    ASSERT_TRUE(fs.WaitForHeldWrites(1)) << "the connection's line never reached the file system";
  }
  const auto sent = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  const auto status = server.Wait(5s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  ASSERT_TRUE(status) << "still running 5 s after SIGTERM, held writes: " << fs.HeldWrites().size();
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_LT(took, 1500ms);
  RecordProperty("signal_to_exit_ms", static_cast<int>(took.count()));
  EXPECT_FALSE(PortIsListening(3000));
  // Nothing more got through, and the shutdown line was never torn.
  EXPECT_TRUE(IsLogLine(fs.Written(), ConnectionMessage(AF_INET, first.localPort))) << fs.Written();
}

INSTANTIATE_TEST_SUITE_P(Writers, StalledFile,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(ServerCpus::kOne, ServerCpus::kUnpinned)),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param) ? "HandlerBlocked" : "Idle") + "_" +
                                  Name(std::get<1>(p.param));
                         });

// The shutdown line does reach a stalled file system: it is the write
// that blocks, not something before it.
TEST(StalledFile, TheShutdownLineIsTheWriteThatIsHeld) {
  StallingFileSystem fs;
  if (!fs.Why().empty()) {
    GTEST_SKIP() << fs.Why();
  }
  SpawnOptions options;
  options.stderrTo = fs.LogFd();
  ServerProcess server(options);
  ASSERT_EQ(server.WaitForStdoutLine(), kCreationLine);
  ASSERT_TRUE(server.WaitUntilListening());
  fs.Stall();
  server.Signal(SIGTERM);
  ASSERT_TRUE(fs.WaitForHeldWrites(1));
  const auto held = fs.HeldWrites();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(IsLogLine(held[0], kShutdownMessage)) << held[0];
  const auto status = server.Wait(5s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// Standard error a file on a frozen file system (fsfreeze): a write to it
// waits in the kernel where no signal reaches it, SIGKILL included. With
// a connection's line stuck there, or with no line at all until the
// shutdown's, SIGTERM must still close the port at once. Which thread
// writes the line: the accept loop's own on one CPU and in the build with
// the way fixed together (the thread that runs the entry), the handler in
// the one fixed apart. The process cannot finish exiting until the thaw;
// then its status is the stop's.
class FrozenFile : public ::testing::TestWithParam<std::tuple<bool, ServerCpus>> {};

TEST_P(FrozenFile, ASignalClosesThePortAtOnceAndTheStatusAfterTheThawIsZero) {
  const bool lineStuck = std::get<0>(GetParam());
  FrozenFileSystem fs;
  if (!fs.Why().empty()) {
    GTEST_SKIP() << fs.Why();
  }
  SpawnOptions options;
  options.stderrTo = fs.LogFd();
  options.cpus = CpusFor(std::get<1>(GetParam()));
  ServerProcess server(options);
  // Thawed before the server is reaped, on every way out of the test.
  struct ThawFirst {
    FrozenFileSystem& fs;
    ~ThawFirst() { fs.Thaw(); }
  } thawFirst{fs};
  ASSERT_EQ(server.WaitForStdoutLine(), kCreationLine);
  ASSERT_TRUE(server.WaitUntilListening());
  const auto first = ConnectAndWaitForClose(AF_INET);
  ASSERT_TRUE(first.closedByServer);
  ASSERT_TRUE(IsLogLine(fs.Written(), ConnectionMessage(AF_INET, first.localPort))) << fs.Written();

  ASSERT_TRUE(fs.Freeze());
  UniqueFd second;
  if (lineStuck) {
    second = ConnectToServer(AF_INET6);
    ASSERT_TRUE(WaitUntil([&] { return AnyThreadInSyscall(server.Pid(), SYS_write); }))
        << "the connection's line never reached the frozen file";
  }
  server.Signal(SIGTERM);
  EXPECT_TRUE(WaitUntil([] { return !PortIsListening(3000); }, 100ms)) << "the port stayed open after SIGTERM";
  // Past the deadline, and the process still cannot end: its writes wait.
  EXPECT_FALSE(server.Wait(700ms)) << "ended with a write to a frozen file under way";
  ASSERT_TRUE(fs.Thaw());
  const auto status = server.Wait(5s);
  ASSERT_TRUE(status) << "still running 5 s after the thaw";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

INSTANTIATE_TEST_SUITE_P(Writers, FrozenFile,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(ServerCpus::kOne, ServerCpus::kUnpinned)),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param) ? "LineStuck" : "Idle") + "_" +
                                  Name(std::get<1>(p.param));
                         });

}  // namespace
}  // namespace connserver::testing
