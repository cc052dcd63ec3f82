#include "platform/handoff/hand_off_choice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace connserver {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<FakeClock>;
  static time_point now() noexcept { return current; }
  static inline time_point current{};
};

using Choice = BasicHandOffChoice<FakeClock>;
using Way = Choice::Way;

// What an item costs the producer each way, window by window.
using Host = std::function<std::chrono::nanoseconds(Way way, int window)>;

// Runs `windows` windows of items through `choice`, each item taking what
// `host` says for the way the choice gives; returns the way each window
// ran (the way of its last item).
std::vector<Way> RunWindows(Choice& choice, const Host& host, int windows) {
  std::vector<Way> ran;
  for (int w = 0; w < windows; ++w) {
    Way way = choice.Current();
    for (std::uint32_t i = 0; i < Choice::kWindowItems; ++i) {
      way = choice.Current();
      FakeClock::current += host(way, w);
      choice.Counted();
    }
    ran.push_back(way);
  }
  return ran;
}

int Count(const std::vector<Way>& ran, Way way, std::size_t from = 0) {
  int n = 0;
  for (std::size_t i = from; i < ran.size(); ++i) {
    n += ran[i] == way ? 1 : 0;
  }
  return n;
}

Host Fixed(std::chrono::nanoseconds apart, std::chrono::nanoseconds together) {
  return [=](Way way, int) { return way == Way::kApart ? apart : together; };
}

struct HostCase {
  const char* name;
  Host host;
  Way mostly;  // the way at least 7 windows in 8 run, once settled
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class HandOffChoiceOn : public ::testing::TestWithParam<HostCase> {};

TEST_P(HandOffChoiceOn, SettlesOnTheFasterWay) {
  Choice choice(true);
  const std::vector<Way> ran = RunWindows(choice, GetParam().host, 80);
  // Settled after the first probe; from then on only probes run the other way.
  const int other = Count(ran, GetParam().mostly == Way::kApart ? Way::kTogether : Way::kApart, 16);
  EXPECT_LE(other, (80 - 16) / static_cast<int>(Choice::kProbeEvery) + 1);
  EXPECT_GE(Count(ran, GetParam().mostly, 64), 14) << "not settled by the end";
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HandOffChoiceOn,
    ::testing::Values(
        // A quiet host: the pipeline overlaps the two sides' work.
        HostCase{"QuietHostApartIsFaster", Fixed(15us, 20us), Way::kApart},
        // A host that takes the CPUs away: every hand-off waits for the other thread.
        HostCase{"BusyHostTogetherIsFaster", Fixed(50us, 22us), Way::kTogether},
        // Apart barely ahead: not worth its wake-ups and CPU.
        HostCase{"ApartWithinTheMargin", Fixed(19us, 20us), Way::kTogether},
        // Light load: both ways wait for clients.
        HostCase{"LightLoad", Fixed(400us, 400us), Way::kTogether},
        // Together slowed by something of its own (a log that is slow to
        // take the accept loop's writes): its windows are long, which must
        // not keep it.
        HostCase{"SlowTogetherApartIsFaster", Fixed(100us, 300us), Way::kApart},
        HostCase{"SlowApartTogetherIsFaster", Fixed(300us, 100us), Way::kTogether}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(HandOffChoice, FollowsTheHostWhenItChanges) {
  Choice choice(true);
  // Quiet for 40 windows, busy for 200, quiet again.
  const Host host = [](Way way, int window) {
    const bool busy = window >= 40 && window < 240;
    return way == Way::kApart ? (busy ? 60us : 15us) : 20us;
  };
  const std::vector<Way> ran = RunWindows(choice, host, 400);
  const auto settled = [&](std::size_t from, std::size_t to, Way way) {
    int n = 0;
    for (std::size_t i = from; i < to; ++i) {
      n += ran[i] == way ? 1 : 0;
    }
    return static_cast<double>(n) / static_cast<double>(to - from);
  };
  // Within two of the longest probe periods of each change it runs the
  // faster way.
  EXPECT_GE(settled(24, 40, Way::kApart), 0.85);
  EXPECT_GE(settled(40 + 2 * Choice::kLongestProbeEvery, 240, Way::kTogether), 0.95);
  EXPECT_GE(settled(240 + 2 * Choice::kLongestProbeEvery, 400, Way::kApart), 0.9);
}

// On a host that stays as it is, probes of the losing way thin out: once
// they have, a probe (two windows) every kLongestProbeEvery windows.
TEST(HandOffChoice, ProbesOfALosingWayThinOut) {
  for (const Host& host : {Fixed(50us, 20us), Fixed(15us, 20us)}) {
    Choice choice(true);
    const std::vector<Way> ran = RunWindows(choice, host, 1000);
    const Way losing = ran.back() == Way::kApart ? Way::kTogether : Way::kApart;
    EXPECT_LE(Count(ran, losing, 200), 2 * (800 / static_cast<int>(Choice::kLongestProbeEvery) + 1));
  }
}

// A change of way brings the probes back to every kProbeEvery-th window,
// however thinned out they were: the way just left is tried again soon, in
// case the change was a fluke.
TEST(HandOffChoice, AChangeOfWayBringsTheProbesBack) {
  Choice choice(true);
  // Together faster for long enough that its probes of apart thin out.
  RunWindows(choice, Fixed(50us, 20us), 600);
  ASSERT_EQ(choice.Current(), Way::kTogether);
  // Then apart faster: once it has run three windows in a row (past its
  // two-window probe) it was taken, and together is probed within
  // kProbeEvery windows.
  const Host quiet = Fixed(15us, 20us);
  std::vector<Way> ran;
  for (int w = 0; w < 4 * static_cast<int>(Choice::kLongestProbeEvery); ++w) {
    ran.push_back(RunWindows(choice, quiet, 1)[0]);
    if (ran.size() >= 3 && Count(ran, Way::kApart, ran.size() - 3) == 3) {
      break;
    }
  }
  ASSERT_GE(ran.size(), 3u);
  ASSERT_EQ(Count(ran, Way::kApart, ran.size() - 3), 3) << "apart was never taken";
  const std::vector<Way> after = RunWindows(choice, quiet, static_cast<int>(Choice::kProbeEvery));
  EXPECT_GE(Count(after, Way::kTogether), 1) << "no probe within " << Choice::kProbeEvery << " windows of the change";
}

// One probe that finds apart faster, in a stretch where it is slower (a
// noisy window), does not send it apart: it takes two in a row.
TEST(HandOffChoice, OneLuckyProbeKeepsTogether) {
  Choice choice(true);
  RunWindows(choice, Fixed(50us, 20us), 40);
  ASSERT_EQ(choice.Current(), Way::kTogether);
  // Apart's next probe is fast, every later window of it slow.
  bool lucky = true;
  const Host host = [&lucky](Way way, int) {
    return way == Way::kTogether ? std::chrono::nanoseconds(20us) : std::chrono::nanoseconds(lucky ? 5us : 50us);
  };
  std::vector<Way> ran;
  for (int w = 0; w < 200; ++w) {
    ran.push_back(RunWindows(choice, host, 1)[0]);
    // The probe is over at the first window together after it.
    lucky = lucky && !(ran.size() > 1 && ran[ran.size() - 2] == Way::kApart && ran.back() == Way::kTogether);
  }
  // The lucky probe's two windows, then together.
  const auto lucky_probe = std::find(ran.begin(), ran.end(), Way::kApart);
  ASSERT_NE(lucky_probe, ran.end()) << "apart was never probed";
  ASSERT_LT(lucky_probe + 2, ran.end());
  EXPECT_EQ(lucky_probe[2], Way::kTogether) << "one probe sent it apart";
  EXPECT_EQ(choice.Current(), Way::kTogether);
}

// A pause (nothing comes for a second) pins neither way: within two of
// the longest probe periods after it the faster way runs again.
TEST(HandOffChoice, APauseDecidesNothingForLong) {
  for (const auto& [host, faster] : {std::pair{Fixed(15us, 20us), Way::kApart}, std::pair{Fixed(50us, 20us), Way::kTogether}}) {
    Choice choice(true);
    RunWindows(choice, host, 200);
    FakeClock::current += 1s;
    const int after = 2 * static_cast<int>(Choice::kLongestProbeEvery) + 16;
    const std::vector<Way> ran = RunWindows(choice, host, after);
    EXPECT_GE(Count(ran, faster, static_cast<std::size_t>(after - 16)), 14) << "not back on the faster way after the pause";
  }
}

// Apart whose first window after a stretch together is slow (the handler
// wakes cold) and whose later ones are fast is still found faster: a
// probe's first window is not compared.
TEST(HandOffChoice, AProbesFirstWindowIsNotCompared) {
  Choice choice(true);
  Way previous = Way::kTogether;
  std::vector<Way> ran;
  for (int w = 0; w < 300; ++w) {
    const Way way = choice.Current();
    const bool starting = way != previous;
    const Host host = [starting](Way wy, int) {
      return wy == Way::kTogether ? std::chrono::nanoseconds(20us) : std::chrono::nanoseconds(starting ? 60us : 15us);
    };
    ran.push_back(RunWindows(choice, host, 1)[0]);
    previous = way;
  }
  EXPECT_GE(Count(ran, Way::kApart, 250), 45) << "a cold first window kept it together";
}

TEST(HandOffChoice, NotMeasuredIsAlwaysTogether) {
  Choice choice(false);
  const std::vector<Way> ran = RunWindows(choice, Fixed(1us, 100us), 40);
  EXPECT_EQ(Count(ran, Way::kTogether), 40);
}

}  // namespace
}  // namespace connserver
