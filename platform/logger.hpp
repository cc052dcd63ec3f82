#pragma once

#include <mutex>
#include <string_view>

namespace connserver {

// Writes messages as whole lines to one descriptor: each line is the local
// date-and-time prefix, the message, and a newline if the message lacks
// one, written by one write while the logger's lock is held, so lines of
// different threads never interleave. The time is read before the lock is
// taken, so two lines logged at nearly the same moment may appear out of
// time order. Write failures are not reported.
class Logger {
 public:
  explicit Logger(int fd) noexcept : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(std::string_view message);

  // Logs `message`, then ends the process with exit status 1 at once: no
  // static destructor runs under live threads.
  [[noreturn]] void Fatal(std::string_view message);
  // The same for two operands, joined by one space.
  [[noreturn]] void Fatal(std::string_view first, std::string_view second);

 private:
  void WriteLine(std::string_view line) noexcept;

  const int fd_;
  std::mutex mu_;  // held across each write, so lines stay whole
};

// The process-wide logger, writing to standard error. It is never
// destroyed, so threads still running at exit can keep using it.
Logger& ProcessLogger() noexcept;

}  // namespace connserver
