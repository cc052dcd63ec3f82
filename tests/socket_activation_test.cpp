#include "platform/net/socket_activation.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "tests/support/client.hpp"

namespace connserver {
namespace {

// A socket as a service manager might hand one over; invalid when it
// cannot be made here (MPTCP off, ...), and then the case is skipped.
using MakeSocket = std::function<UniqueFd()>;

UniqueFd Bound(int family, int type, int protocol, bool v6only, bool listening, unsigned port = 3000) {
  return testing::WildcardSocket(family, type, protocol, v6only, listening ? 16 : 0, port);
}

UniqueFd UnixListening() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "connserver-activation-test-" + std::to_string(::getpid());
  // Abstract: nothing on the file system to remove afterwards.
  name.copy(addr.sun_path + 1, sizeof addr.sun_path - 2);
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::listen(fd.Get(), 16), 0);
  return fd;
}

struct Case {
  const char* name;
  MakeSocket socket;     // put at descriptor 3; nullptr: 3 left closed
  const char* pid;       // LISTEN_PID, "self" standing for ours; nullptr for unset
  const char* fds;       // LISTEN_FDS, nullptr for unset
  bool taken;            // the socket comes back
  const char* error;     // the error's text, or nullptr for none
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

const auto kDualStack = [] { return Bound(AF_INET6, SOCK_STREAM, 0, false, true); };

constexpr const char* kExpected = "; expected one listening TCP socket on port 3000";

const Case kCases[] = {
    {"NonePassed", nullptr, nullptr, nullptr, false, nullptr},
    {"OneDualStackListener", kDualStack, "self", "1", true, nullptr},
    {"OneIpv4Listener", [] { return Bound(AF_INET, SOCK_STREAM, 0, false, true); }, "self", "1", true,
     nullptr},
    {"OneMptcpListener", [] { return Bound(AF_INET6, SOCK_STREAM, 262, false, true); }, "self", "1", true,
     nullptr},
    // Meant for another process (a parent that was handed the socket and
    // did not unset the variables): ignored, and our own port is opened.
    {"WrongPid", kDualStack, "1", "1", false, nullptr},
    {"PidNotANumber", kDualStack, "12x", "1", false, nullptr},
    {"ZeroSockets", nullptr, "self", "0", false, nullptr},
    {"TwoSockets", kDualStack, "self", "2", false, "socket activation: 2 sockets handed over (LISTEN_FDS=2)"},
    {"CountNotANumber", kDualStack, "self", "one", false,
     "socket activation: LISTEN_FDS=\"one\" is not a number of sockets"},
    {"DescriptorNotOpen", nullptr, "self", "1", false, "socket activation: descriptor 3 is not an open descriptor"},
    {"UdpSocket", [] { return Bound(AF_INET6, SOCK_DGRAM, 0, false, false); }, "self", "1", false,
     "socket activation: descriptor 3 is a datagram (SOCK_DGRAM) socket"},
    {"UnixSocket", UnixListening, "self", "1", false, "socket activation: descriptor 3 is a unix (AF_UNIX) socket"},
    {"NotListening", [] { return Bound(AF_INET6, SOCK_STREAM, 0, false, false); }, "self", "1", false,
     "socket activation: descriptor 3 is a TCP socket bound to [::]:3000 that is not listening"},
    {"OtherPort", [] { return Bound(AF_INET6, SOCK_STREAM, 0, false, true, 3001); }, "self", "1", false,
     "socket activation: descriptor 3 is a TCP socket listening on [::]:3001"},
    {"Ipv6Only", [] { return Bound(AF_INET6, SOCK_STREAM, 0, true, true); }, "self", "1", false,
     "socket activation: descriptor 3 is an IPv6-only (IPV6_V6ONLY) socket listening on [::]:3000"},
    // Malformed variables: a number must be the whole value, in plain
    // decimal. A PID that is not ours is someone else's hand-over; a count
    // that is not a number is an error, never the number it starts with.
    {"PidWithTrailingText", kDualStack, "selfx", "1", false, nullptr},
    {"PidWithLeadingSpace", kDualStack, " self", "1", false, nullptr},
    {"PidSigned", kDualStack, "+self", "1", false, nullptr},
    {"PidEmpty", kDualStack, "", "1", false, nullptr},
    {"PidUnset", kDualStack, nullptr, "1", false, nullptr},
    {"CountUnset", kDualStack, "self", nullptr, false, nullptr},
    {"CountOneWithTrailingText", kDualStack, "self", "1x", false,
     "socket activation: LISTEN_FDS=\"1x\" is not a number of sockets"},
    {"CountTwelveWithTrailingText", kDualStack, "self", "12x", false,
     "socket activation: LISTEN_FDS=\"12x\" is not a number of sockets"},
    {"CountWithTrailingSpace", kDualStack, "self", "1 ", false,
     "socket activation: LISTEN_FDS=\"1 \" is not a number of sockets"},
    {"CountWithLeadingSpace", kDualStack, "self", " 1", false,
     "socket activation: LISTEN_FDS=\" 1\" is not a number of sockets"},
    {"CountSigned", kDualStack, "self", "+1", false,
     "socket activation: LISTEN_FDS=\"+1\" is not a number of sockets"},
    {"CountNegative", kDualStack, "self", "-1", false,
     "socket activation: LISTEN_FDS=\"-1\" is not a number of sockets"},
    {"CountHex", kDualStack, "self", "0x1", false,
     "socket activation: LISTEN_FDS=\"0x1\" is not a number of sockets"},
    {"CountEmpty", kDualStack, "self", "", false, "socket activation: LISTEN_FDS=\"\" is not a number of sockets"},
    {"CountTooLarge", kDualStack, "self", "18446744073709551617", false,
     "socket activation: LISTEN_FDS=\"18446744073709551617\" is not a number of sockets"},
};

// Each case runs with its socket at descriptor 3, where the service manager
// puts the first one, and whatever this process had there put back after.
class InheritListenerTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { saved_ = ::fcntl(kFirstPassedFd, F_DUPFD_CLOEXEC, 100); }
  void TearDown() override {
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (saved_ >= 0) {
      ::dup2(saved_, kFirstPassedFd);
      ::close(saved_);
    } else {
      ::close(kFirstPassedFd);
    }
  }

 private:
  int saved_ = -1;
};

TEST_P(InheritListenerTest, TakesOnlyOneListeningTcpSocketOnPort3000) {
  const Case& c = GetParam();
  ::close(kFirstPassedFd);
  if (c.socket) {
    UniqueFd made = c.socket();
    if (!made.Valid()) {
      GTEST_SKIP() << "no such socket here: " << std::strerror(errno);
    }
    // Handed over as a service manager hands it: without close-on-exec.
    const int fd = made.Release();
    if (fd != kFirstPassedFd) {
      ASSERT_EQ(::dup2(fd, kFirstPassedFd), kFirstPassedFd);
      ::close(fd);
    }
    ASSERT_EQ(::fcntl(kFirstPassedFd, F_SETFD, 0), 0);
  }
  if (c.pid != nullptr) {
    std::string pid = c.pid;
    if (const auto self = pid.find("self"); self != std::string::npos) {
      pid.replace(self, 4, std::to_string(::getpid()));
    }
    ::setenv("LISTEN_PID", pid.c_str(), 1);
  }
  if (c.fds != nullptr) {
    ::setenv("LISTEN_FDS", c.fds, 1);
  }
  ::setenv("LISTEN_FDNAMES", "connserver.socket", 1);

  InheritResult got = InheritListener(3000);

  EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
  EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
  EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr);
  if (c.error != nullptr) {
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.Text(), std::string(c.error) + kExpected);
  } else {
    EXPECT_FALSE(got.err) << got.err.Text();
  }
  if (c.taken) {
    ASSERT_EQ(got.socket.Get(), kFirstPassedFd);
    EXPECT_EQ(::fcntl(kFirstPassedFd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  } else {
    EXPECT_FALSE(got.socket.Valid());
    if (c.socket) {
      // Not ours to take, or the process ends on the error: left as it was.
      EXPECT_EQ(::fcntl(kFirstPassedFd, F_GETFD), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InheritListenerTest, ::testing::ValuesIn(kCases),
                         [](const auto& each) { return std::string(each.param.name); });

}  // namespace
}  // namespace connserver
