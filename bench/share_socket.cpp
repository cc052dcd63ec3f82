// Runs N copies of a server on one listening socket, handed over as a
// service manager hands one socket unit to several services: the socket
// as descriptor 3, LISTEN_PID each child's own pid, LISTEN_FDS=1.
//
//   share_socket [--cpu-each] N COMMAND [ARG...]
//
// With --cpu-each, the i-th server is bound to the i-th CPU this process
// may run on (round the list again when N is larger), as a unit's
// CPUAffinity= would bind each instance; without it every server may run
// on all of them.
//
// The socket is opened as the server opens its own (Listen: dual-stack
// [::]:3000, Multipath TCP where the kernel has it, SO_REUSEADDR, the
// server's backlog) and stays open here, listening, for as long as this
// process runs. SIGINT and SIGTERM are passed on to every child; this
// process ends when all of them have, with status 0 when each ended with
// 0, else 1. A child that ends on its own is reported and not restarted.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <set>
#include <string_view>
#include <vector>

#include "platform/net/open_listener.hpp"

namespace {

constexpr int kHandedFd = 3;

// In the child: the socket as descriptor 3 (dup2 clears close-on-exec),
// the variables naming this process, the parent's signal mask undone.
[[noreturn]] void ExecServer(int socket, char** argv, const sigset_t& original, int cpu) {
  if (cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(cpu), &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) {
      std::perror("share_socket: sched_setaffinity");
      ::_exit(127);
    }
  }
  if (socket == kHandedFd) {
    const int flags = ::fcntl(socket, F_GETFD);
    if (flags < 0 || ::fcntl(socket, F_SETFD, flags & ~FD_CLOEXEC) != 0) {
      std::perror("share_socket: fcntl");
      ::_exit(127);
    }
  } else if (::dup2(socket, kHandedFd) != kHandedFd) {
    std::perror("share_socket: dup2");
    ::_exit(127);
  }
  const std::string pid = std::to_string(::getpid());
  ::setenv("LISTEN_PID", pid.c_str(), 1);
  ::setenv("LISTEN_FDS", "1", 1);
  ::setenv("LISTEN_FDNAMES", "connserver.socket", 1);
  ::sigprocmask(SIG_SETMASK, &original, nullptr);
  ::execvp(argv[0], argv);
  std::fprintf(stderr, "share_socket: exec %s: %s\n", argv[0], std::strerror(errno));
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  const bool cpuEach = argc > 1 && std::string_view(argv[1]) == "--cpu-each";
  if (cpuEach) {
    --argc;
    ++argv;
  }
  unsigned count = 0;
  const std::string_view countText = argc > 1 ? argv[1] : "";
  const auto parsed = std::from_chars(countText.data(), countText.data() + countText.size(), count);
  if (argc < 3 || parsed.ec != std::errc() || parsed.ptr != countText.data() + countText.size() || count == 0 ||
      count > 256) {
    std::fprintf(stderr, "usage: share_socket [--cpu-each] N COMMAND [ARG...]   (1 <= N <= 256)\n");
    return 2;
  }
  std::vector<int> cpus;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (cpuEach && ::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(static_cast<std::size_t>(cpu), &allowed)) {
        cpus.push_back(cpu);
      }
    }
  }
  if (cpuEach && cpus.empty()) {
    std::perror("share_socket: sched_getaffinity");
    return 1;
  }
  auto [listener, err] = connserver::Listen("tcp", ":3000");
  if (err) {
    std::fprintf(stderr, "share_socket: %s\n", err.Text().c_str());
    return 1;
  }

  // Blocked before the first fork, so that a stop that comes while the
  // children start is held until they can all be given it.
  sigset_t handled;
  sigset_t original;
  sigemptyset(&handled);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &handled, &original);

  std::set<pid_t> children;  // started and not yet reaped, so never a reused pid
  for (unsigned i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("share_socket: fork");
      break;
    }
    if (pid == 0) {
      ExecServer(listener->Fd(), argv + 2, original, cpuEach ? cpus[i % cpus.size()] : -1);
    }
    children.insert(pid);
  }

  bool allZero = children.size() == count;
  bool stopping = !allZero;
  if (stopping) {
    for (const pid_t pid : children) {
      ::kill(pid, SIGTERM);
    }
  }
  while (!children.empty()) {
    int signo = 0;
    if (::sigwait(&handled, &signo) != 0) {
      continue;
    }
    if (signo == SIGCHLD) {
      int status = 0;
      pid_t pid = 0;
      while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        children.erase(pid);
        const bool zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        allZero = allZero && zero;
        if (!stopping) {
          std::fprintf(stderr, "share_socket: server %d ended by itself (wait status %d)\n", static_cast<int>(pid),
                       status);
        }
      }
      continue;
    }
    stopping = true;
    for (const pid_t pid : children) {
      ::kill(pid, signo);
    }
  }
  return allZero ? 0 : 1;
}
