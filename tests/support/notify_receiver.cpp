/*
 * Stands in for a service manager's notification socket: the constructor binds a datagram socket
 * to a fresh name, and Receive returns each message with its sender's process id. FillQueue sends
 * to that same name from a second socket until the queue is full. Both places that build the
 * address turn the leading '@' of an abstract name into a zero byte.
 */
#include "tests/support/notify_receiver.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace connserver::testing {

std::string UniqueSuffix() {
  // The counter separates calls within one process and the process id separates processes: process
  // 4242 gets "4242-0", then "4242-1".
  static std::atomic<int> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

NotifyReceiver::NotifyReceiver(NotifyForm form) {
  sock_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(sock_.Valid()) << "socket: " << std::strerror(errno);
  const int on = 1;
  // Set before bind, so that even the first message to arrive carries credentials.
  EXPECT_EQ(::setsockopt(sock_.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0)
      << "SO_PASSCRED: " << std::strerror(errno);
  if (form == NotifyForm::kPath) {
    char dir[] = "/tmp/connserver-notify-XXXXXX";
    // mkdtemp replaces the X characters in place, so dir holds the real path afterwards.
    EXPECT_NE(::mkdtemp(dir), nullptr) << "mkdtemp: " << std::strerror(errno);
    dir_ = dir;
    name_ = dir_ + "/notify";
  } else {
    name_ = "@connserver-notify-test-" + UniqueSuffix();
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name_.data(), name_.size());
  if (form == NotifyForm::kAbstract) {
    addr.sun_path[0] = '\0';
  }
  // Counts exactly the bytes of the name. In an abstract name trailing zeros are significant, so
  // passing the full structure size would bind a different name.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
  EXPECT_EQ(::bind(sock_.Get(), reinterpret_cast<const sockaddr*>(&addr), len), 0)
      << "bind " << name_ << ": " << std::strerror(errno);
}

int NotifyReceiver::FillQueue() {
  const UniqueFd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(sender.Valid()) << "socket: " << std::strerror(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name_.data(), name_.size());
  if (name_.front() == '@') {
    addr.sun_path[0] = '\0';
  }
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
  int queued = 0;
  // The queue holds net.unix.max_dgram_qlen datagrams (10 by default), or
  // less when its bytes run out first; bounded all the same.
  for (; queued < 100000; ++queued) {
    // MSG_DONTWAIT turns a full queue into EAGAIN, the expected way out of this loop, where a
    // blocking send would hang.
    if (::sendto(sender.Get(), "FILL=1", 6, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&addr), len) < 0) {
      EXPECT_EQ(errno, EAGAIN) << "sendto: " << std::strerror(errno);
      break;
    }
  }
  EXPECT_GT(queued, 0);
  return queued;
}

NotifyReceiver::~NotifyReceiver() {
  // Only the path form leaves files behind; the socket file goes first because rmdir needs an
  // empty directory.
  if (!dir_.empty()) {
    ::unlink(name_.c_str());
    ::rmdir(dir_.c_str());
  }
}

std::optional<Datagram> NotifyReceiver::Receive(std::chrono::milliseconds timeout) {
  pollfd pfd{sock_.Get(), POLLIN, 0};
  // A timeout and a failed or interrupted poll alike give nullopt.
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) {
    return std::nullopt;
  }
  char buf[512];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec iov{buf, sizeof buf};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // A datagram longer than the 512-byte buffer is cut to its first 512 bytes.
  const ssize_t n = ::recvmsg(sock_.Get(), &msg, MSG_DONTWAIT);
  if (n < 0) {
    ADD_FAILURE() << "recvmsg: " << std::strerror(errno);
    return std::nullopt;
  }
  Datagram d;
  d.text.assign(buf, static_cast<std::size_t>(n));
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      d.sender = cred.pid;
    }
  }
  return d;
}

}  // namespace connserver::testing
