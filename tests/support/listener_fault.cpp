/*
 * Finds this process's listening socket on port 3000 by trying descriptors from 3 upwards, and
 * shuts it down without closing it, so the descriptor number stays taken.
 */
#include "tests/support/listener_fault.hpp"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace connserver::testing {

bool BreakListeningSocket() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const int last = limit.rlim_cur > 65536 ? 65536 : static_cast<int>(limit.rlim_cur);
  for (int fd = 3; fd < last; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening != 1) {
      continue;
    }
    sockaddr_in6 local{};
    socklen_t localLen = sizeof local;
    // The port sits at the same offset in sockaddr_in, so this also matches an IPv4 listener.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 && ntohs(local.sin6_port) == 3000) {
      return ::shutdown(fd, SHUT_RDWR) == 0;
    }
  }
  return false;
}

}  // namespace connserver::testing
