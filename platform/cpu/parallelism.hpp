#pragma once

#include <string>

namespace connserver {

// The CPUs the process can really use at once.
struct Parallelism {
  // CPUs in the affinity mask; 0 when it could not be read.
  int affinityCpus = 0;
  // The CPU quota of the process's cgroup in CPUs (quota / period), the
  // tightest from its own cgroup up to the root of the cgroup mount; 0 when
  // there is no quota or it cannot be read.
  double quotaCpus = 0;

  // The smaller of the two where both are known, else the known one; 0 when
  // neither is.
  double Effective() const noexcept;
};

// The calling thread's affinity count (AffinityCpuCount) and the CPU quota
// of the cgroup /proc/self/cgroup names, found through /proc/self/mountinfo:
// where a cgroup v1 hierarchy holds the cpu controller, its
// cpu.cfs_quota_us / cpu.cfs_period_us (on a hybrid machine that is the
// one the kernel enforces), otherwise cgroup v2's cpu.max. Never fails:
// whatever cannot be read, parsed, or found inside a mount counts as
// unknown.
Parallelism ReadParallelism() noexcept;

// The same with every file read below `root` instead of "/" (root/proc/self/
// cgroup, root/proc/self/mountinfo, and the mount points it names prefixed
// with root), and the affinity count given instead of read.
Parallelism ReadParallelism(const std::string& root, int affinityCpus) noexcept;

}  // namespace connserver
