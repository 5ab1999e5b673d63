/* The system's clocks. Three kinds of time never mix:
 * - wall clock shifted by TIME_OFFSET (xgetsecs2, xgettime2, xgettime): log stamps, entry
 *   creation, validity ends, route-log times;
 * - plain system clock (time()): hold-until times, throttles, notifiers;
 * - monotonic clock (get_timing_secs, get_timing_tv): deadlines, pauses, circuit breakers. */
#ifndef KYT_FOUNDATION_XTIME_H
#define KYT_FOUNDATION_XTIME_H

#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Set once at start-up, before threads exist. */
void set_time_offset(int seconds);
time_t xgetsecs2(const char *caller);
void xgettime2(time_t *secs, long *usecs);
void xgettime(time_t *secs, long *msecs);
/* Monotonic seconds, never shifted: coarse without an out-parameter, precise with one. */
time_t get_timing_secs(struct timespec *ts);
void get_timing_tv(struct timeval *tv);
/* Sleeps that many milliseconds (0 returns at once). */
void xpause(int ms);

#ifdef __cplusplus
}
#endif

#endif
