#include "tests/support/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/base/unique_fd.hpp"

namespace connserver::testing {

socklen_t ServerAddress(int family, sockaddr_storage& addr) {
  // Clearing the whole storage first leaves the fields not set below, such as the IPv6 scope id,
  // at zero.
  addr = {};
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(3000);
    return sizeof *v6;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4->sin_port = htons(3000);
  return sizeof *v4;
}

UniqueFd WildcardSocket(int family, int type, int protocol, bool v6only, int backlog, unsigned port) {
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, protocol));
  if (!fd.Valid()) {
    return fd;
  }
  const int on = 1;
  const int only = v6only ? 1 : 0;
  EXPECT_EQ(::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0) << std::strerror(errno);
  if (family == AF_INET6) {
    EXPECT_EQ(::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only), 0) << std::strerror(errno);
  }
  sockaddr_storage addr{};
  const socklen_t len = ServerAddress(family, addr);
  if (family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr = in6addr_any;
    reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(static_cast<std::uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in*>(&addr)->sin_addr.s_addr = htonl(INADDR_ANY);
    reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(static_cast<std::uint16_t>(port));
  }
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), len), 0) << "bind: " << std::strerror(errno);
  if (backlog > 0) {
    EXPECT_EQ(::listen(fd.Get(), backlog), 0) << "listen: " << std::strerror(errno);
  }
  return fd;
}

UniqueFd ConnectToServer(int family) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage addr{};
  const socklen_t len = ServerAddress(family, addr);
  EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), len), 0) << std::strerror(errno);
  return fd;
}

unsigned LocalPort(int fd, int family) {
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    return 0;
  }
  return ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

namespace {

}  // namespace

// The timeout starts only after the blocking connect and send have returned, so it bounds the wait
// for the close and not the whole call.
ClientResult ConnectAndWaitForClose(int family, std::string_view payload, std::chrono::milliseconds timeout) {
  ClientResult result;
  UniqueFd sock(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.Valid()) {
    result.error = errno;
    return result;
  }
  sockaddr_storage addr{};
  const socklen_t len = ServerAddress(family, addr);
  if (::connect(sock.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    result.error = errno;
    return result;
  }
  result.connected = true;
  result.localPort = LocalPort(sock.Get(), family);
  if (!payload.empty()) {
    // The result is ignored because a connection the server has already dropped shows up in the
    // read loop. MSG_NOSIGNAL keeps such a send from killing the test with SIGPIPE.
    static_cast<void>(::send(sock.Get(), payload.data(), payload.size(), MSG_NOSIGNAL));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return result;
    }
    pollfd pfd{sock.Get(), POLLIN, 0};
    // A timeout and an interrupted poll both go round again, where the time left is worked out
    // anew and decides whether to stop.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    const ssize_t n = ::recv(sock.Get(), buf, sizeof buf, 0);
    if (n > 0) {
      result.received.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // End of file (n is 0) and a reset both count as closed by the server; other read errors are
    // reported in error.
    if (n < 0 && errno != ECONNRESET) {
      result.error = errno;
      return result;
    }
    result.closedByServer = true;
    return result;
  }
}

std::string ConnectionMessage(int family, unsigned port) {
  const std::string host = family == AF_INET6 ? "[::1]" : "127.0.0.1";
  return "Got new connection from " + host + ":" + std::to_string(port);
}

const char* ClientKindName(ClientKind kind) {
  switch (kind) {
    case ClientKind::kSilent:
      return "silent";
    case ClientKind::kSends:
      return "sends";
    case ClientKind::kHalfCloses:
      return "half-closes";
    case ClientKind::kResets:
      return "resets";
  }
  return "?";
}

namespace {

// One epoll-driven flood; a connection's epoll data is its result's index.
class Flood {
  struct Connection {
    UniqueFd socket;
    bool connecting = true;  // until its connect completes
  };

 public:
  explicit Flood(const FloodOptions& options) : options_(options), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    // Run never starts more than this many, so neither vector reallocates and references into them
    // stay valid.
    results_.reserve(options.connections);
    connections_.reserve(options.connections);
  }

  std::vector<FloodResult> Run() {
    const auto deadline = std::chrono::steady_clock::now() + options_.deadline;
    // At least one slot, because epoll_wait rejects an event count of zero.
    std::vector<epoll_event> events(std::max<std::size_t>(options_.inFlight, 1));
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline || !epoll_.Valid()) {
        break;
      }
      // A connection that fails inside Start leaves open_ as it was but still adds a result, so
      // this loop moves on to the next and ends.
      while (results_.size() < options_.connections && open_ < options_.inFlight && !Stopped()) {
        Start();
      }
      if (open_ == 0 && (results_.size() == options_.connections || Stopped())) {
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      // The wait is capped near 100 ms so that a stop request is noticed without any socket event.
      // Adding 1 makes up for the truncated milliseconds: with 0.4 ms left it waits 1 ms instead
      // of spinning at 0, and with 5000 ms left it waits 101.
      const int n = ::epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()),
                                 static_cast<int>(std::min<long long>(left, 100)) + 1);
      for (int i = 0; i < n; ++i) {
        const auto index = static_cast<std::size_t>(events[static_cast<std::size_t>(i)].data.u64);
        if (connections_[index].connecting) {
          Connected(index);
        } else {
          Read(index);
        }
      }
    }
    for (Connection& connection : connections_) {
      connection.socket.Reset();
    }
    // Moves the results out, so Run is good for one call per object.
    return std::move(results_);
  }

 private:
  bool Stopped() const { return options_.stop != nullptr && options_.stop->load(); }

  void Start() {
    const std::size_t index = results_.size();
    FloodResult& result = results_.emplace_back();
    // Both lists must be non-empty. They cycle independently: with four kinds and two families,
    // connection 5 gets kind 1 and family 1, and each kind keeps meeting the same family.
    result.kind = options_.kinds[index % options_.kinds.size()];
    result.family = options_.families[index % options_.families.size()];
    UniqueFd& socket = connections_.emplace_back().socket;
    socket.Reset(::socket(result.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.Valid()) {
      result.error = errno;
      return;
    }
    // Counted before connect, so that Finish, reached through Fail, has a matching count to take
    // back.
    ++open_;
    sockaddr_storage addr{};
    const socklen_t len = ServerAddress(result.family, addr);
    const bool done = ::connect(socket.Get(), reinterpret_cast<sockaddr*>(&addr), len) == 0;
    if (!done && errno != EINPROGRESS) {
      Fail(index, errno);
      return;
    }
    // Registration comes first even when connect finished at once, because Connected later
    // modifies the existing epoll entry.
    if (Watch(index, EPOLL_CTL_ADD, EPOLLOUT) && done) {
      Connected(index);
    }
  }

  bool Watch(std::size_t index, int op, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = index;
    if (::epoll_ctl(epoll_.Get(), op, connections_[index].socket.Get(), &event) != 0) {
      Fail(index, errno);
      return false;
    }
    return true;
  }

  void Connected(std::size_t index) {
    FloodResult& result = results_[index];
    const int fd = connections_[index].socket.Get();
    int error = 0;
    socklen_t len = sizeof error;
    // Writability only says that the connect has ended; SO_ERROR tells whether it succeeded or
    // which error it met.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
      error = errno;
    }
    if (error != 0) {
      Fail(index, error);
      return;
    }
    connections_[index].connecting = false;
    result.connected = true;
    result.localPort = LocalPort(fd, result.family);
    if (options_.established != nullptr) {
      options_.established->fetch_add(1);
    }
    switch (result.kind) {
      case ClientKind::kSilent:
        break;
      case ClientKind::kSends: {
        constexpr std::string_view kHello = "hello\r\n";
        if (::send(fd, kHello.data(), kHello.size(), MSG_NOSIGNAL) < 0) {
          // A reset that came first means the server has closed already.
          if (errno == ECONNRESET || errno == EPIPE) {
            Finish(index, true);
          } else {
            Fail(index, errno);
          }
          return;
        }
        break;
      }
      case ClientKind::kHalfCloses:
        if (::shutdown(fd, SHUT_WR) != 0) {
          Fail(index, errno);
          return;
        }
        break;
      case ClientKind::kResets: {
        // Linger on with zero seconds makes the close in Finish send a reset instead of an orderly
        // end.
        const linger abort{1, 0};
        static_cast<void>(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort));
        Finish(index, false);
        return;
      }
    }
    // Replaces EPOLLOUT, which is level-triggered and would keep waking the loop for as long as
    // the socket is writable.
    static_cast<void>(Watch(index, EPOLL_CTL_MOD, EPOLLIN | EPOLLRDHUP));
  }

  void Read(std::size_t index) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(connections_[index].socket.Get(), buf, sizeof buf, 0);
      if (n > 0) {
        results_[index].received.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // The n == 0 test comes first because errno means something only after a failed recv. On
      // EAGAIN or EINTR the connection stays open, and epoll reports it again when there is more
      // to read.
      if (n == 0 || errno == ECONNRESET) {
        results_[index].closedInOrder = n == 0;
        Finish(index, true);
      } else if (errno != EAGAIN && errno != EINTR) {
        Fail(index, errno);
      }
      return;
    }
  }

  void Fail(std::size_t index, int error) {
    results_[index].error = error;
    Finish(index, false);
  }

  // Closing drops the socket from the epoll set too.
  void Finish(std::size_t index, bool closedByServer) {
    results_[index].closedByServer = closedByServer;
    // The check makes a second call for the same connection harmless: open_ drops once per opened
    // socket.
    if (connections_[index].socket.Valid()) {
      connections_[index].socket.Reset();
      --open_;
    }
  }

  // Held by reference, so the caller's options must outlive the object.
  const FloodOptions& options_;
  UniqueFd epoll_;
  std::vector<FloodResult> results_;
  std::vector<Connection> connections_;  // parallel to results_
  std::size_t open_ = 0;
};

}  // namespace

std::vector<FloodResult> RunFlood(const FloodOptions& options) { return Flood(options).Run(); }

BackgroundFlood::BackgroundFlood(FloodOptions options, int threads,
                                 const std::function<void(FloodOptions&, int)>& vary) {
  options.stop = &stop_;
  for (int t = 0; t < threads; ++t) {
    FloodOptions mine = options;
    if (vary) {
      vary(mine, t);
    }
    parts_.push_back(std::async(std::launch::async, [mine] { return RunFlood(mine); }));
  }
}

BackgroundFlood::BackgroundFlood(std::size_t connections)
    : BackgroundFlood(FloodOptions{connections, 32, {ClientKind::kSilent}, {AF_INET, AF_INET6}, 5s}) {}

BackgroundFlood::~BackgroundFlood() { static_cast<void>(Finish()); }

std::vector<FloodResult> BackgroundFlood::Finish() {
  stop_ = true;
  return Wait();
}

std::vector<FloodResult> BackgroundFlood::Wait() { return Concatenate(parts_); }

std::vector<FloodResult> Concatenate(std::vector<std::future<std::vector<FloodResult>>>& parts) {
  std::vector<FloodResult> all;
  for (auto& part : parts) {
    if (!part.valid()) {
      continue;  // collected already
    }
    auto results = part.get();
    all.insert(all.end(), results.begin(), results.end());
  }
  return all;
}

int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

}  // namespace connserver::testing
