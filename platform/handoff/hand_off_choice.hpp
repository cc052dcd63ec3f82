#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace connserver {

// Whether a producer that can do its consumer's work hands each item over
// (apart) or serves it on its own thread (together): windows of items are
// timed, and now and then a probe of the other way, timed against the window
// before it, decides which way goes on (docs/design.md has why). One
// producer thread drives it.
template <typename Clock = std::chrono::steady_clock>
class BasicHandOffChoice {
 public:
  enum class Way { kApart, kTogether };

  // Long enough that a hiccup or a change of way hardly moves a window's
  // time; short enough to follow the host within a second.
  static constexpr std::uint32_t kWindowItems = 1024;
  // A probe every 8th window after a change: a way that stopped paying is
  // left within a fraction of a second, at a cost of a probe in eight.
  static constexpr std::uint32_t kProbeEvery = 8;
  // Probes that change nothing come ever later, down to one in 64: a
  // losing way then runs two windows in 64 on a host that stays as it is.
  static constexpr std::uint32_t kLongestProbeEvery = 64;
  // Apart is kept only below 0.9 of together's time per item: barely ahead,
  // its wake-ups and second CPU are not worth it, and under light load
  // (both ways waiting for clients alike) together stays.
  static constexpr double kApartMargin = 0.9;

  // `measure` false: always together, never measured.
  explicit BasicHandOffChoice(bool measure) noexcept
      : measure_(measure), windowStart_(Clock::now()) {}

  Way Current() const noexcept { return way_; }

  // Call once per item dealt with, either way; reads the clock once a window.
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
        probeEvery_ = way_ != before ? kProbeEvery : std::min(probeEvery_ * 2, kLongestProbeEvery);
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
