#include "watch_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/log/logger.hpp"
#include "platform/net/open_listener.hpp"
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
    watchSignals(sigs, *srv);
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

}  // namespace
}  // namespace connserver
