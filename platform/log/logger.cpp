#include "platform/log/logger.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <new>
#include <span>
#include <string>

#include "platform/log/log_line.hpp"
#include "platform/log/write_all.hpp"
#include "platform/process/doorbell.hpp"
#include "platform/process/ending.hpp"

namespace connserver {

namespace {

// Lines up to this size, prefix included, are composed on the stack: every
// line the server writes, and a fatal one when memory has run out.
constexpr std::size_t kStackLine = 512;

// `stack` when `size` fits it, else `heap` grown to `size`.
char* LineSpace(std::span<char, kStackLine> stack, std::string& heap, std::size_t size) {
  if (size <= stack.size()) {
    return stack.data();
  }
  heap.resize(size);
  return heap.data();
}

}  // namespace

void Logger::Log(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  const std::size_t size = LogLineSize(message);
  char stack[kStackLine];
  std::string heap;
  char* const line = LineSpace(stack, heap, size);
  ComposeLogLineInto(now, message, line);
  const MutexLock lock(mu_);
  // The log is where failures would be reported, so its own have nowhere
  // to go; and a reader that has gone (EPIPE) must not stop the serving.
  static_cast<void>(WriteAll(fd_, std::string_view(line, size)));
}

void Logger::Log(std::string_view first, std::string_view second) {
  const std::size_t size = first.size() + 1 + second.size();
  char stack[kStackLine];
  std::string heap;
  char* const joined = LineSpace(stack, heap, size);
  first.copy(joined, first.size());
  joined[first.size()] = ' ';
  second.copy(joined + first.size() + 1, second.size());
  Log(std::string_view(joined, size));
}

void Logger::FatalUnlessStopping(std::string_view first, std::string_view second) {
  // The claim arms the deadline with 1 before the line can block.
  if (ProcessEnding().ClaimForError()) {
    second.empty() ? Log(first) : Log(first, second);
    std::_Exit(EXIT_FAILURE);
  }
}

void Logger::Fatal(std::string_view first, std::string_view second) {
  FatalUnlessStopping(first, second);
  // A stop came first and ends the process; this thread waits for that.
  Doorbell never;
  for (;;) {
    never.WaitPast(never.Rings());
  }
}

Logger& ProcessLogger() noexcept {
  // Built in place and never destroyed: no heap, and no destructor runs at
  // exit under threads that may still log.
  alignas(Logger) static unsigned char storage[sizeof(Logger)];
  static Logger* const logger = [] {
    ::tzset();
    return new (storage) Logger(STDERR_FILENO);
  }();
  return *logger;
}

void ExitWhenOutOfMemory() noexcept {
  std::set_new_handler([] { ProcessLogger().Fatal("Out of memory"); });
}

}  // namespace connserver
