#include "platform/logger.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "platform/log_line.hpp"
#include "platform/write_all.hpp"

namespace connserver {

namespace {

// Composes the line for `message` logged now and hands it to `write`. Most
// lines fit a buffer on the stack; longer ones take the heap.
template <typename Write>
void WithLogLine(std::string_view message, Write&& write) {
  char stack[256];
  const std::time_t now = std::time(nullptr);
  const std::size_t size = LogLineSize(message);
  if (size > sizeof stack) {
    write(std::string_view(ComposeLogLine(now, message)));
    return;
  }
  ComposeLogLineInto(now, message, stack);
  write(std::string_view(stack, size));
}

}  // namespace

// A message of one operand, or of two joined by a space.
struct JoinedMessage {
  std::string_view first;
  std::string_view second;
  bool joined = false;

  std::size_t Size() const noexcept { return first.size() + (joined ? 1 + second.size() : 0); }
  // Its last character, '\0' when it is empty.
  char Last() const noexcept {
    if (joined) {
      return second.empty() ? ' ' : second.back();
    }
    return first.empty() ? '\0' : first.back();
  }
};

namespace {

// The line: prefix, message, and a newline unless the message ends with one.
std::size_t MessageLineSize(const JoinedMessage& m) noexcept {
  return kLogPrefixSize + m.Size() + (m.Last() == '\n' ? 0 : 1);
}

void ComposeMessageLine(std::time_t when, const JoinedMessage& m, char* out) noexcept {
  LocalLogPrefix(when, std::span<char, kLogPrefixSize>(out, kLogPrefixSize));
  char* p = out + kLogPrefixSize;
  p += m.first.copy(p, m.first.size());
  if (m.joined) {
    *p++ = ' ';
    p += m.second.copy(p, m.second.size());
  }
  if (m.Last() != '\n') {
    *p = '\n';
  }
}

// One bounded line on its way, shared by the caller, which waits for it
// until its deadline, and the writer thread, which writes it and then
// releases the logger's lock that the caller handed it. Whichever of the
// two is done with it last frees it. It comes from malloc, not new, so
// that running out of memory here falls back to writing on the caller's
// thread instead of calling the out-of-memory handler from the logger.
struct BoundedLine {
  std::mutex mu;
  std::condition_variable finished;
  bool done = false;       // guarded by mu: the writer is through
  bool written = false;    // guarded by mu: and wrote the whole line
  bool abandoned = false;  // guarded by mu: the caller stopped waiting
  int fd = -1;
  FairMutex* lock = nullptr;
  std::size_t size = 0;

  char* Text() noexcept { return reinterpret_cast<char*>(this + 1); }

  static BoundedLine* New(std::size_t size) noexcept {
    void* const raw = std::malloc(sizeof(BoundedLine) + size);
    if (raw == nullptr) {
      return nullptr;
    }
    auto* const line = new (raw) BoundedLine;
    line->size = size;
    return line;
  }
  static void Free(BoundedLine* line) noexcept {
    line->~BoundedLine();
    std::free(line);
  }
};

void* WriteBoundedLine(void* arg) NO_THREAD_SAFETY_ANALYSIS {
  auto* const line = static_cast<BoundedLine*>(arg);
  static_cast<void>(::pthread_setname_np(::pthread_self(), "log-writer"));
  const bool written = WriteAll(line->fd, std::string_view(line->Text(), line->size)) == 0;
  line->lock->Unlock();  // handed over by the caller
  bool abandoned = false;
  {
    const std::lock_guard lock(line->mu);
    line->done = true;
    line->written = written;
    abandoned = line->abandoned;
    // Under mu: a caller still waiting cannot free the line before this.
    line->finished.notify_one();
  }
  if (abandoned) {
    BoundedLine::Free(line);
  }
  return nullptr;
}

// Starts the writer of `line` on a thread of its own: detached, with a
// small stack (it only writes) and every signal blocked, so that the
// signals meant for the program's own threads never land on it. Returns
// false when no thread can be started.
bool StartWriter(BoundedLine* line) noexcept {
  constexpr std::size_t kWriterStack = std::size_t{128} * 1024;
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) {
    return false;
  }
  bool started = false;
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  if (::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
      ::pthread_attr_setstacksize(&attr, kWriterStack) == 0 && ::pthread_sigmask(SIG_BLOCK, &all, &previous) == 0) {
    pthread_t thread{};
    started = ::pthread_create(&thread, &attr, WriteBoundedLine, line) == 0;
    static_cast<void>(::pthread_sigmask(SIG_SETMASK, &previous, nullptr));
  }
  static_cast<void>(::pthread_attr_destroy(&attr));
  return started;
}

}  // namespace

void Logger::Log(std::string_view message) {
  WithLogLine(message, [this](std::string_view line) {
    mu_.Lock();
    // The log is where failures would be reported, so its own have nowhere
    // to go; and a reader that has gone (EPIPE, SIGPIPE ignored) must not
    // stop the serving.
    static_cast<void>(WriteAll(fd_, line));
    mu_.Unlock();
  });
}

bool Logger::TryLog(std::string_view message, std::chrono::steady_clock::time_point deadline) noexcept
    NO_THREAD_SAFETY_ANALYSIS {
  bool written = false;
  WithLogLine(message, [this, &written, deadline](std::string_view line) NO_THREAD_SAFETY_ANALYSIS {
    if (!mu_.LockUntil(deadline)) {
      return;
    }
    iovec iov{const_cast<char*>(line.data()), line.size()};
    ssize_t n = -1;
    while (!noWaitUnsupported_) {
      n = ::pwritev2(fd_, &iov, 1, -1, RWF_NOWAIT);
      if (n >= 0) {
        break;
      }
      const int code = errno;
      if (code == EOPNOTSUPP || code == EINVAL) {
        // Never, for this descriptor (EINVAL: a kernel that does not know
        // the flag).
        noWaitUnsupported_ = true;
        continue;
      }
      // EPIPE and the like lose the line as Log's would be lost; EAGAIN
      // waits for room, which another writer may take first, until the
      // deadline.
      const bool again = code == EINTR || (code == EAGAIN && AwaitRoom(fd_, deadline) == 0);
      if (!again) {
        break;
      }
    }
    if (n < 0) {
      mu_.Unlock();
      return;
    }
    written = true;
    const std::string_view rest = line.substr(static_cast<std::size_t>(n));
    if (rest.empty()) {
      mu_.Unlock();
      return;
    }
    // Part of the line is out: the rest must follow before any other
    // line, but not on this thread. The writer unlocks when it is done.
    BoundedLine* const tail = BoundedLine::New(rest.size());
    if (tail != nullptr) {
      rest.copy(tail->Text(), rest.size());
      tail->fd = fd_;
      tail->lock = &mu_;
      tail->abandoned = true;  // nobody waits for it: the writer frees it
      if (StartWriter(tail)) {
        return;
      }
      BoundedLine::Free(tail);
    }
    // Only a socket or a pipe takes part of a line, and poll serves both.
    static_cast<void>(WriteAllBefore(fd_, rest, std::chrono::steady_clock::now() + kFatalLineWait));
    mu_.Unlock();
  });
  return written;
}

bool Logger::LogWithin(std::string_view message, std::chrono::milliseconds timeout) {
  // The deadline is taken first, so that composing counts against it too.
  return LogMessageWithin(JoinedMessage{message, {}, false}, std::chrono::steady_clock::now() + timeout);
}

// The lock is taken here and, once the writer has started, released by
// the writer: the analysis cannot follow it across the threads.
bool Logger::LogMessageWithin(const JoinedMessage& message,
                              std::chrono::steady_clock::time_point deadline) NO_THREAD_SAFETY_ANALYSIS {
  const std::time_t now = std::time(nullptr);
  const std::size_t size = MessageLineSize(message);
  BoundedLine* const line = BoundedLine::New(size);
  // Without memory for the writer's copy, a short line is still written,
  // from the stack and on this thread.
  char stack[512];
  if (line == nullptr && size > sizeof stack) {
    return false;
  }
  char* const text = line != nullptr ? line->Text() : stack;
  ComposeMessageLine(now, message, text);

  if (!mu_.LockUntil(deadline)) {
    if (line != nullptr) {
      BoundedLine::Free(line);
    }
    return false;
  }
  if (line != nullptr) {
    line->fd = fd_;
    line->lock = &mu_;
  }
  if (line == nullptr || !StartWriter(line)) {
    // Bounded by poll, which serves a pipe or a terminal nobody else
    // writes to; the best that can be done without a thread.
    const bool written = WriteAllBefore(fd_, std::string_view(text, size), deadline) == 0;
    mu_.Unlock();
    if (line != nullptr) {
      BoundedLine::Free(line);
    }
    return written;
  }
  std::unique_lock lock(line->mu);
  if (!line->finished.wait_until(lock, deadline, [line] { return line->done; })) {
    // The writer frees it when it is through, if ever.
    line->abandoned = true;
    return false;
  }
  const bool written = line->written;
  lock.unlock();
  BoundedLine::Free(line);
  return written;
}

void Logger::Fatal(std::string_view message) {
  static_cast<void>(LogMessageWithin(JoinedMessage{message, {}, false}, std::chrono::steady_clock::now() + kFatalLineWait));
  std::_Exit(EXIT_FAILURE);
}

void Logger::Fatal(std::string_view first, std::string_view second) {
  static_cast<void>(LogMessageWithin(JoinedMessage{first, second, true}, std::chrono::steady_clock::now() + kFatalLineWait));
  std::_Exit(EXIT_FAILURE);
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
