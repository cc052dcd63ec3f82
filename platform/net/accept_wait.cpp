#include "platform/net/accept_wait.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace connserver {
namespace {

constexpr std::uint32_t kSocketTag = 0;
constexpr std::uint32_t kWakeTag = 1;

}  // namespace

// Several processes may wait on one socket that a service manager handed
// to each. poll, or epoll without EPOLLEXCLUSIVE, wakes every one of them
// for each client, and all but one then find nothing to accept; with
// EPOLLEXCLUSIVE the kernel wakes only a waiter that is idle in epoll_wait,
// and passes a wake-up on to the next when the first is busy (its
// epoll_wait not entered, so the readiness waits for it on its own list
// and its next wait returns at once). Under full load the servers seldom
// sleep and the two ways cost the same; with clients coming one by one,
// every other sleeping server pays a return from its wait and an accept4
// that finds nothing for each client, CPU that grows with the number of
// servers (bench/README.md, "Several servers on one socket"). The eventfd
// is added without it: a Wake must end this wait whatever the other
// processes do.
SharedSocketWait::NewResult SharedSocketWait::New(int socket) noexcept {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) {
    return {SharedSocketWait(), errno, "eventfd"};
  }
  UniqueFd set(::epoll_create1(EPOLL_CLOEXEC));
  if (!set.Valid()) {
    return {SharedSocketWait(), errno, "epoll_create1"};
  }
  epoll_event onSocket{};
  onSocket.events = EPOLLIN | EPOLLEXCLUSIVE;
  onSocket.data.u32 = kSocketTag;
  if (::epoll_ctl(set.Get(), EPOLL_CTL_ADD, socket, &onSocket) != 0) {
    // EINVAL: a kernel before 4.5, without exclusive wake-ups; every
    // waiter is woken there, as by poll.
    onSocket.events = EPOLLIN;
    if (errno != EINVAL || ::epoll_ctl(set.Get(), EPOLL_CTL_ADD, socket, &onSocket) != 0) {
      return {SharedSocketWait(), errno, "epoll_ctl"};
    }
  }
  epoll_event onWake{};
  onWake.events = EPOLLIN;
  onWake.data.u32 = kWakeTag;
  if (::epoll_ctl(set.Get(), EPOLL_CTL_ADD, wake.Get(), &onWake) != 0) {
    return {SharedSocketWait(), errno, "epoll_ctl"};
  }
  return {SharedSocketWait(std::move(set), std::move(wake)), 0, ""};
}

int SharedSocketWait::Wake() const noexcept {
  const std::uint64_t one = 1;
  return ::write(wake_.Get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one) ? 0 : errno;
}

int SharedSocketWait::Wait() const noexcept {
  epoll_event events[2];
  const int n = ::epoll_wait(set_.Get(), events, 2, -1);
  if (n < 0) {
    const int code = errno;
    return code == EINTR ? 0 : -code;
  }
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u32 == kSocketTag) {
      return 1;
    }
  }
  return 0;
}

AcceptAttempt AcceptOrWait(int socket, const SharedSocketWait& wait, const std::atomic<bool>& closed,
                           sockaddr_storage& peer, socklen_t& len) noexcept {
  // An exclusive wake-up is spent on the one waiter it woke: if that
  // server then stopped without another accept4, the client it was woken
  // for would wait in the backlog while the others sleep, until the next
  // client woke one of them. So a wait that reported the socket readable
  // is followed by one more accept4 even after a Close, and a connection
  // it takes is served before the loop ends; without a wait, a Close
  // leaves the backlog to the others.
  bool woken = false;
  for (;;) {
    if (wait.Valid() && !woken && closed.load(std::memory_order_acquire)) {
      return {UniqueFd(), 0};
    }
    len = sizeof peer;
    const int fd = ::accept4(socket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      return {UniqueFd(fd)};
    }
    const int code = errno;
    if ((code != EAGAIN && code != EWOULDBLOCK) || !wait.Valid() || closed.load(std::memory_order_acquire)) {
      return {UniqueFd(), code};
    }
    // Close sets `closed` before it calls Wake: a Close before the load
    // above is seen there, and one after it ends this wait.
    const int readable = wait.Wait();
    if (readable < 0) {
      return {UniqueFd(), -readable, true};
    }
    woken = readable == 1;
  }
}

}  // namespace connserver
