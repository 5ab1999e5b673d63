/* deadline_t: an absolute point on the monotonic clock (never shifted by TIME_OFFSET). Time-outs
 * handed to deadlines are in tenths of a second. */
#ifndef KYT_FOUNDATION_DEADLINE_H
#define KYT_FOUNDATION_DEADLINE_H

#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct deadline_s {
  struct timespec ts;
} deadline_t;

void deadline_init(int tenths, deadline_t *d);
void deadline_init_usecs(long secs, long usecs, deadline_t *d);
/* 0 while running, -1 once passed (exactly at the deadline counts as passed). The remaining time
 * goes to `remaining` when given; a NULL deadline never passes and leaves 1 microsecond. */
int deadline_remains(const deadline_t *d, struct timeval *remaining);

/* Adds seconds and microseconds in 64-bit arithmetic, so no time-out can overflow; nanoseconds
 * end up in 0 .. 999 999 999. */
void timespec_add(struct timespec *ts, long secs, long usecs);
/* result = to - from, nanoseconds normalised by borrowing a second. */
void timespec_diff(const struct timespec *from, const struct timespec *to, struct timespec *result);

#ifdef __cplusplus
}
#endif

#endif
