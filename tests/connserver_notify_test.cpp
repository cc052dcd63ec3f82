// The service manager's readiness protocol, spoken by the real binary to a
// datagram socket of the test's own named by NOTIFY_SOCKET.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.hpp"
#include "tests/support/client.hpp"
#include "tests/support/kernel_state.hpp"
#include "tests/support/notify_receiver.hpp"
#include "tests/support/server_process.hpp"

namespace connserver::testing {
namespace {

constexpr std::string_view kCreationLine = "Server created on address: localhost:3000\n";

// What a run shows to the outside, with the parts that differ between any
// two runs (the time of each log line and the clients' own ports) replaced
// by placeholders, so that two runs can be compared byte for byte.
struct Transcript {
  std::string out;
  std::string err;
  std::optional<int> status;
};

std::string Normalise(std::string text, const std::vector<std::pair<std::string, std::string>>& replacements) {
  static const std::regex prefix(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  text = std::regex_replace(text, prefix, "$1<time> ");
  for (const auto& [from, to] : replacements) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// Runs the server with `environment` added, serves one IPv4 and one IPv6
// client, then stops it with `signo`. With a receiver, also checks the
// protocol: READY=1 first, from the server's own process, at a moment the
// port already takes connections; STOPPING=1 after the signal; nothing else.
Transcript RunServer(const std::vector<std::string>& environment, NotifyReceiver* receiver, int signo = SIGTERM) {
  SpawnOptions options;
  options.environment = environment;
  ServerProcess server(options);
  Transcript t;
  std::vector<std::pair<std::string, std::string>> ports;
  if (receiver != nullptr) {
    const auto ready = receiver->Receive(5s);
    if (!ready) {
      ADD_FAILURE() << "no datagram within 5 s; stderr: " << server.Stderr();
      return t;
    }
    EXPECT_EQ(ready->text, "READY=1");
    EXPECT_EQ(ready->sender, server.Pid());
    // Readiness means the port is open: the kernel lists it as listening
    // and a client connects at the first try, with no retry.
    EXPECT_TRUE(PortIsListening(3000)) << "READY=1 came before port 3000 was listening";
    const ClientResult first = ConnectAndWaitForClose(AF_INET);
    EXPECT_TRUE(first.connected) << "READY=1 came before port 3000 accepted: " << std::strerror(first.error);
    EXPECT_TRUE(first.closedByServer);
    ports.emplace_back(ConnectionMessage(AF_INET, first.localPort), "Got new connection from 127.0.0.1:<port>");
  } else {
    EXPECT_TRUE(server.WaitUntilListening());
    const ClientResult first = ConnectAndWaitForClose(AF_INET);
    EXPECT_TRUE(first.closedByServer);
    ports.emplace_back(ConnectionMessage(AF_INET, first.localPort), "Got new connection from 127.0.0.1:<port>");
  }
  const ClientResult second = ConnectAndWaitForClose(AF_INET6);
  EXPECT_TRUE(second.closedByServer);
  ports.emplace_back(ConnectionMessage(AF_INET6, second.localPort), "Got new connection from [::1]:<port>");
  EXPECT_TRUE(server.WaitForStderrLines(2));
  if (receiver != nullptr) {
    EXPECT_FALSE(receiver->Receive(0ms)) << "a second datagram before any signal";
  }

  server.Signal(signo);
  if (receiver != nullptr) {
    const auto stopping = receiver->Receive(5s);
    EXPECT_TRUE(stopping) << "no STOPPING=1 within 5 s of the signal";
    if (stopping) {
      EXPECT_EQ(stopping->text, "STOPPING=1");
      EXPECT_EQ(stopping->sender, server.Pid());
    }
  }
  t.status = server.Wait(5s);
  if (receiver != nullptr) {
    EXPECT_FALSE(receiver->Receive(0ms)) << "a datagram after STOPPING=1";
  }
  t.out = server.Stdout();
  t.err = Normalise(server.Stderr(), ports);
  return t;
}

void ExpectSameAsWithout(const Transcript& got, const Transcript& without) {
  EXPECT_EQ(got.out, without.out);
  EXPECT_EQ(got.err, without.err);
  ASSERT_TRUE(got.status) << "still running 5 s after the signal";
  ASSERT_TRUE(without.status);
  EXPECT_EQ(*got.status, *without.status);
}

class ServiceNotify : public ::testing::Test {
 protected:
  // The variable may come from whoever started the test run (a CI job run
  // as a service); the runs without it must really be without it.
  static void SetUpTestSuite() { ::unsetenv("NOTIFY_SOCKET"); }
};

// The baseline itself: what a run shows with no NOTIFY_SOCKET.
TEST_F(ServiceNotify, WithoutTheVariableTheRunIsAsDocumented) {
  const Transcript t = RunServer({}, nullptr);
  EXPECT_EQ(t.out, kCreationLine);
  EXPECT_EQ(t.err,
            "<time> Got new connection from 127.0.0.1:<port>\n"
            "<time> Got new connection from [::1]:<port>\n"
            "<time> Gracefully shutting down the server\n");
  ASSERT_TRUE(t.status);
  ASSERT_TRUE(WIFEXITED(*t.status));
  EXPECT_EQ(WEXITSTATUS(*t.status), 0);
}

struct ProtocolCase {
  NotifyForm form;
  int signo;
};

void PrintTo(const ProtocolCase& c, std::ostream* os) {
  *os << (c.form == NotifyForm::kPath ? "path" : "abstract") << " socket, " << (c.signo == SIGTERM ? "SIGTERM" : "SIGINT");
}

class NotifyProtocol : public ServiceNotify, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(NotifyProtocol, ReadyOncePortAcceptsStoppingOnShutdownOutputsUnchanged) {
  const Transcript without = RunServer({}, nullptr, GetParam().signo);
  NotifyReceiver receiver(GetParam().form);
  const Transcript with = RunServer({"NOTIFY_SOCKET=" + receiver.Name()}, &receiver, GetParam().signo);
  ExpectSameAsWithout(with, without);
}

INSTANTIATE_TEST_SUITE_P(Forms, NotifyProtocol,
                         ::testing::Values(ProtocolCase{NotifyForm::kPath, SIGTERM}, ProtocolCase{NotifyForm::kAbstract, SIGTERM},
                                           ProtocolCase{NotifyForm::kPath, SIGINT}, ProtocolCase{NotifyForm::kAbstract, SIGINT}),
                         [](const auto& p) {
                           return std::string(p.param.form == NotifyForm::kPath ? "Path" : "Abstract") +
                                  (p.param.signo == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// Whether `pid` has ended, leaving it unreaped: its number stays its own.
bool HasExited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// A manager that has stopped reading: its socket's queue is full, and a
// datagram to it could only wait. Neither READY=1, sent on the accept
// loop's thread before the first accept, nor STOPPING=1, sent before the
// shutdown line, may hold anything up; nor may signals that keep coming,
// as from a supervisor that repeats its SIGTERM.
enum class Supervisor {
  kOneSigterm,           // one SIGTERM once the first client was served
  kSigtermEvery200ms,    // then again every 200 ms until the process is gone
  kSigtermsFromTheStart  // every 200 ms from the moment the port listens,
                         // while READY=1 may still be on its way
};

void PrintTo(Supervisor s, std::ostream* os) {
  switch (s) {
    case Supervisor::kOneSigterm: *os << "one SIGTERM"; break;
    case Supervisor::kSigtermEvery200ms: *os << "SIGTERM every 200 ms"; break;
    case Supervisor::kSigtermsFromTheStart: *os << "SIGTERMs from the start"; break;
  }
}

class FullNotifySocket : public ServiceNotify, public ::testing::WithParamInterface<Supervisor> {};

TEST_P(FullNotifySocket, DelaysNeitherTheFirstClientNorTheShutdown) {
  const Supervisor supervisor = GetParam();
  NotifyReceiver receiver(NotifyForm::kAbstract);
  ASSERT_GT(receiver.FillQueue(), 0);
  SpawnOptions options;
  options.environment = {"NOTIFY_SOCKET=" + receiver.Name()};
  const auto spawned = std::chrono::steady_clock::now();
  ServerProcess server(options);
  ASSERT_TRUE(server.WaitUntilListening());
  std::size_t served = 0;
  if (supervisor != Supervisor::kSigtermsFromTheStart) {
    // The connection completes in the kernel's backlog at once; how soon
    // it is closed shows how soon the accept loop got to it.
    const auto connecting = std::chrono::steady_clock::now();
    const ClientResult first = ConnectAndWaitForClose(AF_INET);
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_TRUE(first.closedByServer);
    const auto firstClient = std::chrono::duration_cast<std::chrono::milliseconds>(closed - connecting);
    RecordProperty("connect_to_close_ms", static_cast<int>(firstClient.count()));
    RecordProperty("exec_to_first_client_closed_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(closed - spawned).count()));
    EXPECT_LT(firstClient, 500ms) << "the first client waited for READY=1";
    ASSERT_TRUE(server.WaitForStderrLines(1));
    served = 1;
  }

  std::atomic<bool> ended{false};
  std::thread repeater;
  const auto sent = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  if (supervisor != Supervisor::kOneSigterm) {
    const pid_t pid = server.Pid();
    repeater = std::thread([&ended, pid] {
      // Until the process has gone, and five seconds at most; Wait below
      // reaps it only after this thread has stopped, so the number stays
      // the server's.
      for (int i = 0; i < 25 && !ended; ++i) {
        std::this_thread::sleep_for(200ms);
        if (!ended) ::kill(pid, SIGTERM);
      }
    });
  }
  const bool exited = WaitUntil([&] { return HasExited(server.Pid()); }, 8s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  ended = true;
  if (repeater.joinable()) repeater.join();
  const auto status = server.Wait(5s);
  ASSERT_TRUE(exited && status) << "still running with the manager's socket full";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_LT(took, 500ms) << "the shutdown waited for a notification";
  RecordProperty("signal_to_exit_ms", static_cast<int>(took.count()));
  const auto lines = server.StderrLines();
  ASSERT_EQ(lines.size(), served + 1) << server.Stderr();
  EXPECT_TRUE(IsLogLine(lines.back(), "Gracefully shutting down the server")) << lines.back();
}

INSTANTIATE_TEST_SUITE_P(Signals, FullNotifySocket,
                         ::testing::Values(Supervisor::kOneSigterm, Supervisor::kSigtermEvery200ms,
                                           Supervisor::kSigtermsFromTheStart),
                         [](const auto& p) {
                           switch (p.param) {
                             case Supervisor::kOneSigterm: return std::string("OneSigterm");
                             case Supervisor::kSigtermEvery200ms: return std::string("SigtermEvery200ms");
                             default: return std::string("SigtermsFromTheStart");
                           }
                         });

// A socket of the wrong type where the manager's should be: the datagram
// is refused with EPROTOTYPE.
class StreamListener {
 public:
  StreamListener() {
    char dir[] = "/tmp/connserver-notify-XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/stream";
    sock_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    EXPECT_EQ(::bind(sock_.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(sock_.Get(), 1), 0);
    std::ofstream(dir_ + "/file") << "not a socket\n";
  }
  ~StreamListener() {
    ::unlink(path_.c_str());
    ::unlink((dir_ + "/file").c_str());
    ::rmdir(dir_.c_str());
  }
  StreamListener(const StreamListener&) = delete;
  StreamListener& operator=(const StreamListener&) = delete;
  const std::string& Dir() const { return dir_; }
  const std::string& Path() const { return path_; }

 private:
  UniqueFd sock_;
  std::string dir_;
  std::string path_;
};

TEST_F(ServiceNotify, AnUnreachableOrMalformedSocketChangesNothing) {
  const Transcript without = RunServer({}, nullptr);
  const StreamListener stream;
  const struct {
    const char* what;
    std::string value;
  } cases[] = {
      {"empty", ""},
      {"no such path", stream.Dir() + "/missing/notify"},
      {"a regular file", stream.Dir() + "/file"},
      {"a stream socket", stream.Path()},
      {"an abstract name nobody bound", "@connserver-notify-nobody-" + UniqueSuffix()},
      {"an empty abstract name", "@"},
      {"a relative path", "notify.sock"},
      {"another address family", "vsock:2:1234"},
      {"a path too long for sun_path", "/" + std::string(200, 'x')},
      {"an abstract name too long for sun_path", "@" + std::string(200, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": NOTIFY_SOCKET=" + c.value);
    ExpectSameAsWithout(RunServer({"NOTIFY_SOCKET=" + c.value}, nullptr), without);
  }
}

}  // namespace
}  // namespace connserver::testing
