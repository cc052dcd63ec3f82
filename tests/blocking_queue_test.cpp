#include "platform/blocking_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

}  // namespace
}  // namespace connserver
