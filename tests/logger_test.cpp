#include "platform/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace connserver {
namespace {

// Collects everything written to a pipe's write end.
class PipeSink {
 public:
  PipeSink() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) {
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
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
