#include "platform/signal_queue.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/signal_subscription.hpp"

namespace connserver {
namespace {

using namespace std::chrono_literals;

TEST(SignalQueue, DropsWhatFindsItFull) {
  SignalQueue q(1);
  EXPECT_TRUE(q.TryPut(SIGINT));
  EXPECT_FALSE(q.TryPut(SIGTERM));
  EXPECT_EQ(q.Take(), SIGINT);
  EXPECT_TRUE(q.TryPut(SIGTERM));
  EXPECT_EQ(q.Take(), SIGTERM);
}

TEST(SignalQueue, TakeWaitsForASignal) {
  SignalQueue q(1);
  std::atomic<int> got{0};
  std::thread taker([&] { got = q.Take(); });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(got.load(), 0);
  EXPECT_TRUE(q.TryPut(SIGTERM));
  taker.join();
  EXPECT_EQ(got.load(), SIGTERM);
}

TEST(SignalQueue, HoldsUpToItsCapacity) {
  SignalQueue q(3);
  EXPECT_TRUE(q.TryPut(1));
  EXPECT_TRUE(q.TryPut(2));
  EXPECT_TRUE(q.TryPut(3));
  EXPECT_FALSE(q.TryPut(4));
  const int sum = q.Take() + q.Take() + q.Take();
  EXPECT_EQ(sum, 6);
}

TEST(Notify, DeliversSubscribedSignalsIntoTheQueueInsteadOfEndingTheProcess) {
  // SIGTERM would end this test process if the subscription did not hold.
  static SignalQueue q(1);  // outlives the handler's use of it
  ASSERT_FALSE(Notify(q, {SIGINT, SIGTERM}));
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

TEST(Notify, RejectsAnInvalidSignal) {
  SignalQueue q(1);
  const Error err = Notify(q, {0});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "signal notify: invalid signal 0");
}

}  // namespace
}  // namespace connserver
