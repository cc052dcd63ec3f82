#include "platform/service_notify.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/unique_fd.hpp"

namespace connserver {
namespace {

// How long a send may wait for room in the manager's receive queue. The
// manager reads at once, so only a socket nobody serves fills up; the
// server must not hang on it, nor give up on a manager that is merely busy.
constexpr timeval kSendTimeout{1, 0};

}  // namespace

Error NotifyServiceManager(std::string_view state) {
  // secure_getenv: a server started set-user-ID or with file capabilities
  // by someone else must not send datagrams where that someone points it.
  // Nothing in this program changes the environment, so reading it from
  // any thread is safe.
  const char* const socketName = ::secure_getenv("NOTIFY_SOCKET");
  if (socketName == nullptr || *socketName == '\0') {
    return Error();
  }
  return SendServiceNotification(socketName, state);
}

Error SendServiceNotification(std::string_view socketName, std::string_view state) {
  const std::string context = "notify " + std::string(socketName);
  if (socketName.empty() || (socketName.front() != '/' && socketName.front() != '@')) {
    return Error::New(context + ": not an absolute path or an abstract socket name");
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path needs its terminating NUL inside sun_path; an abstract name is
  // the leading NUL plus exactly the bytes given, with no terminator.
  const bool abstract = socketName.front() == '@';
  if (socketName.size() + (abstract ? 0 : 1) > sizeof addr.sun_path) {
    return Error::New(context + ": name too long for a unix socket address");
  }
  std::memcpy(addr.sun_path, socketName.data(), socketName.size());
  if (abstract) {
    addr.sun_path[0] = '\0';
  }
  const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size());

  const UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.Valid()) {
    return Error::FromErrno(context, "socket", errno);
  }
  if (::setsockopt(sock.Get(), SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout) != 0) {
    return Error::FromErrno(context, "setsockopt", errno);
  }
  ssize_t sent = -1;
  do {
    // MSG_NOSIGNAL: a datagram socket raises no SIGPIPE today, but this
    // keeps it so whatever the peer does.
    sent = ::sendto(sock.Get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                    addrLen);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    return Error::FromErrno(context, "sendto", errno);
  }
  if (static_cast<std::size_t>(sent) != state.size()) {
    return Error::New(context + ": sendto: short datagram");
  }
  return Error();
}

}  // namespace connserver
