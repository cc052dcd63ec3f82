/*
 * Runs PlanWaits over a table of machines and checks which way of handing off it picks for each.
 * Every row becomes its own test, and the spin limits must come out at their defaults whichever
 * way is expected.
 */
#include "platform/handoff/wait_plan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace connserver {
namespace {

struct PlanCase {
  // Doubles as the test's name suffix, so it must be unique in the table and hold only letters,
  // digits or underscores.
  const char* name;
  // CPU count, then quota; 0 means not known or not set. The smaller known value decides: {15, 1}
  // gives kTogether, {15, 1.01} gives kMeasured.
  Parallelism cpus;
  HandOffPlan::Ways ways;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in PlanCase's namespace;
// without it failures would show raw bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class PlanWaitsFor : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanWaitsFor, FitsTheCpusThereAre) {
  const PlanCase& c = GetParam();
  const HandOffPlan plan = PlanWaits(c.cpus);
  EXPECT_EQ(plan.ways, c.ways);
  // Compared with a fresh SpinLimits, not literals, so retuning the defaults needs no edit here.
  EXPECT_EQ(plan.spins.put, SpinLimits{}.put);
  EXPECT_EQ(plan.spins.take, SpinLimits{}.take);
}

using Ways = HandOffPlan::Ways;

// At most one CPU: two threads can only take turns, so the accept loop
// serves everything itself. More, or nothing known: measured.
INSTANTIATE_TEST_SUITE_P(Machines, PlanWaitsFor,
                         ::testing::Values(PlanCase{"NothingKnown", {0, 0}, Ways::kMeasured},
                                           PlanCase{"OnePinnedCpu", {1, 0}, Ways::kTogether},
                                           PlanCase{"OneCpuAndAQuota", {1, 0.5}, Ways::kTogether},
                                           PlanCase{"TwoPinnedCpus", {2, 0}, Ways::kMeasured},
                                           PlanCase{"ManyCpus", {15, 0}, Ways::kMeasured},
                                           PlanCase{"ManyCpusOneCpuQuota", {15, 1}, Ways::kTogether},
                                           PlanCase{"ManyCpusHalfACpuQuota", {15, 0.5}, Ways::kTogether},
                                           PlanCase{"ManyCpusJustOverOne", {15, 1.01}, Ways::kMeasured},
                                           PlanCase{"ManyCpusOneAndAHalf", {15, 1.5}, Ways::kMeasured},
                                           PlanCase{"QuotaOnlyKnown", {0, 1}, Ways::kTogether}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace connserver
