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
// kWindowItems and times each window; now and then a window runs the other
// way (a probe), and its time per item against the window just before
// decides which way goes on. Apart is kept only when it takes less than
// kApartMargin of together's time per item, since together costs less CPU
// and no wake-ups. Under light load both ways wait for items alike, so the
// margin keeps together. Only the comparison decides: however slow a
// window of the way in use is (a slow log, a stalled stretch), the next
// probe still tries the other way.
//
// A probe runs two windows, and only the second is compared: the first is
// the other way starting up (a handler waking cold, threads yet to spread
// over the CPUs), which reads slower than that way runs once settled.
// Apart wins much less where it wins (a quarter or so) than it loses where
// it loses (half or more), so the choice leans to together: together goes
// apart only after two probes in a row find apart faster, and apart goes
// together after one. A probe that changes nothing makes the next come
// later, from every kProbeEvery-th window to every kLongestProbeEvery-th,
// which bounds what probing costs a host that stays as it is; a change of
// way brings them back to kProbeEvery.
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
  static constexpr std::uint32_t kLongestProbeEvery = 64;
  // Apart is kept when its time per item is below together's times this.
  static constexpr double kApartMargin = 0.9;

  // `measure` false: always together, never measured (for one CPU, where
  // two threads cannot overlap).
  explicit BasicHandOffChoice(bool measure) noexcept
      : measure_(measure), windowStart_(Clock::now()) {}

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
    if (settling_) {
      // The probe's first window, not compared: the probe goes on for one
      // more, against the same `last_`.
      settling_ = false;
      return;
    }
    if (probing_) {
      // `took` ran the probed way, `last_` the way before it.
      const bool probedApart = way_ == Way::kApart;
      const Way before = probedApart ? Way::kTogether : Way::kApart;
      const std::chrono::nanoseconds apart = probedApart ? took : last_;
      const std::chrono::nanoseconds together = probedApart ? last_ : took;
      const bool apartFaster =
          static_cast<double>(apart.count()) < kApartMargin * static_cast<double>(together.count());
      probing_ = false;
      windows_ = 0;
      if (apartFaster && probedApart && !apartWon_) {
        // Once is not enough: together again for one window, then apart
        // is probed once more.
        way_ = Way::kTogether;
        apartWon_ = true;
        windows_ = probeEvery_ - 2;
      } else {
        way_ = apartFaster ? Way::kApart : Way::kTogether;
        apartWon_ = false;
        // A probe that changed nothing makes the next one come later.
        probeEvery_ = way_ != before ? kProbeEvery
                      : probeEvery_ * 2 > kLongestProbeEvery ? kLongestProbeEvery
                                                             : probeEvery_ * 2;
      }
    } else if (++windows_ >= probeEvery_ - 1) {
      way_ = way_ == Way::kApart ? Way::kTogether : Way::kApart;
      probing_ = true;
      settling_ = true;
      windows_ = 0;
    }
    last_ = took;
  }

 private:
  const bool measure_;
  // Together at first: apart has to win its probes like at any other time.
  Way way_ = Way::kTogether;
  bool probing_ = false;            // the window under way runs the other way
  bool settling_ = false;           // ... and is the probe's first
  std::uint32_t items_ = 0;         // in the window under way
  std::uint32_t windows_ = 0;       // since the last probe
  std::uint32_t probeEvery_ = kProbeEvery;  // a probe every this many windows
  bool apartWon_ = false;           // the last probe found apart faster, and together stayed
  typename Clock::time_point windowStart_;
  std::chrono::nanoseconds last_{0};  // the last finished window's time
};

using HandOffChoice = BasicHandOffChoice<>;

}  // namespace connserver
