#include "platform/process/task.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace connserver {
namespace {

using namespace std::chrono_literals;

sigset_t SetOf(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : signals) sigaddset(&set, s);
  return set;
}

sigset_t CurrentMask() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

// The signals blocked in `mask`, as text: "2 15", or "none".
std::string Blocked(const sigset_t& mask) {
  std::string text;
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&mask, s) != 1) continue;
    if (!text.empty()) text += ' ';
    text += std::to_string(s);
  }
  return text.empty() ? "none" : text;
}

using Starter = Error (*)(std::function<void()> body);

struct MaskCase {
  const char* name;
  std::vector<int> callerBlocks;  // what the caller has blocked already
  std::vector<int> taskBlocks;    // what `start` asks the task to keep blocked
  Starter start;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class StartTaskMask : public ::testing::TestWithParam<MaskCase> {};

// The task gets its caller's mask plus what it was asked to block, and
// the caller's own mask is what it was before the call: a caller that
// subscribes to signals after starting its tasks must still receive them.
TEST_P(StartTaskMask, TheTaskBlocksWhatItIsGivenAndTheCallerKeepsItsMask) {
  const MaskCase& c = GetParam();
  sigset_t callerAfter;
  std::promise<sigset_t> taskMask;
  auto taskMaskFuture = taskMask.get_future();
  // On a thread of its own, so that this test's mask stays untouched.
  std::thread caller([&] {
    const sigset_t before = SetOf(c.callerBlocks);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
    const Error err = c.start([&taskMask] { taskMask.set_value(CurrentMask()); });
    callerAfter = CurrentMask();
    ASSERT_FALSE(err) << err.Text();
  });
  caller.join();
  EXPECT_EQ(Blocked(callerAfter), Blocked(SetOf(c.callerBlocks))) << "StartTask changed its caller's mask";
  ASSERT_EQ(taskMaskFuture.wait_for(5s), std::future_status::ready) << "the task never ran";
  std::vector<int> both = c.callerBlocks;
  both.insert(both.end(), c.taskBlocks.begin(), c.taskBlocks.end());
  EXPECT_EQ(Blocked(taskMaskFuture.get()), Blocked(SetOf(both)));
}

INSTANTIATE_TEST_SUITE_P(
    Masks, StartTaskMask,
    ::testing::Values(
        MaskCase{"NoneBlockedTheShutdownSignalsAsked", {}, {SIGINT, SIGTERM},
                 [](std::function<void()> body) { return StartTask("mask-test", {SIGINT, SIGTERM}, std::move(body)); }},
        MaskCase{"OneOfThemBlockedAlready", {SIGTERM}, {SIGINT, SIGTERM},
                 [](std::function<void()> body) { return StartTask("mask-test", {SIGINT, SIGTERM}, std::move(body)); }},
        MaskCase{"OthersBlocked", {SIGUSR1, SIGUSR2}, {SIGINT},
                 [](std::function<void()> body) { return StartTask("mask-test", {SIGINT}, std::move(body)); }},
        MaskCase{"NothingAsked", {SIGUSR1}, {},
                 [](std::function<void()> body) { return StartTask("mask-test", {}, std::move(body)); }}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(StartTask, RefusesWhatIsNoSignalAndLeavesTheMaskAlone) {
  std::thread caller([] {
    const sigset_t before = CurrentMask();
    const Error err = StartTask("mask-test", {SIGINT, 0}, [] {});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "invalid signal 0");
    EXPECT_EQ(Blocked(CurrentMask()), Blocked(before));
  });
  caller.join();
}

}  // namespace
}  // namespace connserver
