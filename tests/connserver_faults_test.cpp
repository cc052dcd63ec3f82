// The real binary under faults: descriptor shortage, floods of clients
// that misbehave, signal storms under load, and output that has nowhere to
// go.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/stop_deadline.hpp"
#include "tests/support/client.hpp"
#include "tests/support/kernel_state.hpp"
#include "tests/support/server_process.hpp"

namespace connserver::testing {
namespace {

constexpr std::string_view kCreationLine = "Server created on address: localhost:3000\n";
constexpr char kShutdownMessage[] = "Gracefully shutting down the server";

using Clock = std::chrono::steady_clock;

// Floods open hundreds of sockets at once; the test process must not be
// the one that runs short.
void RaiseOwnDescriptorLimit() {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

struct ServingProcess : ServerProcess {
  explicit ServingProcess(const SpawnOptions& options = {}) : ServerProcess(options) {
    EXPECT_EQ(WaitForStdoutLine(), kCreationLine);
    EXPECT_TRUE(WaitUntilListening());
  }
};

// Whether the server has caught up: nothing in its accept queue, the
// accept loop back in accept, no thread of it running, and nothing it
// wrote still in the pipe.
bool WaitUntilIdle(ServerProcess& server) {
  return WaitUntil([&] {
    return AcceptQueueLength(3000) == 0u && AnyThreadInSyscall(server.Pid(), SYS_accept4) &&
           !AnyThreadRunning(server.Pid()) && server.StderrBytesWaiting() == 0;
  });
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Seconds(std::chrono::microseconds d) { return std::chrono::duration<double>(d).count(); }

// The messages of standard error, each checked to be a whole log line of
// one of the two kinds the server writes; nothing may follow the last
// newline.
std::vector<std::string> LoggedMessages(ServerProcess& server) {
  static const std::regex kConnection(R"(^Got new connection from (127\.0\.0\.1|\[::1\]):[1-9][0-9]{0,4}$)");
  const std::string all = server.Stderr();
  EXPECT_TRUE(all.empty() || all.back() == '\n') << "a partial last line";
  std::vector<std::string> messages;
  std::size_t malformed = 0;
  for (const auto& line : server.StderrLines()) {
    const std::string message = line.size() > 21 ? line.substr(20, line.size() - 21) : std::string();
    const bool wellFormed = IsLogLine(line, message) &&
                            (message == kShutdownMessage || std::regex_match(message, kConnection));
    if (!wellFormed && ++malformed <= 5) {
      ADD_FAILURE() << "malformed log line: " << line;
    }
    messages.push_back(message);
  }
  EXPECT_EQ(malformed, 0u);
  return messages;
}

std::size_t Count(const std::vector<std::string>& messages, std::string_view wanted) {
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), wanted));
}

// Every connection a client saw through is logged exactly once, one that
// reset at once at most once (the server may or may not have accepted it
// by then), and nothing else is logged but the shutdown line. Source ports
// can come round again within a flood, so messages are counted.
void ExpectEachConnectionLoggedOnce(const std::vector<std::string>& logged,
                                    const std::vector<FloodResult>& clients) {
  std::map<std::string, std::size_t> required;
  std::map<std::string, std::size_t> optional;
  for (const auto& c : clients) {
    if (c.connected) {
      ++(c.kind == ClientKind::kResets ? optional : required)[ConnectionMessage(c.family, c.localPort)];
    }
  }
  std::map<std::string, std::size_t> seen;
  for (const auto& m : logged) {
    if (m != kShutdownMessage) {
      ++seen[m];
    }
  }
  std::size_t wrong = 0;
  for (const auto& [message, n] : required) {
    const std::size_t got = seen.count(message) ? seen[message] : 0;
    const std::size_t most = n + (optional.count(message) ? optional[message] : 0);
    if ((got < n || got > most) && ++wrong <= 5) {
      ADD_FAILURE() << message << " logged " << got << " times for " << n << " connections";
    }
  }
  for (const auto& [message, got] : seen) {
    const std::size_t most = (required.count(message) ? required[message] : 0) +
                             (optional.count(message) ? optional[message] : 0);
    if (got > most && ++wrong <= 5) {
      ADD_FAILURE() << message << " logged " << got << " times for " << most << " connections";
    }
  }
  EXPECT_EQ(wrong, 0u);
}

// Every client that got through, reset ones aside, saw the server close
// its connection without a byte sent; none failed.
void ExpectEveryClientClosed(const std::vector<FloodResult>& clients) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto& c = clients[i];
    const bool ok = c.connected && c.error == 0 && c.received.empty() &&
                    (c.kind == ClientKind::kResets || c.closedByServer);
    if (!ok && ++bad <= 5) {
      ADD_FAILURE() << "client " << i << " (" << ClientKindName(c.kind) << ", port " << c.localPort
                    << "): connected " << c.connected << ", closed " << c.closedByServer << ", error " << c.error
                    << ", received " << c.received.size() << " bytes";
    }
  }
  EXPECT_EQ(bad, 0u) << "of " << clients.size() << " clients";
}

void ExpectCleanShutdown(ServerProcess& server, std::chrono::milliseconds within = 5s) {
  const auto status = server.Wait(within);
  ASSERT_TRUE(status) << "still running " << within.count() << " ms after the signal";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(Count(LoggedMessages(server), kShutdownMessage), 1u);
}

// ---------------------------------------------------------------------------
// Descriptor shortage: accept fails with EMFILE for real, the connections
// wait in the backlog, and the server backs off instead of spinning.

struct ShortageCase {
  const char* name;
  std::size_t freeDescriptors;  // numbers left under the lowered limit
  bool releaseLater;            // restore the limit once the burst has landed
};

// The soft limit under which exactly `wanted` descriptor numbers are free,
// given the numbers in use: the (wanted+1)-th free number.
rlim_t LimitLeavingFree(const std::vector<int>& open, std::size_t wanted) {
  std::size_t free = 0;
  for (int n = 0;; ++n) {
    if (std::find(open.begin(), open.end(), n) != open.end()) {
      continue;
    }
    if (free++ == wanted) {
      return static_cast<rlim_t>(n);
    }
  }
}

void PrintTo(const ShortageCase& c, std::ostream* os) { *os << c.name; }

// UndefinedBehaviorSanitizer's vptr check probes memory through a pipe(2)
// of its own. With no descriptor free the probe fails, and it reports a
// bogus error (in libstdc++'s shared_ptr, which the back-off's
// condition_variable_any holds) and ends the server: a shortage cannot be
// tested in a build that carries the check. It shows as an import of the
// check's handler in the server binary.
bool ServerBinaryContains(std::string_view text) {
  std::ifstream in(ServerBinary(), std::ios::binary);
  std::string image;
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    image.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  return image.find(text) != std::string::npos;
}

bool ServerCarriesVptrCheck() { return ServerBinaryContains("__ubsan_handle_dynamic_type_cache_miss"); }

class DescriptorShortage : public ::testing::TestWithParam<ShortageCase> {};

// CPU time comes in clock ticks (10 ms); a burst served in a few
// milliseconds may still be charged one or two. A spinning server burns
// the whole wall time, far past this.
constexpr double kCpuTicksSlack = 0.05;

TEST_P(DescriptorShortage, ABurstIsServedWithoutSpinningOrExiting) {
  RaiseOwnDescriptorLimit();
  constexpr rlim_t kStartLimit = 32;
  constexpr std::size_t kBurst = 300;
  if (ServerCarriesVptrCheck()) {
    GTEST_SKIP() << "UBSan's vptr check needs free descriptors of its own; build without it "
                    "(-fno-sanitize=vptr) to test a shortage";
  }
  SpawnOptions options;
  options.maxFiles = kStartLimit;
  ServingProcess server(options);
  ASSERT_TRUE(server.SetOpenFileSoftLimit(LimitLeavingFree(server.OpenDescriptors(), GetParam().freeDescriptors)));
  // accept(2) takes its descriptor number before it waits, so the accept
  // already waiting got one under the old limit. A first client uses it
  // up; from then on the new limit holds.
  const auto primer = ConnectAndWaitForClose(AF_INET);
  ASSERT_TRUE(primer.closedByServer);
  ASSERT_TRUE(server.WaitForStderrLines(1));
  FloodResult primerResult;
  primerResult.connected = true;
  primerResult.localPort = primer.localPort;
  primerResult.closedByServer = true;

  const auto cpuStart = server.CpuTime();
  ASSERT_TRUE(cpuStart);
  const auto start = Clock::now();
  std::atomic<std::size_t> established{0};
  FloodOptions flood;
  flood.connections = kBurst;
  flood.inFlight = kBurst;
  flood.deadline = 60s;
  flood.established = &established;
  auto clients = std::async(std::launch::async, [&flood] { return RunFlood(flood); });

  // The kernel completes every handshake; the connections queue up in the
  // backlog for the server to take when it can.
  while (established.load() < kBurst && Clock::now() - start < 10s) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(established.load(), kBurst) << "the burst never landed; the server logged:\n" << server.Stderr();

  if (GetParam().releaseLater) {
    // A second and a half of nothing but failed accepts: well past the
    // point where the back-off reaches its longest wait. Backing off from
    // 5 ms to 1 s, the loop waits a handful of times in it; each wait is a
    // voluntary context switch, and a loop that waits a millisecond or less
    // makes hundreds. A loop that does not wait at all shows in CPU time.
    // The accept loop runs on the main thread, whose id is the pid; other
    // threads (a sanitizer's among them) may wake now and then.
    const auto windowStart = Clock::now();
    const auto cpuBefore = server.CpuTime();
    const auto switchesBefore = server.VoluntarySwitches(server.Pid());
    ASSERT_TRUE(cpuBefore && switchesBefore);
    std::this_thread::sleep_for(1500ms);
    const auto cpu = server.CpuTime();
    const auto switches = server.VoluntarySwitches(server.Pid());
    ASSERT_TRUE(cpu && switches);
    const double busy = Seconds(*cpu - *cpuBefore);
    const double wall = Seconds(Clock::now() - windowStart);
    const auto waits = *switches - *switchesBefore;
    RecordProperty("shortage_cpu_ms", static_cast<int>(busy * 1000));
    RecordProperty("shortage_wall_ms", static_cast<int>(wall * 1000));
    RecordProperty("shortage_voluntary_switches", static_cast<int>(waits));
    EXPECT_LT(busy, 0.05 * wall + kCpuTicksSlack) << "the server spins while it has no descriptor to accept with";
    EXPECT_LT(waits, 50u) << "the server retries accept without backing off while it has no descriptor";
    EXPECT_EQ(server.StderrLines().size(), 1u) << "accepted a connection without a descriptor for it";
    ASSERT_FALSE(server.Wait(0ms)) << "the server exited on EMFILE";
    ASSERT_TRUE(server.SetOpenFileSoftLimit(kStartLimit));
  }

  auto results = clients.get();
  const auto cpuEnd = server.CpuTime();
  ASSERT_TRUE(cpuEnd);
  const double wall = Seconds(Clock::now() - start);
  const double busy = Seconds(*cpuEnd - *cpuStart);
  RecordProperty("burst_cpu_ms", static_cast<int>(busy * 1000));
  RecordProperty("burst_wall_ms", static_cast<int>(wall * 1000));
  EXPECT_LT(busy, 0.5 * wall + kCpuTicksSlack) << "the server spins while descriptors are short";
  EXPECT_LT(wall, 30.0) << "serving the burst took too long";
  ExpectEveryClientClosed(results);
  results.push_back(primerResult);
  ASSERT_TRUE(server.WaitForStderrLines(results.size()));
  ExpectEachConnectionLoggedOnce(LoggedMessages(server), results);

  ASSERT_FALSE(server.Wait(0ms)) << "the server exited during the shortage";
  server.Signal(SIGTERM);
  ExpectCleanShutdown(server);
}

INSTANTIATE_TEST_SUITE_P(Limits, DescriptorShortage,
                         ::testing::Values(ShortageCase{"NoneFreeUntilReleased", 0, true},
                                           ShortageCase{"OneFree", 1, false}, ShortageCase{"TwoFree", 2, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Floods: thousands of connections from several threads at once, some of
// them misbehaving; none may disturb another's line or close.

struct FloodCase {
  const char* name;
  std::vector<ClientKind> kinds;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class Flood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(Flood, EveryClientIsClosedAndLoggedOnceInWholeLines) {
  RaiseOwnDescriptorLimit();
  constexpr int kThreads = 6;
  constexpr std::size_t kPerThread = 700;
  ServingProcess server;
  const auto start = Clock::now();
  FloodOptions options;
  options.connections = kPerThread;
  options.inFlight = 48;
  options.kinds = GetParam().kinds;
  options.deadline = 60s;
  // Threads start at different points of the cycles, so every kind meets
  // both families.
  BackgroundFlood floods(options, kThreads, [](FloodOptions& flood, int t) {
    std::rotate(flood.kinds.begin(), flood.kinds.begin() + t % static_cast<int>(flood.kinds.size()),
                flood.kinds.end());
    flood.families = t % 2 ? std::vector<int>{AF_INET6, AF_INET} : std::vector<int>{AF_INET, AF_INET6};
  });
  const auto clients = floods.Wait();
  const double wall = Seconds(Clock::now() - start);
  RecordProperty("connections", static_cast<int>(clients.size()));
  RecordProperty("connections_per_second", static_cast<int>(static_cast<double>(clients.size()) / wall));
  ASSERT_EQ(clients.size(), kThreads * kPerThread);
  ExpectEveryClientClosed(clients);

  std::size_t mustLog = 0;
  for (const auto& c : clients) {
    mustLog += c.kind == ClientKind::kResets ? 0 : 1;
  }
  ASSERT_TRUE(server.WaitForStderrLines(mustLog));
  // Lines for reset clients may still be on their way: the count is read
  // once the server has nothing left to do.
  ASSERT_TRUE(WaitUntilIdle(server)) << "the server kept busy after the flood";
  const auto logged = LoggedMessages(server);
  ExpectEachConnectionLoggedOnce(logged, clients);
  std::size_t resets = 0;
  for (const auto& c : clients) {
    resets += c.kind == ClientKind::kResets ? 1 : 0;
  }
  RecordProperty("reset_clients", static_cast<int>(resets));
  RecordProperty("reset_clients_logged", static_cast<int>(logged.size() - mustLog));

  ASSERT_FALSE(server.Wait(0ms)) << "the flood ended the server";
  server.Signal(SIGTERM);
  ExpectCleanShutdown(server);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, Flood,
    ::testing::Values(FloodCase{"Silent", {ClientKind::kSilent}},
                      FloodCase{"Mixed",
                                {ClientKind::kSilent, ClientKind::kResets, ClientKind::kSends,
                                 ClientKind::kHalfCloses, ClientKind::kSilent}},
                      FloodCase{"MostlyResets",
                                {ClientKind::kResets, ClientKind::kResets, ClientKind::kResets,
                                 ClientKind::kSilent}}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Signal storms under load: however many shutdown signals come, from
// however many senders, there is one shutdown and status 0.

struct StormCase {
  const char* name;
  std::vector<int> signals;  // cycled through by each sender
  int senders;
  bool ignoreSigintAtStart;
};

void PrintTo(const StormCase& c, std::ostream* os) { *os << c.name; }

class SignalStorm : public ::testing::TestWithParam<StormCase> {};

TEST_P(SignalStorm, DuringAFloodGivesOneShutdownAndStatusZero) {
  RaiseOwnDescriptorLimit();
  SpawnOptions options;
  options.ignoreSigint = GetParam().ignoreSigintAtStart;
  ServingProcess server(options);
  FloodOptions flood;
  flood.connections = 20000;  // never reached: the storm ends it first
  flood.inFlight = 32;
  flood.kinds = {ClientKind::kSilent, ClientKind::kSends, ClientKind::kResets, ClientKind::kHalfCloses};
  flood.deadline = 30s;
  BackgroundFlood floods(flood, 4);
  const bool loaded = server.WaitForStderrLines(300);
  // Straight to the process: its number stays valid until Wait reaps it.
  const pid_t pid = server.Pid();
  std::vector<std::thread> senders;
  for (int s = 0; s < GetParam().senders; ++s) {
    senders.emplace_back([pid, signals = GetParam().signals] {
      for (std::size_t i = 0; i < 100; ++i) {
        ::kill(pid, signals[i % signals.size()]);
      }
    });
  }
  for (auto& s : senders) {
    s.join();
  }
  const auto status = server.Wait(5s);
  const auto clients = floods.Finish();
  ASSERT_TRUE(loaded) << "the flood never got going";
  ASSERT_TRUE(status) << "still running after the storm";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  const auto logged = LoggedMessages(server);
  EXPECT_EQ(Count(logged, kShutdownMessage), 1u);
  // Each line names a client that connected, once; and no client was left
  // hanging: the server closed it, or it was refused once the server had
  // gone.
  std::map<std::string, std::size_t> connected;
  std::size_t hanging = 0;
  for (const auto& c : clients) {
    if (c.connected) {
      ++connected[ConnectionMessage(c.family, c.localPort)];
    }
    hanging += c.connected && c.error == 0 && !c.closedByServer && c.kind != ClientKind::kResets ? 1 : 0;
  }
  EXPECT_EQ(hanging, 0u) << "of " << clients.size() << " clients";
  std::map<std::string, std::size_t> seen;
  for (const auto& m : logged) {
    if (m != kShutdownMessage && ++seen[m] > connected[m]) {
      ADD_FAILURE() << m << " logged more often than it connected";
    }
  }
  RecordProperty("connections_before_shutdown", static_cast<int>(logged.size() - 1));
}

INSTANTIATE_TEST_SUITE_P(Storms, SignalStorm,
                         ::testing::Values(StormCase{"MixedFromOneSender", {SIGINT, SIGTERM}, 1, false},
                                           StormCase{"SigtermFromFourSenders", {SIGTERM}, 4, false},
                                           StormCase{"SigintIgnoredAtStartFromTwoSenders", {SIGINT}, 2, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A stop in the middle of a flood ends the process well inside the stop's
// deadline: the connections the accept loop handed over are served, and
// the process ends as soon as they are, not when the deadline cuts it
// short. Every other round the log is slow to read, so that connections
// are still with the handler when the stop comes; and the stop lands
// somewhere else each round.
TEST(StopDuringAFlood, EndsWellInsideTheDeadline) {
  RaiseOwnDescriptorLimit();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool slowLog = round % 2 == 1;
    SpawnOptions options;
    options.smallStderrPipe = slowLog;
    ServingProcess server(options);
    if (slowLog) server.ThrottleStderrReader(256, 1ms);
    FloodOptions flood;
    flood.connections = 20000;  // never reached: the stop ends it first
    flood.inFlight = 32;
    flood.deadline = 10s;
    BackgroundFlood floods(flood, 4);
    const bool loaded = server.WaitForStderrLines(static_cast<std::size_t>(100 + 20 * round));
    const auto signalled = Clock::now();
    server.Signal(SIGTERM);
    const bool ended = WaitUntil([&] { return ProcessEnded(server.Pid()); }, 5s);
    const auto took = Clock::now() - signalled;
    floods.Finish();
    const auto status = server.Wait(5s);
    ASSERT_TRUE(loaded) << "the flood never got going";
    ASSERT_TRUE(ended && status) << "still running after SIGTERM";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_LT(took, kStopBound / 2) << "the stop took "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

// ---------------------------------------------------------------------------
// Output faults. A write to a pipe whose reader has gone raises SIGPIPE,
// which ends the process unless it was ignored when the process started;
// then the write fails with EPIPE and the line is dropped. A closed
// descriptor gets /dev/null at start, so nothing changes.

enum class Output {
  kPipe,                  // a pipe the test reads
  kClosed,                // closed when the server starts
  kReaderGone,            // a pipe whose reader closed before the start
  kReaderGoesWhileServing,  // stderr only: the reader closes after one line
};

enum class Outcome {
  kKilledAtCreationLine,
  kKilledAtNextLogLine,
  kServes,
};

struct OutputCase {
  const char* name;
  Output out;
  Output err;
  bool ignoreSigpipe;
  Outcome outcome;
  bool withoutDevNull = false;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class OutputFault : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputFault, EndsBySigpipeOrKeepsServing) {
  const OutputCase& c = GetParam();
  if (c.withoutDevNull) {
    const std::string why = WhyNoPrivateDev();
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
  }
  SpawnOptions options;
  options.closeStdout = c.out == Output::kClosed;
  options.closeStderr = c.err == Output::kClosed;
  options.stdoutReaderGone = c.out == Output::kReaderGone;
  options.stderrReaderGone = c.err == Output::kReaderGone;
  options.ignoreSigpipe = c.ignoreSigpipe;
  options.withoutDevNull = c.withoutDevNull;
  ServerProcess server(options);

  if (c.outcome == Outcome::kKilledAtCreationLine) {
    const auto status = server.Wait(5s);
    ASSERT_TRUE(status) << "kept running with no reader for its creation line";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "exited with status " << WEXITSTATUS(*status);
    EXPECT_EQ(WTERMSIG(*status), SIGPIPE);
    EXPECT_EQ(server.Stderr(), "");
    return;
  }
  if (c.out == Output::kPipe) {
    EXPECT_EQ(server.WaitForStdoutLine(), kCreationLine);
  }
  ASSERT_TRUE(server.WaitUntilListening());

  // The client whose log line finds no reader: the first when the reader
  // was gone from the start, the second when it goes after one line.
  const std::size_t killer = c.err == Output::kReaderGone ? 0 : 1;
  const std::size_t clients = c.outcome == Outcome::kKilledAtNextLogLine ? killer + 1 : 20;
  std::vector<std::string> messages;  // those the test can still read
  for (std::size_t i = 0; i < clients; ++i) {
    if (i == 1 && c.err == Output::kReaderGoesWhileServing) {
      ASSERT_TRUE(server.WaitForStderrLines(1));
      server.CloseStderrReader();
    }
    ASSERT_FALSE(server.Wait(0ms)) << "ended before client " << i;
    const int family = i % 2 ? AF_INET6 : AF_INET;
    const auto seen = ConnectAndWaitForClose(family);
    ASSERT_TRUE(seen.connected) << "client " << i << ": " << seen.error;
    EXPECT_TRUE(seen.closedByServer) << "client " << i;
    EXPECT_EQ(seen.received, "") << "client " << i;
    if (c.err == Output::kPipe || (c.err == Output::kReaderGoesWhileServing && i == 0)) {
      messages.push_back(ConnectionMessage(family, seen.localPort));
    }
  }

  if (c.outcome == Outcome::kKilledAtNextLogLine) {
    const auto status = server.Wait(5s);
    ASSERT_TRUE(status) << "kept running with no reader for its log";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "exited with status " << WEXITSTATUS(*status);
    EXPECT_EQ(WTERMSIG(*status), SIGPIPE);
  } else {
    if (!messages.empty()) {
      ASSERT_TRUE(server.WaitForStderrLines(messages.size()));
    }
    ASSERT_FALSE(server.Wait(0ms)) << "stopped serving";
    server.Signal(SIGTERM);
    const auto status = server.Wait(5s);
    ASSERT_TRUE(status) << "still running after SIGTERM";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }

  const auto logged = LoggedMessages(server);
  if (c.err == Output::kPipe && c.outcome == Outcome::kServes) {
    messages.push_back(kShutdownMessage);
  }
  EXPECT_EQ(logged, messages);
  if (c.out == Output::kPipe) {
    EXPECT_EQ(server.Stdout(), kCreationLine);
  } else if (c.out == Output::kClosed) {
    EXPECT_EQ(server.Stdout(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputFault,
    ::testing::Values(
        OutputCase{"StdoutClosed", Output::kClosed, Output::kPipe, false, Outcome::kServes},
        OutputCase{"StderrClosed", Output::kPipe, Output::kClosed, false, Outcome::kServes},
        // Without the /dev/null placeholders the listener would take 1 and
        // the first client 2, and get its own log line.
        OutputCase{"StdoutAndStderrClosed", Output::kClosed, Output::kClosed, false, Outcome::kServes},
        OutputCase{"StdoutAndStderrClosedWithoutDevNull", Output::kClosed, Output::kClosed, false, Outcome::kServes,
                   true},
        OutputCase{"StdoutReaderGone", Output::kReaderGone, Output::kPipe, false, Outcome::kKilledAtCreationLine},
        OutputCase{"StdoutReaderGoneSigpipeIgnored", Output::kReaderGone, Output::kPipe, true, Outcome::kServes},
        OutputCase{"StderrReaderGone", Output::kPipe, Output::kReaderGone, false, Outcome::kKilledAtNextLogLine},
        OutputCase{"StderrReaderGoneSigpipeIgnored", Output::kPipe, Output::kReaderGone, true, Outcome::kServes},
        OutputCase{"StderrReaderGoesWhileServing", Output::kPipe, Output::kReaderGoesWhileServing, false,
                   Outcome::kKilledAtNextLogLine},
        OutputCase{"StderrReaderGoesWhileServingSigpipeIgnored", Output::kPipe, Output::kReaderGoesWhileServing,
                   true, Outcome::kServes},
        OutputCase{"BothReadersGoneSigpipeIgnored", Output::kReaderGone, Output::kReaderGone, true,
                   Outcome::kServes}),
    [](const auto& p) { return std::string(p.param.name); });

// Descriptors 1 and 2 left non-blocking by whoever started the server: a
// write to a full pipe fails with EAGAIN instead of waiting. No line may be
// lost or torn for it; the server waits for room as on a blocking pipe.
TEST(NonBlockingOutput, AFullPipeLosesAndTearsNoLine) {
  RaiseOwnDescriptorLimit();
  constexpr std::size_t kClients = 300;  // far more lines than a page holds
  SpawnOptions options;
  options.nonBlockingOutput = true;
  options.smallStderrPipe = true;
  ServingProcess server(options);
  server.PauseStderrReader();
  FloodOptions flood;
  flood.connections = kClients;
  flood.inFlight = kClients;
  flood.deadline = 30s;
  auto clients = std::async(std::launch::async, [&flood] { return RunFlood(flood); });
  // Full: less room left than a line needs, so the next write finds no
  // room, EAGAIN on this non-blocking pipe.
  const bool full = WaitUntil([&] { return server.StderrPipeFull(); }, 10s);
  server.ResumeStderrReader();
  ASSERT_TRUE(full) << "the pipe never filled: " << server.StderrBytesWaiting().value_or(-1) << " bytes";
  const auto results = clients.get();
  ExpectEveryClientClosed(results);
  ASSERT_TRUE(server.WaitForStderrLines(kClients, 5s)) << server.StderrLines().size() << " lines";
  ExpectEachConnectionLoggedOnce(LoggedMessages(server), results);
  server.Signal(SIGTERM);
  ExpectCleanShutdown(server);
}

// ---------------------------------------------------------------------------
// Memory: under a limit too tight to start, the server ends with status 1
// and, where it can, a line that says why; never by SIGABRT (an exception
// nobody catches) or another signal. A sweep of limits around the point
// where start-up first runs out.

bool ServerCarriesSanitizer() { return ServerBinaryContains("__asan_init") || ServerBinaryContains("__tsan_init"); }

struct MemoryCase {
  const char* name;
  bool addressSpace;  // RLIMIT_AS, else RLIMIT_DATA
  rlim_t from;
  rlim_t to;
  rlim_t step;
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

class TightMemory : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(TightMemory, StartsOrEndsWithStatusOneButIsNeverKilled) {
  if (ServerCarriesSanitizer()) {
    GTEST_SKIP() << "a sanitizer's runtime maps far more memory than these limits allow before main runs";
  }
  const MemoryCase& c = GetParam();
  int ours = 0;    // runs that got into the server's own code and ended there
  int served = 0;  // runs that got as far as listening
  for (rlim_t limit = c.from; limit <= c.to; limit += c.step) {
    SCOPED_TRACE((c.addressSpace ? "RLIMIT_AS=" : "RLIMIT_DATA=") + std::to_string(limit));
    SpawnOptions options;
    (c.addressSpace ? options.maxAddressSpace : options.maxData) = limit;
    ServerProcess server(options);
    auto status = server.Wait(2s);
    if (!status) {
      // It did start: it must shut down as always.
      ASSERT_TRUE(server.WaitUntilListening()) << "neither ended nor listening";
      ++served;
      server.Signal(SIGTERM);
      status = server.Wait(5s);
      ASSERT_TRUE(status) << "still running after SIGTERM";
    }
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "; stderr: " << server.Stderr();
    const std::string err = server.Stderr();
    if (WEXITSTATUS(*status) == 127 && err.find("error while loading shared libraries") != std::string::npos) {
      continue;  // the dynamic loader gave up before any code of ours ran
    }
    if (WEXITSTATUS(*status) == 127 && err.find("cannot allocate TLS") != std::string::npos) {
      continue;  // likewise
    }
    if (WEXITSTATUS(*status) == 0) {
      continue;  // served and shut down
    }
    EXPECT_EQ(WEXITSTATUS(*status), 1) << err;
    ++ours;
    const auto lines = server.StderrLines();
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_TRUE(lines[0].size() > 21 && IsLogLine(lines[0], lines[0].substr(20, lines[0].size() - 21))) << lines[0];
  }
  RecordProperty("runs_ended_by_the_server", ours);
  RecordProperty("runs_that_served", served);
  EXPECT_GT(ours, 0) << "no limit of the sweep reached the server's own start-up";
}

INSTANTIATE_TEST_SUITE_P(Limits, TightMemory,
                         ::testing::Values(MemoryCase{"AddressSpace", true, 4'000'000, 8'000'000, 40'000},
                                           MemoryCase{"Data", false, 100'000, 600'000, 10'000}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace connserver::testing
