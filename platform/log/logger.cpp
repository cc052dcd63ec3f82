#include "platform/log/logger.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <new>
#include <string>

#include "platform/log/log_line.hpp"
#include "platform/log/write_all.hpp"
#include "platform/process/stop_deadline.hpp"

namespace connserver {

void Logger::Log(std::string_view first, std::string_view second) {
  const std::time_t now = std::time(nullptr);
  // Every line the server writes, and a fatal one when memory has run out,
  // is composed on the stack.
  char stack[512];
  std::string heap;
  const std::size_t messageSize = first.size() + (second.empty() ? 0 : 1 + second.size());
  const std::size_t most = kLogPrefixSize + messageSize + 1;
  if (most > sizeof stack) heap.resize(most);
  char* const line = most > sizeof stack ? heap.data() : stack;
  char* const message = line + kLogPrefixSize;
  first.copy(message, first.size());
  if (!second.empty()) {
    message[first.size()] = ' ';
    second.copy(message + first.size() + 1, second.size());
  }
  const std::size_t size = FinishLogLine(now, line, messageSize);
  const MutexLock lock(mu_);
  // The log is where failures would be reported, so its own have nowhere
  // to go; and a reader that has gone (EPIPE) must not stop the serving.
  static_cast<void>(WriteAll(fd_, std::string_view(line, size)));
}

void Logger::FatalUnlessStopping(std::string_view first, std::string_view second) {
  // The claim arms the deadline with 1 before the line can block.
  if (ProcessEnding().ClaimForError()) {
    Log(first, second);
    std::_Exit(EXIT_FAILURE);
  }
}

void Logger::Fatal(std::string_view first, std::string_view second) {
  FatalUnlessStopping(first, second);
  // A stop came first and ends the process; this thread waits for that.
  for (Doorbell never;;) {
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
