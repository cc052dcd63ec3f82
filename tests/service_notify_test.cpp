/*
 * Sends state strings through the notify functions and checks both ends: what a real receiving
 * socket gets, and which error the caller gets back. TellServiceManagerAt is given the socket name
 * directly, while TellServiceManager takes it from NOTIFY_SOCKET. An Error converts to true when
 * something failed, so EXPECT_FALSE on a call means success. The environment is shared by the
 * whole process, so the last test clears the variable before and after its work.
 */
#include "platform/process/service_notify.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "tests/support/notify_receiver.hpp"

namespace connserver {
namespace {

using namespace std::chrono_literals;
using testing::NotifyForm;
using testing::NotifyReceiver;

TEST(TellServiceManagerAt, DeliversOneDatagramToEitherForm) {
  for (const NotifyForm form : {NotifyForm::kPath, NotifyForm::kAbstract}) {
    NotifyReceiver receiver(form);
    SCOPED_TRACE(receiver.Name());
    const Error err = TellServiceManagerAt(receiver.Name(), "READY=1");
    ASSERT_FALSE(err) << err.Text();
    const auto got = receiver.Receive(1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "READY=1");
    EXPECT_EQ(got->sender, ::getpid());
    // The zero wait is enough: a second datagram sent by the same call would already be queued
    // when it returned.
    EXPECT_FALSE(receiver.Receive(0ms));
  }
}

TEST(TellServiceManagerAt, RefusesWhatIsNoSocketAddressAndReportsWhatFailed) {
  const std::string missing = "/tmp/connserver-notify-missing-" + testing::UniqueSuffix();
  const struct {
    std::string name;
    std::string text;
    // Zero marks a name refused before any socket call; otherwise this is the errno of sendto. The
    // length cases sit on both sides of the limit: "/" plus 106 letters and a NUL is 108 bytes and
    // reaches sendto, while one letter more makes 109 and is refused.
    int code;
  } cases[] = {
      {"", "notify : not an absolute path or an abstract socket name", 0},
      {"notify.sock", "notify notify.sock: not an absolute path or an abstract socket name", 0},
      {"vsock:2:1234", "notify vsock:2:1234: not an absolute path or an abstract socket name", 0},
      // sun_path holds 108 bytes: a path of 107 and its NUL, or an abstract
      // name of 108 with its leading NUL.
      {"/" + std::string(107, 'p'), "notify /" + std::string(107, 'p') + ": name too long for a unix socket address", 0},
      {"@" + std::string(108, 'a'), "notify @" + std::string(108, 'a') + ": name too long for a unix socket address", 0},
      {missing, "notify " + missing + ": sendto: no such file or directory", ENOENT},
      {"/" + std::string(106, 'p'), "notify /" + std::string(106, 'p') + ": sendto: no such file or directory", ENOENT},
      {"@" + std::string(107, 'a'), "notify @" + std::string(107, 'a') + ": sendto: connection refused", ECONNREFUSED},
  };
  for (const auto& c : cases) {
    const Error err = TellServiceManagerAt(c.name, "READY=1");
    EXPECT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(err.Code(), c.code) << c.name;
  }
}

// A manager that has stopped reading: its queue is full. The datagram is
// dropped at once, not waited for.
TEST(TellServiceManagerAt, DropsWhatAFullQueueCannotTakeAtOnce) {
  NotifyReceiver receiver(NotifyForm::kAbstract);
  ASSERT_GT(receiver.FillQueue(), 0);
  const auto start = std::chrono::steady_clock::now();
  const Error err = TellServiceManagerAt(receiver.Name(), "READY=1");
  // Read before the assertions, so that their cost is not counted in the time.
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), EAGAIN);
  EXPECT_EQ(err.Text(), "notify " + receiver.Name() + ": sendto: resource temporarily unavailable");
  EXPECT_LT(took, 100ms);
}

TEST(TellServiceManager, ReadsTheVariableAtEachCallAndDoesNothingWithoutIt) {
  ASSERT_EQ(::unsetenv("NOTIFY_SOCKET"), 0);
  EXPECT_FALSE(TellServiceManager("READY=1"));
  // An empty variable counts as unset here, although TellServiceManagerAt reports an error for an
  // empty name.
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", "", 1), 0);
  EXPECT_FALSE(TellServiceManager("READY=1"));

  NotifyReceiver receiver(NotifyForm::kAbstract);
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", receiver.Name().c_str(), 1), 0);
  EXPECT_FALSE(TellServiceManager("STOPPING=1"));
  const auto got = receiver.Receive(1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "STOPPING=1");

  // The receiver is still open, so an error here also shows that its earlier name was not
  // remembered.
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", "relative", 1), 0);
  EXPECT_TRUE(TellServiceManager("STOPPING=1"));
  ASSERT_EQ(::unsetenv("NOTIFY_SOCKET"), 0);
}

}  // namespace
}  // namespace connserver
