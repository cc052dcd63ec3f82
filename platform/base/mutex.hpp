#pragma once

#include <mutex>

// Annotations for Clang's -Wthread-safety: a GUARDED_BY(mu) field is only
// touched, and a REQUIRES(mu) function only called, with mu held.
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

// A non-recursive mutex the analysis knows about; the standard names let
// std::unique_lock and std::condition_variable_any use it.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for the rest of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace connserver
