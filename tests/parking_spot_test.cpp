#include "platform/parking_spot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <stop_token>
#include <thread>

#include "tests/support/kernel_state.hpp"

namespace connserver {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kNoSpin{0};

// Waits until `spot` has a sleeper, so a test knows the waiter is past its
// spin and really asleep (or about to be) before it acts.
bool WaitForSleeper(const ParkingSpot& spot) {
  return testing::WaitUntil([&] { return spot.Parked() > 0; });
}

// Checks of the condition that show a waiter well into its spin.
constexpr int kChecksOfASpin = 1000;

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
  std::atomic<int> checks{0};
  // A long spin: the condition comes true well within it.
  auto waiter = std::async(std::launch::async, [&] {
    const auto isReady = [&] {
      ++checks;
      return ready.load();
    };
    spot.Wait(isReady, 10s);
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return checks.load() >= kChecksOfASpin; })) << "the waiter never spun";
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

struct SpinCase {
  const char* name;
  std::chrono::nanoseconds spin;
};

void PrintTo(const SpinCase& c, std::ostream* os) { *os << c.name; }

// A stop ends a wait wherever it finds it: asleep on the futex, or still
// spinning.
class ParkingSpotStop : public ::testing::TestWithParam<SpinCase> {};

TEST_P(ParkingSpotStop, EndsTheWaitWithFalse) {
  const bool sleeps = GetParam().spin == kNoSpin;
  ParkingSpot spot;
  std::stop_source stop;
  std::atomic<int> checks{0};
  auto waiter = std::async(std::launch::async, [&] {
    const auto never = [&] {
      ++checks;
      return false;
    };
    return spot.Wait(never, stop.get_token(), GetParam().spin);
  });
  if (sleeps) {
    ASSERT_TRUE(WaitForSleeper(spot));
  } else {
    ASSERT_TRUE(testing::WaitUntil([&] { return checks.load() >= kChecksOfASpin; })) << "the waiter never spun";
    ASSERT_EQ(spot.Parked(), 0u) << "the waiter slept although its spin had not run out";
  }
  stop.request_stop();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready) << "the stop did not end the wait";
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(spot.Parked(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Waits, ParkingSpotStop,
                         ::testing::Values(SpinCase{"Sleeping", kNoSpin}, SpinCase{"Spinning", 10s}),
                         [](const auto& p) { return std::string(p.param.name); });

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
  ASSERT_TRUE(testing::WaitUntil([&] { return spot.Parked() == 2; })) << spot.Parked() << " asleep";
  ready = true;
  spot.Notify();
  EXPECT_EQ(a.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(b.wait_for(5s), std::future_status::ready);
}

// Two threads take turns through two spots, with and without spinning: a
// wake-up lost between a waiter's last check and its sleep would hang this.
class ParkingSpotTurns : public ::testing::TestWithParam<SpinCase> {};

TEST_P(ParkingSpotTurns, NeverLoseAWakeUp) {
  const std::chrono::nanoseconds spin = GetParam().spin;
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

INSTANTIATE_TEST_SUITE_P(Waits, ParkingSpotTurns,
                         ::testing::Values(SpinCase{"Sleeping", kNoSpin}, SpinCase{"Spinning", 20us}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace connserver
