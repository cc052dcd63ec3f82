#include "platform/handoff/cpu_affinity.hpp"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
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

TEST(PinToLowestCpus, BindsToTheLowestCpusOfTheMask) {
  const std::vector<int> start = ThreadMask();
  ASSERT_FALSE(start.empty());
  const struct {
    const char* name;
    std::vector<int> mask;
    int count;
    std::vector<int> want;
  } cases[] = {
      // CPU 0 on any ordinary run: a set sized for a CPU's number rather
      // than one more holds no CPU at all there (and at 64, 128, ...).
      {"the lowest CPU alone", {start.front()}, 1, {start.front()}},
      // The highest CPU this test may use: on a machine of 65 CPUs or more
      // it lies past the mask's first word.
      {"the highest CPU alone", {start.back()}, 1, {start.back()}},
      {"one of the whole mask", start, 1, First(start, 1)},
      {"two of the whole mask", start, 2, First(start, 2)},
      {"two of every other CPU", Every(start, 2), 2, First(Every(start, 2), 2)},
      {"more than the mask holds", start, static_cast<int>(start.size()) + 5, start},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnOwnThread([&c] {
      ASSERT_TRUE(SetThreadMask(c.mask));
      const Error err = PinToLowestCpus(c.count);
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(ThreadMask(), c.want);
    });
  }
}

TEST(PinToLowestCpus, ThreadsStartedAfterwardsInheritIt) {
  OnOwnThread([] {
    const Error err = PinToLowestCpus(1);
    ASSERT_FALSE(err) << err.Text();
    const std::vector<int> own = ThreadMask();
    std::vector<int> started;
    std::thread([&started] { started = ThreadMask(); }).join();
    EXPECT_EQ(own.size(), 1U);
    EXPECT_EQ(started, own);
  });
}

// A filter on the calling thread only (no SECCOMP_FILTER_FLAG_TSYNC) that
// makes sched_setaffinity fail with EPERM, as a service manager's
// SystemCallFilter= does. Returns the errno of the refusal, or 0.
int DenySetAffinityOnThisThread() {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  return ENOSYS;
#endif
  sock_filter rules[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sched_setaffinity, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(sizeof rules / sizeof rules[0]), rules};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return errno;
  }
  return 0;
}

TEST(PinToLowestCpus, ARefusalLeavesTheMaskAsItWas) {
  if (ThreadMask().size() < 2) {
    GTEST_SKIP() << "a binding to one CPU changes nothing on a mask of one";
  }
  bool filtered = false;
  OnOwnThread([&filtered] {
    const std::vector<int> before = ThreadMask();
    if (DenySetAffinityOnThisThread() != 0) {
      return;
    }
    filtered = true;
    const Error err = PinToLowestCpus(1);
    EXPECT_EQ(err.Code(), EPERM);
    EXPECT_EQ(err.Text(), "pin to the lowest cpus: sched_setaffinity: operation not permitted");
    EXPECT_EQ(ThreadMask(), before);
  });
  if (!filtered) {
    GTEST_SKIP() << "no seccomp filter on this kernel";
  }
}

TEST(PinToLowestCpus, NoCpusIsRefused) {
  OnOwnThread([] {
    const std::vector<int> before = ThreadMask();
    const Error err = PinToLowestCpus(0);
    EXPECT_EQ(err.Code(), EINVAL);
    EXPECT_EQ(ThreadMask(), before);
  });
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
