#include "platform/wait_plan.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <future>

namespace connserver {
namespace {

using namespace std::chrono_literals;

struct PlanCase {
  const char* name;
  Parallelism cpus;
  bool spins;        // the default spin limits, no yields
  bool shareOneCpu;
};

class PlanWaitsFor : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanWaitsFor, FitsTheCpusThereAre) {
  const PlanCase& c = GetParam();
  const WaitPlan plan = PlanWaits(c.cpus);
  if (c.spins) {
    EXPECT_TRUE(plan.queue.put == QueueSpin{}.put);
    EXPECT_TRUE(plan.queue.take == QueueSpin{}.take);
  } else {
    EXPECT_EQ(plan.queue.put.spin, 0ns) << "a spin on a CPU its partner needs";
    EXPECT_EQ(plan.queue.take.spin, 0ns);
    EXPECT_GT(plan.queue.put.yields, 0);
    EXPECT_GT(plan.queue.take.yields, 0);
  }
  EXPECT_EQ(plan.shareOneCpu, c.shareOneCpu);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, PlanWaitsFor,
    ::testing::Values(PlanCase{"NothingKnown", {0, 0}, true, false},
                      PlanCase{"OnePinnedCpu", {1, 0}, false, false},
                      PlanCase{"OneCpuAndAQuota", {1, 0.5}, false, false},
                      PlanCase{"TwoPinnedCpus", {2, 0}, true, false},
                      PlanCase{"ManyCpus", {15, 0}, true, false},
                      PlanCase{"ManyCpusOneCpuQuota", {15, 1}, false, true},
                      PlanCase{"ManyCpusHalfACpuQuota", {15, 0.5}, false, true},
                      PlanCase{"ManyCpusJustUnderTwo", {15, 1.99}, false, true},
                      PlanCase{"ManyCpusTwoCpuQuota", {15, 2}, true, false},
                      PlanCase{"QuotaOnlyKnown", {0, 1}, false, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ShareOneCpu, BindsTheThreadAndWhatItStarts) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  // On a thread of its own, so the test process keeps its mask.
  auto masks = std::async(std::launch::async, [] {
    const Error err = ShareOneCpu();
    cpu_set_t own{};
    cpu_set_t started{};
    static_cast<void>(::sched_getaffinity(0, sizeof own, &own));
    std::async(std::launch::async, [&started] { static_cast<void>(::sched_getaffinity(0, sizeof started, &started)); })
        .get();
    return std::make_tuple(err, CPU_COUNT(&own), CPU_EQUAL(&own, &started) != 0, ::sched_getcpu(), own);
  });
  auto [err, count, inherited, cpu, own] = masks.get();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(inherited) << "a thread started afterwards runs elsewhere";
  EXPECT_TRUE(CPU_ISSET(static_cast<std::size_t>(cpu), &own));
  EXPECT_TRUE(CPU_ISSET(static_cast<std::size_t>(cpu), &before)) << "bound to a CPU outside the mask";
}

}  // namespace
}  // namespace connserver
