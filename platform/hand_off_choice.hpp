#pragma once

#include <chrono>
#include <cstdint>

namespace connserver {

// Whether a producer that can do its consumer's work hands each item over
// (the two threads apart, a pipeline) or serves it on its own thread (the
// two sides together, one thread), chosen from what each way measures.
//
// Apart pays only while the host gives both threads a CPU at once and
// wakes a sleeping one quickly: then the producer's next item overlaps the
// consumer's work. Where it does not (a host that takes its virtual CPUs
// away, hogs on the CPUs, one CPU for both), every hand-off waits for the
// other thread's CPU and apart is slower than one thread doing everything.
// Neither can be known at start, and it changes while the process runs, so
// the choice is measured: the producer counts items in windows of
// kWindowItems and times each window; every kProbeEvery-th window runs the
// other way, and its time per item against the window just before decides
// which way goes on. Apart is kept only when it takes less than
// kApartMargin of together's time per item, since together costs less CPU
// and no wake-ups. Under light load both ways wait for items alike, so the
// margin keeps together. Only the comparison decides: however slow a
// window of the way in use is (a slow log, a stalled stretch), the next
// probe still tries the other way.
//
// Not thread-safe: one producer drives it (Counted, Current).
template <typename Clock = std::chrono::steady_clock>
class BasicHandOffChoice {
 public:
  enum class Way { kApart, kTogether };

  // Long enough (about 20 ms under load) that a hiccup of either thread,
  // or the first hand-offs after a change of way, hardly move a window's
  // time; short enough to follow the host within a second.
  static constexpr std::uint32_t kWindowItems = 1024;
  static constexpr std::uint32_t kProbeEvery = 8;
  // Apart is kept when its time per item is below together's times this.
  static constexpr double kApartMargin = 0.9;

  // `measure` false: always together, never measured (for one CPU, where
  // two threads cannot overlap).
  explicit BasicHandOffChoice(bool measure) noexcept
      : measure_(measure), way_(measure ? Way::kApart : Way::kTogether), windowStart_(Clock::now()) {}

  Way Current() const noexcept { return way_; }

  // Call once per item dealt with, either way. Reads the clock once a
  // window.
  void Counted() {
    if (!measure_ || ++items_ < kWindowItems) {
      return;
    }
    // A window runs from the end of the one before (or the start).
    const typename Clock::time_point now = Clock::now();
    const std::chrono::nanoseconds took = now - windowStart_;
    windowStart_ = now;
    items_ = 0;
    if (probing_) {
      // `took` ran the probed way, `last_` the way before it.
      const std::chrono::nanoseconds apart = way_ == Way::kApart ? took : last_;
      const std::chrono::nanoseconds together = way_ == Way::kApart ? last_ : took;
      way_ = static_cast<double>(apart.count()) < kApartMargin * static_cast<double>(together.count()) ? Way::kApart
                                                                                                      : Way::kTogether;
      probing_ = false;
    } else if (++windows_ >= kProbeEvery - 1) {
      way_ = way_ == Way::kApart ? Way::kTogether : Way::kApart;
      probing_ = true;
      windows_ = 0;
    }
    last_ = took;
  }

 private:
  const bool measure_;
  Way way_;
  bool probing_ = false;            // the window under way runs the other way
  std::uint32_t items_ = 0;         // in the window under way
  std::uint32_t windows_ = 0;       // since the last probe
  typename Clock::time_point windowStart_;
  std::chrono::nanoseconds last_{0};  // the last finished window's time
};

using HandOffChoice = BasicHandOffChoice<>;

}  // namespace connserver
