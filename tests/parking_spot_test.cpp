#include "platform/parking_spot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

namespace connserver {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kNoSpin{0};

// Waits until `spot` has a sleeper, so a test knows the waiter is past its
// spin and really asleep (or about to be) before it acts.
bool WaitForSleeper(const ParkingSpot& spot) {
  for (int i = 0; i < 5000; ++i) {
    if (spot.Parked() > 0) {
      return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(ParkingSpot, AConditionAlreadyTrueEndsTheWaitAtOnce) {
  ParkingSpot spot;
  int checks = 0;
  spot.Wait([&] { return ++checks > 0; }, 1s);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(spot.Parked(), 0u);
}

TEST(ParkingSpot, NotifyWakesASleeper) {
  ParkingSpot spot;
  std::atomic<bool> ready{false};
  auto waiter = std::async(std::launch::async, [&] { spot.Wait([&] { return ready.load(); }, kNoSpin); });
  ASSERT_TRUE(WaitForSleeper(spot));
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout) << "the wait ended with the condition false";
  ready = true;
  spot.Notify();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready) << "Notify did not wake the sleeper";
  EXPECT_EQ(spot.Parked(), 0u);
}

TEST(ParkingSpot, ASpinningWaiterSeesTheConditionWithoutSleeping) {
  ParkingSpot spot;
  std::atomic<bool> ready{false};
  // A long spin: the condition comes true well within it.
  auto waiter = std::async(std::launch::async, [&] { spot.Wait([&] { return ready.load(); }, 10s); });
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(spot.Parked(), 0u) << "the waiter slept although its spin had not run out";
  ready = true;  // no Notify: a spinner needs none
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
}

TEST(ParkingSpot, NotifyWithTheConditionStillFalseLeavesTheSleeperWaiting) {
  ParkingSpot spot;
  std::atomic<bool> ready{false};
  auto waiter = std::async(std::launch::async, [&] { spot.Wait([&] { return ready.load(); }, kNoSpin); });
  ASSERT_TRUE(WaitForSleeper(spot));
  spot.Notify();
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  ready = true;
  spot.Notify();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
}

TEST(ParkingSpot, AStopEndsASleepingWaitWithFalse) {
  ParkingSpot spot;
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] { return spot.Wait([] { return false; }, stop.get_token(), kNoSpin); });
  ASSERT_TRUE(WaitForSleeper(spot));
  stop.request_stop();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready) << "the stop did not wake the sleeper";
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(spot.Parked(), 0u);
}

TEST(ParkingSpot, AStopEndsASpinningWaitToo) {
  ParkingSpot spot;
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] { return spot.Wait([] { return false; }, stop.get_token(), 10s); });
  std::this_thread::sleep_for(5ms);
  stop.request_stop();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
}

TEST(ParkingSpot, AStopRequestedBeforeTheWaitEndsItUnlessTheConditionHolds) {
  ParkingSpot spot;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(spot.Wait([] { return false; }, stop.get_token(), 1s));
  EXPECT_TRUE(spot.Wait([] { return true; }, stop.get_token(), 1s)) << "a condition that holds beats the stop";
}

TEST(ParkingSpot, ATokenThatCannotStopWaitsForTheCondition) {
  ParkingSpot spot;
  std::atomic<bool> ready{false};
  auto waiter =
      std::async(std::launch::async, [&] { return spot.Wait([&] { return ready.load(); }, std::stop_token{}, kNoSpin); });
  ASSERT_TRUE(WaitForSleeper(spot));
  ready = true;
  spot.Notify();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

TEST(ParkingSpot, NotifyWakesEverySleeper) {
  ParkingSpot spot;
  std::atomic<bool> ready{false};
  auto a = std::async(std::launch::async, [&] { spot.Wait([&] { return ready.load(); }, kNoSpin); });
  auto b = std::async(std::launch::async, [&] { spot.Wait([&] { return ready.load(); }, kNoSpin); });
  for (int i = 0; i < 5000 && spot.Parked() < 2; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(spot.Parked(), 2u);
  ready = true;
  spot.Notify();
  EXPECT_EQ(a.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(b.wait_for(5s), std::future_status::ready);
}

// Two threads take turns through two spots, with and without spinning: a
// wake-up lost between a waiter's last check and its sleep would hang this.
void TakeTurns(std::chrono::nanoseconds spin) {
  ParkingSpot pingSpot;
  ParkingSpot pongSpot;
  std::atomic<int> turn{0};  // even: the main thread's move; odd: the echo's
  constexpr int kRounds = 20000;
  std::thread echo([&] {
    for (int i = 0; i < kRounds; ++i) {
      pingSpot.Wait([&] { return turn.load() == 2 * i + 1; }, spin);
      turn.store(2 * i + 2);
      pongSpot.Notify();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    turn.store(2 * i + 1);
    pingSpot.Notify();
    pongSpot.Wait([&] { return turn.load() == 2 * i + 2; }, spin);
  }
  echo.join();
  EXPECT_EQ(turn.load(), 2 * kRounds);
}

TEST(ParkingSpot, TurnsTakenBySleepingNeverLoseAWakeUp) { TakeTurns(kNoSpin); }

TEST(ParkingSpot, TurnsTakenBySpinningNeverLoseAWakeUp) { TakeTurns(20us); }

}  // namespace
}  // namespace connserver
