#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace connserver::testing {

using namespace std::chrono_literals;

// How to start the server binary.
struct SpawnOptions {
  bool ignoreSigint = false;   // start with SIGINT ignored
  bool ignoreSigpipe = false;  // start with SIGPIPE ignored
  // Start with SIGINT and SIGTERM blocked, as a launcher that blocked them
  // and then exec'd the server would leave them.
  bool blockShutdownSignals = false;
  bool closeStdout = false;    // start with descriptor 1 closed
  bool closeStderr = false;    // start with descriptor 2 closed
  // Start with descriptor 1 (2) a pipe whose reading end is already closed,
  // as when the reader of a shell pipeline has gone before the server
  // writes: nothing is collected from it.
  bool stdoutReaderGone = false;
  bool stderrReaderGone = false;
  // Start with descriptors 1 and 2 in non-blocking mode (O_NONBLOCK is
  // shared with the test's pipe ends), as a parent or a terminal may leave
  // them; and the standard error pipe at its smallest, one page.
  bool nonBlockingOutput = false;
  bool smallStderrPipe = false;
  // Start in a mount namespace of its own whose /dev is an empty tmpfs, as
  // in a bare chroot or container: no /dev/null.
  bool withoutDevNull = false;
  // Start with this signal pending and blocked, with SIGINT and SIGTERM
  // blocked: what a launcher leaves when a stop comes just before it
  // execs the server (0: none).
  int pendingSignal = 0;
  // Start with this descriptor (the test's own, left open) as standard
  // error instead of a pipe the test collects; Stderr() then stays empty.
  int stderrTo = -1;
  // Start bound to these CPUs (sched_setaffinity before exec, as taskset
  // would); empty: the test's own affinity.
  std::vector<int> cpus;
  std::optional<rlim_t> maxFiles;       // RLIMIT_NOFILE for the child
  std::optional<rlim_t> maxAddressSpace;  // RLIMIT_AS for the child
  std::optional<rlim_t> maxData;          // RLIMIT_DATA for the child
  // RLIMIT_NPROC for the child: threads of its user in all, its own first
  // thread included (binds only with runAsUser).
  std::optional<rlim_t> maxProcesses;
  // Run as this user and group, with no supplementary groups (root
  // only): where RLIMIT_NPROC counts, as it never does for root.
  std::optional<uid_t> runAsUser;
  // Hand this listening socket (the test's own, left open) over as a
  // service manager does: as descriptor 3, with LISTEN_PID the child's pid,
  // LISTEN_FDS=1 and LISTEN_FDNAMES=connserver.socket (-1: none).
  int listeningSocket = -1;
  std::vector<std::string> environment;  // "NAME=value" entries, replacing inherited ones
  std::string binary;                    // defaults to the built server
};

// The real server binary run as a child process, its standard output and
// error collected by a reader thread. Destroying it kills the child if it
// still runs; so does the end of the thread that created it, or of the
// test process, however it ends.
class ServerProcess {
 public:
  explicit ServerProcess(const SpawnOptions& options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Waits until standard output holds a whole first line, returns it
  // (newline included) or whatever arrived by the deadline.
  std::string WaitForStdoutLine(std::chrono::milliseconds timeout = 5s);

  // Waits until port 3000 is listening in our network namespace.
  bool WaitUntilListening(std::chrono::milliseconds timeout = 5s);

  // Waits until the server catches SIGINT and SIGTERM (SigCgt in
  // /proc/PID/status): from then on a stop signal is handled, not the
  // default action. For a server on a handed-over socket, where the port
  // listens before the server does anything.
  bool WaitUntilSignalsCaught(std::chrono::milliseconds timeout = 5s);

  // Waits until standard error holds at least `lines` newline-terminated
  // lines; returns whether it did by the deadline.
  bool WaitForStderrLines(std::size_t lines, std::chrono::milliseconds timeout = 10s);

  // Waits until standard error contains `text`.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = 10s);

  std::string Stdout();
  std::string Stderr();
  std::vector<std::string> StderrLines();

  void Signal(int signo);

  // Waits for the child to end and for the reader thread to collect what it
  // left in its output pipes; returns its wait status, or nullopt on timeout
  // (the child is left running).
  std::optional<int> Wait(std::chrono::milliseconds timeout = 10s);

  // CPU time the child has used so far, user and system, from
  // /proc/PID/stat (clock-tick resolution); nullopt once it cannot be read.
  std::optional<std::chrono::microseconds> CpuTime() const;

  // Voluntary context switches (waits that gave up the CPU) so far of the
  // child's thread `tid` (its main thread's is the child's pid), or of all
  // its threads when `tid` is 0; from /proc/PID/task/*/status.
  std::optional<unsigned long long> VoluntarySwitches(pid_t tid = 0) const;

  // The descriptor numbers the child has open, from /proc/PID/fd.
  std::vector<int> OpenDescriptors() const;

  // Sets the child's soft RLIMIT_NOFILE, leaving the hard limit alone.
  bool SetOpenFileSoftLimit(rlim_t soft) const;

  // Closes our reading ends of the child's output pipes.
  void CloseStdoutReader();
  void CloseStderrReader();

  // Stops and resumes collecting standard error, so that its pipe fills.
  // While it is paused, Wait does not wait for the end of standard error.
  void PauseStderrReader();
  void ResumeStderrReader();

  // Collects standard error slowly: at most `bytes` a read, with `pause`
  // between reads, as a reader that takes a line every few milliseconds.
  void ThrottleStderrReader(std::size_t bytes, std::chrono::milliseconds pause);

  // Waits until the child's standard error has reached its end (collecting
  // it, if the reader was paused, from now on).
  bool WaitForStderrEnd(std::chrono::milliseconds timeout = 5s);

  // Bytes the child has written to standard error that nobody has read
  // yet, and how many its pipe holds at most: with the reader paused, the
  // pipe is full once the difference is less than a log line.
  std::optional<int> StderrBytesWaiting();
  std::optional<int> StderrPipeCapacity();
  // Whether less room is left in it than a log line needs.
  bool StderrPipeFull();

 private:
  void Pump();
  void CloseReader(int& fd);
  void SetStderrPaused(bool paused);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  int stdoutFd_ = -1;  // owned; closed by the pump on request, or at the end
  int stderrFd_ = -1;  // likewise; both guarded by mu_ once the pump runs
  int* closeRequested_ = nullptr;  // guarded by mu_
  std::mutex mu_;
  std::condition_variable changed_;
  std::string stdout_;  // guarded by mu_
  std::string stderr_;  // guarded by mu_
  bool stdoutOpen_ = true;  // guarded by mu_
  bool stderrOpen_ = true;  // guarded by mu_
  bool stderrPaused_ = false;  // guarded by mu_
  std::size_t stderrReadSize_ = 0;              // guarded by mu_; 0: whole buffer
  std::chrono::milliseconds stderrReadPause_{};  // guarded by mu_
  int wakeFd_ = -1;         // eventfd that tells the pump to re-read its set
  bool stopPump_ = false;   // guarded by mu_
  std::thread pump_;
};

// Whether a TCP socket is listening on `port` in this network namespace.
bool PortIsListening(unsigned port);

// Waits until port 3000 is listening in this network namespace.
bool WaitUntilPort3000Listens(std::chrono::milliseconds timeout = 5s);

// "YYYY/MM/DD HH:MM:SS " followed by `message` and a newline.
bool IsLogLine(const std::string& line, const std::string& message);

// Why a child could not be started with SpawnOptions::withoutDevNull here
// (it takes a mount namespace: root, or a user namespace of our own);
// empty when it can.
std::string WhyNoPrivateDev();

// The lowest-numbered CPU this thread may run on, or -1 when the
// affinity cannot be read: one CPU to bind a child to that the test's
// own CPU set (taskset, a cgroup's cpuset) allows.
int FirstAllowedCpu();

// Where a test runs the server: bound to one CPU, where its accept loop
// serves every connection it can itself (never measuring), or on the
// test's own CPUs, where that is measured as it runs.
enum class ServerCpus { kOne, kUnpinned };
// The SpawnOptions::cpus for it (fails the test when the affinity cannot
// be read), and a name for test cases.
std::vector<int> CpusFor(ServerCpus where);
const char* Name(ServerCpus where);

// The path of the built server, or of the one UseServerBinary chose.
std::string ServerBinary();
void UseServerBinary(std::string path);

}  // namespace connserver::testing
