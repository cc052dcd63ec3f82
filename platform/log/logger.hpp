#pragma once

#include <string_view>

#include "platform/base/mutex.hpp"

namespace connserver {

// Writes messages as whole lines to one descriptor: each line is the local
// date-and-time prefix, the message, and a newline if the message lacks
// one, written by one plain blocking write (WriteAll) while the logger's
// lock is held, so lines of different threads never interleave. The time
// is read before the lock is taken, so two lines logged at nearly the same
// moment may appear out of time order. Write failures are not reported.
//
// A write waits for the descriptor as long as it takes, whatever it is (a
// file, pipe, FIFO, socket, terminal or /dev/null): a slow reader slows
// the caller down, and no line is lost. What keeps a stalled log from
// holding a stop up is the stop's deadline (platform/process/stop_deadline.hpp),
// not the logger.
class Logger {
 public:
  explicit Logger(int fd) noexcept : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(std::string_view message) EXCLUDES(mu_);

  // Arms the stop deadline with status 1, logs `message`, then ends the
  // process with exit status 1 at once: no static destructor runs under
  // live threads, and a stuck standard error keeps the process for no
  // longer than the deadline. Allocates nothing when the line fits a small
  // buffer, so it serves when memory has run out.
  [[noreturn]] void Fatal(std::string_view message) EXCLUDES(mu_);
  // The same for two operands, joined by one space.
  [[noreturn]] void Fatal(std::string_view first, std::string_view second) EXCLUDES(mu_);

 private:
  const int fd_;
  // Held across each write, so lines stay whole.
  Mutex mu_;
};

// The process-wide logger, writing to standard error. It lives in static
// storage, is never destroyed (threads still running at exit may use it),
// and takes no memory from the heap.
Logger& ProcessLogger() noexcept;

// From this call on, an allocation that finds no memory ends the process
// with status 1 and the log line "Out of memory", instead of throwing
// std::bad_alloc. Call it first thing in main.
void ExitWhenOutOfMemory() noexcept;

}  // namespace connserver
