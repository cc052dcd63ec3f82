#include "platform/process/signal_queue.hpp"

#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "tests/support/kernel_state.hpp"

// This binary is linked with --wrap=sem_post: every call to sem_post,
// SignalQueue's included, comes here. POSIX leaves errno unspecified after
// a call that succeeds, and this one uses that freedom, so that a signal
// handler which posts and does not restore errno shows.
constexpr int kErrnoLeftByPost = ENOTRECOVERABLE;
extern "C" int __real_sem_post(sem_t* sem);  // NOLINT(bugprone-reserved-identifier)
extern "C" int __wrap_sem_post(sem_t* sem) {  // NOLINT(bugprone-reserved-identifier)
  const int result = __real_sem_post(sem);
  if (result == 0) {
    errno = kErrnoLeftByPost;
  }
  return result;
}

namespace connserver {
namespace {

using namespace std::chrono_literals;

class SignalQueueCapacity : public ::testing::TestWithParam<int> {};

TEST_P(SignalQueueCapacity, HoldsUpToItAndDropsWhatFindsItFull) {
  const int capacity = GetParam();
  SignalQueue q(static_cast<std::size_t>(capacity));
  for (int round = 0; round < 2; ++round) {
    for (int s = 1; s <= capacity; ++s) {
      EXPECT_TRUE(q.TryPut(s)) << "round " << round << ", signal " << s;
    }
    EXPECT_FALSE(q.TryPut(capacity + 1)) << "a full queue took one more";
    std::multiset<int> taken;
    for (int s = 1; s <= capacity; ++s) {
      taken.insert(q.Take());
    }
    std::multiset<int> want;
    for (int s = 1; s <= capacity; ++s) {
      want.insert(s);
    }
    // The second round finds every slot free again: the dropped signal
    // left nothing behind.
    EXPECT_EQ(taken, want) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Capacities, SignalQueueCapacity, ::testing::Values(1, 3),
                         [](const auto& p) { return "Of" + std::to_string(p.param); });

TEST(SignalQueue, TakeWaitsForASignal) {
  SignalQueue q(1);
  std::atomic<int> got{0};
  std::atomic<pid_t> tid{0};
  std::thread taker([&] {
    tid = testing::CurrentThreadId();
    got = q.Take();
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return tid != 0 && testing::ThreadInSyscall(tid, SYS_futex); }))
      << "Take never went to sleep";
  EXPECT_EQ(got.load(), 0);
  EXPECT_TRUE(q.TryPut(SIGTERM));
  taker.join();
  EXPECT_EQ(got.load(), SIGTERM);
}

TEST(SubscribeSignals, DeliversSubscribedSignalsIntoTheQueueInsteadOfEndingTheProcess) {
  // SIGTERM would end this test process if the subscription did not hold.
  static SignalQueue q(1);  // outlives the handler's use of it
  ASSERT_FALSE(SubscribeSignals(q, {SIGINT, SIGTERM}));
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(q.Take(), SIGTERM);
  // A burst finds the queue full after the first and is dropped.
  for (int i = 0; i < 50; ++i) {
    ::raise(i % 2 ? SIGINT : SIGTERM);
  }
  EXPECT_EQ(q.Take(), SIGTERM);
  EXPECT_TRUE(q.TryPut(SIGINT)) << "the dropped signals left nothing behind";
  EXPECT_EQ(q.Take(), SIGINT);
}

// A handler runs between any two instructions of the code it interrupts,
// which may be about to read errno of a call that just failed.
TEST(SubscribeSignals, TheHandlerLeavesErrnoAsItFoundIt) {
  sem_t probe;
  ASSERT_EQ(::sem_init(&probe, 0, 0), 0);
  errno = 0;
  ASSERT_EQ(::sem_post(&probe), 0);
  ASSERT_EQ(errno, kErrnoLeftByPost) << "the wrapped sem_post is not in use, so this test could catch nothing";
  ::sem_destroy(&probe);

  static SignalQueue q(1);  // outlives the handler's use of it
  ASSERT_FALSE(SubscribeSignals(q, {SIGUSR1}));
  for (const int before : {EINTR, EAGAIN, 0}) {
    errno = before;
    // The handler runs before raise returns, on this thread.
    const int raised = ::raise(SIGUSR1);
    const int after = errno;
    ASSERT_EQ(raised, 0);
    EXPECT_EQ(q.Take(), SIGUSR1) << "the handler did not run";
    EXPECT_EQ(after, before) << "the handler changed errno to " << after;
  }
}

TEST(SubscribeSignals, RejectsAnInvalidSignal) {
  SignalQueue q(1);
  const Error err = SubscribeSignals(q, {0});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid signal 0");
}

}  // namespace
}  // namespace connserver
