// The real binary with standard error each kind of descriptor it meets:
// regular files on several file systems, pipes, a FIFO, a stream socket
// as a journal gives, a terminal and /dev/null. Every line is one plain
// write whatever the kind, so every kind serves at the same cost, logs
// every connection once, and lets a stop end within its bound where the
// output stalls.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/base/unique_fd.hpp"
#include "tests/support/client.hpp"
#include "tests/support/kernel_state.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/stalling_file_system.hpp"

namespace connserver::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCreationLine = "Server created on address: localhost:3000\n";
constexpr char kShutdownMessage[] = "Gracefully shutting down the server";

enum class Kind { kFileHere, kFileTmpfs, kFileXfs, kFileBtrfs, kPipe, kFifo, kStreamSocket, kTerminal, kDevNull };

const char* Name(Kind k) {
  switch (k) {
    case Kind::kFileHere: return "FileOnTheBuildsFileSystem";
    case Kind::kFileTmpfs: return "FileOnTmpfs";
    case Kind::kFileXfs: return "FileOnXfs";
    case Kind::kFileBtrfs: return "FileOnBtrfs";
    case Kind::kPipe: return "Pipe";
    case Kind::kFifo: return "Fifo";
    case Kind::kStreamSocket: return "StreamSocket";
    case Kind::kTerminal: return "Terminal";
    case Kind::kDevNull: return "DevNull";
  }
  return "";
}

void PrintTo(Kind k, std::ostream* os) { *os << Name(k); }

bool IsFile(Kind k) { return k == Kind::kFileHere || k == Kind::kFileTmpfs || k == Kind::kFileXfs || k == Kind::kFileBtrfs; }

// A regular file opened for appending, as `2>>log` opens it, in `dir`; and a
// descriptor to read it back by, which outlives the name.
std::string OpenFileIn(const std::string& dir, UniqueFd& writer, UniqueFd& reader) {
  std::string path = dir + "/connserver-stderr-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return "mkstemp in " + dir + ": " + std::strerror(errno);
  reader = UniqueFd(fd);
  writer = UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ::unlink(path.c_str());
  return writer.Valid() ? "" : std::string("open: ") + std::strerror(errno);
}

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A file on a loop-mounted file system made for the test with `mkfs`. The
// mount is detached at once (MNT_DETACH): the open descriptors keep the
// file system, and the loop device frees itself with it.
std::string OpenFileOnLoopMount(const char* mkfs, const char* type, UniqueFd& writer, UniqueFd& reader) {
  if (!Run(std::string("command -v ") + mkfs)) {
    return std::string(mkfs) + " is not installed (Debian: " + (std::string(type) == "xfs" ? "xfsprogs" : "btrfs-progs") +
           ")";
  }
  if (::geteuid() != 0) return std::string("mounting ") + type + " takes root";
  char dir[] = "/tmp/connserver-loop-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
  const std::string image = std::string(dir) + ".img";
  std::string why;
  {
    const UniqueFd img(::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // Sparse: the smallest size both mkfs accept.
    if (!img.Valid() || ::ftruncate(img.Get(), 320 << 20) != 0) why = std::string("image: ") + std::strerror(errno);
  }
  if (why.empty() && !Run(std::string(mkfs) + " -q -f " + image)) why = std::string(mkfs) + " failed";
  if (why.empty() && !Run(std::string("mount -t ") + type + " -o loop " + image + " " + dir)) {
    why = std::string("cannot loop-mount ") + type + " here";
  }
  if (why.empty()) {
    why = OpenFileIn(dir, writer, reader);
    ::umount2(dir, MNT_DETACH);
  }
  ::unlink(image.c_str());
  ::rmdir(dir);
  return why;
}

// Standard error of one kind: the descriptor the server gets, and what the
// test reads it by.
class Sink {
 public:
  explicit Sink(Kind kind) : kind_(kind) {
    switch (kind) {
      case Kind::kFileHere: why_ = OpenFileIn(".", writer_, reader_); break;
      case Kind::kFileTmpfs: {
        struct statfs fs {};
        if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994 /* TMPFS_MAGIC */) {
          why_ = "/dev/shm is no tmpfs here";
        } else {
          why_ = OpenFileIn("/dev/shm", writer_, reader_);
        }
        break;
      }
      case Kind::kFileXfs: why_ = OpenFileOnLoopMount("mkfs.xfs", "xfs", writer_, reader_); break;
      case Kind::kFileBtrfs: why_ = OpenFileOnLoopMount("mkfs.btrfs", "btrfs", writer_, reader_); break;
      case Kind::kPipe: {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        reader_ = UniqueFd(fds[0]);
        writer_ = UniqueFd(fds[1]);
        // One page, so that a stall comes after a few lines.
        EXPECT_GT(::fcntl(writer_.Get(), F_SETPIPE_SZ, 4096), 0);
        break;
      }
      case Kind::kFifo: {
        char dir[] = "/tmp/connserver-fifo-XXXXXX";
        EXPECT_NE(::mkdtemp(dir), nullptr);
        const std::string path = std::string(dir) + "/log";
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
        reader_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        writer_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        EXPECT_EQ(::fcntl(reader_.Get(), F_SETFL, 0), 0);
        EXPECT_GT(::fcntl(writer_.Get(), F_SETPIPE_SZ, 4096), 0);
        ::unlink(path.c_str());
        ::rmdir(dir);
        break;
      }
      case Kind::kStreamSocket: {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        reader_ = UniqueFd(fds[0]);
        writer_ = UniqueFd(fds[1]);
        // What the journal does to a stream of its own: it only reads.
        EXPECT_EQ(::shutdown(reader_.Get(), SHUT_WR), 0);
        const int small = 4096;
        static_cast<void>(::setsockopt(writer_.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
        static_cast<void>(::setsockopt(reader_.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
        break;
      }
      case Kind::kTerminal: {
        reader_ = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!reader_.Valid() || ::grantpt(reader_.Get()) != 0 || ::unlockpt(reader_.Get()) != 0) {
          why_ = std::string("no pseudo-terminal: ") + std::strerror(errno);
          break;
        }
        writer_ = UniqueFd(::open(::ptsname(reader_.Get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
        termios raw{};
        // Raw, so that what is read is what was written (no \r added).
        if (!writer_.Valid() || ::tcgetattr(writer_.Get(), &raw) != 0) {
          why_ = std::string("pseudo-terminal: ") + std::strerror(errno);
          break;
        }
        ::cfmakeraw(&raw);
        EXPECT_EQ(::tcsetattr(writer_.Get(), TCSANOW, &raw), 0);
        break;
      }
      case Kind::kDevNull: writer_ = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)); break;
    }
    if (why_.empty() && reader_.Valid() && !IsFile(kind)) {
      readerThread_ = std::thread([this] { Read(); });
    }
  }
  ~Sink() { Finish(); }

  const std::string& Why() const { return why_; }
  int Fd() const { return writer_.Get(); }

  // Stops reading: a reader that stays but no longer reads. A read under
  // way still returns what it finds; Parked tells when none is left.
  void Pause() { paused_ = true; }
  bool Parked() const { return parked_; }

  // All that was written, once the server has exited: our own copy of the
  // server's descriptor is closed first, so that a reader sees the end.
  std::string Finish() {
    writer_.Reset();
    paused_ = false;
    if (readerThread_.joinable()) readerThread_.join();
    if (IsFile(kind_) && reader_.Valid()) {
      char buf[65536];
      ssize_t n;
      off_t at = 0;
      while ((n = ::pread(reader_.Get(), buf, sizeof buf, at)) > 0) {
        text_.append(buf, static_cast<std::size_t>(n));
        at += n;
      }
      reader_.Reset();
    }
    return text_;
  }

 private:
  void Read() {
    char buf[65536];
    for (;;) {
      if (paused_) {
        parked_ = true;
        std::this_thread::sleep_for(1ms);
        continue;
      }
      parked_ = false;
      const ssize_t n = ::read(reader_.Get(), buf, sizeof buf);
      if (n > 0) {
        text_.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        return;  // the end, or EIO: a terminal whose other side is all closed
      }
    }
  }

  const Kind kind_;
  std::string why_;
  UniqueFd writer_;
  UniqueFd reader_;
  std::atomic<bool> paused_{false};
  std::atomic<bool> parked_{false};
  std::thread readerThread_;
  std::string text_;  // the reader thread's until it is joined
};

std::vector<std::string> SplitLines(const std::string& text, std::string* partial) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start + 1));
  }
  *partial = text.substr(start);
  return lines;
}

bool IsConnectionLine(const std::string& line) {
  return line.size() > 21 && line.find("Got new connection from ") == 20 &&
         IsLogLine(line, line.substr(20, line.size() - 21));
}

// The thread of `pid` named `name`, or 0.
pid_t ThreadNamed(pid_t pid, const std::string& name) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream comm(entry.path() / "comm");
    std::string got;
    if (std::getline(comm, got) && got == name) return static_cast<pid_t>(std::stol(entry.path().filename()));
  }
  return 0;
}

struct Served {
  std::vector<FloodResult> clients;
  std::chrono::microseconds cpu{};
  // How often the handler went to sleep meanwhile: on one CPU the accept
  // loop serves every connection itself, whatever standard error is, and
  // the handler sleeps throughout.
  unsigned long long handlerSleeps = 0;
  std::optional<int> status;
  std::string output;
};

constexpr std::size_t kConnections = 3000;

// Starts the server with standard error `sink`, serves a flood of clients
// to the end, and stops it with SIGTERM.
Served ServeAFlood(Sink& sink, ServerCpus cpus) {
  Served s;
  SpawnOptions options;
  options.stderrTo = sink.Fd();
  options.cpus = CpusFor(cpus);
  ServerProcess server(options);
  EXPECT_EQ(server.WaitForStdoutLine(), kCreationLine);
  EXPECT_TRUE(server.WaitUntilListening());
  const auto before = server.CpuTime();
  // Named by the thread itself once it runs, which may be after the port
  // listens.
  pid_t handler = 0;
  EXPECT_TRUE(WaitUntil([&] { return (handler = ThreadNamed(server.Pid(), "conn-handler")) != 0; }));
  const auto sleptBefore = server.VoluntarySwitches(handler);
  FloodOptions flood;
  flood.connections = kConnections;
  flood.inFlight = 16;
  flood.deadline = 30s;
  s.clients = RunFlood(flood);
  const auto after = server.CpuTime();
  if (before && after) s.cpu = *after - *before;
  const auto sleptAfter = server.VoluntarySwitches(handler);
  if (sleptBefore && sleptAfter) s.handlerSleeps = *sleptAfter - *sleptBefore;
  const auto sent = Clock::now();
  server.Signal(SIGTERM);
  s.status = server.Wait(5s);
  EXPECT_LT(Clock::now() - sent, 600ms) << "a stop with nothing stalled took this long";
  s.output = sink.Finish();
  return s;
}

using KindCase = std::tuple<Kind, ServerCpus>;

std::string CaseName(const ::testing::TestParamInfo<KindCase>& p) {
  return std::string(Name(std::get<0>(p.param))) + "_" + Name(std::get<1>(p.param));
}

class StderrKind : public ::testing::TestWithParam<KindCase> {};

// Every connection's line once, whole, and the shutdown's; served at the
// cost of a server that writes to /dev/null, measured side by side.
TEST_P(StderrKind, LogsEveryConnectionOnceWholeAtTheCostOfDevNull) {
  const auto [kind, cpus] = GetParam();
  Sink sink(kind);
  if (!sink.Why().empty()) GTEST_SKIP() << sink.Why();
  // Side by side, interleaved, the cheaper run of each counting: with
  // several CPUs the hand-off's way is measured as the server runs, and
  // one run can differ from the next by the way it chose; on a machine
  // busy with other tests (two CPUs, ctest -j), a run can be charged for
  // the others' wake-ups. Two rounds, and up to two more while the cost
  // is over the bound: a cost that is real stays over it in every round.
  // 10 ms clock ticks: a few of them either way is noise, not cost.
  const auto slack = std::chrono::microseconds(30'000);
  Served base;
  Served got;  // the first run's clients and lines, the cheaper run's cost
  for (int round = 0; round < 4; ++round) {
    if (round >= 2 && got.cpu <= base.cpu * 3 / 2 + slack) break;
    Sink devNull(Kind::kDevNull);
    const Served b = ServeAFlood(devNull, cpus);
    std::optional<Sink> again;
    if (round > 0) again.emplace(kind);
    Served g = ServeAFlood(round == 0 ? sink : *again, cpus);
    for (const Served* s : std::initializer_list<const Served*>{&b, &g}) {
      ASSERT_TRUE(s->status) << "still running after SIGTERM";
      ASSERT_TRUE(WIFEXITED(*s->status)) << "ended by signal " << WTERMSIG(*s->status);
      EXPECT_EQ(WEXITSTATUS(*s->status), 0);
    }
    if (round == 0 || b.cpu < base.cpu) base.cpu = b.cpu;
    if (round == 0) {
      got = std::move(g);
    } else if (g.cpu < got.cpu) {
      got.cpu = g.cpu;
      got.handlerSleeps = g.handlerSleeps;
    }
  }
  std::map<std::string, int> unlogged;
  for (const auto& c : got.clients) {
    ASSERT_TRUE(c.connected && c.closedByServer && c.error == 0) << "a client was not served";
    ++unlogged[ConnectionMessage(c.family, c.localPort) + "\n"];
  }
  EXPECT_LE(got.cpu, base.cpu * 3 / 2 + slack)
      << "CPU for " << kConnections << " connections: " << got.cpu.count() << " us against "
      << base.cpu.count() << " us with /dev/null";
  if (cpus == ServerCpus::kOne) {
    EXPECT_LT(got.handlerSleeps, kConnections / 20) << "the accept loop handed connections over on one CPU";
  }
  RecordProperty("cpu_us", static_cast<int>(got.cpu.count()));
  RecordProperty("cpu_us_dev_null", static_cast<int>(base.cpu.count()));
  if (kind == Kind::kDevNull) return;
  std::string partial;
  const auto lines = SplitLines(got.output, &partial);
  EXPECT_EQ(partial, "") << "a torn last line";
  std::size_t shutdowns = 0;
  for (const auto& line : lines) {
    if (IsLogLine(line, kShutdownMessage)) {
      ++shutdowns;
      continue;
    }
    ASSERT_TRUE(IsConnectionLine(line)) << "torn or foreign: " << line;
    EXPECT_GE(--unlogged[line.substr(20)], 0) << "logged more often than connected: " << line;
  }
  EXPECT_EQ(shutdowns, 1u);
  EXPECT_EQ(lines.size(), kConnections + 1);
}

const auto kAllKinds = ::testing::Values(Kind::kFileHere, Kind::kFileTmpfs, Kind::kFileXfs, Kind::kFileBtrfs,
                                         Kind::kPipe, Kind::kFifo, Kind::kStreamSocket, Kind::kTerminal,
                                         Kind::kDevNull);
const auto kBothCpus = ::testing::Values(ServerCpus::kOne, ServerCpus::kUnpinned);

INSTANTIATE_TEST_SUITE_P(Kinds, StderrKind, ::testing::Combine(kAllKinds, kBothCpus), CaseName);

// The kinds whose reader can stall the server's writes by not reading.
class StalledStderrKind : public ::testing::TestWithParam<KindCase> {};

// With the handler blocked in a write that never returns, clients queued
// behind it and the accept loop waiting to hand one over: SIGTERM closes
// the port at once and ends the process with status 0 within the bound.
// Nothing torn is left but, on a socket or a terminal, the very last line,
// cut where the exit found it.
TEST_P(StalledStderrKind, ASigtermClosesThePortAtOnceAndEndsWithStatusZeroWithinTheBound) {
  const auto [kind, cpus] = GetParam();
  Sink sink(kind);
  if (!sink.Why().empty()) GTEST_SKIP() << sink.Why();
  SpawnOptions options;
  options.stderrTo = sink.Fd();
  options.cpus = CpusFor(cpus);
  ServerProcess server(options);
  ASSERT_EQ(server.WaitForStdoutLine(), kCreationLine);
  ASSERT_TRUE(server.WaitUntilListening());
  sink.Pause();
  std::atomic<bool> stop{false};
  auto clients = std::async(std::launch::async, [&stop] {
    FloodOptions flood;
    flood.connections = 3000;
    flood.inFlight = 16;
    flood.deadline = 5s;
    flood.stop = &stop;
    return RunFlood(flood);
  });
  const bool stalled = WaitUntil(
      [&] {
        const auto backlog = AcceptQueueLength(3000);
        return backlog && *backlog >= 4 && AnyThreadInSyscall(server.Pid(), SYS_write);
      },
      10s);
  std::optional<int> status;
  bool portClosed = false;
  Clock::duration took{};
  if (stalled) {
    const auto sent = Clock::now();
    server.Signal(SIGTERM);
    portClosed = WaitUntil([] { return !PortIsListening(3000); }, 300ms);
    status = server.Wait(std::chrono::ceil<std::chrono::milliseconds>(600ms - (Clock::now() - sent)));
    took = Clock::now() - sent;
    if (!status) status = server.Wait(5s);
  }
  stop = true;
  const auto results = clients.get();
  ASSERT_TRUE(stalled) << "the output never stalled the server";
  EXPECT_TRUE(portClosed) << "the port stayed open after SIGTERM";
  ASSERT_TRUE(status) << "still running 5 s after SIGTERM";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_LT(took, 600ms);
  RecordProperty("signal_to_exit_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  std::map<std::string, int> unlogged;
  for (const auto& c : results) {
    if (c.connected) ++unlogged[ConnectionMessage(c.family, c.localPort) + "\n"];
  }
  std::string partial;
  const auto lines = SplitLines(sink.Finish(), &partial);
  if (kind == Kind::kPipe || kind == Kind::kFifo) {
    EXPECT_EQ(partial, "") << "a line of less than PIPE_BUF bytes was torn";
  }
  for (const auto& line : lines) {
    if (IsLogLine(line, kShutdownMessage)) continue;
    ASSERT_TRUE(IsConnectionLine(line)) << "torn or foreign: " << line;
    EXPECT_GE(--unlogged[line.substr(20)], 0) << "logged more often than connected: " << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StalledStderrKind,
                         ::testing::Combine(::testing::Values(Kind::kPipe, Kind::kFifo, Kind::kStreamSocket,
                                                              Kind::kTerminal),
                                            kBothCpus),
                         CaseName);

// No thread to spare: RLIMIT_NPROC reached once the server has started,
// and standard error a FUSE file whose writes are held, or a stream socket
// whose reader has stopped, with the server idle: the shutdown line's own
// write is what blocks. The stop needs no new thread, so SIGTERM still
// closes the port at once and ends the process with status 0 within the
// bound. RLIMIT_NPROC binds no root process, so the server runs as nobody.
enum class Stall { kFuseFile, kStreamSocket };

// Sets RLIMIT_NPROC of `pid`, which runs as `user`, to none at all; 0, or
// the errno of what failed. Lowering another process's limit takes no
// privilege for a process of its own user, and this one may lack
// CAP_SYS_RESOURCE: a child of that user does it.
int AllowNoMoreThreads(pid_t pid, uid_t user) {
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit none{0, 0};
    if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0 ||
        ::prlimit(pid, RLIMIT_NPROC, &none, nullptr) != 0) {
      ::_exit(errno);
    }
    ::_exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return errno;
  return WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
}

// Why a child of this process cannot become `user` and run the server as
// it does, or empty when it can: not in a user namespace that maps root
// alone (the suite's own, where CAP_NET_ADMIN is missing), nor with the
// binary where that user cannot reach it (a clone in root's home).
std::string WhyNotAs(uid_t user) {
  const std::string binary = ServerBinary();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) {
      ::_exit(1);
    }
    ::_exit(::access(binary.c_str(), X_OK) == 0 ? 0 : 2);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "fork failed";
  switch (WEXITSTATUS(status)) {
    case 0:
      return {};
    case 1:
      return "cannot switch to the user here (a user namespace that maps root alone)";
    default:
      return "the user cannot run " + binary;
  }
}

class NoThreadToSpare : public ::testing::TestWithParam<Stall> {};

TEST_P(NoThreadToSpare, ASigtermStillEndsTheProcessWithStatusZeroWithinTheBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the server as another user takes root";
  constexpr uid_t kNobody = 65534;
  if (const std::string why = WhyNotAs(kNobody); !why.empty()) GTEST_SKIP() << "running the server as nobody: " << why;
  std::unique_ptr<StallingFileSystem> fs;
  std::unique_ptr<Sink> sink;
  int fd = -1;
  if (GetParam() == Stall::kFuseFile) {
    fs = std::make_unique<StallingFileSystem>(true);
    if (!fs->Why().empty()) GTEST_SKIP() << fs->Why();
    fd = fs->LogFd();
  } else {
    sink = std::make_unique<Sink>(Kind::kStreamSocket);
    fd = sink->Fd();
  }
  SpawnOptions options;
  options.stderrTo = fd;
  options.runAsUser = kNobody;
  ServerProcess server(options);
  ASSERT_EQ(server.WaitForStdoutLine(), kCreationLine);
  ASSERT_TRUE(server.WaitUntilListening());
  const auto first = ConnectAndWaitForClose(AF_INET);
  ASSERT_TRUE(first.closedByServer);

  ASSERT_EQ(AllowNoMoreThreads(server.Pid(), kNobody), 0) << std::strerror(AllowNoMoreThreads(server.Pid(), kNobody));
  if (fs) {
    fs->Stall();
  } else {
    sink->Pause();
    // Wakes a read under way, so that the reader parks.
    ASSERT_EQ(::send(fd, "\n", 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(WaitUntil([&] { return sink->Parked(); }));
    // Filled from our side of the same socket, without waiting: the
    // server's next write finds no room.
    const std::string junk(4096, 'j');
    while (::send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
  }
  const auto sent = Clock::now();
  server.Signal(SIGTERM);
  EXPECT_TRUE(WaitUntil([] { return !PortIsListening(3000); }, 300ms)) << "the port stayed open after SIGTERM";
  if (fs) {
    EXPECT_TRUE(fs->WaitForHeldWrites(1, 300ms)) << "the shutdown line never reached the file system";
  }
  auto status = server.Wait(std::chrono::ceil<std::chrono::milliseconds>(600ms - (Clock::now() - sent)));
  const auto took = Clock::now() - sent;
  if (!status) status = server.Wait(5s);
  ASSERT_TRUE(status) << "still running 5 s after SIGTERM";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_LT(took, 600ms);
}

INSTANTIATE_TEST_SUITE_P(Stalls, NoThreadToSpare, ::testing::Values(Stall::kFuseFile, Stall::kStreamSocket),
                         [](const auto& p) {
                           return std::string(p.param == Stall::kFuseFile ? "FuseFile" : "StreamSocket");
                         });

// RLIMIT_NPROC allowing the first thread alone, from the start: nothing
// the server needs can start, and still the creation line comes first,
// then the one error with its context once. The user is one of the test's
// own that nothing else runs as, so that the count is the server's alone.
TEST(NoSecondThread, TheCreationLineStillComesFirstThenTheErrorWithStatusOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the server as another user takes root";
  const uid_t user = 60000 + static_cast<uid_t>(::getpid() % 5000);
  if (const std::string why = WhyNotAs(user); !why.empty()) GTEST_SKIP() << "running the server as " << user << ": " << why;
  SpawnOptions options;
  options.runAsUser = user;
  options.maxProcesses = 1;
  ServerProcess server(options);
  const auto status = server.Wait(5s);
  ASSERT_TRUE(status) << "still running with no thread to start";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(server.Stdout(), kCreationLine);
  const auto lines = server.StderrLines();
  ASSERT_EQ(lines.size(), 1u) << server.Stderr();
  EXPECT_TRUE(IsLogLine(lines[0], "Failed to start the stop deadline: pthread_create: resource temporarily unavailable"))
      << lines[0];
}

}  // namespace
}  // namespace connserver::testing
