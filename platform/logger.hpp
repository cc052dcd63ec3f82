#pragma once

#include <chrono>
#include <string_view>

#include "platform/mutex.hpp"

namespace connserver {

struct JoinedMessage;

// Writes messages as whole lines to one descriptor: each line is the local
// date-and-time prefix, the message, and a newline if the message lacks
// one, written by one write while the logger's lock is held, so lines of
// different threads never interleave. The time is read before the lock is
// taken, so two lines logged at nearly the same moment may appear out of
// time order. Write failures are not reported.
//
// The lock is fair (FairMutex): it goes to whoever asked first, so a line
// that waits with a deadline cannot be kept out by a busy log.
class Logger {
 public:
  explicit Logger(int fd) noexcept : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Waits for its turn and for the descriptor as long as they take: a
  // slow reader slows the caller down, and no line is lost.
  void Log(std::string_view message) EXCLUDES(mu_);

  // Like Log, but the caller waits at most `timeout`, whatever the output
  // does; for lines that must not hold up what follows them, such as the
  // shutdown's. Returns whether the line was written by then.
  //
  // The write itself is made by a writer thread of its own, started for
  // the line, which takes the lock over from the caller: a write may block
  // where no poll can tell beforehand (a regular file on a stalled file
  // system, room in a pipe taken by another process between poll and
  // write, a terminal that stops reading), and the kernel may not let the
  // writer go. When the deadline passes first, the caller goes on and the
  // writer is left to finish, holding the lock so that no line follows a
  // line that is still being written; a writer still blocked when the
  // process exits is abandoned. The line may so still appear after the
  // deadline, whole or (on a terminal, which takes part of a write) in
  // part. Where no thread can be started, the caller writes the line
  // itself, waiting for room with poll until the deadline.
  //
  // A private non-blocking open file description of the descriptor
  // (reopening /proc/self/fd/N with O_NONBLOCK) would serve a pipe or a
  // terminal without a thread, but none can be had for a socket, one for a
  // regular file would write at an offset of its own, and none helps a
  // file system that blocks the write: one writer thread serves them all.
  //
  // The Logger must outlive the line's writer.
  bool LogWithin(std::string_view message, std::chrono::milliseconds timeout) EXCLUDES(mu_);

  // Writes the whole line by `deadline` or not at all, and never blocks in
  // the write itself: for a caller that must not be held up by the log
  // for longer than it chooses (the accept loop, which otherwise hands its
  // line to a thread that may wait). It waits, until the deadline, for
  // the lock (fair, as for Log) and for room in a pipe or socket (poll),
  // and writes with pwritev2's RWF_NOWAIT, which takes the whole line or
  // nothing. Returns false, having written nothing, when either does not
  // come in time, and at once for a regular file or a terminal, which
  // cannot tell beforehand whether a write would block (RWF_NOWAIT fails
  // on them with EOPNOTSUPP, and the logger then stops asking). The line
  // is one write, byte for byte the line Log writes.
  //
  // A stream socket may take only the start of the line. The rest then
  // goes to a writer thread of its own, as in LogWithin, which holds the
  // lock until it is written, so that no other line lands in the middle;
  // the caller goes on at once and the call returns true. Without a
  // thread, the rest is written here with poll, for at most
  // kFatalLineWait.
  bool TryLog(std::string_view message, std::chrono::steady_clock::time_point deadline) noexcept EXCLUDES(mu_);

  // Logs `message` within kFatalLineWait, then ends the process with exit
  // status 1 at once: no static destructor runs under live threads, and a
  // stuck standard error cannot keep the process from ending. Allocates
  // nothing when the line fits a small buffer, so it serves when memory
  // has run out.
  [[noreturn]] void Fatal(std::string_view message) EXCLUDES(mu_);
  // The same for two operands, joined by one space.
  [[noreturn]] void Fatal(std::string_view first, std::string_view second) EXCLUDES(mu_);

  static constexpr std::chrono::milliseconds kFatalLineWait{1000};

 private:
  bool LogMessageWithin(const JoinedMessage& message, std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

  const int fd_;
  // Held across each write, so lines stay whole. What it serialises is the
  // descriptor's output; it also guards noWaitUnsupported_.
  FairMutex mu_;
  // The descriptor refused a write that does not wait (a regular file, a
  // terminal, a kernel without RWF_NOWAIT): TryLog no longer tries.
  bool noWaitUnsupported_ GUARDED_BY(mu_) = false;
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
