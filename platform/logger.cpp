#include "platform/logger.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "platform/log_line.hpp"
#include "platform/write_all.hpp"

namespace connserver {

namespace {

// Composes the line for `message` logged now and hands it to `write`. Most
// lines fit a buffer on the stack; longer ones take the heap.
template <typename Write>
auto WithLogLine(std::string_view message, Write&& write) {
  char stack[256];
  const std::time_t now = std::time(nullptr);
  const std::size_t size = LogLineSize(message);
  if (size > sizeof stack) {
    return write(std::string_view(ComposeLogLine(now, message)));
  }
  ComposeLogLineInto(now, message, stack);
  return write(std::string_view(stack, size));
}

}  // namespace

void Logger::Log(std::string_view message) {
  WithLogLine(message, [this](std::string_view line) { WriteLine(line); });
}

bool Logger::LogWithin(std::string_view message, std::chrono::milliseconds timeout) {
  // The deadline is taken first, so that composing counts against it too.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  return WithLogLine(message, [this, deadline](std::string_view line) { return WriteLineBefore(line, deadline); });
}

void Logger::Fatal(std::string_view message) {
  static_cast<void>(LogWithin(message, kFatalLineWait));
  std::_Exit(EXIT_FAILURE);
}

void Logger::Fatal(std::string_view first, std::string_view second) {
  std::string message(first);
  message += ' ';
  message += second;
  Fatal(message);
}

void Logger::WriteLine(std::string_view line) noexcept {
  while (boundedWaiting_.load() != 0) {
    // Clears within the bounded line's deadline.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  const MutexLock lock(mu_);
  // The log is where failures would be reported, so its own have nowhere
  // to go; and a reader that has gone (EPIPE, SIGPIPE ignored) must not
  // stop the serving.
  static_cast<void>(WriteAll(fd_, line));
}

bool Logger::WriteLineBefore(std::string_view line, std::chrono::steady_clock::time_point deadline) noexcept {
  boundedWaiting_.fetch_add(1);
  const bool locked = mu_.TryLockUntil(deadline);
  boundedWaiting_.fetch_sub(1);
  if (!locked) {
    return false;
  }
  const bool written = WriteAllBefore(fd_, line, deadline) == 0;
  mu_.Unlock();
  return written;
}

Logger& ProcessLogger() noexcept {
  static Logger* const logger = [] {
    ::tzset();
    return new Logger(STDERR_FILENO);
  }();
  return *logger;
}

}  // namespace connserver
