// The user-space work connserver does per connection, apart from the peer's
// text (peer_address_bench): composing the log line, and handing the
// connection from the accept loop to the handler.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "platform/handoff/blocking_queue.hpp"
#include "platform/log/log_line.hpp"
#include "platform/log/logger.hpp"
#include "platform/net/peer_address.hpp"
#include "platform/net/tcp_conn.hpp"

namespace {

sockaddr_storage Loopback4() {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(54321);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_storage storage{};
  std::memcpy(&storage, &v4, sizeof v4);
  return storage;
}

constexpr std::string_view kPrefix = "Got new connection from ";

// The handler's message ("Got new connection from <peer>\n") followed by
// what Logger::Log adds in front of it: the time and the cached prefix.
void ComposeLine(benchmark::State& state) {
  const sockaddr_storage peer = Loopback4();
  char message[kPrefix.size() + connserver::kMaxAddressText + 1];
  char line[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(&peer);
    kPrefix.copy(message, kPrefix.size());
    std::size_t size = kPrefix.size();
    size += connserver::FormatAddress(reinterpret_cast<const sockaddr*>(&peer), sizeof(sockaddr_in),
                                      std::span<char, connserver::kMaxAddressText>(message + size,
                                                                                   connserver::kMaxAddressText));
    message[size++] = '\n';
    connserver::LocalLogPrefix(std::time(nullptr),
                               std::span<char, connserver::kLogPrefixSize>(line, connserver::kLogPrefixSize));
    std::memcpy(line + connserver::kLogPrefixSize, message, size);
    benchmark::DoNotOptimize(line);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(ComposeLine);

// The prefix alone when the second changes every time: the cost the
// per-thread cache saves (localtime_r and its time-zone lock).
void PrefixUncached(benchmark::State& state) {
  char prefix[connserver::kLogPrefixSize];
  std::time_t when = std::time(nullptr);
  for (auto _ : state) {
    connserver::LocalLogPrefix(++when, prefix);
    benchmark::DoNotOptimize(prefix);
  }
}
BENCHMARK(PrefixUncached);

// The whole Logger::Log path, into /dev/null: composing, the lock, and a
// write(2) that costs its system call but no file system.
void LogToDevNull(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  connserver::Logger log(fd);
  const std::string_view message = "Got new connection from 127.0.0.1:54321\n";
  for (auto _ : state) {
    log.Log(message);
  }
  ::close(fd);
}
BENCHMARK(LogToDevNull);

// The hand-off as it was first written: a mutex and two condition
// variables, every wait a futex sleep. Kept as the reference the queue
// is measured against.
class CondvarSlot {
 public:
  void Put(connserver::TcpConn& item) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [this] { return !full_; });
    item_ = std::move(item);
    full_ = true;
    lock.unlock();
    notEmpty_.notify_one();
  }
  connserver::TcpConn Take() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [this] { return full_; });
    connserver::TcpConn item = std::move(item_);
    full_ = false;
    lock.unlock();
    notFull_.notify_one();
    return item;
  }

 private:
  std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  connserver::TcpConn item_;  // guarded by mu_
  bool full_ = false;         // guarded by mu_
};

// One item goes there and comes back: the time of two hand-offs, each of
// which finds the other side waiting, as at concurrency 1.
template <typename Queue>
void PingPong(benchmark::State& state) {
  Queue there(1);
  Queue back(1);
  std::thread echo([&] {
    for (;;) {
      connserver::TcpConn conn = there.Take();
      const bool last = !conn.Valid() && conn.PeerLen() == 1;
      back.Put(conn);
      if (last) {
        return;
      }
    }
  });
  const sockaddr_storage peer = Loopback4();
  for (auto _ : state) {
    connserver::TcpConn conn(connserver::UniqueFd(), peer, sizeof(sockaddr_in));
    there.Put(conn);
    benchmark::DoNotOptimize(back.Take());
  }
  connserver::TcpConn stop(connserver::UniqueFd(), peer, 1);
  there.Put(stop);
  static_cast<void>(back.Take());
  echo.join();
}

// Items flow one way as fast as the consumer takes them, as at high
// concurrency: how much each hand-off adds when both sides are busy.
template <typename Queue>
void Stream(benchmark::State& state) {
  Queue q(1);
  const auto items = static_cast<std::size_t>(state.max_iterations);
  std::thread consumer([&] {
    for (std::size_t i = 0; i < items + 1; ++i) {
      benchmark::DoNotOptimize(q.Take());
    }
  });
  const sockaddr_storage peer = Loopback4();
  for (auto _ : state) {
    connserver::TcpConn conn(connserver::UniqueFd(), peer, sizeof(sockaddr_in));
    q.Put(conn);
  }
  connserver::TcpConn last(connserver::UniqueFd(), peer, sizeof(sockaddr_in));
  q.Put(last);
  consumer.join();
}

struct Reference : CondvarSlot {
  explicit Reference(std::size_t /*capacity*/) {}
};
// The queue as connserver uses it: each side spins briefly before it
// sleeps.
using Queue = connserver::BlockingQueue<connserver::TcpConn>;
// The same queue never spinning: every wait is a futex sleep and every
// hand-off to a sleeper a wake-up call, as with the condition variables.
struct NoSpinQueue : connserver::BlockingQueue<connserver::TcpConn> {
  explicit NoSpinQueue(std::size_t capacity)
      : BlockingQueue(capacity, connserver::SpinLimits{std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)}) {}
};

BENCHMARK_TEMPLATE(PingPong, Reference)->UseRealTime();
BENCHMARK_TEMPLATE(PingPong, NoSpinQueue)->UseRealTime();
BENCHMARK_TEMPLATE(PingPong, Queue)->UseRealTime();
BENCHMARK_TEMPLATE(Stream, Reference)->UseRealTime();
BENCHMARK_TEMPLATE(Stream, NoSpinQueue)->UseRealTime();
BENCHMARK_TEMPLATE(Stream, Queue)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
