// A standard error left non-blocking by whoever started the server, and a
// reader that stops reading: the server waits for room as on a blocking
// pipe. Waiting must cost nothing: a server that retries the write at once
// burns a whole CPU for as long as the reader is away.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <future>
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

TEST(FullNonBlockingStderr, WaitingForRoomUsesNoCpu) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  // More connections than one page of log lines: the pipe fills and the
  // writer is left with lines to write.
  constexpr std::size_t kClients = 150;
  SpawnOptions options;
  options.nonBlockingOutput = true;
  options.smallStderrPipe = true;
  ServerProcess server(options);
  ASSERT_EQ(server.WaitForStdoutLine(), "Server created on address: localhost:3000\n");
  ASSERT_TRUE(server.WaitUntilListening());
  server.PauseStderrReader();
  FloodOptions flood;
  flood.connections = kClients;
  flood.inFlight = kClients;
  flood.deadline = 20s;
  auto clients = std::async(std::launch::async, [&flood] { return RunFlood(flood); });
  const bool full = WaitUntil([&] { return server.StderrPipeFull(); }, 10s);
  if (!full) {
    server.ResumeStderrReader();
  }
  ASSERT_TRUE(full) << "the pipe never filled: " << server.StderrBytesWaiting().value_or(-1) << " bytes";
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
    closed += r.closedByServer ? 1 : 0;
  }
  EXPECT_EQ(closed, kClients);
  EXPECT_TRUE(server.WaitForStderrLines(kClients, 10s)) << server.StderrLines().size() << " lines";
  server.Signal(SIGTERM);
  const auto status = server.Wait(5s);
  ASSERT_TRUE(status) << "still running 5 s after SIGTERM";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace connserver::testing
