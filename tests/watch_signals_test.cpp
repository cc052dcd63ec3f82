#include "watch_signals.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/log/logger.hpp"
#include "platform/net/open_listener.hpp"
#include "platform/process/stop_deadline.hpp"
#include "tests/support/notify_receiver.hpp"
#include "tests/support/listener_fault.hpp"
#include "tests/support/server_process.hpp"

namespace connserver {
namespace {

using namespace std::chrono_literals;

bool WaitUntilListening() { return testing::WaitUntilPort3000Listens(); }

TEST(WatchSignals, AShutdownSignalStopsTheServer) {
  for (const int signo : {SIGINT, SIGTERM}) {
    auto srv = NewServer("localhost:3000");
    auto started = std::async(std::launch::async, [&] { return srv->Start(); });
    ASSERT_TRUE(WaitUntilListening());
    SignalQueue sigs(1);
    ASSERT_TRUE(sigs.TryPut(signo));
    Ending ending;  // each round a process of its own would have
    watchSignals(sigs, *srv, ending);
    ASSERT_EQ(started.wait_for(2s), std::future_status::ready) << "signal " << signo;
    EXPECT_FALSE(started.get());
  }
}

TEST(WatchSignals, IgnoresOtherSignals) {
  auto srv = NewServer("localhost:3000");
  auto started = std::async(std::launch::async, [&] { return srv->Start(); });
  ASSERT_TRUE(WaitUntilListening());
  SignalQueue sigs(1);
  ASSERT_TRUE(sigs.TryPut(SIGHUP));
  watchSignals(sigs, *srv);
  EXPECT_EQ(started.wait_for(100ms), std::future_status::timeout) << "a SIGHUP stopped the server";
  ASSERT_FALSE(srv->Stop());
  EXPECT_FALSE(started.get());
}

// A server whose accept failed keeps its endpoint (Running stays true);
// the first Stop closes it and a second one finds it closed.
TEST(WatchSignals, ASecondCloseIsReportedExactlyAndWithStatusOne) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  EXPECT_EXIT(
      {
        auto srv = NewServer("localhost:3000");
        auto started = std::async(std::launch::async, [&] { return srv->Start(); });
        if (!WaitUntilListening() || !testing::BreakListeningSocket()) std::_Exit(90);
        const Error failed = started.get();
        if (failed.Text() != "accept tcp [::]:3000: invalid argument") std::_Exit(91);
        if (srv->Stop()) std::_Exit(92);
        const Error again = srv->Stop();
        if (again.Text() != "close tcp [::]:3000: use of closed network connection") std::_Exit(93);
        SignalQueue sigs(1);
        static_cast<void>(sigs.TryPut(SIGTERM));
        watchSignals(sigs, *srv);
        std::_Exit(94);  // not reached: the watcher ends the process
      },
      ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Gracefully shutting down the server\n"
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "Failed to close the server: close tcp \\[::\\]:3000: use of closed network connection\n$");
}

// A shutdown signal taken while Start opens the endpoint, with port 3000
// held by someone else: the stop came first and wins. The watcher stops
// the server in the very gap between opening and storing the endpoint, and
// the process then ends as from any stop: status 0, the shutdown line
// alone, no bind error.
TEST(WatchSignals, AStopDuringBindWithThePortTakenEndsWithStatusZeroAndNoBindError) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  EXPECT_EXIT(
      {
        const ListenResult holder = Listen("tcp", ":3000");
        if (holder.err) std::_Exit(90);
        auto srv = NewServer("localhost:3000");
        SignalQueue sigs(1);
        std::thread watcher;
        srv->SetOpenedHook([&] {
          static_cast<void>(sigs.TryPut(SIGTERM));
          watcher = std::thread([&] { watchSignals(sigs, *srv); });
          srv->AwaitStop();
        });
        if (const Error startErr = srv->Start()) ProcessLogger().Fatal(startErr.Text());
        watcher.join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Gracefully shutting down the server\n$");
}

// The other orders of a stop and a bind that fails with the port taken,
// each telling one story: a stop that claimed the ending after Start
// failed still wins (status 0, the shutdown line alone: the entry drops
// the bind error), and a fatal error that claimed it first keeps it (the
// watcher then neither stops the server nor writes a line).
enum class BindRace { kStopAfterStartFailed, kFatalClaimedFirst };

class StopRacingTheBind : public ::testing::TestWithParam<BindRace> {};

TEST_P(StopRacingTheBind, TellsOneStory) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  const bool stopFirst = GetParam() == BindRace::kStopAfterStartFailed;
  EXPECT_EXIT(
      {
        const ListenResult holder = Listen("tcp", ":3000");
        if (holder.err) std::_Exit(90);
        auto srv = NewServer("localhost:3000");
        const Error startErr = srv->Start();
        if (startErr.Text() != "listen tcp :3000: bind: address already in use") std::_Exit(91);
        if (!stopFirst && !ProcessEnding().ClaimForError()) std::_Exit(92);
        SignalQueue sigs(1);
        static_cast<void>(sigs.TryPut(SIGTERM));
        watchSignals(sigs, *srv);
        if (!stopFirst) std::_Exit(1);  // where the fatal error, holding the ending, exits
        // What the entry does with Start's error: it ends with 1 unless
        // the stop came first.
        ProcessLogger().FatalUnlessStopping(startErr.Text());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(stopFirst ? 0 : 1),
      stopFirst ? "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Gracefully shutting down the server\n$"
                : "^$");
}

INSTANTIATE_TEST_SUITE_P(Orders, StopRacingTheBind,
                         ::testing::Values(BindRace::kStopAfterStartFailed, BindRace::kFatalClaimedFirst),
                         [](const auto& p) {
                           return std::string(p.param == BindRace::kStopAfterStartFailed ? "StopAfterStartFailed"
                                                                                         : "FatalClaimedFirst");
                         });

// A service manager learns of the stop before the port closes: STOPPING=1
// is already in its socket when the stop itself runs.
TEST(WatchSignals, TellsTheServiceManagerStoppingBeforeItStops) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  EXPECT_EXIT(
      {
        testing::NotifyReceiver manager(testing::NotifyForm::kPath);
        ::setenv("NOTIFY_SOCKET", manager.Name().c_str(), 1);
        bool toldFirst = false;
        stopAndLog([&] {
          const auto got = manager.Receive(0ms);
          toldFirst = got && got->text == "STOPPING=1";
          return Error();
        });
        std::_Exit(toldFirst ? 0 : 95);
      },
      ::testing::ExitedWithCode(0), "Gracefully shutting down the server");
}

// Standard error a full pipe that nobody reads, and closing the port
// fails: the shutdown line blocks, the deadline ends the process, and the
// status is still the failure's.
TEST(WatchSignals, AFailedCloseUnderAStalledLogStillEndsWithStatusOne) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  EXPECT_EXIT(
      {
        if (StartStopDeadline()) std::_Exit(90);
        int full[2];
        if (::pipe2(full, O_NONBLOCK) != 0) std::_Exit(91);
        static_cast<void>(::fcntl(full[1], F_SETPIPE_SZ, 4096));
        const std::string page(4096, 'x');
        while (::write(full[1], page.data(), page.size()) > 0) {
        }
        if (::fcntl(full[1], F_SETFL, 0) != 0 || ::dup2(full[1], STDERR_FILENO) != STDERR_FILENO) std::_Exit(92);
        auto srv = NewServer("localhost:3000");
        auto started = std::async(std::launch::async, [&] { return srv->Start(); });
        if (!WaitUntilListening() || !testing::BreakListeningSocket()) std::_Exit(93);
        if (!started.get() || srv->Stop()) std::_Exit(94);
        SignalQueue sigs(1);
        static_cast<void>(sigs.TryPut(SIGTERM));
        watchSignals(sigs, *srv);  // its second close fails, and its line blocks
        std::_Exit(95);            // not reached
      },
      ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace connserver
