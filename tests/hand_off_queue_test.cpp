#include "platform/handoff/hand_off_queue.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/kernel_state.hpp"

namespace connserver {
namespace {

using namespace std::chrono_literals;

// What was served, and on which thread. Serve functions take no state, so
// the record is the test's own global.
struct Served {
  int item;
  std::thread::id by;
};
std::mutex servedMu;
std::vector<Served> served;  // guarded by servedMu

// Runs inside Put on the producer's thread as well as in the consumer's loop, hence the lock.
void Record(int& item) {
  const std::lock_guard lock(servedMu);
  served.push_back({item, std::this_thread::get_id()});
}

// The swap empties the global under the lock, so a second call returns only what was recorded
// since.
std::vector<Served> TakeRecord() {
  const std::lock_guard lock(servedMu);
  std::vector<Served> out;
  out.swap(served);
  return out;
}

// Both spin limits are zero because the sleep checks look for a thread inside futex, where a
// spinning one would not be.
HandOffPlan Plan(HandOffPlan::Ways ways) { return HandOffPlan{SpinLimits{0ns, 0ns}, ways}; }

// A HandOffQueue that can also queue an item without serving it, as one
// handed over before a change of way is.
class Queue : public HandOffQueue<int> {
 public:
  using HandOffQueue::HandOffQueue;
  bool TryPut(int& item) { return queue_.TryPut(item); }
};

// A consumer as connserver's handler is: takes and serves, for ever (until
// it is handed a negative item).
std::thread Consumer(Queue& q, std::atomic<pid_t>& tid) {
  return std::thread([&q, &tid] {
    tid = testing::CurrentThreadId();
    for (;;) {
      int item = q.Take();
      if (item < 0) {
        return;
      }
      Record(item);
    }
  });
}

void EndConsumer(Queue& q, std::thread& consumer) {
  int end = -1;
  while (!q.TryPut(end)) {
    std::this_thread::yield();
  }
  consumer.join();
}

TEST(HandOffQueue, TogetherServesOnTheProducersThreadAndLeavesTheConsumerAsleep) {
  TakeRecord();
  Queue q(1, Plan(HandOffPlan::Ways::kTogether), Record);
  std::atomic<pid_t> tid{0};
  std::thread consumer = Consumer(q, tid);
  ASSERT_TRUE(testing::WaitUntil([&] { return tid != 0 && testing::ThreadInSyscall(tid, SYS_futex); }))
      << "the consumer never went to sleep";
  for (int i = 1; i <= 100; ++i) {
    int item = i;
    q.Put(item);
  }
  const std::vector<Served> record = TakeRecord();
  ASSERT_EQ(record.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(record[static_cast<std::size_t>(i)].item, i + 1);
    EXPECT_EQ(record[static_cast<std::size_t>(i)].by, std::this_thread::get_id()) << "item " << i + 1;
  }
  EXPECT_TRUE(testing::ThreadInSyscall(tid, SYS_futex)) << "the consumer was woken";
  EndConsumer(q, consumer);
}

// An item already queued is the consumer's: a Put waits for it to be taken
// and hands its own over behind it rather than serving past it.
TEST(HandOffQueue, TogetherNeverServesPastAQueuedItem) {
  TakeRecord();
  Queue q(1, Plan(HandOffPlan::Ways::kTogether), Record);
  int first = 1;
  ASSERT_TRUE(q.TryPut(first));
  auto put = std::async(std::launch::async, [&] {
    int second = 2;
    q.Put(second);
  });
  EXPECT_EQ(put.wait_for(50ms), std::future_status::timeout) << "the Put did not wait for the queued item";
  EXPECT_EQ(q.Take(), 1);
  ASSERT_EQ(put.wait_for(5s), std::future_status::ready);
  const std::vector<Served> record = TakeRecord();
  ASSERT_TRUE(record.empty()) << "the Put served its item past the one queued before it";
  EXPECT_EQ(q.Take(), 2) << "the second item was not handed over";
}

struct WaysCase {
  const char* name;
  HandOffPlan::Ways ways;
  bool withServe;
};

// Whichever way an item goes, it is served exactly once, and with the
// plan apart (or no serve function) always by the consumer.
class HandOffQueueWays : public ::testing::TestWithParam<WaysCase> {};

TEST_P(HandOffQueueWays, ServesEveryItemOnce) {
  TakeRecord();
  const WaysCase& c = GetParam();
  Queue q(1, HandOffPlan{SpinLimits{}, c.ways}, c.withServe ? Record : nullptr);
  std::atomic<pid_t> tid{0};
  std::thread consumer = Consumer(q, tid);
  constexpr int kItems = 20000;
  for (int i = 0; i < kItems; ++i) {
    int item = i;
    q.Put(item);
  }
  EndConsumer(q, consumer);
  const std::vector<Served> record = TakeRecord();
  std::vector<int> times(kItems, 0);
  bool producerServed = false;
  for (const Served& s : record) {
    ++times[static_cast<std::size_t>(s.item)];
    producerServed = producerServed || s.by == std::this_thread::get_id();
  }
  for (int i = 0; i < kItems; ++i) {
    ASSERT_EQ(times[static_cast<std::size_t>(i)], 1) << "item " << i;
  }
  if (c.ways == HandOffPlan::Ways::kApart || !c.withServe) {
    EXPECT_FALSE(producerServed) << "the producer served although the plan hands everything over";
  }
}

INSTANTIATE_TEST_SUITE_P(Plans, HandOffQueueWays,
                         ::testing::Values(WaysCase{"Measured", HandOffPlan::Ways::kMeasured, true},
                                           WaysCase{"Together", HandOffPlan::Ways::kTogether, true},
                                           WaysCase{"Apart", HandOffPlan::Ways::kApart, true},
                                           WaysCase{"NoServe", HandOffPlan::Ways::kMeasured, false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace connserver
