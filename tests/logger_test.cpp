#include "platform/log/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>


namespace connserver {
namespace {

using namespace std::chrono_literals;

// Collects everything written to a pipe's or a stream socket's write end,
// `readSize` bytes a read at most with `pause` after each (a slow reader,
// with small values), and keeps what each read returned.
class PipeSink {
 public:
  enum class Kind { kPipe, kNonBlockingPipe, kStreamSocket };

  explicit PipeSink(std::size_t readSize = 65536, int flags = 0, std::chrono::microseconds pause = {},
                    Kind kind = Kind::kPipe) {
    if (kind == Kind::kStreamSocket) {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    } else {
      EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | flags | (kind == Kind::kNonBlockingPipe ? O_NONBLOCK : 0)), 0);
      // One page: a full pipe, which a non-blocking write meets with EAGAIN.
      EXPECT_GT(::fcntl(fds_[1], F_SETPIPE_SZ, 4096), 0);
    }
    reader_ = std::thread([this, readSize, pause] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds_[0], buf, std::min(readSize, sizeof buf))) != 0) {
        if (n < 0) {
          if (errno != EAGAIN && errno != EINTR) break;
          std::this_thread::sleep_for(pause);
          continue;
        }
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

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "text does not end with a newline";
  return lines;
}

// A slow reader of a one-page pipe, blocking or not, or of a stream
// socket: writes are cut short, or fail with EAGAIN, and lines must still
// come out whole.
class ManyThreads : public ::testing::TestWithParam<PipeSink::Kind> {};

TEST_P(ManyThreads, LinesStayWhole) {
  PipeSink sink(1000, 0, std::chrono::microseconds(20), GetParam());
  Logger log(sink.Fd());
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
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

INSTANTIATE_TEST_SUITE_P(Sinks, ManyThreads,
                         ::testing::Values(PipeSink::Kind::kPipe, PipeSink::Kind::kNonBlockingPipe,
                                           PipeSink::Kind::kStreamSocket),
                         [](const auto& p) -> std::string {
                           switch (p.param) {
                             case PipeSink::Kind::kPipe: return "Pipe";
                             case PipeSink::Kind::kNonBlockingPipe: return "NonBlockingPipe";
                             case PipeSink::Kind::kStreamSocket: return "StreamSocket";
                           }
                           return "";
                         });

// A packet-mode pipe (O_DIRECT) keeps each write a packet of its own, and
// each read returns one: a line written in pieces shows.
TEST(Logger, EachLineIsOneWrite) {
  PipeSink sink(65536, O_DIRECT);
  Logger log(sink.Fd());
  const std::string longMessage(3000, 'l');  // past the logger's stack buffer
  log.Log("plain");
  log.Log("with its own newline\n");
  log.Log(longMessage);
  sink.Finish();
  const std::vector<std::string> messages = {"plain", "with its own newline", longMessage};
  ASSERT_EQ(sink.Reads().size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string& packet = sink.Reads()[i];
    ASSERT_EQ(packet.size(), 20 + messages[i].size() + 1) << i;
    EXPECT_EQ(packet.substr(20), messages[i] + "\n") << i;
  }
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
