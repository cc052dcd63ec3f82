#include "platform/handoff/cpu_affinity.hpp"

#include <sched.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

namespace connserver {
namespace {

constexpr std::string_view kPinContext = "pin to the lowest cpus";

struct CpuSetFree {
  void operator()(cpu_set_t* set) const noexcept { CPU_FREE(set); }
};
using CpuSet = std::unique_ptr<cpu_set_t, CpuSetFree>;

// A CPU set wide enough for CPU numbers below `cpus`.
struct Mask {
  CpuSet set;
  std::size_t cpus = 0;

  std::size_t Bytes() const noexcept { return CPU_ALLOC_SIZE(cpus); }
};

// The kernel refuses (EINVAL) to report into a mask narrower than its own,
// which can be wider than cpu_set_t's CPU_SETSIZE; grow until it fits.
Error ReadAffinity(Mask& out) {
  for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 22); cpus *= 2) {
    CpuSet set(CPU_ALLOC(cpus));
    if (!set) {
      return Error::FromErrno(kPinContext, "CPU_ALLOC", ENOMEM);
    }
    if (::sched_getaffinity(0, CPU_ALLOC_SIZE(cpus), set.get()) == 0) {
      out = Mask{std::move(set), cpus};
      return Error();
    }
    const int code = errno;
    if (code != EINVAL) {
      return Error::FromErrno(kPinContext, "sched_getaffinity", code);
    }
  }
  return Error::FromErrno(kPinContext, "sched_getaffinity", EINVAL);
}

}  // namespace

int AffinityCpuCount() noexcept {
  Mask mask;
  if (ReadAffinity(mask)) {
    return 0;
  }
  return CPU_COUNT_S(mask.Bytes(), mask.set.get());
}

Error PinToLowestCpus(int count) {
  if (count < 1) {
    return Error::FromErrno(kPinContext, "", EINVAL);
  }
  Mask current;
  if (Error err = ReadAffinity(current)) {
    return err;
  }
  // As wide as the mask read, so that any CPU of it fits, whatever its
  // number.
  const Mask lowest{CpuSet(CPU_ALLOC(current.cpus)), current.cpus};
  if (!lowest.set) {
    return Error::FromErrno(kPinContext, "CPU_ALLOC", ENOMEM);
  }
  const std::size_t bytes = current.Bytes();
  CPU_ZERO_S(bytes, lowest.set.get());
  int left = count;
  for (std::size_t cpu = 0; cpu < current.cpus && left > 0; ++cpu) {
    if (CPU_ISSET_S(cpu, bytes, current.set.get())) {
      CPU_SET_S(cpu, bytes, lowest.set.get());
      --left;
    }
  }
  if (::sched_setaffinity(0, bytes, lowest.set.get()) != 0) {
    const int code = errno;
    return Error::FromErrno(kPinContext, "sched_setaffinity", code);
  }
  return Error();
}

}  // namespace connserver
