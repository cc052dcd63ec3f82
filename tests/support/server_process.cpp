#include "tests/support/server_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <utility>

#include "tests/support/kernel_state.hpp"

extern char** environ;

namespace connserver::testing {
namespace {

void CheckOr(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::abort();
  }
}

}  // namespace

// Set once by the test entry, before any test runs.
std::string& ChosenServer() {
  static std::string chosen = CONNSERVER_BINARY;
  return chosen;
}

std::string ServerBinary() { return ChosenServer(); }
void UseServerBinary(std::string path) { ChosenServer() = std::move(path); }

std::string WhyNoPrivateDev() {
  // Tried in a child, the way ServerProcess does it, so that this process
  // keeps its own mounts.
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(1);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
    if (::mount("none", "/dev", "tmpfs", 0, nullptr) != 0) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return std::string("waitpid: ") + std::strerror(errno);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  static const char* const steps[] = {"", "unshare(CLONE_NEWNS)", "making / private", "mounting a tmpfs on /dev"};
  const int step = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  return std::string("cannot start the server without /dev/null: ") + (step >= 1 && step <= 3 ? steps[step] : "?") +
         " failed (it needs root or a user namespace)";
}

bool PortIsListening(unsigned port) { return AcceptQueueLength(port).has_value(); }

int FirstAllowedCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    return -1;
  }
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(static_cast<std::size_t>(cpu), &set)) {
      return cpu;
    }
  }
  return -1;
}

std::vector<int> CpusFor(ServerCpus where) {
  if (where == ServerCpus::kUnpinned) {
    return {};
  }
  const int cpu = FirstAllowedCpu();
  CheckOr(cpu >= 0, "sched_getaffinity");
  return {cpu};
}

const char* Name(ServerCpus where) { return where == ServerCpus::kOne ? "OneCpu" : "Unpinned"; }

bool IsLogLine(const std::string& line, const std::string& message) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return line.size() == 20 + message.size() + 1 && std::regex_search(line, prefix) &&
         line.compare(20, message.size(), message) == 0 && line.back() == '\n';
}

ServerProcess::ServerProcess(const SpawnOptions& options) {
  int out[2];
  int err[2];
  CheckOr(::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0, "pipe2");
  // Closed before the fork, so the child never has a reader to find.
  if (options.stdoutReaderGone) {
    ::close(std::exchange(out[0], -1));
    stdoutOpen_ = false;
  }
  if (options.stderrReaderGone) {
    ::close(std::exchange(err[0], -1));
    stderrOpen_ = false;
  }
  if (options.nonBlockingOutput) {
    CheckOr(::fcntl(out[1], F_SETFL, O_NONBLOCK) == 0 && ::fcntl(err[1], F_SETFL, O_NONBLOCK) == 0, "fcntl");
  }
  if (options.smallStderrPipe) {
    CheckOr(::fcntl(err[1], F_SETPIPE_SZ, 1) > 0, "F_SETPIPE_SZ");
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  CheckOr(wakeFd_ >= 0, "eventfd");

  const std::string binary = options.binary.empty() ? ServerBinary() : options.binary;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  // An entry given replaces an inherited one of the same name: getenv
  // would find the inherited one first.
  for (const auto& entry : options.environment) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
    env.push_back(entry);
  }
  // LISTEN_PID is the child's own pid, written by the child: room for it.
  constexpr std::string_view kListenPid = "LISTEN_PID=";
  if (options.listeningSocket >= 0) {
    std::erase_if(env, [](const std::string& e) { return e.starts_with("LISTEN_"); });
    env.push_back(std::string(kListenPid) + std::string(20, '\0'));
    env.emplace_back("LISTEN_FDS=1");
    env.emplace_back("LISTEN_FDNAMES=connserver.socket");
  }
  std::vector<char*> envp;
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  char* const listenPid = options.listeningSocket >= 0 ? envp[env.size() - 3] + kListenPid.size() : nullptr;
  envp.push_back(nullptr);
  std::string arg0 = binary;
  char* argv[] = {arg0.data(), nullptr};

  // Built before the fork: the child only applies it.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  for (const int cpu : options.cpus) {
    CheckOr(cpu >= 0 && cpu < CPU_SETSIZE, "cpu number");
    CPU_SET(static_cast<std::size_t>(cpu), &cpus);
  }

  const pid_t parent = ::getpid();
  pid_ = ::fork();
  CheckOr(pid_ >= 0, "fork");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    // A test process that is killed (a ctest timeout) runs no destructor;
    // the server must not outlive it, serving in a namespace nobody sees.
    // The signal comes when the forking thread ends: tests spawn from the
    // thread that runs them.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
      ::_exit(125);
    }
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(options.stderrTo >= 0 ? options.stderrTo : err[1], STDERR_FILENO);
    if (options.closeStdout) {
      ::close(STDOUT_FILENO);
    }
    if (options.closeStderr) {
      ::close(STDERR_FILENO);
    }
    sigset_t mask;
    sigemptyset(&mask);
    if (options.blockShutdownSignals || options.pendingSignal != 0) {
      sigaddset(&mask, SIGINT);
      sigaddset(&mask, SIGTERM);
    }
    if (options.pendingSignal != 0) {
      sigaddset(&mask, options.pendingSignal);
    }
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    ::signal(SIGINT, options.ignoreSigint ? SIG_IGN : SIG_DFL);
    ::signal(SIGPIPE, options.ignoreSigpipe ? SIG_IGN : SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    if (options.pendingSignal != 0) {
      // Blocked, so it waits; the blocked mask and the pending signal
      // both survive execve.
      ::kill(::getpid(), options.pendingSignal);
    }
    if (options.withoutDevNull &&
        (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         ::mount("none", "/dev", "tmpfs", 0, nullptr) != 0)) {
      ::_exit(126);
    }
    if (!options.cpus.empty() && ::sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
      ::_exit(124);
    }
    if (options.maxFiles) {
      const rlimit limit{*options.maxFiles, *options.maxFiles};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Soft limits only, as prlimit(1) --as=N:unlimited would set them.
    for (const auto& [resource, value] : {std::pair{RLIMIT_AS, options.maxAddressSpace},
                                          std::pair{RLIMIT_DATA, options.maxData}}) {
      if (value) {
        rlimit limit{};
        ::getrlimit(resource, &limit);
        limit.rlim_cur = *value;
        ::setrlimit(resource, &limit);
      }
    }
    if (options.maxProcesses) {
      const rlimit limit{*options.maxProcesses, *options.maxProcesses};
      ::setrlimit(RLIMIT_NPROC, &limit);
    }
    if (options.runAsUser &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(*options.runAsUser, *options.runAsUser, *options.runAsUser) != 0 ||
         ::setresuid(*options.runAsUser, *options.runAsUser, *options.runAsUser) != 0)) {
      ::_exit(123);
    }
    if (options.listeningSocket >= 0) {
      // dup2 leaves the new descriptor without close-on-exec; to itself it
      // changes nothing, so the flag is cleared by hand then.
      if (options.listeningSocket == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(options.listeningSocket, 3) != 3) {
        ::_exit(122);
      }
      char digits[20];
      int n = 0;
      for (pid_t self = ::getpid(); self > 0; self /= 10) {
        digits[n++] = static_cast<char>('0' + self % 10);
      }
      for (int i = 0; i < n; ++i) {
        listenPid[i] = digits[n - 1 - i];
      }
    }
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (options.stderrTo >= 0 && err[0] >= 0) {
    ::close(std::exchange(err[0], -1));
    stderrOpen_ = false;
  }
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  pump_ = std::thread([this] { Pump(); });
}

ServerProcess::~ServerProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  {
    const std::lock_guard lock(mu_);
    stopPump_ = true;
  }
  static_cast<void>(::eventfd_write(wakeFd_, 1));
  pump_.join();
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  if (stderrFd_ >= 0) ::close(stderrFd_);
  ::close(wakeFd_);
}

void ServerProcess::Pump() {
  char buf[65536];
  for (;;) {
    bool outOpen, errOpen;
    std::size_t errReadSize;
    std::chrono::milliseconds errReadPause;
    {
      const std::lock_guard lock(mu_);
      if (stopPump_) return;
      if (closeRequested_ != nullptr) {
        ::close(std::exchange(*closeRequested_, -1));
        closeRequested_ = nullptr;
        changed_.notify_all();
      }
      outOpen = stdoutOpen_ && stdoutFd_ >= 0;
      errOpen = stderrOpen_ && stderrFd_ >= 0 && !stderrPaused_;
      errReadSize = stderrReadSize_ == 0 ? sizeof buf : std::min(stderrReadSize_, sizeof buf);
      errReadPause = stderrReadPause_;
    }
    pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {outOpen ? stdoutFd_ : -1, POLLIN, 0}, {errOpen ? stderrFd_ : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      continue;
    }
    if (fds[0].revents != 0) {
      eventfd_t n;
      static_cast<void>(::eventfd_read(wakeFd_, &n));
    }
    for (int i = 1; i <= 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = 0;
      {
        // Read under the lock: bytes taken from the pipe are in the buffer
        // before anyone can see the pipe empty, so "nothing waiting in the
        // pipe" and "every line in Stderr()" agree. Poll has seen the
        // descriptor ready, so the read does not wait.
        // A pause asked for since the poll holds too: once PauseStderrReader
        // has returned, no byte more leaves the pipe.
        const std::lock_guard lock(mu_);
        if (i == 2 && stderrPaused_) continue;
        n = ::read(fds[i].fd, buf, i == 1 ? sizeof buf : errReadSize);
        if (n > 0) {
          (i == 1 ? stdout_ : stderr_).append(buf, static_cast<std::size_t>(n));
        } else {
          (i == 1 ? stdoutOpen_ : stderrOpen_) = false;
        }
        changed_.notify_all();
      }
      if (i == 2 && n > 0 && errReadPause > 0ms) {
        std::this_thread::sleep_for(errReadPause);
      }
    }
  }
}

void ServerProcess::CloseStdoutReader() { CloseReader(stdoutFd_); }
void ServerProcess::CloseStderrReader() { CloseReader(stderrFd_); }

void ServerProcess::PauseStderrReader() { SetStderrPaused(true); }
void ServerProcess::ResumeStderrReader() { SetStderrPaused(false); }

void ServerProcess::ThrottleStderrReader(std::size_t bytes, std::chrono::milliseconds pause) {
  const std::lock_guard lock(mu_);
  stderrReadSize_ = bytes;
  stderrReadPause_ = pause;
}

bool ServerProcess::WaitForStderrEnd(std::chrono::milliseconds timeout) {
  ResumeStderrReader();
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [this] { return !stderrOpen_ || stderrFd_ < 0; });
}

void ServerProcess::SetStderrPaused(bool paused) {
  const std::lock_guard lock(mu_);
  stderrPaused_ = paused;
  // The pump re-reads its set on the next round, and reads only under mu_
  // after checking the pause: from here on nothing more is read.
  static_cast<void>(::eventfd_write(wakeFd_, 1));
}

std::optional<int> ServerProcess::StderrBytesWaiting() {
  const std::lock_guard lock(mu_);
  int n = 0;
  if (stderrFd_ < 0 || ::ioctl(stderrFd_, FIONREAD, &n) != 0) return std::nullopt;
  return n;
}

bool ServerProcess::StderrPipeFull() {
  // A loopback client's connection line takes at most 56 bytes
  // ("[::1]:65535"): with less room left than this, the next one waits.
  constexpr int kLongestLine = 64;
  const auto waiting = StderrBytesWaiting();
  const auto capacity = StderrPipeCapacity();
  return waiting && capacity && *waiting > *capacity - kLongestLine;
}

std::optional<int> ServerProcess::StderrPipeCapacity() {
  const std::lock_guard lock(mu_);
  const int n = stderrFd_ < 0 ? -1 : ::fcntl(stderrFd_, F_GETPIPE_SZ);
  if (n < 0) return std::nullopt;
  return n;
}

void ServerProcess::CloseReader(int& fd) {
  // The pump closes it between two polls, so it never polls a closed number.
  std::unique_lock lock(mu_);
  closeRequested_ = &fd;
  static_cast<void>(::eventfd_write(wakeFd_, 1));
  changed_.wait(lock, [&] { return fd < 0; });
}

std::string ServerProcess::WaitForStdoutLine(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [this] { return stdout_.find('\n') != std::string::npos || !stdoutOpen_; });
  return stdout_;
}

bool ServerProcess::WaitUntilListening(std::chrono::milliseconds timeout) { return WaitUntilPort3000Listens(timeout); }

bool WaitUntilPort3000Listens(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (PortIsListening(3000)) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

bool ServerProcess::WaitForStderrLines(std::size_t lines, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count(stderr_.begin(), stderr_.end(), '\n')) >= lines;
  });
}

bool ServerProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return stderr_.find(text) != std::string::npos; });
}

std::string ServerProcess::Stdout() {
  const std::lock_guard lock(mu_);
  return stdout_;
}

std::string ServerProcess::Stderr() {
  const std::lock_guard lock(mu_);
  return stderr_;
}

std::vector<std::string> ServerProcess::StderrLines() {
  const std::string all = Stderr();
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(all.substr(start, nl - start + 1));
  }
  return lines;
}

bool ServerProcess::WaitUntilSignalsCaught(std::chrono::milliseconds timeout) {
  const std::string path = "/proc/" + std::to_string(pid_) + "/status";
  return WaitUntil(
      [&] {
        std::ifstream status(path);
        for (std::string line; std::getline(status, line);) {
          if (line.rfind("SigCgt:", 0) == 0) {
            const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
            const unsigned long long wanted = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
            return (caught & wanted) == wanted;
          }
        }
        return false;
      },
      timeout);
}

void ServerProcess::Signal(int signo) {
  if (!reaped_) ::kill(pid_, signo);
}

std::optional<int> ServerProcess::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // The child's last lines may still sit in the pipes: callers read
      // Stderr() right after this returns. End of file comes as soon as the
      // pump gets to it; the bound covers a copy of the writing end held
      // for a moment by a sibling between its fork and exec.
      std::unique_lock lock(mu_);
      changed_.wait_until(lock, std::max(deadline, std::chrono::steady_clock::now() + 1s), [this] {
        return (!stdoutOpen_ || stdoutFd_ < 0) && (!stderrOpen_ || stderrFd_ < 0 || stderrPaused_);
      });
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
}

std::optional<std::chrono::microseconds> ServerProcess::CpuTime() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name in parentheses may hold spaces; fields count from
  // after its closing one, where field 3 (the state) starts.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  if (!fields) return std::nullopt;
  const auto ticksPerSecond = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  return std::chrono::microseconds((utime + stime) * 1000000ULL / ticksPerSecond);
}

std::optional<unsigned long long> ServerProcess::VoluntarySwitches(pid_t tid) const {
  std::error_code ec;
  unsigned long long total = 0;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
    if (tid != 0 && task.path().filename() != std::to_string(tid)) continue;
    std::ifstream in(task.path() / "status");
    std::string line;
    constexpr std::string_view kField = "voluntary_ctxt_switches:";
    while (std::getline(in, line)) {
      if (line.compare(0, kField.size(), kField) == 0) {
        total += std::stoull(line.substr(kField.size()));
        any = true;
      }
    }
  }
  if (!any) return std::nullopt;
  return total;
}

std::vector<int> ServerProcess::OpenDescriptors() const {
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

bool ServerProcess::SetOpenFileSoftLimit(rlim_t soft) const {
  rlimit limit{};
  if (::prlimit(pid_, RLIMIT_NOFILE, nullptr, &limit) != 0) return false;
  limit.rlim_cur = soft;
  return ::prlimit(pid_, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

}  // namespace connserver::testing
