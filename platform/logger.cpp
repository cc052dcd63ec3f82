#include "platform/logger.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/log_line.hpp"
#include "platform/write_all.hpp"

namespace connserver {

void Logger::Log(std::string_view message) {
  // Most lines fit a buffer on the stack; longer ones take the heap.
  char stack[256];
  const std::time_t now = std::time(nullptr);
  const std::size_t size = LogLineSize(message);
  if (size > sizeof stack) {
    WriteLine(ComposeLogLine(now, message));
    return;
  }
  ComposeLogLineInto(now, message, stack);
  WriteLine(std::string_view(stack, size));
}

void Logger::Fatal(std::string_view message) {
  Log(message);
  std::_Exit(EXIT_FAILURE);
}

void Logger::Fatal(std::string_view first, std::string_view second) {
  std::string message(first);
  message += ' ';
  message += second;
  Fatal(message);
}

void Logger::WriteLine(std::string_view line) noexcept {
  const std::lock_guard lock(mu_);
  // The log is where failures would be reported, so its own have nowhere
  // to go; and a reader that has gone (EPIPE, SIGPIPE ignored) must not
  // stop the serving.
  static_cast<void>(WriteAll(fd_, line));
}

Logger& ProcessLogger() noexcept {
  static Logger* const logger = [] {
    ::tzset();
    return new Logger(STDERR_FILENO);
  }();
  return *logger;
}

}  // namespace connserver
