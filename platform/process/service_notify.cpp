#include "platform/process/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/unique_fd.hpp"

namespace connserver {

Error TellServiceManager(std::string_view state) {
  // secure_getenv: a server started set-user-ID or with file capabilities
  // must not send datagrams where its caller points it. Nothing changes the
  // environment after start, so any thread may read it.
  const char* const socketName = ::secure_getenv("NOTIFY_SOCKET");
  if (socketName == nullptr || *socketName == '\0') {
    return Error();
  }
  return TellServiceManagerAt(socketName, state);
}

Error TellServiceManagerAt(std::string_view socketName, std::string_view state) {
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
  // MSG_DONTWAIT: a manager with a full queue (busy, or gone without
  // closing) gets nothing rather than holding up a client or the shutdown;
  // a send that never waits is never interrupted, so none is retried.
  // MSG_NOSIGNAL: no SIGPIPE, whatever the peer does.
  const ssize_t sent = ::sendto(sock.Get(), state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), addrLen);
  if (sent < 0) {
    return Error::FromErrno(context, "sendto", errno);
  }
  if (static_cast<std::size_t>(sent) != state.size()) {
    return Error::New(context + ": sendto: short datagram");
  }
  return Error();
}

}  // namespace connserver
