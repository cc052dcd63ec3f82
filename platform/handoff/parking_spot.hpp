#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

namespace connserver {

// Where threads wait for a condition that other threads make true, such as
// "the queue has room". A waiter first spins for a bounded time, since the
// condition often comes true within microseconds and a sleep and wake-up
// pair costs two system calls and a trip through the scheduler; then it
// sleeps on a futex. A thread that makes the condition true calls Wake,
// which makes a system call only while some waiter is asleep.
//
// The condition is any callable returning bool. It must read state that
// the notifying thread writes with sequentially consistent atomics before
// calling Wake (a std::atomic's default order), and the waiter reads it
// the same way: that is what lets Wake skip the system call when it sees
// no one parked without ever missing a sleeper.
//
// model/handoff.pml holds this protocol, with BlockingQueue's side of it,
// as a Promela model that CI checks exhaustively: a change here changes
// the model with it.
class ParkingSpot {
 public:
  ParkingSpot() noexcept = default;
  ParkingSpot(const ParkingSpot&) = delete;
  ParkingSpot& operator=(const ParkingSpot&) = delete;

  // Returns once `ready()` is true, having spun for at most `spinFor`
  // (less where the budget has shrunk; see Spin) before sleeping.
  template <typename Ready>
  void Wait(Ready&& ready, std::chrono::nanoseconds spinFor) {
    std::chrono::steady_clock::time_point started;
    if (Spin(ready, spinFor, started)) {
      return;
    }
    Park(ready);
    Slept(spinFor, started);
  }

  // Call after making the condition true: wakes every sleeping waiter.
  void Wake() noexcept {
    if (parked_.load() != 0) {
      WakeAll();
    }
  }

  // How many waiters are between deciding to sleep and waking up; for
  // tests.
  std::uint32_t Parked() const noexcept { return parked_.load(); }

 private:
  // Spins until `ready()` or the current budget runs out. The budget
  // adapts: after a wait that took longer than `limit` it halves (down to
  // a floor), since spinning then only burnt time; after one that ended
  // within `limit` it is back to `limit`. So a side that is usually kept
  // waiting long, like a handler between connections at low load, soon
  // stops spinning, while one whose partner is usually just behind keeps
  // catching it without a sleep. Returns whether `ready()` came true, and
  // when it did not after a spin, the time spinning started in `started`.
  template <typename Ready>
  bool Spin(Ready& ready, std::chrono::nanoseconds limit, std::chrono::steady_clock::time_point& started) {
    if (ready()) {
      return true;
    }
    if (limit <= std::chrono::nanoseconds::zero()) {
      return false;
    }
    started = std::chrono::steady_clock::now();
    const std::int64_t budget = std::min(budgetNs_.load(std::memory_order_relaxed), limit.count());
    const auto deadline = started + std::chrono::nanoseconds(budget);
    // Reading the clock costs about as much as a few pauses, so it is
    // read only every few rounds.
    for (;;) {
      for (int i = 0; i < 8; ++i) {
        CpuRelax();
        if (ready()) {
          budgetNs_.store(limit.count(), std::memory_order_relaxed);
          return true;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
    }
  }

  // Called after a wait that did not end in Spin and then slept, `started`
  // being when its spin began. A wait that does not spin keeps no budget,
  // and reads no clock.
  void Slept(std::chrono::nanoseconds limit, std::chrono::steady_clock::time_point started) noexcept {
    if (limit <= std::chrono::nanoseconds::zero()) {
      return;
    }
    if (std::chrono::steady_clock::now() - started <= limit) {
      budgetNs_.store(limit.count(), std::memory_order_relaxed);
    } else {
      // Halved from what this wait could spin: the budget starts out
      // unbounded, and only the limit bounds it.
      const std::int64_t floor = limit.count() / 64;
      const std::int64_t spun = std::min(budgetNs_.load(std::memory_order_relaxed), limit.count());
      budgetNs_.store(std::max(floor, spun / 2), std::memory_order_relaxed);
    }
  }

  // Sleeps until `ready()`. Counting itself parked before the check pairs
  // with Wake's reading of the count after the condition was made true:
  // either the check sees the condition, or Wake sees the waiter and
  // changes the word the waiter is about to sleep on, which makes its
  // futex wait return at once.
  template <typename Ready>
  void Park(Ready& ready) {
    parked_.fetch_add(1);
    for (;;) {
      const std::uint32_t seen = Word().load();
      if (ready()) {
        break;
      }
      // Returns on a wake-up, on EAGAIN when the word moved on since
      // `seen`, and on EINTR; the loop checks again in every case.
      static_cast<void>(::syscall(SYS_futex, &epoch_, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0));
    }
    parked_.fetch_sub(1);
  }

  void WakeAll() noexcept {
    Word().fetch_add(1);
    static_cast<void>(::syscall(SYS_futex, &epoch_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0));
  }

  static void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  // The futex word is a plain integer, used only through atomic_ref, so
  // that the system call can be given its address.
  std::atomic_ref<std::uint32_t> Word() noexcept { return std::atomic_ref<std::uint32_t>(epoch_); }

  // Moves on at every wake-up; sleepers wait for it to move. Accessed only
  // through Word(), atomically, and by the kernel.
  alignas(std::atomic_ref<std::uint32_t>::required_alignment) std::uint32_t epoch_ = 0;
  // How long the next wait spins at most; see Spin. Any waiter may
  // update it, so it is atomic; it is only a hint, so relaxed.
  std::atomic<std::int64_t> budgetNs_{INT64_MAX};
  // Waiters that may be asleep, or about to be; Wake makes its system call
  // only when this is not 0.
  std::atomic<std::uint32_t> parked_{0};
};

}  // namespace connserver
