#include "platform/cpu/cpu_affinity.hpp"

#include <sched.h>

#include <cerrno>
#include <cstddef>
#include <memory>

namespace connserver {
namespace {

struct CpuSetFree {
  void operator()(cpu_set_t* set) const noexcept { CPU_FREE(set); }
};
using CpuSet = std::unique_ptr<cpu_set_t, CpuSetFree>;

}  // namespace

int AffinityCpuCount() noexcept {
  // The kernel refuses (EINVAL) a mask narrower than its own, which can be
  // wider than CPU_SETSIZE: grow until it fits.
  for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 22); cpus *= 2) {
    const CpuSet set(CPU_ALLOC(cpus));
    if (!set) {
      return 0;
    }
    if (::sched_getaffinity(0, CPU_ALLOC_SIZE(cpus), set.get()) == 0) {
      return CPU_COUNT_S(CPU_ALLOC_SIZE(cpus), set.get());
    }
    if (errno != EINVAL) {
      return 0;
    }
  }
  return 0;
}

}  // namespace connserver
