#include "platform/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/kernel_state.hpp"

namespace connserver {
namespace {

using namespace std::chrono_literals;

// Collects everything written to a pipe's write end, `readSize` bytes a
// read at most with `pause` after each (a slow reader, with small values),
// and keeps what each read returned.
class PipeSink {
 public:
  explicit PipeSink(std::size_t readSize = 65536, int flags = 0, std::chrono::microseconds pause = {}) {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | flags), 0);
    reader_ = std::thread([this, readSize, pause] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds_[0], buf, std::min(readSize, sizeof buf))) > 0) {
        reads_.emplace_back(buf, static_cast<std::size_t>(n));
        text_.append(buf, static_cast<std::size_t>(n));
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
    });
  }
  // What each read returned; for a packet-mode pipe, each write.
  const std::vector<std::string>& Reads() const { return reads_; }
  int Fd() const { return fds_[1]; }
  // Closes the write end and returns all that was written.
  std::string Finish() {
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
    return text_;
  }

 private:
  int fds_[2];
  std::thread reader_;
  std::string text_;
  std::vector<std::string> reads_;
};

// Runs `call` on a thread of its own and waits `bound` for it. A call that
// does not return by then means the test has failed in a way that would
// block it for good, so the process ends at once instead of at ctest's
// timeout.
template <typename Call>
auto WithinOrEnd(std::chrono::milliseconds bound, Call call) {
  auto result = std::async(std::launch::async, std::move(call));
  if (result.wait_for(bound) != std::future_status::ready) {
    std::fprintf(stderr, "still blocked after %lld ms; ending the test process\n",
                 static_cast<long long>(bound.count()));
    std::_Exit(1);
  }
  return result.get();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "text does not end with a newline";
  return lines;
}

TEST(Logger, LinesOfManyThreadsStayWhole) {
  PipeSink sink;
  Logger log(sink.Fd());
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  // Longer than the logger's stack buffer too, and longer than PIPE_BUF,
  // where a pipe may split a write.
  const std::string longTail(6000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string body = "thread " + std::to_string(t) + " line " + std::to_string(i);
        log.Log(i % 100 == 0 ? body + " " + longTail : body + "\n");
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = Lines(sink.Finish());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  const std::regex shape(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thread (\d) line (\d+)( x{6000})?$)");
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[static_cast<std::size_t>(t)]++) << "lines of one thread out of order";
  }
}

// A line that waits with a deadline while other threads keep the log busy,
// each taking the lock again as soon as it has let it go: its turn comes
// after those that asked before it, whoever asks after (FairMutex's own
// test shows the order).
class BusyLog : public ::testing::TestWithParam<int> {};

TEST_P(BusyLog, ABoundedLineGetsItsTurn) {
  // A reader that takes 64 bytes every 50 us keeps the pipe full, so that
  // each busy line holds the lock while it waits for room, and lets it go
  // for no longer than it takes to compose the next.
  PipeSink sink(64, 0, 50us);
  Logger log(sink.Fd());
  std::atomic<bool> stop{false};
  std::atomic<int> busyLines{0};
  std::vector<std::thread> busy;
  for (int t = 0; t < GetParam(); ++t) {
    busy.emplace_back([&, t] {
      const std::string line = "busy " + std::to_string(t) + " " + std::string(100, 'b');
      while (!stop) {
        log.Log(line);
        ++busyLines;
      }
    });
  }
  int written = 0;
  for (int i = 0; i < 5; ++i) {
    const int before = busyLines;
    // Busy for a while first: the other threads queue up for the lock.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (busyLines < before + 20 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(busyLines, before + 20) << "the log never got busy";
    written += log.LogWithin("bounded " + std::to_string(i), 500ms) ? 1 : 0;
  }
  stop = true;
  for (auto& th : busy) th.join();
  EXPECT_EQ(written, 5) << "bounded lines written in a busy log";
  const std::string all = sink.Finish();
  for (int i = 0; i < written; ++i) {
    EXPECT_NE(all.find(" bounded " + std::to_string(i) + "\n"), std::string::npos) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, BusyLog, ::testing::Values(1, 4),
                         [](const auto& p) { return "By" + std::to_string(p.param); });

// A pipe that nobody reads any more, blocking or non-blocking for the open
// file it shares with others, or a lock held by a line blocked on it: the
// bounded line returns at its deadline, not when the write would.
struct StuckCase {
  const char* name;
  bool nonBlocking;  // O_NONBLOCK on the (shared) open file
  bool lockHeld;     // another line waits in its write, holding the lock
};

void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

class BoundedLine : public ::testing::TestWithParam<StuckCase> {};

TEST_P(BoundedLine, ReturnsAtItsDeadlineWhateverTheWriteDoes) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | (GetParam().nonBlocking ? O_NONBLOCK : 0)), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  Logger log(fds[1]);
  // Fill the pipe with lines, the last one sized to leave no room at all.
  const auto room = [&] {
    int waiting = 0;
    EXPECT_EQ(::ioctl(fds[0], FIONREAD, &waiting), 0);
    return 4096 - waiting;
  };
  while (room() >= 20 + 60 + 1 + 21) {
    log.Log(std::string(60, 'f'));
  }
  log.Log(std::string(static_cast<std::size_t>(room() - 21), 'f'));
  ASSERT_EQ(room(), 0);
  std::thread blocked;
  if (GetParam().lockHeld) {
    std::atomic<pid_t> tid{0};
    blocked = std::thread([&] {
      tid = testing::CurrentThreadId();
      log.Log("blocked");
    });
    ASSERT_TRUE(testing::WaitUntil([&] { return tid != 0 && testing::ThreadInSyscall(tid, SYS_write); }));
  }
  const auto start = std::chrono::steady_clock::now();
  const bool written = WithinOrEnd(5s, [&] { return log.LogWithin("bounded", 100ms); });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(written);
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 1s);

  // Once the pipe is read again the line left to its writer goes out whole,
  // and a line logged after it comes after it. A line that never got the
  // lock is dropped.
  std::string text;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) != 0) {
      if (n > 0) text.append(buf, static_cast<std::size_t>(n));
      else if (errno == EAGAIN) std::this_thread::sleep_for(1ms);
      else break;
    }
  });
  WithinOrEnd(5s, [&] { log.Log("after"); });
  if (blocked.joinable()) blocked.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  const auto lines = Lines(text);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back().substr(20), "after");
  EXPECT_EQ(lines[lines.size() - 2].substr(20), GetParam().lockHeld ? "blocked" : "bounded");
  EXPECT_EQ(text.find(" bounded\n") != std::string::npos, !GetParam().lockHeld);
}

INSTANTIATE_TEST_SUITE_P(Pipes, BoundedLine,
                         ::testing::Values(StuckCase{"Full", false, false}, StuckCase{"FullNonBlocking", true, false},
                                           StuckCase{"FullAndLockHeld", false, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A packet-mode pipe (O_DIRECT) keeps each write a packet of its own, and
// each read returns one: a line written in pieces shows.
TEST(Logger, EachLineIsOneWrite) {
  PipeSink sink(65536, O_DIRECT);
  Logger log(sink.Fd());
  const std::string longMessage(3000, 'l');  // past the logger's stack buffer
  log.Log("plain");
  log.Log("with its own newline\n");
  log.Log(longMessage);
  ASSERT_TRUE(log.LogWithin("bounded", 1s));
  sink.Finish();
  const std::vector<std::string> messages = {"plain", "with its own newline", longMessage, "bounded"};
  ASSERT_EQ(sink.Reads().size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string& packet = sink.Reads()[i];
    ASSERT_EQ(packet.size(), 20 + messages[i].size() + 1) << i;
    EXPECT_EQ(packet.substr(20), messages[i] + "\n") << i;
  }
}

// What a line that must not wait does with each kind of descriptor: a
// pipe with room takes it whole in one write; a full pipe (whatever its
// O_NONBLOCK) and a regular file, which cannot promise not to block, take
// nothing, and the call returns at once.
struct TryCase {
  const char* name;
  enum class Sink { kPipeWithRoom, kFullPipe, kFullPipeNonBlocking, kRegularFile } sink;
  bool written;
};

void PrintTo(const TryCase& c, std::ostream* os) { *os << c.name; }

// The accept loop's bound, give or take.
std::chrono::steady_clock::time_point Soon() { return std::chrono::steady_clock::now() + 50ms; }

class TryLine : public ::testing::TestWithParam<TryCase> {};

TEST_P(TryLine, WritesTheWholeLineInOneWriteOrNothing) {
  const TryCase& c = GetParam();
  int fds[2] = {-1, -1};
  int fd = -1;
  if (c.sink == TryCase::Sink::kRegularFile) {
    char path[] = "/tmp/connserver-trylog-XXXXXX";
    fd = ::mkstemp(path);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::unlink(path);
  } else {
    // Packet mode: each write is one read.
    const int flags = O_DIRECT | (c.sink == TryCase::Sink::kFullPipeNonBlocking ? O_NONBLOCK : 0);
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | flags), 0) << std::strerror(errno);
    ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    fd = fds[1];
    if (c.sink != TryCase::Sink::kPipeWithRoom) {
      const std::string page(4096, 'f');  // one packet fills the page
      ASSERT_EQ(::write(fd, page.data(), page.size()), 4096);
    }
  }
  Logger log(fd);
  const auto start = std::chrono::steady_clock::now();
  const bool written = WithinOrEnd(5s, [&] { return log.TryLog("at once", Soon()); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(written, c.written);

  std::vector<std::string> got;
  if (c.sink == TryCase::Sink::kRegularFile) {
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 0) << "a regular file took part of the line";
    // Asked again, it still declines (and no longer tries the write).
    EXPECT_FALSE(log.TryLog("again", Soon()));
    ::close(fd);
    return;
  }
  ::close(fds[1]);
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
    got.emplace_back(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (c.sink != TryCase::Sink::kPipeWithRoom) {
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], std::string(4096, 'f'));
    got.erase(got.begin());
  }
  if (!c.written) {
    EXPECT_TRUE(got.empty()) << "declined, yet wrote " << got[0];
    return;
  }
  ASSERT_EQ(got.size(), 1u) << "not one write";
  EXPECT_TRUE(std::regex_match(got[0], std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d at once\n$)"))) << got[0];
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, TryLine,
    ::testing::Values(TryCase{"PipeWithRoom", TryCase::Sink::kPipeWithRoom, true},
                      TryCase{"FullPipe", TryCase::Sink::kFullPipe, false},
                      TryCase{"FullPipeNonBlocking", TryCase::Sink::kFullPipeNonBlocking, false},
                      TryCase{"RegularFile", TryCase::Sink::kRegularFile, false}),
    [](const auto& p) { return std::string(p.param.name); });

// A line being written holds the lock: a line that may wait only briefly
// gives up at its deadline, though the pipe has room for it (the held line is longer than
// the room left, so its write waits; the short one would fit).
TEST(TryLine, GivesUpAtItsDeadlineWhileAnotherLineHoldsTheLog) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const std::string filler(3000, 'f');
  ASSERT_EQ(::write(fds[1], filler.data(), filler.size()), 3000);
  Logger log(fds[1]);
  std::atomic<pid_t> tid{0};
  std::thread blocked([&] {
    tid = testing::CurrentThreadId();
    log.Log(std::string(2000, 'b'));
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return tid != 0 && testing::ThreadInSyscall(tid, SYS_write); }))
      << "the long line never blocked";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WithinOrEnd(5s, [&] { return log.TryLog("at once", Soon()); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  std::string text;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  });
  blocked.join();
  // Free again, and the pipe drained: now it goes out.
  EXPECT_TRUE(testing::WaitUntil([&] { return log.TryLog("later", Soon()); }));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(text.find(" at once\n"), std::string::npos) << "the declined line was written";
  EXPECT_NE(text.find(" later\n"), std::string::npos);
}

// A log that is only slow to read: room that comes before the deadline
// takes the line, which is written whole, once.
TEST(TryLine, WaitsForRoomUntilItsDeadline) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const std::string page(4096, 'f');
  ASSERT_EQ(::write(fds[1], page.data(), page.size()), 4096);
  Logger log(fds[1]);
  std::atomic<pid_t> tid{0};
  auto written = std::async(std::launch::async, [&] {
    tid = testing::CurrentThreadId();
    return log.TryLog("when there is room", std::chrono::steady_clock::now() + 10s);
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return tid != 0 && testing::ThreadInSyscall(tid, SYS_poll); }))
      << "the line never waited for room";
  char buf[8192];
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 4096);
  ASSERT_EQ(written.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(written.get());
  ::close(fds[1]);
  std::string text;
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d when there is room\n$)"))) << text;
}

// A stream socket may take only the start of a line that does not wait.
// The call still returns at once, the rest follows, and no other line
// lands in the middle of it.
TEST(TryLine, TheRestOfALineASocketTookInPartFollowsBeforeAnyOtherLine) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0) << std::strerror(errno);
  Logger log(fds[0]);
  const std::string big(4 << 20, 'p');  // far more than the socket holds
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WithinOrEnd(5s, [&] { return log.TryLog(big, Soon()); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  int waiting = 0;
  ASSERT_EQ(::ioctl(fds[1], FIONREAD, &waiting), 0);
  EXPECT_GT(waiting, 0);
  EXPECT_LT(static_cast<std::size_t>(waiting), big.size()) << "the socket took the whole line";

  std::string text;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[1], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  });
  WithinOrEnd(5s, [&] { log.Log("after"); });
  ::close(fds[0]);
  reader.join();
  ::close(fds[1]);
  const auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(20), big);
  EXPECT_EQ(lines[1].substr(20), "after");
}

TEST(LoggerDeathTest, FatalJoinsOperandsAndExitsWithOne) {
  EXPECT_EXIT(
      {
        Logger log(STDERR_FILENO);
        log.Fatal("Failed to close the server:", "close tcp [::]:3000: use of closed network connection");
      },
      ::testing::ExitedWithCode(1),
      R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Failed to close the server: close tcp \[::\]:3000: use of closed network connection
$)");
}

}  // namespace
}  // namespace connserver
