#include "platform/mutex.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/kernel_state.hpp"

namespace connserver {
namespace {

using namespace std::chrono_literals;

// Starts `body` on a thread and waits until it sleeps in the kernel (a
// futex: the thread is in line for the lock).
std::thread StartAndWaitUntilAsleep(std::function<void()> body) {
  std::atomic<pid_t> tid{0};
  std::thread t([&tid, body = std::move(body)] {
    tid = testing::CurrentThreadId();
    body();
  });
  EXPECT_TRUE(testing::WaitUntil([&] { return tid != 0 && testing::ThreadInSyscall(tid, SYS_futex); }))
      << "the thread never went to sleep";
  return t;
}

// Turns go in the order they were asked for, and a thread that unlocks and
// at once locks again goes behind those already waiting: however busy the
// lock, a waiter is served after those ahead of it.
TEST(FairMutex, TurnsGoInTheOrderAskedAndAnUnlockerGoesBehindTheWaiters) {
  FairMutex mu;
  std::mutex orderMu;
  std::vector<int> order;
  const auto take = [&](int who) {
    mu.Lock();
    {
      const std::lock_guard lock(orderMu);
      order.push_back(who);
    }
    mu.Unlock();
  };
  mu.Lock();
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(StartAndWaitUntilAsleep([&take, i] { take(i); }));
  }
  mu.Unlock();
  take(99);
  for (auto& w : waiters) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 99}));
}

// TryLock takes a free lock and gives up at once on a held one, also when
// others are in line for it, without taking a turn ahead of them.
TEST(FairMutex, TryLockTakesOnlyAFreeLock) {
  FairMutex mu;
  if (!mu.TryLock()) {
    FAIL() << "a free lock was not taken";
  }
  std::atomic<bool> waiterHasIt{false};
  std::thread waiter = StartAndWaitUntilAsleep([&] {
    mu.Lock();
    waiterHasIt = true;
    mu.Unlock();
  });
  std::thread other([&] {
    if (mu.TryLock()) {
      ADD_FAILURE() << "took a held lock";
      mu.Unlock();
    }
  });
  other.join();
  mu.Unlock();  // to the waiter, never to a TryLock
  waiter.join();
  EXPECT_TRUE(waiterHasIt);
  if (!mu.TryLock()) {
    FAIL() << "the lock was not free again";
  }
  mu.Unlock();
}

// A waiter whose deadline passes leaves the line: it does not hold the
// lock, and the lock goes to the next in line, or is free when none is.
TEST(FairMutex, AWaiterWhoseDeadlinePassesLeavesTheLine) {
  FairMutex mu;
  mu.Lock();
  const auto start = std::chrono::steady_clock::now();
  bool late = true;
  std::thread gaveUp([&] { late = mu.LockUntil(std::chrono::steady_clock::now() + 50ms); });
  std::atomic<bool> second{false};
  std::thread next = StartAndWaitUntilAsleep([&] {
    mu.Lock();
    second = true;
    mu.Unlock();
  });
  gaveUp.join();
  EXPECT_FALSE(late);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  mu.Unlock();
  next.join();
  EXPECT_TRUE(second);
  // Free now: taken at once, before any deadline.
  ASSERT_TRUE(mu.LockUntil(std::chrono::steady_clock::now()));
  mu.Unlock();
}

// Another thread may unlock it: the logger hands a line and its lock to a
// writer thread.
TEST(FairMutex, TheThreadItIsHandedToMayUnlockIt) {
  FairMutex mu;
  mu.Lock();
  std::thread writer([&mu] { mu.Unlock(); });
  writer.join();
  ASSERT_TRUE(mu.LockUntil(std::chrono::steady_clock::now() + 1s));
  mu.Unlock();
}

}  // namespace
}  // namespace connserver
