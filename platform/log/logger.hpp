#pragma once

#include <string_view>

#include "platform/base/mutex.hpp"

namespace connserver {

// Writes each message as one whole line (log_line.hpp) to one descriptor,
// by one plain blocking write (WriteAll) under the logger's lock, so lines
// of different threads never interleave; the time is read before the lock,
// so lines logged at nearly one moment may come out of time order. A write
// waits as long as the descriptor makes it. A stop or a fatal error ends
// the process at its deadline (stop_deadline.hpp) whatever a write waits
// for: lines still waiting then are lost, the stop's own among them.
// Write failures are not reported.
class Logger {
 public:
  explicit Logger(int fd) noexcept : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Logs `first`, and `second` after one space if it is not empty.
  void Log(std::string_view first, std::string_view second = {}) EXCLUDES(mu_);

  // A fatal error, `first` and `second` its line: unless a stop came
  // first (stop_deadline.hpp), logs it and ends the process with status 1 (no
  // static destructor runs under live threads); the status is armed before
  // the line, so a stalled log still ends with 1 within the bound. After a
  // stop, returns at once and writes nothing. Allocates nothing for a
  // short line, so it serves when memory has run out.
  void FatalUnlessStopping(std::string_view first, std::string_view second = {}) EXCLUDES(mu_);
  // The same, but after a stop the calling thread waits for the stop to
  // end the process.
  [[noreturn]] void Fatal(std::string_view first, std::string_view second = {}) EXCLUDES(mu_);

 private:
  const int fd_;
  Mutex mu_;  // held across each write, so that lines stay whole
};

// The process-wide logger, on standard error: in static storage, never
// destroyed (threads running at exit may use it), taking no heap memory.
Logger& ProcessLogger() noexcept;

// From this call on, an allocation that finds no memory ends the process
// by Fatal("Out of memory") instead of throwing. Call it at the start of
// main, before anything allocates.
void ExitWhenOutOfMemory() noexcept;

}  // namespace connserver
