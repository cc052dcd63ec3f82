/*
 * Exercises a bounded queue's waiting, ordering and ownership, first from a single thread and then
 * with producers and consumers on threads of their own. The parameterised tests run once per spin
 * setting: one thread blocks in Put or Take, the test confirms from outside how far it has got,
 * and only then makes the opposite call that ends the wait. The remaining threaded tests push
 * thousands of numbered items through one or two slots, so a lost, repeated or reordered item
 * shows up in the numbers.
 */
#include "platform/handoff/blocking_queue.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "tests/support/kernel_state.hpp"

namespace connserver {
namespace {

using namespace std::chrono_literals;

TEST(BlockingQueue, KeepsOrderAcrossTheRing) {
  BlockingQueue<int> q(3);
  // Every round fills all three slots and empties them again, so later rounds reuse them. The
  // values differ by round (0 to 2, then 10 to 12, up to 32), which tells a leftover from an
  // earlier round from the right item.
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 3; ++i) {
      int v = round * 10 + i;
      ASSERT_TRUE(q.TryPut(v));
    }
    int extra = 99;
    EXPECT_FALSE(q.TryPut(extra));
    EXPECT_EQ(extra, 99) << "a refused item stays with the caller";
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(q.Take(), round * 10 + i);
    }
  }
}

TEST(BlockingQueue, PutWaitsForRoomAndTakeWaitsForAnItem) {
  // With one slot, a Put can finish only after the previous item was taken, so both sides keep
  // having to wait for each other.
  BlockingQueue<std::unique_ptr<int>> q(1);
  constexpr int kItems = 20000;
  std::thread consumer([&] {
    for (int i = 0; i < kItems; ++i) {
      auto item = q.Take();
      ASSERT_TRUE(item);
      ASSERT_EQ(*item, i);
    }
  });
  for (int i = 0; i < kItems; ++i) {
    auto item = std::make_unique<int>(i);
    q.Put(item);
    EXPECT_FALSE(item) << "the queue took ownership";
  }
  consumer.join();
}

// A wait ends wherever the partner finds it: asleep after no spin or after
// the usual short one, or still in a spin longer than the test.
struct SpinCase {
  const char* name;
  SpinLimits spin;
  // Must agree with `spin`: it selects whether the tests look for a futex call or for a thread
  // still running.
  bool sleeps;  // the wait ends up on the futex before its partner comes
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const SpinCase& c, std::ostream* os) { *os << c.name; }

const SpinCase kSpinCases[] = {
    {"NoSpin", SpinLimits{0ns, 0ns}, true},
    {"DefaultSpin", SpinLimits{}, true},
    {"LongSpin", SpinLimits{30s, 30s}, false},
};

// CPU time used so far by a thread not yet joined. A failed clock call gives zero, so a caller
// waiting for the time to grow keeps waiting instead of passing by mistake.
std::chrono::nanoseconds ThreadCpuTime(std::thread& t) {
  clockid_t clock{};
  timespec used{};
  if (::pthread_getcpuclockid(t.native_handle(), &clock) != 0 || ::clock_gettime(clock, &used) != 0) {
    return std::chrono::nanoseconds::zero();
  }
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

class BlockingQueueSpin : public ::testing::TestWithParam<SpinCase> {};

TEST_P(BlockingQueueSpin, APutThatWaitsOnAFullQueueIsWokenByATake) {
  BlockingQueue<std::unique_ptr<int>> q(1, GetParam().spin);
  auto first = std::make_unique<int>(1);
  q.Put(first);
  std::atomic<bool> returned{false};
  std::atomic<pid_t> tid{0};
  auto held = std::make_unique<int>(2);
  std::thread producer([&] {
    tid = testing::CurrentThreadId();
    q.Put(held);
    returned = true;
  });
  if (GetParam().sleeps) {
    // `tid` stays 0 until the producer has stored its id, so that is tested before the kernel is
    // asked about the thread.
    ASSERT_TRUE(testing::WaitUntil([&] { return tid != 0 && testing::ThreadInSyscall(tid, SYS_futex); }))
        << "the Put never went to sleep";
  } else {
    // Spinning shows as CPU time the producer burns.
    ASSERT_TRUE(testing::WaitUntil([&] { return ThreadCpuTime(producer) > 2ms; })) << "the Put never spun";
  }
  EXPECT_FALSE(returned) << "Put returned while the queue was full";
  EXPECT_EQ(*q.Take(), 1);
  ASSERT_TRUE(testing::WaitUntil([&] { return returned.load(); })) << "the Take did not end the Put's wait";
  producer.join();
  EXPECT_FALSE(held) << "the queue took ownership";
  EXPECT_EQ(*q.Take(), 2);
}

TEST_P(BlockingQueueSpin, ATakeThatWaitsIsWokenByAPut) {
  BlockingQueue<int> q(1, GetParam().spin);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  auto take = std::async(std::launch::async, [&] {
    tid = testing::CurrentThreadId();
    const int v = q.Take();
    returned = true;
    return v;
  });
  if (GetParam().sleeps) {
    ASSERT_TRUE(testing::WaitUntil([&] { return tid != 0 && testing::ThreadInSyscall(tid, SYS_futex); }))
        << "the Take never went to sleep";
  } else {
    // This shows only that the thread has started, perhaps not yet inside Take. The checks below
    // hold either way, since the queue stays empty until the TryPut.
    ASSERT_TRUE(testing::WaitUntil([&] { return tid != 0; }));
  }
  EXPECT_FALSE(returned) << "Take returned from an empty queue";
  int v = 7;
  ASSERT_TRUE(q.TryPut(v));
  ASSERT_EQ(take.wait_for(5s), std::future_status::ready) << "the Put did not end the Take's wait";
  EXPECT_EQ(take.get(), 7);
}

INSTANTIATE_TEST_SUITE_P(Spins, BlockingQueueSpin, ::testing::ValuesIn(kSpinCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Without spinning every wait sleeps, so this drives the sleep and wake-up
// path; with several producers and consumers, every item must still come
// out exactly once.
TEST(BlockingQueue, ManyProducersAndConsumersWithoutSpinningLoseNothing) {
  for (const std::size_t capacity : {std::size_t{1}, std::size_t{2}}) {
    BlockingQueue<int> q(capacity, SpinLimits{0ns, 0ns});
    constexpr int kProducers = 3;
    constexpr int kPerProducer = 3000;
    // One counter per value: producer 2's item 5 is 2 * 3000 + 5 = 6005, so no two producers share
    // a number.
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&q, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          int v = p * kPerProducer + i;
          q.Put(v);
        }
      });
    }
    // As many consumers as producers, each taking 3000 items, makes takes equal puts (9000), so
    // every thread can finish whichever producer's items it gets.
    for (int c = 0; c < kProducers; ++c) {
      threads.emplace_back([&q, &seen] {
        for (int i = 0; i < kPerProducer; ++i) {
          ++seen[static_cast<std::size_t>(q.Take())];
        }
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    for (const auto& count : seen) {
      ASSERT_EQ(count.load(), 1);
    }
  }
}

// Producer and consumer on one CPU, as on a one-CPU machine: each gets to
// run only when the other sleeps, and every item still comes through, in
// order.
TEST(BlockingQueue, SharingOneCpuPassesEveryItemInOrder) {
  constexpr int kItems = 20000;
  // Runs on a separate thread because the affinity set below would otherwise stay with the test's
  // own thread. The producer is created after the pinning and inherits the one-CPU mask.
  auto run = std::async(std::launch::async, [] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(::sched_getcpu()), &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) {
      // Can never equal kItems, so a failed pinning fails the test.
      return -1;
    }
    BlockingQueue<int> q(1, SpinLimits{0ns, 0ns});
    std::thread producer([&q] {
      for (int i = 0; i < kItems; ++i) {
        int v = i;
        q.Put(v);
      }
    });
    int inOrder = 0;
    for (int i = 0; i < kItems; ++i) {
      // Counts the items that arrive in their own position; the total reaches 20000 only if none
      // is out of place.
      inOrder += q.Take() == i ? 1 : 0;
    }
    producer.join();
    return inOrder;
  });
  EXPECT_EQ(run.get(), kItems);
}

}  // namespace
}  // namespace connserver
