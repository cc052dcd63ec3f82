#include "platform/cpu/cpu_affinity.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace connserver {
namespace {

// Wider than any kernel's CPU mask, so that these helpers never depend on
// the sizing the code under test has to get right.
constexpr std::size_t kCpus = std::size_t{1} << 16;

struct CpuSetFree {
  void operator()(cpu_set_t* set) const noexcept { CPU_FREE(set); }
};

// The calling thread's affinity mask as a list of CPU numbers, ascending;
// empty when it cannot be read.
std::vector<int> ThreadMask() {
  const std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(kCpus));
  std::vector<int> cpus;
  if (!set || ::sched_getaffinity(0, CPU_ALLOC_SIZE(kCpus), set.get()) != 0) {
    return cpus;
  }
  for (std::size_t cpu = 0; cpu < kCpus; ++cpu) {
    if (CPU_ISSET_S(cpu, CPU_ALLOC_SIZE(kCpus), set.get())) {
      cpus.push_back(static_cast<int>(cpu));
    }
  }
  return cpus;
}

bool SetThreadMask(const std::vector<int>& cpus) {
  const std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(kCpus));
  if (!set) {
    return false;
  }
  CPU_ZERO_S(CPU_ALLOC_SIZE(kCpus), set.get());
  for (const int cpu : cpus) {
    CPU_SET_S(static_cast<std::size_t>(cpu), CPU_ALLOC_SIZE(kCpus), set.get());
  }
  return ::sched_setaffinity(0, CPU_ALLOC_SIZE(kCpus), set.get()) == 0;
}

// Runs `body` on a thread of its own, so that what it does to its affinity
// (or its system-call filter) stays there.
void OnOwnThread(const std::function<void()>& body) { std::thread(body).join(); }

std::vector<int> Every(const std::vector<int>& cpus, std::size_t step) {
  std::vector<int> some;
  for (std::size_t i = 0; i < cpus.size(); i += step) {
    some.push_back(cpus[i]);
  }
  return some;
}

std::vector<int> First(const std::vector<int>& cpus, std::size_t n) {
  return {cpus.begin(), cpus.begin() + static_cast<std::ptrdiff_t>(std::min(n, cpus.size()))};
}

TEST(AffinityCpuCount, FollowsTheThreadsMask) {
  const std::vector<int> start = ThreadMask();
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(AffinityCpuCount(), static_cast<int>(start.size()));
  for (const std::vector<int>& mask : {First(start, 1), {start.back()}, Every(start, 2)}) {
    OnOwnThread([&mask] {
      ASSERT_TRUE(SetThreadMask(mask));
      EXPECT_EQ(AffinityCpuCount(), static_cast<int>(mask.size()));
    });
  }
}

}  // namespace
}  // namespace connserver
