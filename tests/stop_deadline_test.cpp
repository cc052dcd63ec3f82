#include "platform/process/stop_deadline.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace connserver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Ended {
  int status = -1;  // wait status
  Clock::duration after{};
};

// Runs `body` in a forked child and waits for it; `body` never returns on
// its own (it ends by _exit, or hangs until the test's own bound kills it).
Ended RunChild(const std::function<void()>& body) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(99);
  }
  Ended ended;
  EXPECT_GT(pid, 0);
  // Bounded: a child that outlives 5 s is killed and reported as such.
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      ended.status = status;
      break;
    }
    if (Clock::now() - start > 5s) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ended.status = status;
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  ended.after = Clock::now() - start;
  return ended;
}

// A thread blocked for good in a write to a full pipe nobody reads, the
// way a log stalls, and this thread blocked too.
[[noreturn]] void BlockEverywhere() {
  int fds[2];
  if (::pipe(fds) != 0) ::_exit(98);
  static_cast<void>(::fcntl(fds[1], F_SETPIPE_SZ, 4096));
  std::thread([fd = fds[1]] {
    const std::string page(65536, 'x');
    while (::write(fd, page.data(), page.size()) != 0) {
    }
  }).detach();
  for (;;) ::pause();
}

struct ArmCase {
  const char* name;
  std::vector<int> statuses;  // armed in this order
  int expected;
};

class StopDeadline : public ::testing::TestWithParam<ArmCase> {};

// Whatever the threads are blocked in, the process ends with the status
// armed (the highest, when arms disagree) once the bound has passed after
// the first arm, and not before.
TEST_P(StopDeadline, EndsTheProcessWithTheArmedStatusOnceTheBoundHasPassed) {
  const Ended ended = RunChild([] {
    if (StartStopDeadline()) ::_exit(97);
    for (const int status : GetParam().statuses) ArmStopDeadline(status);
    BlockEverywhere();
  });
  ASSERT_TRUE(WIFEXITED(ended.status)) << "ended by signal " << WTERMSIG(ended.status);
  EXPECT_EQ(WEXITSTATUS(ended.status), GetParam().expected);
  EXPECT_GE(ended.after, kStopBound);
  // Fork, the thread's start and the exit itself on a loaded machine.
  EXPECT_LT(ended.after, kStopBound + 400ms);
}

INSTANTIATE_TEST_SUITE_P(Arms, StopDeadline,
                         ::testing::Values(ArmCase{"Signal", {0}, 0}, ArmCase{"Fatal", {1}, 1},
                                           ArmCase{"FatalDuringASignalStop", {0, 1}, 1},
                                           ArmCase{"SignalAfterAFatal", {1, 0}, 1}),
                         [](const auto& p) { return std::string(p.param.name); });

// A later arm does not move the deadline: it still falls the bound after
// the first.
TEST(StopDeadline, ALaterArmDoesNotPutItOff) {
  const Ended ended = RunChild([] {
    if (StartStopDeadline()) ::_exit(97);
    ArmStopDeadline(0);
    std::this_thread::sleep_for(kStopBound * 3 / 4);
    ArmStopDeadline(0);
    BlockEverywhere();
  });
  ASSERT_TRUE(WIFEXITED(ended.status));
  EXPECT_EQ(WEXITSTATUS(ended.status), 0);
  EXPECT_LT(ended.after, kStopBound + 400ms);
}

// Before the watchdog runs there is nothing to arm: the process goes on.
TEST(StopDeadline, ArmingBeforeItStartedDoesNothing) {
  const Ended ended = RunChild([] {
    ArmStopDeadline(0);
    std::this_thread::sleep_for(kStopBound * 2);
    ::_exit(7);
  });
  ASSERT_TRUE(WIFEXITED(ended.status));
  EXPECT_EQ(WEXITSTATUS(ended.status), 7);
}

}  // namespace
}  // namespace connserver
