/*
 * Sets deadlines by adding a time-out to the current clock reading, and later tells how much time
 * is left. Both initialisers end in timespec_add; deadline_remains takes a fresh reading and
 * subtracts it with timespec_diff, so a deadline must be initialised first.
 */
#include "foundation/deadline.h"

#include <cstdint>

#include "foundation/xtime.h"

extern "C" {

void timespec_add(struct timespec *ts, long secs, long usecs) {
  if (!ts) return;
  int64_t nsec = static_cast<int64_t>(ts->tv_nsec) + static_cast<int64_t>(usecs) * 1000;
  int64_t sec = static_cast<int64_t>(ts->tv_sec) + secs + nsec / 1000000000;
  nsec %= 1000000000;
  // The remainder keeps the dividend's sign, so a negative sum borrows a second: -300000000
  // becomes 700000000 with one second less.
  if (nsec < 0) {
    nsec += 1000000000;
    sec--;
  }
  ts->tv_sec = static_cast<time_t>(sec);
  ts->tv_nsec = static_cast<long>(nsec);
}

void timespec_diff(const struct timespec *from, const struct timespec *to,
                   struct timespec *result) {
  if (!from || !to || !result) return;
  result->tv_sec = to->tv_sec - from->tv_sec;
  result->tv_nsec = to->tv_nsec - from->tv_nsec;
  if (result->tv_nsec < 0) {
    result->tv_nsec += 1000000000;
    result->tv_sec--;
  }
}

void deadline_init_usecs(long secs, long usecs, deadline_t *d) {
  if (!d) return;
  get_timing_secs(&d->ts);
  timespec_add(&d->ts, secs, usecs);
}

void deadline_init(int tenths, deadline_t *d) {
  // 25 tenths become 2 seconds and 500000 microseconds.
  deadline_init_usecs(tenths / 10, static_cast<long>(tenths % 10) * 100000L, d);
}

int deadline_remains(const deadline_t *d, struct timeval *remaining) {
  if (!d) {
    if (remaining) {
      remaining->tv_sec = 0;
      remaining->tv_usec = 1;
    }
    return 0;
  }
  struct timespec now, left;
  get_timing_secs(&now);
  timespec_diff(&now, &d->ts, &left);
  if (remaining) {
    remaining->tv_sec = left.tv_sec;
    remaining->tv_usec = left.tv_nsec / 1000;
  }
  // Nanoseconds are never negative here: half a second late is -1 s plus 500000000 ns, so the
  // seconds' sign suffices.
  return (left.tv_sec < 0 || (left.tv_sec == 0 && left.tv_nsec == 0)) ? -1 : 0;
}

}  // extern "C"
