// Time under the test's control: the system's clocks through the one seam of xtime.h, and the time
// zone.
#pragma once

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>

#include "foundation/xtime.h"

namespace kyt::test {

// While an object lives, every module reads a system clock and a monotonic clock that stand still
// until the test moves them (the wall clock is the system clock plus TIME_OFFSET). One object at a
// time: the clocks are the process's.
class FakeClocks {
 public:
  static constexpr long long kSecond = 1000000000LL;

  // `start` is the system clock's first reading (UTC seconds).
  explicit FakeClocks(time_t start = 1709640000) {
    set_time(start);
    set_monotonic(1000000 * kSecond);
    xtime_set_clocks(&system, &monotonic);
  }
  ~FakeClocks() { xtime_set_clocks(nullptr, nullptr); }
  FakeClocks(const FakeClocks &) = delete;
  FakeClocks &operator=(const FakeClocks &) = delete;

  // The system clock.
  static void set_time(time_t secs, long usecs = 0) {
    secs_ = secs;
    usecs_ = usecs;
  }
  static void advance(time_t secs) { secs_ += secs; }
  static time_t now() { return secs_; }

  // The monotonic clock, in nanoseconds or whole seconds.
  static void set_monotonic(long long ns) { mono_ns_ = ns; }
  static void advance_monotonic(long long ns) { mono_ns_ += ns; }
  static time_t monotonic_secs() { return static_cast<time_t>(mono_ns_ / kSecond); }

 private:
  static void system(struct timespec *now) {
    now->tv_sec = secs_;
    now->tv_nsec = usecs_ * 1000;
  }
  static void monotonic(struct timespec *now) {
    const long long ns = mono_ns_;
    now->tv_sec = static_cast<time_t>(ns / kSecond);
    now->tv_nsec = static_cast<long>(ns % kSecond);
  }

  static inline std::atomic<time_t> secs_{0};
  static inline std::atomic<long> usecs_{0};
  static inline std::atomic<long long> mono_ns_{0};
};

// Sets TZ for the scope and restores the previous value (or its absence) afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const char *tz) {
    const char *old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
    xtime_zone_changed();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    xtime_zone_changed();
  }
  ScopedTz(const ScopedTz &) = delete;
  ScopedTz &operator=(const ScopedTz &) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace kyt::test
