#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

// Clang's thread-safety analysis (-Wthread-safety) checks at compile time
// that a field marked GUARDED_BY(mu) is only touched with mu held, and that
// functions marked REQUIRES(mu) are only called so. Other compilers see
// nothing of it.
#if defined(__clang__)
#define CONNSERVER_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CONNSERVER_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) CONNSERVER_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY CONNSERVER_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) CONNSERVER_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) CONNSERVER_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) CONNSERVER_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) CONNSERVER_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) CONNSERVER_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CONNSERVER_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CONNSERVER_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

namespace connserver {

// A non-recursive mutex the analysis knows about. It can also be taken with
// a deadline, for the one caller that must not wait for ever (a shutdown
// that finds the log stuck).
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // True, holding the mutex, if it could be taken by `deadline`. It
  // polls, sleeping between tries from 10 us up to 1 ms: it serves a rare
  // path, and std::timed_mutex's monotonic wait (pthread_mutex_clocklock)
  // is invisible to ThreadSanitizer, while its wall-clock one would let a
  // clock set back stretch the wait.
  bool TryLockUntil(std::chrono::steady_clock::time_point deadline) TRY_ACQUIRE(true) {
    std::chrono::microseconds pause{10};
    for (;;) {
      if (mu_.try_lock()) {
        return true;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::microseconds{1000});
    }
  }

  // The standard names, so that std::condition_variable_any and
  // std::unique_lock can use it.
  void lock() ACQUIRE() { Lock(); }
  void unlock() RELEASE() { Unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for the rest of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace connserver
