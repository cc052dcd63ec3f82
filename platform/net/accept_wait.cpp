#include "platform/net/accept_wait.hpp"

#include <poll.h>

#include <cerrno>

namespace connserver {

AcceptAttempt AcceptOrWait(int socket, int wake, const std::atomic<bool>& closed, sockaddr_storage& peer,
                           socklen_t& len) noexcept {
  for (;;) {
    if (wake >= 0 && closed.load(std::memory_order_acquire)) {
      // Connections still in a shared socket's backlog stay for the next process.
      return {UniqueFd(), 0};
    }
    len = sizeof peer;
    const int fd = ::accept4(socket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      return {UniqueFd(fd)};
    }
    const int code = errno;
    if ((code != EAGAIN && code != EWOULDBLOCK) || wake < 0 || closed.load(std::memory_order_acquire)) {
      return {UniqueFd(), code};
    }
    // Close sets `closed` before it signals `wake`: a Close before the load
    // above is seen there, and one after it ends this poll.
    pollfd waits[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
      return {UniqueFd(), errno, true};
    }
    if ((waits[1].revents & POLLIN) != 0) {
      return {UniqueFd(), code};
    }
  }
}

}  // namespace connserver
