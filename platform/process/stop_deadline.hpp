#pragma once

#include <chrono>

#include "platform/base/error.hpp"

namespace connserver {

// How long a stop may take, from the moment it is asked for until the
// process has ended, whatever its threads are blocked in.
inline constexpr std::chrono::milliseconds kStopBound{500};

// Starts the watchdog that keeps that bound: a thread of its own, started
// now so that a stop needs no thread (RLIMIT_NPROC may be reached by then)
// and no memory. It holds no lock, writes nothing and has every signal
// blocked; it sleeps until armed, then until the bound has passed, and
// ends the process with _exit. A thread blocked in a write, a lock or a
// wait is ended with it, as far as the kernel lets a process end: a wait
// no signal can cut short (a FUSE daemon that ignores interrupts, a frozen
// file system) holds the exit until it ends. Call it once, early in main;
// until it has run, arming does nothing.
Error StartStopDeadline();

// Arms the deadline: the process ends with `status` at the latest
// kStopBound after the first arm. Later arms move no deadline; a higher
// status (a fatal error during a stop) replaces a lower one, so a failure
// is never reported as success. Takes no lock, allocates nothing and
// never blocks: any thread may call it at any point, a signal handler
// too.
void ArmStopDeadline(int status) noexcept;

}  // namespace connserver
