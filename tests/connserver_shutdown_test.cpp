// Shutting the real binary down with real signals.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/base/unique_fd.hpp"
#include "platform/net/open_listener.hpp"
#include "tests/support/client.hpp"
#include "tests/support/kernel_state.hpp"
#include "tests/support/server_process.hpp"

namespace connserver::testing {
namespace {

constexpr std::string_view kCreationLine = "Server created on address: localhost:3000\n";
constexpr char kShutdownMessage[] = "Gracefully shutting down the server";

std::size_t ShutdownLines(ServerProcess& server) {
  std::size_t n = 0;
  for (const auto& line : server.StderrLines()) {
    n += IsLogLine(line, kShutdownMessage) ? 1u : 0u;
  }
  return n;
}

void ExpectCleanExit(ServerProcess& server, std::chrono::milliseconds within = 1s) {
  const auto status = server.Wait(within);
  ASSERT_TRUE(status) << "still running " << within.count() << " ms after the signal";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(ShutdownLines(server), 1u) << server.Stderr();
}

struct ShutdownCase {
  int signo;
  int clientsFirst;
};

void PrintTo(const ShutdownCase& c, std::ostream* os) {
  *os << (c.signo == SIGINT ? "SIGINT" : "SIGTERM") << " after " << c.clientsFirst << " clients";
}

class Shutdown : public ::testing::TestWithParam<ShutdownCase> {};

TEST_P(Shutdown, LogsOneLineAndExitsZeroWithinASecond) {
  ServerProcess server;
  ASSERT_EQ(server.WaitForStdoutLine(), kCreationLine);
  ASSERT_TRUE(server.WaitUntilListening());
  for (int i = 0; i < GetParam().clientsFirst; ++i) {
    ASSERT_TRUE(ConnectAndWaitForClose(i % 2 ? AF_INET6 : AF_INET).closedByServer);
  }
  ASSERT_TRUE(server.WaitForStderrLines(static_cast<std::size_t>(GetParam().clientsFirst)));
  const auto sent = std::chrono::steady_clock::now();
  server.Signal(GetParam().signo);
  ExpectCleanExit(server);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent);
  RecordProperty("signal_to_exit_us", static_cast<int>(took.count()));
  const auto lines = server.StderrLines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(GetParam().clientsFirst) + 1);
  EXPECT_TRUE(IsLogLine(lines.back(), kShutdownMessage)) << lines.back();
  EXPECT_EQ(server.Stdout(), kCreationLine);
}

INSTANTIATE_TEST_SUITE_P(Signals, Shutdown,
                         ::testing::Values(ShutdownCase{SIGINT, 0}, ShutdownCase{SIGTERM, 0},
                                           ShutdownCase{SIGINT, 5}, ShutdownCase{SIGTERM, 5}),
                         [](const auto& p) {
                           return std::string(p.param.signo == SIGINT ? "SIGINT" : "SIGTERM") +
                                  (p.param.clientsFirst ? "AfterClients" : "Idle");
                         });

TEST(Shutdown, ABurstOfSignalsGivesOneShutdown) {
  ServerProcess server;
  ASSERT_EQ(server.WaitForStdoutLine(), kCreationLine);
  ASSERT_TRUE(server.WaitUntilListening());
  for (int i = 0; i < 200; ++i) {
    server.Signal(i % 2 ? SIGINT : SIGTERM);
  }
  ExpectCleanExit(server);
}

// Whoever starts the server may leave the shutdown signals ignored or
// blocked (a blocked mask survives exec): neither may give a server that
// no signal can stop.
struct StartCase {
  const char* name;
  bool ignoreSigint;
  bool blockShutdownSignals;
  int signo;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartedWith : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartedWith, ASignalStillShutsItDown) {
  SpawnOptions options;
  options.ignoreSigint = GetParam().ignoreSigint;
  options.blockShutdownSignals = GetParam().blockShutdownSignals;
  ServerProcess server(options);
  ASSERT_EQ(server.WaitForStdoutLine(), kCreationLine);
  ASSERT_TRUE(server.WaitUntilListening());
  server.Signal(GetParam().signo);
  ExpectCleanExit(server);
}

INSTANTIATE_TEST_SUITE_P(Masks, StartedWith,
                         ::testing::Values(StartCase{"SigintIgnored", true, false, SIGINT},
                                           StartCase{"BlockedThenSigint", false, true, SIGINT},
                                           StartCase{"BlockedThenSigterm", false, true, SIGTERM}),
                         [](const auto& p) { return std::string(p.param.name); });

// A signal that lands anywhere in start-up either ends the process by
// itself (before the subscription) or shuts it down cleanly; it never
// leaves it serving.
TEST(Shutdown, ASignalAtTheCreationLineNeverLeavesItServing) {
  int killed = 0;
  int clean = 0;
  for (int i = 0; i < 150; ++i) {
    const int signo = i % 2 ? SIGINT : SIGTERM;
    ServerProcess server;
    ASSERT_EQ(server.WaitForStdoutLine(), kCreationLine);
    // Delays from none to a few milliseconds sweep the start-up window.
    // Every tenth round waits until the port listens instead, so that some
    // rounds land after the subscription however slowly start-up runs (an
    // instrumented build on a loaded machine can take longer than the
    // whole sweep).
    if (i % 10 == 9) {
      ASSERT_TRUE(server.WaitUntilListening()) << "round " << i;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(i % 3 == 0 ? 0 : (i * 37) % 5000));
    }
    server.Signal(signo);
    const auto status = server.Wait(2s);
    ASSERT_TRUE(status) << "round " << i << ": still running after the signal\n" << server.Stderr();
    if (WIFSIGNALED(*status)) {
      EXPECT_EQ(WTERMSIG(*status), signo);
      EXPECT_EQ(ShutdownLines(server), 0u);
      ++killed;
    } else {
      ASSERT_TRUE(WIFEXITED(*status));
      EXPECT_EQ(WEXITSTATUS(*status), 0) << server.Stderr();
      EXPECT_EQ(ShutdownLines(server), 1u) << server.Stderr();
      ++clean;
    }
  }
  RecordProperty("killed_before_subscription", killed);
  RecordProperty("clean_shutdowns", clean);
  EXPECT_GT(clean, 0);
}

// Whether `signo` waits in the process-wide pending set of `pid`: once it
// is gone from there, a thread has taken it.
bool SignalPending(pid_t pid, int signo) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("ShdPnd:", 0) == 0) {
      return ((std::stoull(line.substr(7), nullptr, 16) >> (signo - 1)) & 1U) != 0;
    }
  }
  return false;
}

// The queue between the accept loop and the handler is full when the
// handler cannot log: with nobody reading its one-page standard error, the
// handler waits to write, one connection waits in the queue, the accept
// loop waits in the hand-off, and clients pile up in the accept queue.
// The signal comes then.
TEST(Shutdown, SigtermDuringAFloodWhileTheQueueIsFull) {
  SpawnOptions options;
  options.smallStderrPipe = true;
  ServerProcess server(options);
  ASSERT_EQ(server.WaitForStdoutLine(), kCreationLine);
  ASSERT_TRUE(server.WaitUntilListening());
  server.PauseStderrReader();
  FloodOptions flood;
  flood.connections = 5000;
  flood.inFlight = 16;
  flood.deadline = 15s;
  BackgroundFlood floods(flood, 4);
  const bool full = WaitUntil(
      [&] {
        const auto backlog = AcceptQueueLength(3000);
        return server.StderrPipeFull() && backlog && *backlog >= 8;
      },
      10s);
  if (full) {
    server.Signal(SIGTERM);
    EXPECT_TRUE(WaitUntil([&] { return !SignalPending(server.Pid(), SIGTERM); })) << "SIGTERM was never taken";
  }
  server.ResumeStderrReader();
  ASSERT_TRUE(full) << "the queue never filled: " << server.StderrBytesWaiting().value_or(-1)
                    << " bytes in the pipe, " << AcceptQueueLength(3000).value_or(0) << " in the accept queue";
  ExpectCleanExit(server, 5s);
  const std::vector<FloodResult> clients = floods.Finish();
  std::size_t hanging = 0;
  for (const auto& c : clients) {
    // Served, or reset when the server exited with it still queued.
    hanging += c.connected && c.error == 0 && !c.closedByServer ? 1 : 0;
  }
  EXPECT_EQ(hanging, 0u) << "of " << clients.size() << " clients";
  for (const auto& line : server.StderrLines()) {
    EXPECT_TRUE(IsLogLine(line, kShutdownMessage) ||
                (line.size() > 20 && IsLogLine(line, line.substr(20, line.size() - 21)) &&
                 line.find("Got new connection from ") == 20))
        << line;
  }
}

// A stop in the middle of a flood, with a log that keeps up: every client
// whose connection the server closed in order (it read EOF) has its line,
// the connection the accept loop held when the stop came and the one in
// the queue among them, even when they come after the shutdown line.
// Clients still in the listen backlog are reset when the port closes, and
// are not logged. Several rounds: the stop lands somewhere else each time.
TEST(Shutdown, AStopDuringAFloodLogsEveryClientItClosedInOrder) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Every other round the log is slow to read: the handler then waits
    // in its writes, with a connection in the queue and one in the hand-off
    // when the stop comes.
    const bool slowLog = round % 2 == 1;
    SpawnOptions options;
    options.smallStderrPipe = slowLog;
    ServerProcess server(options);
    ASSERT_EQ(server.WaitForStdoutLine(), kCreationLine);
    ASSERT_TRUE(server.WaitUntilListening());
    if (slowLog) server.ThrottleStderrReader(64, 2ms);
    FloodOptions flood;
    flood.connections = 5000;
    flood.inFlight = 16;
    flood.deadline = 10s;
    BackgroundFlood floods(flood, 4);
    const bool loaded = server.WaitForStderrLines(static_cast<std::size_t>(100 + 20 * round));
    server.Signal(SIGTERM);
    const auto status = server.Wait(5s);
    const std::vector<FloodResult> clients = floods.Finish();
    ASSERT_TRUE(loaded) << "the flood never got going";
    ASSERT_TRUE(status) << "still running after SIGTERM";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    ASSERT_TRUE(server.WaitForStderrEnd());
    EXPECT_EQ(ShutdownLines(server), 1u);
    std::map<std::string, int> logged;
    for (const auto& line : server.StderrLines()) {
      if (line.size() > 20) ++logged[line.substr(20)];
    }
    std::size_t lost = 0;
    for (const auto& c : clients) {
      if (c.closedInOrder && --logged[ConnectionMessage(c.family, c.localPort) + "\n"] < 0 && ++lost <= 3) {
        ADD_FAILURE() << "closed in order, never logged: " << ConnectionMessage(c.family, c.localPort);
      }
    }
    EXPECT_EQ(lost, 0u) << "of " << clients.size() << " clients";
  }
}

// Every line standard error holds is a whole log line: the shutdown's at
// most once, and connections' no more often than `clients` made them (a
// source port can come round again within a flood).
void ExpectOnlyWholeLines(ServerProcess& server, const std::vector<FloodResult>& clients) {
  std::map<std::string, int> unlogged;
  for (const auto& c : clients) {
    if (c.connected) ++unlogged[ConnectionMessage(c.family, c.localPort) + "\n"];
  }
  std::size_t shutdowns = 0;
  const std::string all = server.Stderr();
  ASSERT_TRUE(all.empty() || all.back() == '\n') << "torn last line: " << all.substr(all.rfind('\n') + 1);
  for (const auto& line : server.StderrLines()) {
    if (IsLogLine(line, kShutdownMessage)) {
      ++shutdowns;
      continue;
    }
    ASSERT_TRUE(line.size() > 20 && IsLogLine(line, line.substr(20, line.size() - 21))) << "torn: " << line;
    EXPECT_GE(--unlogged[line.substr(20)], 0) << "written more often than connected: " << line;
  }
  EXPECT_LE(shutdowns, 1u);
}

void ExpectExitedWithZero(const std::optional<int>& status) {
  ASSERT_TRUE(status) << "still running after SIGTERM";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// Standard error pipes, blocking or non-blocking, with the server on one
// CPU (where the accept loop serves connections itself while their lines
// can go out at once, and must then hand them over rather than wait) or
// unpinned.
using StalledCase = std::tuple<bool, ServerCpus>;

std::string StalledCaseName(const ::testing::TestParamInfo<StalledCase>& p) {
  return std::string(std::get<0>(p.param) ? "NonBlocking" : "Blocking") + "_" + Name(std::get<1>(p.param));
}

const auto kStalledCases = ::testing::Combine(::testing::Bool(), ::testing::Values(ServerCpus::kOne, ServerCpus::kUnpinned));

// A reader of standard error that stays but stops reading (a pager at a
// screen's end, a stalled log shipper) fills the pipe, and the handler
// waits in its write. A shutdown signal must still end the process.
class StalledStderr : public ::testing::TestWithParam<StalledCase> {};

TEST_P(StalledStderr, ASignalStillEndsTheProcessWithStatusZero) {
  SpawnOptions options;
  options.nonBlockingOutput = std::get<0>(GetParam());
  options.cpus = CpusFor(std::get<1>(GetParam()));
  options.smallStderrPipe = true;
  ServerProcess server(options);
  ASSERT_EQ(server.WaitForStdoutLine(), kCreationLine);
  ASSERT_TRUE(server.WaitUntilListening());
  server.PauseStderrReader();

  BackgroundFlood clients(2000);
  // Full: no room left for another connection line (they are 50 to 60
  // bytes), so the handler is waiting in the logger.
  ASSERT_TRUE(WaitUntil([&] { return server.StderrPipeFull(); }, 10s))
      << "the pipe never filled: " << server.StderrBytesWaiting().value_or(-1) << " bytes";

  const auto sent = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  const auto status = server.Wait(3s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  const auto results = clients.Finish();
  ExpectExitedWithZero(status);
  EXPECT_LT(took, 2s);
  RecordProperty("signal_to_exit_ms", static_cast<int>(took.count()));

  ASSERT_TRUE(server.WaitForStderrEnd());
  ExpectOnlyWholeLines(server, results);
}

INSTANTIATE_TEST_SUITE_P(Pipes, StalledStderr, kStalledCases, StalledCaseName);

// The same with the handler idle: the pipe so full that the shutdown line
// does not fit, but every connection line already written, so nobody
// holds the log and the shutdown line's own write is what blocks.
class StalledStderrIdle : public ::testing::TestWithParam<StalledCase> {};

TEST_P(StalledStderrIdle, ASignalStillEndsTheProcessWithinASecond) {
  SpawnOptions options;
  options.nonBlockingOutput = std::get<0>(GetParam());
  options.cpus = CpusFor(std::get<1>(GetParam()));
  options.smallStderrPipe = true;
  ServerProcess server(options);
  ASSERT_EQ(server.WaitForStdoutLine(), kCreationLine);
  ASSERT_TRUE(server.WaitUntilListening());
  server.PauseStderrReader();
  // Lines are 60 bytes for an IPv4 client (five-digit port) and 56 for an
  // IPv6 one, as is the shutdown line: clients one by one, each waiting
  // for its close, which comes after its line was written, until less
  // than 56 bytes are left.
  const auto capacity = server.StderrPipeCapacity();
  ASSERT_TRUE(capacity);
  constexpr int kShutdownLine = 20 + sizeof kShutdownMessage;
  int room = *capacity;
  for (int i = 0; i < 200 && room >= kShutdownLine; ++i) {
    ASSERT_TRUE(ConnectAndWaitForClose(room >= 60 ? AF_INET : AF_INET6).closedByServer);
    const auto waiting = server.StderrBytesWaiting();
    ASSERT_TRUE(waiting);
    room = *capacity - *waiting;
  }
  ASSERT_LT(room, kShutdownLine) << "the pipe never filled";
  ASSERT_TRUE(WaitUntil([&] { return !AnyThreadInSyscall(server.Pid(), SYS_write); }))
      << "a thread still writes: the handler was meant to be idle";

  const auto sent = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  const auto status = server.Wait(5s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  ExpectExitedWithZero(status);
  EXPECT_LT(took, 1s);
  RecordProperty("signal_to_exit_ms", static_cast<int>(took.count()));
  ASSERT_TRUE(server.WaitForStderrEnd());
  const std::string all = server.Stderr();
  ASSERT_TRUE(all.empty() || all.back() == '\n') << "torn last line: " << all.substr(all.rfind('\n') + 1);
  for (const auto& line : server.StderrLines()) {
    EXPECT_TRUE(line.find("Got new connection from ") == 20 && IsLogLine(line, line.substr(20, line.size() - 21)))
        << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Pipes, StalledStderrIdle, kStalledCases, StalledCaseName);

// A pipe of the test's own as the server's standard error, which the test
// reads and writes itself.
struct TestPipe {
  explicit TestPipe(int flags = 0) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | flags), 0) << std::strerror(errno);
    reader = UniqueFd(fds[0]);
    writer = UniqueFd(fds[1]);
  }
  UniqueFd reader;
  UniqueFd writer;
};

// A log pipe shared with other writers, as a container's or a shell's
// `(connserver; other) 2>&1 | slow` is: room that the pipe shows can be
// taken by another writer before the server's write. One page, a reader
// taking 4 KiB every 300 ms, four other writers keeping it full.
TEST(SharedStderrPipe, OtherWritersDoNotHoldUpTheShutdown) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TestPipe pipe;
    ASSERT_GT(::fcntl(pipe.writer.Get(), F_SETPIPE_SZ, 4096), 0);
    SpawnOptions options;
    options.stderrTo = pipe.writer.Get();
    ServerProcess server(options);
    ASSERT_EQ(server.WaitForStdoutLine(), kCreationLine);
    ASSERT_TRUE(server.WaitUntilListening());

    std::atomic<bool> stop{false};
    std::string collected;
    std::thread reader([&] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(pipe.reader.Get(), buf, sizeof buf)) > 0) {
        collected.append(buf, static_cast<std::size_t>(n));
        if (!stop) std::this_thread::sleep_for(300ms);
      }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        // 120 bytes: 34 of them leave 16 bytes of a page, too few for the
        // shutdown line, which has to wait for the reader with them.
        const std::string line = "other writer " + std::to_string(w) + " " + std::string(104, 'x') + "\n";
        while (!stop && ::write(pipe.writer.Get(), line.data(), line.size()) > 0) {
        }
      });
    }
    ASSERT_TRUE(WaitUntil([&] { return BytesWaiting(pipe.reader.Get()) > 4096 - 56; })) << "the pipe never filled";
    const auto sent = std::chrono::steady_clock::now();
    server.Signal(SIGTERM);
    const auto status = server.Wait(5s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    stop = true;
    for (auto& w : writers) w.join();
    pipe.writer.Reset();
    reader.join();
    ExpectExitedWithZero(status);
    EXPECT_LT(took, 1s);
    RecordProperty("signal_to_exit_ms_round_" + std::to_string(round), static_cast<int>(took.count()));
    std::size_t shutdowns = 0;
    std::size_t start = 0;
    for (std::size_t nl; (nl = collected.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = collected.substr(start, nl - start + 1);
      if (line.rfind("other writer ", 0) == 0) continue;
      EXPECT_TRUE(IsLogLine(line, kShutdownMessage)) << "torn or foreign: " << line;
      ++shutdowns;
    }
    EXPECT_EQ(start, collected.size()) << "a partial last line";
    EXPECT_LE(shutdowns, 1u);
    RecordProperty("shutdown_line_written_round_" + std::to_string(round), static_cast<int>(shutdowns));
  }
}

// Standard error a packet-mode pipe (O_DIRECT): each write is one packet,
// and each read returns one. A line written in pieces shows as several.
// On one CPU the accept loop writes the connection lines, unpinned mostly
// the handler.
class PacketStderr : public ::testing::TestWithParam<ServerCpus> {};

TEST_P(PacketStderr, EveryLineIsOneWrite) {
  TestPipe pipe(O_DIRECT);
  SpawnOptions options;
  options.stderrTo = pipe.writer.Get();
  options.cpus = CpusFor(GetParam());
  ServerProcess server(options);
  std::vector<std::string> packets;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(pipe.reader.Get(), buf, sizeof buf)) > 0) {
      packets.emplace_back(buf, static_cast<std::size_t>(n));
    }
  });
  ASSERT_EQ(server.WaitForStdoutLine(), kCreationLine);
  ASSERT_TRUE(server.WaitUntilListening());
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    const int family = i % 2 ? AF_INET6 : AF_INET;
    const auto client = ConnectAndWaitForClose(family);
    ASSERT_TRUE(client.closedByServer);
    expected.push_back(ConnectionMessage(family, client.localPort));
  }
  expected.emplace_back(kShutdownMessage);
  server.Signal(SIGTERM);
  ExpectExitedWithZero(server.Wait(5s));
  pipe.writer.Reset();
  reader.join();
  ASSERT_EQ(packets.size(), expected.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_TRUE(IsLogLine(packets[i], expected[i])) << "packet " << i << ": " << packets[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Cpus, PacketStderr, ::testing::Values(ServerCpus::kOne, ServerCpus::kUnpinned),
                         [](const auto& p) { return std::string(Name(p.param)); });

// Standard error a terminal whose output was stopped (Ctrl-S, or
// tcflow(TCOOFF)): a write to it blocks until output is started again.
// Whether a connection's line is what blocks, or the shutdown line itself
// with the handler idle, SIGTERM still ends the process within about half
// a second.
class StoppedTerminal : public ::testing::TestWithParam<std::tuple<bool, ServerCpus>> {};

TEST_P(StoppedTerminal, ASignalStillEndsTheProcessWithinASecond) {
  const bool handlerBlocked = std::get<0>(GetParam());
  const UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.Valid() || ::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0) {
    GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
  }
  const char* const name = ::ptsname(master.Get());
  ASSERT_NE(name, nullptr);
  const UniqueFd terminal(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(terminal.Valid()) << name << ": " << std::strerror(errno);
  SpawnOptions options;
  options.stderrTo = terminal.Get();
  options.cpus = CpusFor(std::get<1>(GetParam()));
  ServerProcess server(options);
  ASSERT_EQ(server.WaitForStdoutLine(), kCreationLine);
  ASSERT_TRUE(server.WaitUntilListening());
  ASSERT_TRUE(ConnectAndWaitForClose(AF_INET).closedByServer);
  ASSERT_EQ(::tcflow(terminal.Get(), TCOOFF), 0) << std::strerror(errno);
  std::optional<UniqueFd> waiting;
  if (handlerBlocked) {
    waiting.emplace(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(3000);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(waiting->Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_TRUE(WaitUntil([&] { return AnyThreadInSyscall(server.Pid(), SYS_write); }))
        << "the connection's line never blocked";
  }
  const auto sent = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  const auto status = server.Wait(5s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  ExpectExitedWithZero(status);
  EXPECT_LT(took, 1s);
  RecordProperty("signal_to_exit_ms", static_cast<int>(took.count()));
}

INSTANTIATE_TEST_SUITE_P(Writers, StoppedTerminal,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(ServerCpus::kOne, ServerCpus::kUnpinned)),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param) ? "HandlerBlocked" : "Idle") + "_" +
                                  Name(std::get<1>(p.param));
                         });

// A stop that comes before the port is opened, however early: here a
// SIGTERM or SIGINT left pending by a launcher that blocked it and then
// exec'd the server, with port 3000 held by someone else. The server must
// not try the port at all: status 0, the creation line, one shutdown line.
class PendingAtExec : public ::testing::TestWithParam<int> {};

TEST_P(PendingAtExec, StopsWithStatusZeroWithoutOpeningThePort) {
  const UniqueFd holder = WildcardSocket(AF_INET6, SOCK_STREAM, 0, false, 1);
  ASSERT_TRUE(holder.Valid());
  ASSERT_FALSE(::testing::Test::HasFailure()) << "port 3000 could not be held";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SpawnOptions options;
    options.pendingSignal = GetParam();
    ServerProcess server(options);
    const auto status = server.Wait(5s);
    ASSERT_TRUE(status) << "still running with a stop pending";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << server.Stderr();
    EXPECT_EQ(server.Stdout(), kCreationLine);
    const auto lines = server.StderrLines();
    ASSERT_EQ(lines.size(), 1u) << server.Stderr();
    EXPECT_TRUE(IsLogLine(lines[0], kShutdownMessage)) << lines[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, PendingAtExec, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& p) { return std::string(p.param == SIGINT ? "SIGINT" : "SIGTERM"); });

// Slow is not stalled: a reader of standard error that takes a line every
// few milliseconds.
class SlowStderr : public ::testing::Test {
 protected:
  static SpawnOptions SmallPipe() {
    SpawnOptions options;
    options.smallStderrPipe = true;
    return options;
  }

  void SetUp() override {
    ASSERT_EQ(server.WaitForStdoutLine(), kCreationLine);
    ASSERT_TRUE(server.WaitUntilListening());
    server.ThrottleStderrReader(64, 2ms);
  }

  ServerProcess server{SmallPipe()};
};

// It gets every connection's line and then the shutdown's.
TEST_F(SlowStderr, LosesNoLine) {
  FloodOptions flood;
  flood.connections = 300;
  flood.inFlight = 16;
  flood.deadline = 30s;
  const auto results = RunFlood(flood);
  std::size_t closed = 0;
  for (const auto& r : results) {
    closed += r.connected && r.closedByServer ? 1u : 0u;
  }
  ASSERT_EQ(closed, flood.connections);
  ASSERT_TRUE(server.WaitForStderrLines(flood.connections, 20s)) << server.StderrLines().size() << " lines";
  server.Signal(SIGTERM);
  ExpectCleanExit(server, 2s);
  const auto lines = server.StderrLines();
  ASSERT_EQ(lines.size(), flood.connections + 1);
  EXPECT_TRUE(IsLogLine(lines.back(), kShutdownMessage)) << lines.back();
  // As many lines as connections, none more often than its client
  // connected: so each connection's line is there.
  ExpectOnlyWholeLines(server, results);
}

// A shutdown in the middle of a flood on that slow reader: the handler
// keeps wanting the log, and the shutdown line must still get in.
TEST_F(SlowStderr, AShutdownDuringAFloodStillWritesItsLine) {
  BackgroundFlood clients(5000);
  ASSERT_TRUE(server.WaitForStderrLines(50, 5s));
  server.Signal(SIGTERM);
  const auto status = server.Wait(3s);
  const auto results = clients.Finish();
  ExpectExitedWithZero(status);
  ASSERT_TRUE(server.WaitForStderrEnd());
  EXPECT_EQ(ShutdownLines(server), 1u);
  ExpectOnlyWholeLines(server, results);
}

// A log slower than the stop's bound allows: a one-page pipe read 64 bytes
// every 250 ms while clients keep coming. A stop keeps its bound anyway:
// the port closes at once and the process ends with status 0 within the
// bound, losing the lines still waiting on the log then, the shutdown line
// among them; what the log did take is whole, each line at most once.
TEST(SlowerThanTheBound, AStopKeepsItAndLosesOnlyLinesStillWaiting) {
  SpawnOptions options;
  options.smallStderrPipe = true;
  ServerProcess server(options);
  ASSERT_EQ(server.WaitForStdoutLine(), kCreationLine);
  ASSERT_TRUE(server.WaitUntilListening());
  server.ThrottleStderrReader(64, 250ms);
  BackgroundFlood clients(200);
  // A line waits for room: the one page takes no more until it has been
  // read to its end, which at this pace takes some 16 s.
  ASSERT_TRUE(WaitUntil([&] { return AnyThreadInSyscall(server.Pid(), SYS_write); }, 10s))
      << "no line ever waited for the log";
  const auto sent = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  EXPECT_TRUE(WaitUntil([] { return !PortIsListening(3000); }, 100ms)) << "the port stayed open after SIGTERM";
  // Ended (a zombie, or reaped) while its standard error still waits to be
  // read: the log is not what it waited for.
  const auto ended = [&] {
    std::ifstream stat("/proc/" + std::to_string(server.Pid()) + "/stat");
    std::string line;
    return !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
  };
  EXPECT_TRUE(WaitUntil(ended, 1s)) << "still running 1 s after SIGTERM: the stop waited for the log";
  RecordProperty("signal_to_exit_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - sent).count()));
  server.ThrottleStderrReader(4096, 0ms);
  const auto status = server.Wait(5s);
  const auto results = clients.Finish();
  ExpectExitedWithZero(status);
  ASSERT_TRUE(server.WaitForStderrEnd());
  ExpectOnlyWholeLines(server, results);
}

// A fatal error with standard error a full pipe that nobody reads (here
// the port taken, so the bind fails): its line cannot be written, and the
// process still ends with status 1 within the stop's bound.
TEST(FatalError, UnderAStalledLogStillEndsWithStatusOneWithinTheBound) {
  const ListenResult holder = Listen("tcp", ":3000");
  ASSERT_FALSE(holder.err) << holder.err.Text();
  int full[2];
  ASSERT_EQ(::pipe2(full, O_NONBLOCK | O_CLOEXEC), 0);
  const UniqueFd reader(full[0]);
  const UniqueFd writer(full[1]);
  static_cast<void>(::fcntl(writer.Get(), F_SETPIPE_SZ, 4096));
  const std::string page(4096, 'x');
  while (::write(writer.Get(), page.data(), page.size()) > 0) {
  }
  ASSERT_EQ(::fcntl(writer.Get(), F_SETFL, 0), 0);
  SpawnOptions options;
  options.stderrTo = writer.Get();
  ServerProcess server(options);
  ASSERT_EQ(server.WaitForStdoutLine(), kCreationLine);
  const auto status = server.Wait(2s);
  ASSERT_TRUE(status) << "still running 2 s after the bind failed, its line stalled";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 1);
}

}  // namespace
}  // namespace connserver::testing
