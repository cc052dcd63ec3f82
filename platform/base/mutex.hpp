#pragma once

#include <mutex>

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
#define REQUIRES(...) CONNSERVER_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) CONNSERVER_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) CONNSERVER_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CONNSERVER_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace connserver {

// A non-recursive mutex the analysis knows about.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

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
