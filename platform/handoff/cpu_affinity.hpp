#pragma once

#include "platform/base/error.hpp"

namespace connserver {

// CPUs in the calling thread's affinity mask (sched_getaffinity, with a mask
// as wide as the kernel's); 0 when it cannot be read.
int AffinityCpuCount() noexcept;

// Binds the calling thread, and so the threads it starts afterwards, to the
// `count` lowest-numbered CPUs of its affinity mask, or to all of them when
// the mask holds fewer. A failure (a system-call filter may refuse
// sched_setaffinity with EPERM) leaves the affinity as it was.
[[nodiscard]] Error PinToLowestCpus(int count);

}  // namespace connserver
