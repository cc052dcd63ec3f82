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

// Where threads wait for a condition other threads make true: a waiter
// spins for a bounded time, then sleeps on a futex; Wake makes a system call
// only while some waiter is asleep. The condition must read state that the
// waking thread wrote with sequentially consistent atomics before Wake: that
// lets Wake skip the call without missing a sleeper. model/handoff.pml
// checks this protocol; a change here changes the model with it.
class ParkingSpot {
 public:
  ParkingSpot() noexcept = default;
  ParkingSpot(const ParkingSpot&) = delete;
  ParkingSpot& operator=(const ParkingSpot&) = delete;

  // Returns once `ready()` is true, having spun at most `spinFor` (see Spin).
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

  // Waiters between deciding to sleep and waking up; for tests.
  std::uint32_t Parked() const noexcept { return parked_.load(); }

 private:
  // Spins until `ready()` or the budget runs out; returns whether `ready()`
  // came true, and if not, when spinning started in `started`. The budget
  // halves (down to a floor) after a wait longer than `limit`, where the
  // spin only burnt time, and is back to `limit` after a shorter one.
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
    // The clock costs about as much as a few pauses: read every few rounds.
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

  // After a wait that slept, its spin having begun at `started`. A wait that
  // does not spin keeps no budget and reads no clock.
  void Slept(std::chrono::nanoseconds limit, std::chrono::steady_clock::time_point started) noexcept {
    if (limit <= std::chrono::nanoseconds::zero()) {
      return;
    }
    if (std::chrono::steady_clock::now() - started <= limit) {
      budgetNs_.store(limit.count(), std::memory_order_relaxed);
    } else {
      // Halved from what this wait could spin: the budget starts unbounded.
      const std::int64_t floor = limit.count() / 64;
      const std::int64_t spun = std::min(budgetNs_.load(std::memory_order_relaxed), limit.count());
      budgetNs_.store(std::max(floor, spun / 2), std::memory_order_relaxed);
    }
  }

  // Sleeps until `ready()`. Counted parked before the check: either the
  // check sees the condition, or Wake sees the waiter and moves the word it
  // is about to sleep on, so that its futex wait returns at once.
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

  // A plain integer used through atomic_ref, so the kernel can have its address.
  std::atomic_ref<std::uint32_t> Word() noexcept { return std::atomic_ref<std::uint32_t>(epoch_); }

  // Moves on at every wake-up; sleepers wait for it to move. Only through Word().
  alignas(std::atomic_ref<std::uint32_t>::required_alignment) std::uint32_t epoch_ = 0;
  // How long the next wait spins at most; any waiter updates it, a hint (relaxed).
  std::atomic<std::int64_t> budgetNs_{INT64_MAX};
  // Waiters that may be asleep or about to be; Wake calls the kernel only if not 0.
  std::atomic<std::uint32_t> parked_{0};
};

}  // namespace connserver
