#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

namespace connserver::testing {

using namespace std::chrono_literals;

// What the kernel says about threads, pipes and listeners: the states
// tests wait for instead of sleeping and hoping the other side got there.

// Polls `done` every millisecond until it holds or `timeout` passes;
// returns whether it held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s);

// The calling thread's id, for ThreadInSyscall.
pid_t CurrentThreadId();

// Whether thread `tid` of process `pid` (0: this process) is blocked in
// the system call numbered `syscallNumber` (SYS_accept4, SYS_futex, ...),
// from /proc/PID/task/TID/syscall.
bool ThreadInSyscall(pid_t tid, long syscallNumber, pid_t pid = 0);

// Whether some thread of process `pid` is blocked in that system call.
bool AnyThreadInSyscall(pid_t pid, long syscallNumber);

// Whether some thread of process `pid` is running (or ready to), not
// blocked in a system call.
bool AnyThreadRunning(pid_t pid);

// Whether process `pid`, a child of this one, has ended (a zombie not yet
// reaped, or gone), from /proc/PID/stat.
bool ProcessEnded(pid_t pid);

// Connections waiting in the accept queue of the socket listening on
// `port` in this network namespace, from /proc/net/tcp and tcp6; nullopt
// when nothing listens there.
std::optional<unsigned> AcceptQueueLength(unsigned port);

// The backlog (the accept queue's limit, what `ss -ltn` shows as Send-Q)
// of the TCP socket listening on `port` in this network namespace, asked
// of the kernel through NETLINK_SOCK_DIAG; nullopt when none listens or the
// kernel does not answer.
std::optional<unsigned> ListenBacklogOf(unsigned port);

// Bytes waiting to be read in the pipe or socket `fd` (FIONREAD).
std::optional<int> BytesWaiting(int fd);

}  // namespace connserver::testing
