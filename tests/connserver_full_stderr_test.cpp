// A standard error left non-blocking by whoever started the server, and a
// reader that stops reading: the server waits for room as on a blocking
// pipe. Waiting must cost nothing: a server that retries the write at once
// burns a whole CPU for as long as the reader is away.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client.hpp"
#include "tests/support/kernel_state.hpp"
#include "tests/support/server_process.hpp"

namespace connserver::testing {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Seconds(std::chrono::microseconds d) { return std::chrono::duration<double>(d).count(); }

// /proc/PID/stat counts in clock ticks (10 ms): a few of them are the
// reading's own grain, not the server's work.
constexpr double kCpuTicksSlack = 0.03;

constexpr char kShutdownMessage[] = "Gracefully shutting down the server";

// More connections than one page of log lines: the pipe fills and the
// writer is left with lines to write.
constexpr std::size_t kClients = 150;

SpawnOptions NonBlockingOnePageStderr() {
  SpawnOptions options;
  options.nonBlockingOutput = true;
  options.smallStderrPipe = true;
  return options;
}

void RaiseOwnDescriptorLimit() {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// Whether a signal is pending for the process `pid` (ShdPnd in its
// /proc status) or for one of its threads (SigPnd); true while unreadable.
bool SignalPending(pid_t pid) {
  std::vector<std::string> files{"/proc/" + std::to_string(pid) + "/status"};
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    files.push_back(task.path().string() + "/status");
  }
  if (error) {
    return true;
  }
  for (const auto& file : files) {
    std::ifstream in(file);
    std::string line;
    bool read = false;
    while (std::getline(in, line)) {
      if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
        read = true;
        if (line.find_first_not_of("0", line.find_first_not_of(" \t", 7)) != std::string::npos) {
          return true;
        }
      }
    }
    if (!read && file == files.front()) {
      return true;
    }
  }
  return false;
}

// Starts the flood with the server's standard error unread; returns once
// the pipe is full (the test fails, reading again, if it never fills).
std::future<std::vector<FloodResult>> FillStderr(ServerProcess& server, FloodOptions& flood) {
  EXPECT_EQ(server.WaitForStdoutLine(), "Server created on address: localhost:3000\n");
  EXPECT_TRUE(server.WaitUntilListening());
  server.PauseStderrReader();
  flood.connections = kClients;
  flood.inFlight = kClients;
  flood.deadline = 20s;
  auto clients = std::async(std::launch::async, [&flood] { return RunFlood(flood); });
  const bool full = WaitUntil([&] { return server.StderrPipeFull(); }, 10s);
  if (!full) {
    server.ResumeStderrReader();
  }
  EXPECT_TRUE(full) << "the pipe never filled: " << server.StderrBytesWaiting().value_or(-1) << " bytes";
  return clients;
}

TEST(FullNonBlockingStderr, WaitingForRoomUsesNoCpu) {
  RaiseOwnDescriptorLimit();
  ServerProcess server(NonBlockingOnePageStderr());
  FloodOptions flood;
  auto clients = FillStderr(server, flood);
  ASSERT_FALSE(::testing::Test::HasFailure());
  // Let what the server does besides the write (taking the flood's last
  // connections) settle; a server that spins never settles, and is
  // measured all the same.
  static_cast<void>(WaitUntil([&] { return !AnyThreadRunning(server.Pid()); }, 2s));

  const auto windowStart = Clock::now();
  const auto cpuBefore = server.CpuTime();
  ASSERT_TRUE(cpuBefore);
  std::this_thread::sleep_for(1s);
  const auto cpuAfter = server.CpuTime();
  const double wall = Seconds(Clock::now() - windowStart);
  const bool stillFull = server.StderrPipeFull();
  server.ResumeStderrReader();
  ASSERT_TRUE(cpuAfter);
  const double busy = Seconds(*cpuAfter - *cpuBefore);
  RecordProperty("full_pipe_cpu_ms", static_cast<int>(busy * 1000));
  RecordProperty("full_pipe_wall_ms", static_cast<int>(wall * 1000));
  EXPECT_TRUE(stillFull) << "something read the pipe during the measurement";
  EXPECT_LT(busy, 0.2 * wall + kCpuTicksSlack) << "the server spins while standard error is full";

  // Once the reader is back, every line arrives and the server stops as
  // always.
  const auto results = clients.get();
  std::size_t closed = 0;
  for (const auto& r : results) {
    closed += r.closedByServer ? 1u : 0u;
  }
  EXPECT_EQ(closed, kClients);
  EXPECT_TRUE(server.WaitForStderrLines(kClients, 10s)) << server.StderrLines().size() << " lines";
  server.Signal(SIGTERM);
  const auto status = server.Wait(5s);
  ASSERT_TRUE(status) << "still running 5 s after SIGTERM";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// A stop that comes while the server waits for room: a signal ends that
// wait early (poll gives EINTR whatever SA_RESTART says), and the wait goes
// on. No line is lost for it: every client the server closed in order is
// logged once the reader is back, and the stop is logged once (lines of
// connections the handler still had may come after it).
void StopWhileWaitingForRoom(ServerCpus where) {
  SpawnOptions options = NonBlockingOnePageStderr();
  options.cpus = CpusFor(where);
  ServerProcess server(options);
  FloodOptions flood;
  auto clients = FillStderr(server, flood);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const bool waiting = WaitUntil(
      [&] { return AnyThreadInSyscall(server.Pid(), SYS_poll) || AnyThreadInSyscall(server.Pid(), SYS_ppoll); }, 5s);
  if (!waiting) {
    server.ResumeStderrReader();
  }
  ASSERT_TRUE(waiting) << "no thread of the server waits in poll with standard error full";
  server.Signal(SIGTERM);
  // The reader comes back once the signal has been taken.
  ASSERT_TRUE(WaitUntil([&] { return !SignalPending(server.Pid()); }, 5s)) << "SIGTERM never taken";
  server.ResumeStderrReader();
  const auto status = server.Wait(10s);
  ASSERT_TRUE(status) << "still running 10 s after SIGTERM";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  const auto results = clients.get();
  const auto lines = server.StderrLines();
  std::set<std::string> logged;
  for (const auto& line : lines) {
    ASSERT_GT(line.size(), 20u) << "not a log line: " << line;
    EXPECT_TRUE(logged.insert(line.substr(20)).second) << "logged twice: " << line;
  }
  std::size_t stops = 0;
  for (const auto& line : lines) {
    stops += IsLogLine(line, kShutdownMessage) ? 1u : 0u;
  }
  EXPECT_EQ(stops, 1u) << "the stop is logged once";
  std::size_t inOrder = 0;
  for (const auto& r : results) {
    if (r.closedInOrder) {
      ++inOrder;
      const std::string message = ConnectionMessage(r.family, r.localPort) + "\n";
      EXPECT_EQ(logged.count(message), 1u) << "closed in order but not logged: " << message;
    }
  }
  EXPECT_GT(inOrder, 0u) << "no client was closed in order";
}

class StopWhileWaiting : public ::testing::TestWithParam<ServerCpus> {};

// Which thread of the server gets going first once the pipe has room is
// the scheduler's choice: a few runs, each a few tens of milliseconds.
TEST_P(StopWhileWaiting, ForRoomLosesNoLine) {
  RaiseOwnDescriptorLimit();
  constexpr int kRuns = 16;
  for (int run = 1; run <= kRuns && !::testing::Test::HasFailure(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run) + " of " + std::to_string(kRuns));
    StopWhileWaitingForRoom(GetParam());
  }
}

INSTANTIATE_TEST_SUITE_P(Cpus, StopWhileWaiting, ::testing::Values(ServerCpus::kOne, ServerCpus::kUnpinned),
                         [](const auto& each) { return std::string(Name(each.param)); });

}  // namespace
}  // namespace connserver::testing
