#include "platform/handoff/parking_spot.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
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

TEST(ParkingSpot, WakeEndsASleepersWait) {
  ParkingSpot spot;
  std::atomic<bool> ready{false};
  auto waiter = std::async(std::launch::async, [&] { spot.Wait([&] { return ready.load(); }, kNoSpin); });
  ASSERT_TRUE(WaitForSleeper(spot));
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout) << "the wait ended with the condition false";
  ready = true;
  spot.Wake();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready) << "Wake did not wake the sleeper";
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
  ready = true;  // no Wake: a spinner needs none
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
}

TEST(ParkingSpot, WakeWithTheConditionStillFalseLeavesTheSleeperWaiting) {
  ParkingSpot spot;
  std::atomic<bool> ready{false};
  auto waiter = std::async(std::launch::async, [&] { spot.Wait([&] { return ready.load(); }, kNoSpin); });
  ASSERT_TRUE(WaitForSleeper(spot));
  spot.Wake();
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  ready = true;
  spot.Wake();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
}

struct SpinCase {
  const char* name;
  std::chrono::nanoseconds spin;
};

void PrintTo(const SpinCase& c, std::ostream* os) { *os << c.name; }

TEST(ParkingSpot, WakeEndsEverySleepersWait) {
  ParkingSpot spot;
  std::atomic<bool> ready{false};
  auto a = std::async(std::launch::async, [&] { spot.Wait([&] { return ready.load(); }, kNoSpin); });
  auto b = std::async(std::launch::async, [&] { spot.Wait([&] { return ready.load(); }, kNoSpin); });
  ASSERT_TRUE(testing::WaitUntil([&] { return spot.Parked() == 2; })) << spot.Parked() << " asleep";
  ready = true;
  spot.Wake();
  EXPECT_EQ(a.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(b.wait_for(5s), std::future_status::ready);
}

// The CPU time the calling thread has used, user and system.
std::chrono::microseconds ThreadCpuTime() {
  rusage used{};
  if (::getrusage(RUSAGE_THREAD, &used) != 0) {
    return std::chrono::microseconds::zero();
  }
  return std::chrono::seconds(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
         std::chrono::microseconds(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
}

// A waiter whose partner always comes long after its spin limit: after the
// first few waits its budget has shrunk, and it spends its time asleep, not
// spinning the limit away every time.
TEST(ParkingSpot, AWaiterWhosePartnerIsAlwaysLateStopsSpinning) {
  constexpr std::chrono::milliseconds kLimit{2};
  constexpr std::chrono::milliseconds kLate{6};
  constexpr int kWaits = 30;
  ParkingSpot spot;
  std::atomic<int> turn{0};
  std::thread partner([&] {
    for (int i = 1; i <= kWaits; ++i) {
      std::this_thread::sleep_for(kLate);
      turn = i;
      spot.Wake();
    }
  });
  const auto before = ThreadCpuTime();
  for (int i = 1; i <= kWaits; ++i) {
    spot.Wait([&] { return turn.load() >= i; }, kLimit);
  }
  const auto used = ThreadCpuTime() - before;
  partner.join();
  // Spinning the whole limit each time would take kWaits * kLimit (60 ms);
  // halving from the first overrun on, about two limits in all.
  EXPECT_LT(used, kWaits * kLimit / 4) << "the waiter kept spinning although its partner was always late";
}

// A waiter between counting itself parked and its sleep is held up in its
// check, which still sees the condition false, while its partner makes the
// condition true and wakes: the futex word it read before the check has
// moved since, so its sleep returns at once and it sees the condition.
TEST(ParkingSpot, AWaiterWhoseCheckIsHeldUpWhileItsPartnerWakesStillWakes) {
  ParkingSpot spot;
  std::atomic<bool> ready{false};
  std::atomic<int> checks{0};
  std::atomic<bool> heldUp{false};
  std::atomic<bool> letGo{false};
  auto waiter = std::async(std::launch::async, [&] {
    // The first check is the spin's (none here), the second the one
    // before the sleep.
    spot.Wait(
        [&] {
          const bool value = ready.load();
          if (++checks == 2) {
            heldUp = true;
            while (!letGo.load()) {
              std::this_thread::yield();
            }
          }
          return value;
        },
        kNoSpin);
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return heldUp.load(); })) << "the waiter never came to its check";
  ASSERT_EQ(spot.Parked(), 1u) << "the waiter checks before it counts itself parked";
  ready = true;
  spot.Wake();
  letGo = true;
  const bool woke = waiter.wait_for(5s) == std::future_status::ready;
  if (!woke) {
    spot.Wake();  // lets the stuck waiter go, so that the test can end
  }
  EXPECT_TRUE(woke) << "the waiter slept through the wake-up that came during its check";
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
      pongSpot.Wake();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    turn.store(2 * i + 1);
    pingSpot.Wake();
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
