#pragma once

#include <chrono>
#include <condition_variable>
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
#define PT_GUARDED_BY(x) CONNSERVER_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) CONNSERVER_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) CONNSERVER_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) CONNSERVER_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CONNSERVER_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CONNSERVER_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// For the few functions whose locking the analysis cannot follow: a lock
// handed from one thread to another.
#define NO_THREAD_SAFETY_ANALYSIS CONNSERVER_THREAD_ANNOTATION(no_thread_safety_analysis)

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

// A non-recursive lock taken strictly in the order it was asked for, and
// that can be asked for with a deadline. Unlock hands it straight to the
// longest waiter, so no thread that comes later, however often it locks
// and unlocks, can take it first: a line that waits with a deadline gets
// its turn once those ahead of it have had theirs, never later.
//
// Each waiter sleeps on a condition of its own (a node on its own stack,
// so locking allocates nothing) and is woken only when its turn comes or
// its deadline passes. It is built of std::mutex and
// std::condition_variable, whose steady-clock wait ThreadSanitizer
// follows. The lock is not tied to a thread: the thread it is handed to
// may unlock it (the logger hands a line and its lock to a writer).
class CAPABILITY("mutex") FairMutex {
 public:
  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  void Lock() ACQUIRE() {
    std::unique_lock lock(mu_);
    if (!held_) {
      held_ = true;
      return;
    }
    Waiter me;
    Enqueue(me);
    me.turn.wait(lock, [&me] { return me.granted; });
  }

  // True, holding the lock, if its turn came by `deadline`; false, not
  // holding it and no longer in line, if not.
  bool LockUntil(std::chrono::steady_clock::time_point deadline) TRY_ACQUIRE(true) {
    std::unique_lock lock(mu_);
    if (!held_) {
      held_ = true;
      return true;
    }
    Waiter me;
    Enqueue(me);
    if (me.turn.wait_until(lock, deadline, [&me] { return me.granted; })) {
      return true;
    }
    Dequeue(me);
    return false;
  }

  // True, holding the lock, if it was free; false at once if anyone holds
  // it (and so if anyone waits for it: a free lock has no line). It never
  // takes the lock ahead of those waiting, and never waits for them.
  bool TryLock() TRY_ACQUIRE(true) {
    const std::lock_guard lock(mu_);
    if (held_) {
      return false;
    }
    held_ = true;
    return true;
  }

  void Unlock() RELEASE() {
    const std::lock_guard lock(mu_);
    Waiter* const next = first_;
    if (next == nullptr) {
      held_ = false;
      return;
    }
    // held_ stays true: the lock passes to `next` without ever being free.
    first_ = next->next;
    if (first_ == nullptr) {
      last_ = nullptr;
    }
    next->granted = true;
    // Under mu_: the waiter cannot return, and destroy its node, before
    // this is done.
    next->turn.notify_one();
  }

 private:
  struct Waiter {
    std::condition_variable turn;
    bool granted = false;  // guarded by mu_
    Waiter* next = nullptr;  // guarded by mu_
  };

  void Enqueue(Waiter& w) {
    if (last_ == nullptr) {
      first_ = &w;
    } else {
      last_->next = &w;
    }
    last_ = &w;
  }

  void Dequeue(Waiter& w) {
    Waiter* previous = nullptr;
    for (Waiter* p = first_; p != nullptr; previous = p, p = p->next) {
      if (p == &w) {
        (previous == nullptr ? first_ : previous->next) = w.next;
        if (last_ == &w) {
          last_ = previous;
        }
        return;
      }
    }
  }

  // Guards held_, the line of waiters and each waiter's fields; held only
  // for those few instructions, never while the lock itself is held.
  std::mutex mu_;
  // Whether someone holds the lock. While anyone waits it stays true:
  // Unlock hands it on without freeing it, so a free lock has no line.
  bool held_ = false;
  // The waiters, longest-waiting first; each node lives on its waiter's
  // stack for as long as it is in line.
  Waiter* first_ = nullptr;
  Waiter* last_ = nullptr;
};

}  // namespace connserver
