#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

#include "platform/mutex.hpp"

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

  void Log(std::string_view message) EXCLUDES(mu_);

  // Like Log, but waits at most `timeout` for the lock and for room in the
  // output, and drops the line whole when either does not come in time.
  // For lines that must not hold up what follows them, such as the
  // shutdown's: a reader of standard error that has stopped reading (a
  // pager at a screen's end, a stalled log shipper) fills the pipe, and
  // whoever then logs waits, holding the lock, until it reads again.
  // Returns whether the line was written. A line up to PIPE_BUF bytes
  // goes to a pipe with one write, after poll has seen room for it, so it
  // is never torn.
  bool LogWithin(std::string_view message, std::chrono::milliseconds timeout) EXCLUDES(mu_);

  // Logs `message` within kFatalLineWait, then ends the process with exit
  // status 1 at once: no static destructor runs under live threads, and a
  // stuck standard error cannot keep the process from ending.
  [[noreturn]] void Fatal(std::string_view message) EXCLUDES(mu_);
  // The same for two operands, joined by one space.
  [[noreturn]] void Fatal(std::string_view first, std::string_view second) EXCLUDES(mu_);

  static constexpr std::chrono::milliseconds kFatalLineWait{1000};

 private:
  void WriteLine(std::string_view line) noexcept EXCLUDES(mu_);
  bool WriteLineBefore(std::string_view line, std::chrono::steady_clock::time_point deadline) noexcept
      EXCLUDES(mu_);

  const int fd_;
  // How many LogWithin calls wait for the lock. Log then holds back until it
  // is 0, so that a busy log (a flood of connections on a slow
  // reader) cannot keep the bounded line out until its deadline: mutexes
  // are not fair, and the handler would take the lock again before the
  // poller sees it free.
  std::atomic<int> boundedWaiting_{0};
  // Held across each write, so lines stay whole. It guards no field: what
  // it serialises is the descriptor's output.
  Mutex mu_;
};

// The process-wide logger, writing to standard error. It is never
// destroyed, so threads still running at exit can keep using it.
Logger& ProcessLogger() noexcept;

}  // namespace connserver
