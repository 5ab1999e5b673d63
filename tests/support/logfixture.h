// A running log manager writing into a private directory, on a wall clock and a monotonic clock
// that the test sets, in a time zone the test chooses.
#pragma once

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/periodic.h"
#include "support/tempdir.h"

namespace kyt::test {

// Sets TZ for the scope and restores the previous value afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const char *tz) {
    const char *old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTz(const ScopedTz &) = delete;
  ScopedTz &operator=(const ScopedTz &) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

class LogFixture {
 public:
  // `start` is the wall clock's first reading (UTC seconds, TIME_OFFSET included).
  explicit LogFixture(time_t start = 1709640000, const char *tz = "UTC") : tz_(tz) {
    setenv("KYTLOGDIR", dir_.path().c_str(), 1);
    set_time(start);
    log_set_clock(&wall);
    periodic_set_clock(&monotonic);
    logserver_alloc();
  }
  ~LogFixture() {
    logserver_free();
    log_set_clock(nullptr);
    periodic_set_clock(nullptr);
    unsetenv("KYTLOGDIR");
  }
  LogFixture(const LogFixture &) = delete;
  LogFixture &operator=(const LogFixture &) = delete;

  void set_time(time_t secs, long usecs = 0) {
    secs_ = secs;
    usecs_ = usecs;
  }
  void advance(time_t secs) { secs_ += secs; }
  time_t now() const { return secs_; }

  // The monotonic clock of summaries and profiling, in nanoseconds.
  static void set_monotonic(long long ns) { mono_ns_ = ns; }
  static void advance_monotonic(long long ns) { mono_ns_ += ns; }

  // Applies settings the way a configuration load does.
  void apply(const foundation_settings_t &s) {
    logserver_initvalues_from(&s);
    log_setlevels_from(&s, 0, 0);
    log_update_rotate_values_from(&s);
  }

  const std::string &dir() const { return dir_.path(); }
  std::string path(const std::string &name) const { return dir_.file(name); }
  std::string content(const std::string &name) const { return read_file(path(name)); }
  std::vector<std::string> lines(const std::string &name) const {
    std::vector<std::string> out;
    std::ifstream in(path(name));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  static void wall(time_t *secs, long *usecs) {
    *secs = secs_;
    *usecs = usecs_;
  }
  static void monotonic(struct timespec *now) {
    const long long ns = mono_ns_;
    now->tv_sec = static_cast<time_t>(ns / 1000000000);
    now->tv_nsec = static_cast<long>(ns % 1000000000);
  }

  ScopedTz tz_;
  TempDir dir_;
  static inline std::atomic<time_t> secs_{0};
  static inline std::atomic<long> usecs_{0};
  static inline std::atomic<long long> mono_ns_{1000000000000LL};
};

// Stops the running capture (log_capture) and returns its texts.
inline std::vector<std::string> captured_texts() {
  std::vector<std::string> out;
  pbuf_t *list = log_get_captured();
  for (int i = 0; i < pbuf_size(list); i++) {
    out.emplace_back(static_cast<char *>(pbuf_getat(list, i)));
  }
  pbuf_free(list);
  return out;
}

}  // namespace kyt::test
