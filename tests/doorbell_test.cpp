#include "platform/base/doorbell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace connserver {
namespace {

using namespace std::chrono_literals;

// Two threads hand a turn back and forth, each waiting for the other's ring
// without a bound: a wake lost between a waiter's check and its sleep
// hangs the test (its ctest timeout fails it). Bounded in rounds.
TEST(Doorbell, NoRingIsLostBetweenTwoThreads) {
  constexpr int kRounds = 20000;
  Doorbell bell;
  std::atomic<int> turn{0};
  const auto play = [&](int parity) {
    for (int i = parity; i < kRounds; i += 2) {
      for (std::uint32_t seen = bell.Rings(); turn.load() != i; seen = bell.Rings()) {
        bell.WaitPast(seen);
      }
      turn.store(i + 1);
      bell.Ring();
    }
  };
  std::thread odd(play, 1);
  play(0);
  odd.join();
  EXPECT_EQ(turn.load(), kRounds);
}

// A bounded wait that nobody rings still returns (the back-off and the
// stop deadline rely on it); were the bound ignored, it would hang.
TEST(Doorbell, ABoundedWaitReturnsWithoutARing) {
  Doorbell bell;
  bell.WaitPast(bell.Rings(), std::chrono::steady_clock::now() + 20ms);
}

}  // namespace
}  // namespace connserver
