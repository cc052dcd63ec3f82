#include "platform/wait_plan.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace connserver {
namespace {

using namespace std::chrono_literals;

struct PlanCase {
  const char* name;
  Parallelism cpus;
  bool spins;        // the default spin limits, no yields
  bool shareOneCpu;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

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

}  // namespace
}  // namespace connserver
