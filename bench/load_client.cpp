// Load client for connection servers that accept, maybe log, and close.
//
// Opens N connections to a loopback address, keeping C of them in flight,
// and times each from connect(2) to the server's close as the client sees
// it (end of file). Every thread has its own epoll instance and its own
// share of the in-flight connections, and all memory is taken before the
// first connect, so the client's cost per connection is the system calls
// alone: socket, connect, epoll_ctl, read, close and a share of epoll_wait.
//
// Prints one JSON line on standard output and a human summary on standard
// error. Exits 0 when every connection was closed by the server, 1 when
// some failed or the time ran out, 2 on bad arguments.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

enum ErrorKind : std::size_t {
  kRefused,     // ECONNREFUSED: nothing listening
  kReset,       // the server reset the connection instead of closing it
  kTimeout,     // no close within --timeout-ms
  kData,        // the server sent bytes; these servers send none
  kSocket,      // socket(2) failed: descriptors or memory ran out
  kConnect,     // connect(2) failed at once (EADDRNOTAVAIL: no free port, ...)
  kUnfinished,  // still open when --max-seconds ran out
  kOther,       // any other error reported on the socket
  kErrorKinds,
};

constexpr std::array<std::string_view, kErrorKinds> kErrorNames = {
    "refused", "reset", "timeout", "data", "socket", "connect", "unfinished", "other"};

struct Options {
  sockaddr_storage target{};
  socklen_t targetLen = 0;
  std::string host = "127.0.0.1";
  unsigned port = 3000;
  std::uint64_t connections = 10000;
  unsigned concurrency = 16;
  unsigned threads = 4;
  double maxSeconds = 60;
  unsigned timeoutMs = 5000;
  bool busyPoll = false;
  bool quiet = false;
};

std::uint64_t NowNs() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Only loopback: 127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into IPv6.
bool ParseLoopback(const std::string& host, unsigned port, sockaddr_storage& out, socklen_t& len) {
  out = sockaddr_storage{};
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    if ((ntohl(v4.sin_addr.s_addr) >> 24) != 127) {
      return false;
    }
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&out, &v4, sizeof v4);
    len = sizeof v4;
    return true;
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    const bool isLoopback = IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
    const bool isMappedLoopback = IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr) && v6.sin6_addr.s6_addr[12] == 127;
    if (!isLoopback && !isMappedLoopback) {
      return false;
    }
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&out, &v6, sizeof v6);
    len = sizeof v6;
    return true;
  }
  return false;
}

template <typename N>
bool ParseNumber(std::string_view text, N& out) {
  const char* last = text.data() + text.size();
  return !text.empty() && std::from_chars(text.data(), last, out).ptr == last;
}

bool ParseSeconds(std::string_view text, double& out) {
  // from_chars for double needs GCC 11 and Clang 17's libc++; strtod is everywhere.
  const std::string copy(text);
  char* end = nullptr;
  out = std::strtod(copy.c_str(), &end);
  return !copy.empty() && end == copy.c_str() + copy.size() && out > 0;
}

void Usage() {
  std::fputs(
      "usage: load_client [--host 127.0.0.1|::1] [--port 3000] [-n CONNECTIONS] [-c CONCURRENCY]\n"
      "                   [-t THREADS] [--max-seconds S] [--timeout-ms MS] [--quiet]\n"
      "Connects to a loopback address only; --ipv6 is short for --host ::1.\n",
      stderr);
}

bool ParseArgs(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view& out) {
      if (i + 1 >= argc) {
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string_view v;
    bool ok = true;
    if (arg == "--host") {
      ok = value(v);
      opt.host = std::string(v);
    } else if (arg == "--ipv6") {
      opt.host = "::1";
    } else if (arg == "--ipv4") {
      opt.host = "127.0.0.1";
    } else if (arg == "--port") {
      ok = value(v) && ParseNumber(v, opt.port) && opt.port > 0 && opt.port < 65536;
    } else if (arg == "-n" || arg == "--connections") {
      ok = value(v) && ParseNumber(v, opt.connections) && opt.connections > 0;
    } else if (arg == "-c" || arg == "--concurrency") {
      ok = value(v) && ParseNumber(v, opt.concurrency) && opt.concurrency > 0 && opt.concurrency <= 60000;
    } else if (arg == "-t" || arg == "--threads") {
      ok = value(v) && ParseNumber(v, opt.threads) && opt.threads > 0 && opt.threads <= 256;
    } else if (arg == "--max-seconds") {
      ok = value(v) && ParseSeconds(v, opt.maxSeconds) && opt.maxSeconds <= 3600;
    } else if (arg == "--timeout-ms") {
      ok = value(v) && ParseNumber(v, opt.timeoutMs) && opt.timeoutMs > 0;
    } else if (arg == "--busy-poll") {
      opt.busyPoll = true;
    } else if (arg == "--quiet") {
      opt.quiet = true;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "load_client: bad argument %s\n", argv[i]);
      return false;
    }
  }
  if (!ParseLoopback(opt.host, opt.port, opt.target, opt.targetLen)) {
    std::fprintf(stderr, "load_client: refusing %s: only loopback addresses (127.0.0.0/8, ::1) are allowed\n",
                 opt.host.c_str());
    return false;
  }
  return true;
}

// One thread's share: `quota` connections, at most `inFlight` at once.
class Worker {
 public:
  Worker(const Options& opt, std::uint64_t quota, unsigned inFlight)
      : opt_(opt), quota_(quota), slots_(inFlight), events_(inFlight) {
    latencies_.reserve(quota);
  }

  // Returns false when the epoll instance could not be made.
  bool Run(std::uint64_t deadlineNs) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
      return false;
    }
    const std::uint64_t timeoutNs = std::uint64_t{opt_.timeoutMs} * 1'000'000u;
    std::uint64_t lastScan = NowNs();
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      StartOne(ep, i);
    }
    while (open_ > 0) {
      const int n = ::epoll_wait(ep, events_.data(), static_cast<int>(events_.size()), opt_.busyPoll ? 0 : 10);
      for (int k = 0; k < n; ++k) {
        const epoll_event& ev = events_[static_cast<std::size_t>(k)];
        Finish(ep, static_cast<std::size_t>(ev.data.u64), ev.events);
      }
      const std::uint64_t now = NowNs();
      if (now >= deadlineNs) {
        AbandonAll();
        break;
      }
      if (now - lastScan >= 10'000'000u) {
        lastScan = now;
        for (std::size_t i = 0; i < slots_.size(); ++i) {
          if (slots_[i].fd >= 0 && now - slots_[i].startNs > timeoutNs) {
            Close(i, kTimeout);
            StartOne(ep, i);
          }
        }
      }
    }
    ::close(ep);
    return true;
  }

  const std::vector<std::uint64_t>& Latencies() const { return latencies_; }
  const std::array<std::uint64_t, kErrorKinds>& Errors() const { return errors_; }
  std::uint64_t LastDoneNs() const { return lastDoneNs_; }

 private:
  struct Slot {
    int fd = -1;
    std::uint64_t startNs = 0;
  };

  // Opens the next connection in slot `i`, if the quota allows. Failures
  // at once are counted and the next one is tried, so the slot stays busy.
  void StartOne(int ep, std::size_t i) {
    while (started_ < quota_) {
      ++started_;
      const int fd = ::socket(opt_.target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        Count(kSocket);
        continue;
      }
      const std::uint64_t start = NowNs();
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&opt_.target), opt_.targetLen) != 0 &&
          errno != EINPROGRESS) {
        Count(errno == ECONNREFUSED ? kRefused : kConnect);
        ::close(fd);
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = i;
      if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        Count(kOther);
        ::close(fd);
        continue;
      }
      slots_[i] = Slot{fd, start};
      ++open_;
      return;
    }
  }

  void Finish(int ep, std::size_t i, std::uint32_t events) {
    Slot& slot = slots_[i];
    if (slot.fd < 0) {
      return;  // timed out earlier in this batch
    }
    if ((events & EPOLLERR) != 0) {
      int code = 0;
      socklen_t len = sizeof code;
      ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &code, &len);
      Close(i, code == ECONNREFUSED ? kRefused : code == ECONNRESET ? kReset : kOther);
      StartOne(ep, i);
      return;
    }
    std::array<char, 64> buf;
    const ssize_t n = ::read(slot.fd, buf.data(), buf.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      return;  // woken early; the close is still to come
    }
    if (n == 0) {
      const std::uint64_t now = NowNs();
      latencies_.push_back(now - slot.startNs);  // reserved: never allocates
      lastDoneNs_ = now;
      Close(i, kErrorKinds);
    } else if (n > 0) {
      Close(i, kData);
    } else {
      Close(i, errno == ECONNRESET ? kReset : kOther);
    }
    StartOne(ep, i);
  }

  void Close(std::size_t i, std::size_t kind) {
    ::close(slots_[i].fd);
    slots_[i].fd = -1;
    --open_;
    if (kind != kErrorKinds) {
      Count(kind);
    }
  }

  void AbandonAll() {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].fd >= 0) {
        Close(i, kUnfinished);
      }
    }
    errors_[kUnfinished] += quota_ - started_;
    started_ = quota_;
  }

  void Count(std::size_t kind) { ++errors_[kind]; }

  const Options& opt_;
  const std::uint64_t quota_;
  std::uint64_t started_ = 0;
  std::size_t open_ = 0;
  std::uint64_t lastDoneNs_ = 0;
  std::vector<Slot> slots_;
  std::vector<epoll_event> events_;
  std::vector<std::uint64_t> latencies_;
  std::array<std::uint64_t, kErrorKinds> errors_{};
};

// Nearest-rank percentile of `sorted`, in microseconds.
double PercentileUs(const std::vector<std::uint64_t>& sorted, double p) {
  if (sorted.empty()) {
    return 0;
  }
  auto rank = static_cast<std::size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return static_cast<double>(sorted[rank - 1]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseArgs(argc, argv, opt)) {
    Usage();
    return 2;
  }
  const unsigned threads = std::min(opt.threads, opt.concurrency);

  std::vector<Worker> workers;
  workers.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) {
    const std::uint64_t quota = opt.connections / threads + (t < opt.connections % threads ? 1 : 0);
    const unsigned inFlight = opt.concurrency / threads + (t < opt.concurrency % threads ? 1 : 0);
    workers.emplace_back(opt, quota, inFlight);
  }

  // The threads start together, so the clock runs from the first connect.
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  std::vector<std::thread> pool;
  pool.reserve(threads);
  std::uint64_t startNs = 0;
  std::uint64_t deadlineNs = 0;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) {
        std::this_thread::yield();
      }
      if (!workers[t].Run(deadlineNs)) {
        failed = true;
      }
    });
  }
  startNs = NowNs();
  deadlineNs = startNs + static_cast<std::uint64_t>(opt.maxSeconds * 1e9);
  go.store(true, std::memory_order_release);
  for (auto& th : pool) {
    th.join();
  }
  if (failed) {
    std::fputs("load_client: epoll_create1 failed\n", stderr);
    return 2;
  }

  std::uint64_t endNs = startNs;
  std::array<std::uint64_t, kErrorKinds> errors{};
  std::vector<std::uint64_t> all;
  all.reserve(opt.connections);
  for (const Worker& w : workers) {
    endNs = std::max(endNs, w.LastDoneNs());
    all.insert(all.end(), w.Latencies().begin(), w.Latencies().end());
    for (std::size_t k = 0; k < kErrorKinds; ++k) {
      errors[k] += w.Errors()[k];
    }
  }
  std::sort(all.begin(), all.end());
  std::uint64_t errorCount = 0;
  for (const std::uint64_t e : errors) {
    errorCount += e;
  }
  const double elapsed = static_cast<double>(endNs - startNs) / 1e9;
  const double rate = elapsed > 0 ? static_cast<double>(all.size()) / elapsed : 0;
  const double p50 = PercentileUs(all, 0.50);
  const double p90 = PercentileUs(all, 0.90);
  const double p99 = PercentileUs(all, 0.99);
  const double max = all.empty() ? 0 : static_cast<double>(all.back()) / 1000.0;

  std::string errorsJson;
  for (std::size_t k = 0; k < kErrorKinds; ++k) {
    errorsJson += (k == 0 ? "\"" : ",\"");
    errorsJson += kErrorNames[k];
    errorsJson += "\":" + std::to_string(errors[k]);
  }
  std::printf(
      "{\"host\":\"%s\",\"port\":%u,\"connections\":%llu,\"concurrency\":%u,\"threads\":%u,\"ok\":%zu,"
      "\"failed\":%llu,\"elapsed_s\":%.6f,\"conn_per_s\":%.1f,\"p50_us\":%.1f,\"p90_us\":%.1f,"
      "\"p99_us\":%.1f,\"max_us\":%.1f,\"errors\":{%s}}\n",
      opt.host.c_str(), opt.port, static_cast<unsigned long long>(opt.connections), opt.concurrency, threads,
      all.size(), static_cast<unsigned long long>(errorCount), elapsed, rate, p50, p90, p99, max,
      errorsJson.c_str());
  std::fflush(stdout);
  if (!opt.quiet) {
    std::fprintf(stderr, "%s:%u  %zu of %llu closed by the server in %.3f s at concurrency %u (%u threads)\n",
                 opt.host.c_str(), opt.port, all.size(), static_cast<unsigned long long>(opt.connections), elapsed,
                 opt.concurrency, threads);
    std::fprintf(stderr, "  %.0f connections/s; latency us: p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n", rate, p50,
                 p90, p99, max);
    if (errorCount > 0) {
      std::fputs("  errors:", stderr);
      for (std::size_t k = 0; k < kErrorKinds; ++k) {
        if (errors[k] > 0) {
          std::fprintf(stderr, " %s %llu", kErrorNames[k].data(), static_cast<unsigned long long>(errors[k]));
        }
      }
      std::fputs("\n", stderr);
    }
  }
  return errorCount == 0 ? 0 : 1;
}
