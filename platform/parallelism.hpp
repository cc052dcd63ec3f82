#pragma once

#include <string>

#include "platform/error.hpp"

namespace connserver {

// The CPUs the process can really use at once.
struct Parallelism {
  // CPUs in sched_getaffinity's mask; 0 when it could not be read.
  int affinityCpus = 0;
  // CFS quota / period of the process's cgroup, the tightest along its path
  // to the root of the cgroup mount, where readable; 0 when there is no
  // quota or it cannot be read.
  double quotaCpus = 0;

  // min(affinity, quota) with unknowns ignored; 0 when neither is known.
  double Effective() const noexcept;
};

// Reads the affinity mask of the calling thread (sched_getaffinity, with a
// mask as large as the kernel's) and the CPU quota of the cgroup
// /proc/self/cgroup names, located through /proc/self/mountinfo:
//  - where the cpu controller is mounted as a cgroup v1 hierarchy, its
//    cpu.cfs_quota_us / cpu.cfs_period_us (-1 = no quota); on a hybrid
//    machine this hierarchy is the one the kernel enforces, so the unified
//    one is then not consulted;
//  - otherwise the cgroup v2 cpu.max ("max 100000" = no quota,
//    "50000 100000" = half a CPU).
// Every cgroup from the process's own up to the mount's root is read and the
// tightest quota kept, since a parent's limit binds its children. Never
// fails: whatever cannot be read or parsed counts as unknown.
Parallelism ReadParallelism() noexcept;

// The same with every file read below `root` instead of "/" (root/proc/self/
// cgroup, root/proc/self/mountinfo, and the mount points it names prefixed
// with root), and the affinity count given instead of read.
Parallelism ReadParallelism(const std::string& root, int affinityCpus) noexcept;

}  // namespace connserver
