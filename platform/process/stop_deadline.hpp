#pragma once

#include <chrono>

#include "platform/base/error.hpp"

namespace connserver {

// How long a stop may take, from when it is asked for until the process has
// ended, whatever its threads are blocked in.
inline constexpr std::chrono::milliseconds kStopBound{500};

// Starts the watchdog that keeps that bound, now, so that a stop needs no
// new thread (RLIMIT_NPROC may be reached by then) and no memory. Once
// armed and the bound has passed, it ends the process with _exit, whatever
// the other threads are blocked in, as far as the kernel lets a process end
// (a wait no signal cuts short, on a frozen file system say, holds the exit
// until it ends). Call it once, early in main; until then arming does
// nothing.
Error StartStopDeadline();

// Arms the deadline: the process ends at the latest kStopBound after the
// first arm, with the highest `status` armed (a fatal error during a stop
// is never reported as success). Takes no lock, allocates nothing, never
// blocks: any thread may call it, a signal handler too.
void ArmStopDeadline(int status) noexcept;

}  // namespace connserver
