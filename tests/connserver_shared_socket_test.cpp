// Two real servers on one listening socket, handed to each as a service
// manager hands one socket unit to several services (LISTEN_PID,
// LISTEN_FDS, descriptor 3), the test holding the socket as the manager
// does: every connection is served and logged once, by one of them; a stop
// of one leaves the other serving and loses none of its clients; the
// socket still listens when both have ended.

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.hpp"
#include "tests/support/client.hpp"
#include "tests/support/handed_socket.hpp"
#include "tests/support/kernel_state.hpp"
#include "tests/support/server_process.hpp"

namespace connserver::testing {
namespace {

constexpr std::string_view kCreationLine = "Server created on address: localhost:3000\n";

// Stops `server` with `signo`, expects status 0, and adds its log's
// messages to `logged`.
void StopAndCollect(ServerProcess& server, int signo, std::map<std::string, int>& logged) {
  // The port listens before a server on a handed-over socket is up: a
  // signal before it catches them would end it by the default action.
  ASSERT_TRUE(server.WaitUntilSignalsCaught()) << "server " << server.Pid() << " never caught SIGINT and SIGTERM";
  server.Signal(signo);
  const std::optional<int> status = server.Wait();
  ASSERT_TRUE(status.has_value()) << "server " << server.Pid() << " did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  for (const auto& message : Messages(server)) {
    ++logged[message];
  }
}

// A thread that keeps CPU `cpu` busy until it is destroyed (or 20 s pass).
class CpuHog {
 public:
  explicit CpuHog(int cpu)
      : thread_([this, cpu] {
          cpu_set_t set;
          CPU_ZERO(&set);
          CPU_SET(static_cast<std::size_t>(cpu), &set);
          pinned_ = ::sched_setaffinity(0, sizeof set, &set) == 0;
          running_ = true;
          const auto deadline = std::chrono::steady_clock::now() + 20s;
          while (!stop_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline) {
          }
        }) {}
  ~CpuHog() {
    stop_ = true;
    thread_.join();
  }
  CpuHog(const CpuHog&) = delete;
  CpuHog& operator=(const CpuHog&) = delete;
  bool Running() const { return running_.load() && pinned_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> pinned_{false};
  std::thread thread_;
};

class SharedSocket : public ::testing::TestWithParam<int> {};

// A flood across both, then both stopped: each connection logged exactly
// once by one of them, and the socket, which the test still holds, listens
// on for the next start.
TEST_P(SharedSocket, EachConnectionIsLoggedOnceAndTheSocketOutlivesBoth) {
  const UniqueFd socket = ManagersSocket();
  ServerProcess first(HandedOver(socket.Get()));
  ServerProcess second(HandedOver(socket.Get()));
  ASSERT_EQ(first.WaitForStdoutLine(), kCreationLine);
  ASSERT_EQ(second.WaitForStdoutLine(), kCreationLine);

  FloodOptions flood;
  flood.connections = 3000;
  flood.inFlight = 32;
  const std::vector<FloodResult> results = RunFlood(flood);
  std::size_t closed = 0;
  for (const FloodResult& result : results) {
    closed += result.closedInOrder ? 1 : 0;
  }
  EXPECT_EQ(closed, results.size()) << "every client sees its connection closed, none refused or reset";
  ASSERT_TRUE(WaitUntil(
      [&] { return first.StderrLines().size() + second.StderrLines().size() >= results.size(); }, 10s))
      << "every connection logged";

  std::map<std::string, int> logged;
  StopAndCollect(first, GetParam(), logged);
  StopAndCollect(second, GetParam(), logged);
  // A source port may come round again within the flood: what the log
  // must hold is each client's line as often as that client came.
  std::map<std::string, int> expected{{"Gracefully shutting down the server", 2}};
  for (const FloodResult& result : results) {
    ++expected[ConnectionMessage(result.family, result.localPort)];
  }
  EXPECT_EQ(logged, expected) << "each connection logged once, and nothing else but the two stops";

  // Both ended; the socket is the manager's and still takes clients into
  // its backlog, for the next server to serve.
  EXPECT_EQ(IntOption(socket.Get(), SOL_SOCKET, SO_ACCEPTCONN), 1);
  const Visit waiting = Connect(AF_INET, 100ms);
  EXPECT_EQ(waiting.seen, Seen::kTimeout) << "connected and waiting, got " << Name(waiting.seen);
  ServerProcess next(HandedOver(socket.Get()));
  EXPECT_TRUE(next.WaitForStderr(ConnectionMessage(AF_INET, waiting.port))) << "the next server serves it";
}

// One client at a time, each waiting for its close before the next
// connects, as a health check does (every few milliseconds), while the two
// servers are stopped and replaced in turn: the other always serves on,
// and no client is refused, reset or left waiting. With one client at a
// time nothing else arrives to wake a server for a client left in the
// backlog, so a stop that spent the wake-up meant for it shows as a client
// not closed in time.
TEST_P(SharedSocket, AStopOfOneLosesNoClientOfTheOther) {
  const UniqueFd socket = ManagersSocket();
  std::unique_ptr<ServerProcess> servers[2];
  for (auto& server : servers) {
    server = std::make_unique<ServerProcess>(HandedOver(socket.Get()));
    ASSERT_EQ(server->WaitForStdoutLine(), kCreationLine);
  }

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> made{0};
  std::vector<Visit> visits;
  std::thread clients([&] {
    // A bound for a fault that hangs; each stop takes a second or more
    // in a sanitized build, whose exit waits for its report.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Paced, so that the server side's TIME-WAIT entries leave the
    // client ports to spare however long the stops take.
    for (int i = 0; !stop.load() && i < 20000 && std::chrono::steady_clock::now() < deadline; ++i) {
      visits.push_back(Connect(i % 2 == 0 ? AF_INET : AF_INET6, 2s));
      made.store(visits.size());
      std::this_thread::sleep_for(2ms);
    }
  });

  constexpr int kStops = 20;
  std::map<std::string, int> logged;
  for (int round = 0; round < kStops; ++round) {
    // A few clients served since the last stop, then the next stop.
    const std::size_t before = made.load();
    EXPECT_TRUE(WaitUntil([&] { return made.load() >= before + 5; }, 15s)) << "round " << round;
    std::unique_ptr<ServerProcess>& server = servers[round % 2];
    StopAndCollect(*server, GetParam(), logged);
    server = std::make_unique<ServerProcess>(HandedOver(socket.Get()));
    EXPECT_EQ(server->WaitForStdoutLine(), kCreationLine) << "round " << round;
    // Ready before the other is stopped, as a restart job waits for the
    // new instance's readiness: its accept loop waits on the socket.
    const pid_t started = server->Pid();
    EXPECT_TRUE(WaitUntil([&] { return AnyThreadInSyscall(started, SYS_epoll_wait); }, 10s)) << "round " << round;
  }
  stop = true;
  clients.join();
  for (auto& server : servers) {
    StopAndCollect(*server, GetParam(), logged);
  }

  std::map<Seen, int> seen;
  std::map<std::string, int> expected{{"Gracefully shutting down the server", kStops + 2}};
  for (const Visit& visit : visits) {
    ++seen[visit.seen];
    ++expected[ConnectionMessage(visit.family, visit.port)];
  }
  EXPECT_EQ(logged, expected) << "each client logged once, and nothing else but the stops";
  EXPECT_GE(visits.size(), std::size_t{kStops} * 5);
  EXPECT_EQ(seen[Seen::kClosed], static_cast<int>(visits.size()))
      << "refused " << seen[Seen::kRefused] << ", reset " << seen[Seen::kReset] << ", other "
      << seen[Seen::kOtherError] << ", not closed in time " << seen[Seen::kTimeout] << " of " << visits.size();
}

// The race a stop may lose with exclusive wake-ups, made to happen: the
// first server, idle in its wait, is woken for a client and then stopped
// before its accept thread has run again (a busy CPU holds that thread
// back, as a loaded host may). The client must still be served, by it or
// by the other, though nothing else arrives to wake the other.
TEST_P(SharedSocket, AServerWokenForAClientThenStoppedStillHasItServed) {
  const int cpu = FirstAllowedCpu();
  ASSERT_GE(cpu, 0);
  const UniqueFd socket = ManagersSocket();
  SpawnOptions pinned = HandedOver(socket.Get());
  pinned.cpus = {cpu};
  ServerProcess first(pinned);
  ASSERT_EQ(first.WaitForStdoutLine(), kCreationLine);
  // Waiting before the second starts puts the first ahead of it among the
  // socket's waiters: an idle first is the one woken.
  ASSERT_TRUE(WaitUntil([&] { return ThreadInSyscall(first.Pid(), SYS_epoll_wait, first.Pid()); }))
      << "the first server's accept thread waits in epoll_wait";
  ServerProcess second(HandedOver(socket.Get()));
  ASSERT_EQ(second.WaitForStdoutLine(), kCreationLine);
  ASSERT_TRUE(WaitUntil([&] { return AnyThreadInSyscall(second.Pid(), SYS_epoll_wait); }));

  // The accept thread of the first runs only when its CPU has nothing
  // else to do, and a hog gives it something for as long as it lives.
  sched_param idle{};
  if (::sched_setscheduler(first.Pid(), SCHED_IDLE, &idle) != 0) {
    GTEST_SKIP() << "cannot lower the server thread's scheduling class: " << std::strerror(errno);
  }
  Visit visit{AF_INET, 0, Seen::kTimeout};
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  {
    CpuHog hog(cpu);
    ASSERT_TRUE(WaitUntil([&] { return hog.Running(); }));
    sockaddr_storage addr{};
    const socklen_t len = ServerAddress(AF_INET, addr);
    ASSERT_EQ(::connect(client.Get(), reinterpret_cast<const sockaddr*>(&addr), len), 0) << std::strerror(errno);
    visit.port = LocalPort(client.Get(), AF_INET);
    // The line comes after the Stop, which has marked the listener closed.
    first.Signal(GetParam());
    ASSERT_TRUE(first.WaitForStderr("Gracefully shutting down the server"));
  }
  std::map<std::string, int> logged;
  StopAndCollect(first, GetParam(), logged);

  pollfd closed{client.Get(), POLLIN, 0};
  if (::poll(&closed, 1, 3000) == 1) {
    char byte = 0;
    visit.seen = ::recv(client.Get(), &byte, 1, 0) == 0 ? Seen::kClosed : Seen::kOtherError;
  }
  EXPECT_EQ(visit.seen, Seen::kClosed) << Name(visit.seen) << ": the client the first server was woken for";
  const Visit later = Connect(AF_INET6, 3s);
  EXPECT_EQ(later.seen, Seen::kClosed) << "the second serves on: " << Name(later.seen);
  StopAndCollect(second, GetParam(), logged);
  EXPECT_EQ(logged[ConnectionMessage(AF_INET, visit.port)], 1);
  EXPECT_EQ(logged[ConnectionMessage(AF_INET6, later.port)], 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, SharedSocket, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& each) { return std::string(each.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

}  // namespace
}  // namespace connserver::testing
