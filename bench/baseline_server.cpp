// The yardstick for connserver: one thread, one loop, and per connection
// exactly the system calls connserver makes for it: a blocking accept4,
// the five socket options, one write of the same log line, close. The
// listener is the same kind too: Multipath TCP where the kernel offers it,
// dual-stack [::]:3000, SO_REUSEADDR, the backlog from somaxconn. The line
// is formatted by the project's own code, so any difference measured
// against connserver is the price of its threads and hand-off.
//
// With --floor it sets the five options once, on the listener before
// listen, and the kernel copies them to every accepted socket: per
// connection only accept4, write and close, the least a server that logs
// each peer can make.
//
// Exits 0 on SIGINT or SIGTERM.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <string_view>

#include "platform/log/log_line.hpp"
#include "platform/net/peer_address.hpp"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace {

void Quit(int /*signal*/) { ::_exit(EXIT_SUCCESS); }

int Backlog() {
  char buf[32] = {};
  const int fd = ::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 128;
  }
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  const int value = n > 0 ? std::atoi(buf) : 0;
  return value > 0 ? value : 128;
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "baseline_server: %s: %s\n", what, std::strerror(errno));
  std::exit(EXIT_FAILURE);
}

void SetOption(int fd, int level, int name, int value) {
  static_cast<void>(::setsockopt(fd, level, name, &value, sizeof value));
}

void SetConnectionOptions(int fd) {
  SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, 15);
  SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, 15);
  SetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, 9);
}

}  // namespace

int main(int argc, char** argv) {
  const bool optionsOnListener = argc > 1 && std::string_view(argv[1]) == "--floor";
  static constexpr std::string_view kCreated = "Server created on address: localhost:3000\n";
  // Like connserver, it has no one to report a failed write to.
  [[maybe_unused]] const ssize_t printed = ::write(STDOUT_FILENO, kCreated.data(), kCreated.size());
  ::tzset();

  struct sigaction quit {};
  quit.sa_handler = Quit;
  ::sigaction(SIGINT, &quit, nullptr);
  ::sigaction(SIGTERM, &quit, nullptr);

  int ln = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
  if (ln < 0) {
    ln = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  }
  if (ln < 0) {
    Die("socket");
  }
  SetOption(ln, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  SetOption(ln, SOL_SOCKET, SO_REUSEADDR, 1);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  any.sin6_port = htons(3000);
  if (::bind(ln, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    Die("bind");
  }
  if (optionsOnListener) {
    SetConnectionOptions(ln);
  }
  if (::listen(ln, Backlog()) != 0) {
    Die("listen");
  }

  static constexpr std::string_view kMessage = "Got new connection from ";
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(ln, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ::usleep(5000);
      }
      continue;
    }
    if (!optionsOnListener) {
      SetConnectionOptions(fd);
    }

    char line[connserver::kLogPrefixSize + kMessage.size() + connserver::kMaxAddressText + 1];
    connserver::LocalLogPrefix(std::time(nullptr), std::span<char, connserver::kLogPrefixSize>(line, 20));
    std::size_t size = connserver::kLogPrefixSize;
    kMessage.copy(line + size, kMessage.size());
    size += kMessage.size();
    size += connserver::FormatAddress(reinterpret_cast<const sockaddr*>(&peer), len,
                                      std::span<char, connserver::kMaxAddressText>(line + size,
                                                                                   connserver::kMaxAddressText));
    line[size++] = '\n';
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, size);
    ::close(fd);
  }
}
