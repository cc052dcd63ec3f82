#include "platform/blocking_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace connserver {
namespace {

using namespace std::chrono_literals;

TEST(BlockingQueue, KeepsOrderAcrossTheRing) {
  BlockingQueue<int> q(3);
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
    ASSERT_TRUE(q.Put(item));
    EXPECT_FALSE(item) << "the queue took ownership";
  }
  consumer.join();
}

TEST(BlockingQueue, StopEndsAPutThatWaitsOnAFullQueue) {
  BlockingQueue<std::unique_ptr<int>> q(1);
  auto first = std::make_unique<int>(1);
  ASSERT_TRUE(q.Put(first));
  std::stop_source stop;
  std::atomic<bool> returned{false};
  auto held = std::make_unique<int>(2);
  bool put = true;
  std::thread producer([&] {
    put = q.Put(held, stop.get_token());
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned) << "Put returned while the queue was full";
  stop.request_stop();
  producer.join();
  EXPECT_FALSE(put);
  ASSERT_TRUE(held) << "a Put that gave up leaves the item with the caller";
  EXPECT_EQ(*held, 2);
  EXPECT_EQ(*q.Take(), 1);
}

TEST(BlockingQueue, AStopRequestedBeforeThePutEndsItAtOnce) {
  BlockingQueue<int> q(1);
  int a = 1;
  ASSERT_TRUE(q.Put(a));
  std::stop_source stop;
  stop.request_stop();
  int b = 2;
  EXPECT_FALSE(q.Put(b, stop.get_token()));
  // With room, a stopped Put still delivers: nothing is lost needlessly.
  EXPECT_EQ(q.Take(), 1);
  EXPECT_TRUE(q.Put(b, stop.get_token()));
  EXPECT_EQ(q.Take(), 2);
}

TEST(BlockingQueue, StopRacingWithTakesNeitherLosesNorDuplicates) {
  // Each round: a producer puts until stopped while a consumer takes;
  // every item is either taken once or handed back once.
  for (int round = 0; round < 200; ++round) {
    BlockingQueue<int> q(1);
    std::stop_source stop;
    std::atomic<int> handedBack{0};
    std::atomic<int> putCount{0};
    std::thread producer([&] {
      for (int i = 1; i <= 1000; ++i) {
        int v = i;
        if (!q.Put(v, stop.get_token())) {
          ++handedBack;
          return;
        }
        ++putCount;
      }
    });
    int taken = 0;
    for (int i = 0; i < round % 7; ++i) {
      static_cast<void>(q.Take());
      ++taken;
    }
    stop.request_stop();
    producer.join();
    EXPECT_LE(putCount.load() - taken, 1) << "more items put than the queue holds";
    EXPECT_LE(handedBack.load(), 1);
  }
}

// Without spinning every wait sleeps, so this drives the sleep and wake-up
// path; with several producers and consumers, every item must still come
// out exactly once.
TEST(BlockingQueue, ManyProducersAndConsumersWithoutSpinningLoseNothing) {
  for (const std::size_t capacity : {std::size_t{1}, std::size_t{2}}) {
    BlockingQueue<int> q(capacity, QueueSpin{0ns, 0ns});
    constexpr int kProducers = 3;
    constexpr int kPerProducer = 3000;
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&q, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          int v = p * kPerProducer + i;
          ASSERT_TRUE(q.Put(v));
        }
      });
    }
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

TEST(BlockingQueue, StopEndsAPutThatSleptWithoutSpinning) {
  BlockingQueue<int> q(1, QueueSpin{0ns, 0ns});
  int first = 1;
  ASSERT_TRUE(q.Put(first));
  std::stop_source stop;
  int held = 2;
  auto put = std::async(std::launch::async, [&] { return q.Put(held, stop.get_token()); });
  EXPECT_EQ(put.wait_for(50ms), std::future_status::timeout) << "Put returned while the queue was full";
  stop.request_stop();
  ASSERT_EQ(put.wait_for(5s), std::future_status::ready) << "the stop did not end the Put";
  EXPECT_FALSE(put.get());
  EXPECT_EQ(held, 2);
  EXPECT_EQ(q.Take(), 1);
}

TEST(BlockingQueue, ATakeThatSleptIsWokenByAPut) {
  BlockingQueue<int> q(1, QueueSpin{0ns, 0ns});
  auto take = std::async(std::launch::async, [&] { return q.Take(); });
  EXPECT_EQ(take.wait_for(50ms), std::future_status::timeout) << "Take returned from an empty queue";
  int v = 7;
  ASSERT_TRUE(q.TryPut(v));
  ASSERT_EQ(take.wait_for(5s), std::future_status::ready) << "the Put did not wake the Take";
  EXPECT_EQ(take.get(), 7);
}

}  // namespace
}  // namespace connserver
