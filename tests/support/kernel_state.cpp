#include "tests/support/kernel_state.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/base/unique_fd.hpp"

namespace connserver::testing {
namespace {

std::string ProcDir(pid_t pid) { return pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid); }

bool InSyscall(const std::string& file, long syscallNumber) {
  std::ifstream in(file);
  // A file that cannot be opened or read, as when the thread has exited, gives false.
  std::string first;
  // A running thread shows "running"; a blocked one its call's number
  // and arguments.
  return static_cast<bool>(in >> first) && first == std::to_string(syscallNumber);
}

// The rx_queue of the listening socket on `port` in one /proc table: for a
// listener the kernel puts its accept queue's length there.
std::optional<unsigned> ListenerQueue(const char* table, unsigned port) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  char want[8];
  // The table writes ports as four upper-case hex digits, so 3000 becomes ":0BB8".
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    // State 0A is TCP_LISTEN, which leaves out accepted connections that share the local port.
    // Comparing only the last five characters works for IPv4 and IPv6 addresses alike, whatever
    // their width.
    if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, want) == 0) {
      const std::size_t colon = queues.find(':');
      if (colon == std::string::npos) return std::nullopt;
      // The field is tx_queue:rx_queue in hex, so "00000000:0000000A" gives 10.
      return static_cast<unsigned>(std::stoul(queues.substr(colon + 1), nullptr, 16));
    }
  }
  return std::nullopt;
}

std::optional<unsigned> DiagBacklog(int family, unsigned port) {
  UniqueFd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!sock.Valid()) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // A dump returns every socket that matches the family, protocol and state, so the port is
  // compared in the replies below.
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<__u8>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1U << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.Get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[16384];
  std::optional<unsigned> found;
  // A dump may span several datagrams, each holding several messages; reading goes on until the
  // kernel's done or error message.
  for (;;) {
    const ssize_t n = ::recv(sock.Get(), buf, sizeof buf, 0);
    if (n <= 0) return found;
    // NLMSG_OK and NLMSG_NEXT, spelled without their C casts.
    std::size_t offset = 0;
    const auto size = static_cast<std::size_t>(n);
    while (offset + sizeof(nlmsghdr) <= size) {
      nlmsghdr h{};
      std::memcpy(&h, buf + offset, sizeof h);
      // A length smaller than the header or reaching past the received bytes would send the walk
      // astray, so it ends here with what was found so far.
      if (h.nlmsg_len < sizeof h || offset + h.nlmsg_len > size) return found;
      if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) return found;
      inet_diag_msg reply{};
      if (h.nlmsg_len >= NLMSG_LENGTH(sizeof reply)) {
        std::memcpy(&reply, buf + offset + NLMSG_HDRLEN, sizeof reply);
        // For a listener the kernel reports its backlog as the send queue.
        if (ntohs(reply.id.idiag_sport) == port) found = reply.idiag_wqueue;
      }
      // Messages start on 4-byte boundaries: one of 70 bytes puts the next 72 bytes further on.
      offset += NLMSG_ALIGN(h.nlmsg_len);
    }
  }
}

}  // namespace

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so the condition is checked at least once even with a zero
    // timeout, and once more after the last sleep.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool ThreadInSyscall(pid_t tid, long syscallNumber, pid_t pid) {
  return InSyscall(ProcDir(pid) + "/task/" + std::to_string(tid) + "/syscall", syscallNumber);
}

bool AnyThreadInSyscall(pid_t pid, long syscallNumber) {
  std::error_code ec;
  // With the error code passed, a process directory that cannot be opened gives an empty range,
  // and so false, instead of an exception.
  for (const auto& task : std::filesystem::directory_iterator(ProcDir(pid) + "/task", ec)) {
    if (InSyscall(task.path().string() + "/syscall", syscallNumber)) return true;
  }
  return false;
}

bool AnyThreadRunning(pid_t pid) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(ProcDir(pid) + "/task", ec)) {
    std::ifstream in(task.path().string() + "/syscall");
    std::string first;
    if (in >> first && first == "running") return true;
  }
  return false;
}

bool ProcessEnded(pid_t pid) {
  std::ifstream in(ProcDir(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  // "PID (COMM) STATE ...": the name may hold anything, the last ')' ends it.
  const std::size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'Z' || stat[end + 2] == 'X';
}

std::optional<unsigned> AcceptQueueLength(unsigned port) {
  // An IPv6 socket that also takes IPv4 connections is listed only in tcp6, so that table goes
  // first.
  if (auto n = ListenerQueue("/proc/self/net/tcp6", port)) return n;
  return ListenerQueue("/proc/self/net/tcp", port);
}

std::optional<unsigned> ListenBacklogOf(unsigned port) {
  if (auto n = DiagBacklog(AF_INET6, port)) return n;
  return DiagBacklog(AF_INET, port);
}

std::optional<int> BytesWaiting(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return std::nullopt;
  return n;
}

}  // namespace connserver::testing
