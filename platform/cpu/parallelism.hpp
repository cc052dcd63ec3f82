#pragma once

#include <string>

namespace connserver {

// The CPUs the process can really use at once.
struct Parallelism {
  // CPUs in the affinity mask; 0 when it could not be read.
  int affinityCpus = 0;
  // The tightest cgroup CPU quota (quota / period) from the process's cgroup
  // up to its mount's root; 0 when there is none or it cannot be read.
  double quotaCpus = 0;

  // The smaller of the two known ones; 0 when neither is known.
  double Effective() const noexcept;
};

// The calling thread's AffinityCpuCount and the quota of the cgroup that
// /proc/self/cgroup names, found through /proc/self/mountinfo: a v1
// hierarchy's cpu.cfs_quota_us / cpu.cfs_period_us where one holds the cpu
// controller (the one the kernel enforces), else v2's cpu.max. Never fails:
// what cannot be read, parsed or found in a mount counts as unknown.
Parallelism ReadParallelism() noexcept;

// The same with every file (the mount points too) read below `root`
// instead of "/", and the affinity count given instead of read.
Parallelism ReadParallelism(const std::string& root, int affinityCpus) noexcept;

}  // namespace connserver
