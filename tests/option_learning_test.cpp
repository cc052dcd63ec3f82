// OptionLearning on real accepted sockets of both kinds a Multipath
// listener hands out, each either carrying the five options (as where the
// kernel copies them from the listener) or not: every socket must end up
// with them, each kind learnt from its own first socket.

#include "platform/net/option_learning.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "platform/base/unique_fd.hpp"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace connserver {
namespace {

enum class Kind { kTcp, kMultipath };

// A loopback listener of one kind and the sockets it accepts from
// clients of that kind, without the five unless asked to carry them.
class Loopback {
 public:
  explicit Loopback(Kind kind) : protocol_(kind == Kind::kMultipath ? IPPROTO_MPTCP : IPPROTO_TCP) {
    listener_ = UniqueFd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, protocol_));
    if (!listener_.Valid()) {
      error_ = errno;
      return;
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof addr;
    if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_.Get(), 8) != 0 ||
        ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&addr_), &len) != 0) {
      error_ = errno;
    }
  }

  int Error() const { return error_; }

  // One accepted socket; its client is kept open for the test's length.
  UniqueFd Accept(bool carriesTheFive) {
    clients_.emplace_back(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, protocol_));
    EXPECT_EQ(::connect(clients_.back().Get(), reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_), 0)
        << std::strerror(errno);
    UniqueFd accepted(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(accepted.Valid()) << std::strerror(errno);
    if (carriesTheFive) {
      EXPECT_TRUE(SetConnectionOptions(accepted.Get()));
    }
    return accepted;
  }

 private:
  const int protocol_;
  UniqueFd listener_;
  sockaddr_in6 addr_{};
  std::vector<UniqueFd> clients_;
  int error_ = 0;
};

struct Case {
  const char* name;
  bool multipathListener;
  bool listenerTookThem;
  std::vector<Kind> order;  // the kinds accepted, one after another
  bool tcpCarries;          // accepted TCP sockets come with the five
  bool multipathCarries;    // accepted Multipath sockets do
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class OptionLearningOn : public ::testing::TestWithParam<Case> {};

TEST_P(OptionLearningOn, EverySocketEndsUpWithTheFive) {
  const Case& c = GetParam();
  Loopback tcp(Kind::kTcp);
  Loopback multipath(Kind::kMultipath);
  ASSERT_EQ(tcp.Error(), 0) << std::strerror(tcp.Error());
  if (multipath.Error() != 0) {
    GTEST_SKIP() << "no Multipath TCP here: " << std::strerror(multipath.Error());
  }
  // Only the listener's protocol matters to OptionLearning: it is never
  // connected to.
  const UniqueFd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, c.multipathListener ? IPPROTO_MPTCP : 0));
  ASSERT_TRUE(listener.Valid());
  OptionLearning learning(listener.Get(), c.listenerTookThem);
  for (std::size_t i = 0; i < c.order.size(); ++i) {
    const bool isTcp = c.order[i] == Kind::kTcp;
    const UniqueFd accepted = (isTcp ? tcp : multipath).Accept(isTcp ? c.tcpCarries : c.multipathCarries);
    learning.Apply(accepted.Get());
    const auto values = ReadConnectionOptions(accepted.Get());
    ASSERT_TRUE(values);
    EXPECT_EQ(*values, kWantedConnectionOptions) << "socket " << i << (isTcp ? " (TCP)" : " (Multipath)");
  }
}

const auto kTcp = Kind::kTcp;
const auto kMultipath = Kind::kMultipath;

INSTANTIATE_TEST_SUITE_P(
    Kinds, OptionLearningOn,
    ::testing::Values(
        // Each kind is learnt from its own first socket, whichever comes first.
        Case{"TcpCopiedMultipathNotTcpFirst", true, true, {kTcp, kMultipath, kTcp, kMultipath}, true, false},
        Case{"TcpCopiedMultipathNotMultipathFirst", true, true, {kMultipath, kTcp, kMultipath, kTcp}, true, false},
        Case{"MultipathCopiedTcpNotTcpFirst", true, true, {kTcp, kMultipath, kTcp, kMultipath}, false, true},
        Case{"MultipathCopiedTcpNotMultipathFirst", true, true, {kMultipath, kTcp, kMultipath, kTcp}, false, true},
        Case{"NeitherCopied", true, true, {kMultipath, kTcp, kMultipath, kTcp}, false, false},
        // A listener that refused them: no socket is trusted to carry them.
        Case{"ListenerRefusedThem", true, false, {kTcp, kMultipath, kTcp}, false, false},
        // A plain TCP listener hands out one kind only.
        Case{"TcpListenerNotCopied", false, true, {kTcp, kTcp, kTcp}, false, false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace connserver
