#include "foundation/xtime.h"

#include <atomic>
#include <cerrno>

namespace {

// Written once at start-up; relaxed atomics keep later readers on other threads well-defined.
std::atomic<int> time_offset{0};

}  // namespace

extern "C" {

void set_time_offset(int seconds) { time_offset.store(seconds, std::memory_order_relaxed); }

time_t xgetsecs2(const char * /*caller*/) {
  return time(nullptr) + time_offset.load(std::memory_order_relaxed);
}

void xgettime2(time_t *secs, long *usecs) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
    if (secs) *secs = xgetsecs2(__func__);
    if (usecs) *usecs = 0;
    return;
  }
  if (secs) *secs = ts.tv_sec + time_offset.load(std::memory_order_relaxed);
  if (usecs) *usecs = ts.tv_nsec / 1000;
}

void xgettime(time_t *secs, long *msecs) {
  long usecs = 0;
  xgettime2(secs, &usecs);
  if (msecs) *msecs = usecs / 1000;
}

time_t get_timing_secs(struct timespec *ts) {
  struct timespec now;
  if (ts == nullptr) {
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) == 0 ||
        clock_gettime(CLOCK_MONOTONIC, &now) == 0) {
      return now.tv_sec;
    }
    return time(nullptr);
  }
  if (clock_gettime(CLOCK_MONOTONIC, ts) == 0) return ts->tv_sec;
  ts->tv_sec = time(nullptr);
  ts->tv_nsec = 0;
  return ts->tv_sec;
}

void get_timing_tv(struct timeval *tv) {
  if (!tv) return;
  struct timespec ts;
  get_timing_secs(&ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
}

void xpause(int ms) {
  if (ms <= 0) return;
  struct timespec left = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // extern "C"
