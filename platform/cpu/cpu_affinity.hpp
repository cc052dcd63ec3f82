#pragma once

namespace connserver {

// CPUs in the calling thread's affinity mask (sched_getaffinity, with a mask
// as wide as the kernel's); 0 when it cannot be read.
int AffinityCpuCount() noexcept;

}  // namespace connserver
