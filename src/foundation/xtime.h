/* The system's clocks, and the only place any module reads time. Three kinds of time never mix:
 * - wall clock shifted by TIME_OFFSET (xgetsecs2, xgettime2, xgettime): log stamps, entry
 *   creation, validity ends, route-log times;
 * - plain system clock (xgetsystime, xgetsystime2): hold-until times, throttles, notifiers,
 *   times to live;
 * - monotonic clock (get_timing_secs, get_timing_tv, get_timing_ms): deadlines, pauses, circuit
 *   breakers.
 * A module keeps no clock hook of its own: tests replace the clocks here (xtime_set_clocks), and
 * every reader above follows. Every function may be called from any thread. */
#ifndef KYT_FOUNDATION_XTIME_H
#define KYT_FOUNDATION_XTIME_H

#include <sys/time.h>
#include <time.h>

#include <kyt/vbuftype.h>
#include "foundation/settings.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Set once at start-up, before threads exist. set_time_offset_from takes TIME_OFFSET, in minutes
 * (default 0). */
void set_time_offset(int seconds);
void set_time_offset_from(const foundation_settings_t *s);
time_t xgetsecs2(const char *caller);
void xgettime2(time_t *secs, long *usecs);
void xgettime(time_t *secs, long *msecs);
/* The plain system clock, never shifted: hold-until times, throttles, notifiers. */
time_t xgetsystime(void);
void xgetsystime2(struct timespec *ts);
/* Monotonic seconds, never shifted: coarse without an out-parameter, precise with one. */
time_t get_timing_secs(struct timespec *ts);
void get_timing_tv(struct timeval *tv);
/* Monotonic milliseconds, never shifted: deadlines finer than a second. */
long long get_timing_ms(void);
/* The one clock seam, for tests: `system` stands in for the system clock (the wall clock is it
 * plus TIME_OFFSET) and `monotonic` for the monotonic clock, in every reader above and so in every
 * module; NULL restores the real clock. Condition waits and xpause keep real time. Set it before
 * the threads under test read time; a reader racing the switch sees one clock or the other. */
typedef void (*xtime_clock_t)(struct timespec *now);
void xtime_set_clocks(xtime_clock_t system, xtime_clock_t monotonic);
/* Sleeps that many milliseconds (0 returns at once). */
void xpause(int ms);
/* The real monotonic time `ms` milliseconds from now, as the absolute end of a condition wait on
 * the monotonic clock (cond.h). Waits last real time, so this never reads the seam's clock. */
void xtime_wait_until(struct timespec *until, long ms);

/* Appends the local time of `t` (0: now, from xgetsecs2) as YYYYMMDDhhmmss. */
void gettimestamp(vbuf_t *b, time_t t);

/* How a protocol writes a point in time. A protocol driver's row names the format its protocol
 * uses, and the driver passes it here: the times themselves know no protocol. */
typedef enum prototime_layout_e {
  PROTOTIME_TEXT = 0,   /* YYYY-MM-DD hh:mm:ss */
  PROTOTIME_DAY_FIRST,  /* DDMMYYhhmm, and ss with PROTOTIME_SECONDS */
  PROTOTIME_YEAR_FIRST, /* YYMMDDhhmmss */
  PROTOTIME_ZONED,      /* YYMMDDhhmmss, tenths and the zone in quarter hours; relative ...R */
  PROTOTIME_SEMI_OCTETS /* the six fields as swapped semi-octets and the zone */
} prototime_layout_t;

/* A time format: its layout and the name debug lines give it (the protocol that writes it).
 * Static data of the driver that names it. */
typedef struct prototime_format_s {
  prototime_layout_t layout;
  const char *name;
} prototime_format_t;

/* Flags of calc_prototime. */
#define PROTOTIME_RELATIVE 0x1 /* PROTOTIME_ZONED only: `t` is a number of seconds, not a time */
#define PROTOTIME_SECONDS 0x2  /* PROTOTIME_DAY_FIRST: add the seconds */

/* Appends `t` in `format` (NULL: PROTOTIME_TEXT): PROTOTIME_DAY_FIRST DDMMYYhhmm[ss];
 * PROTOTIME_YEAR_FIRST YYMMDDhhmmss; PROTOTIME_ZONED YYMMDDhhmmss, "0" and the zone (`tz`, else
 * the offset in quarter hours and "+" or "-"), or for a relative time YYMMDDhhmmss counted in
 * 31-day months and 372-day years and "000R"; PROTOTIME_SEMI_OCTETS the six fields as swapped
 * semi-octets and `tz` (else "00"); PROTOTIME_TEXT YYYY-MM-DD hh:mm:ss. */
void calc_prototime(vbuf_t *b, time_t t, const prototime_format_t *format, const char *tz,
                    int flags);
/* The point in time a text in `format` (NULL: PROTOTIME_TEXT) names, 0 when it does not parse.
 * PROTOTIME_DAY_FIRST and PROTOTIME_YEAR_FIRST read all six fields; PROTOTIME_ZONED also reads
 * YYYYMMDDhhmmss and YYMMDDhhmm[ss]; PROTOTIME_SEMI_OCTETS is read as PROTOTIME_TEXT. Times are
 * local unless a PROTOTIME_ZONED time carries its zone (quarter hours and "+" or "-" after the
 * tenths); a relative one ("...R") names that long from now on the wall clock (xgetsecs2), in
 * years of 372 days and months of 31. Every field is plain digits and a date and time that exist
 * (month 1 to 12, the month's days, hours to 23, minutes and seconds to 59): anything else gives
 * 0. */
time_t calc_parsetime(const char *text, const prototime_format_t *format);
/* mktime for a local time. Every local-time conversion goes through here. Any thread, many at
 * once once TZ is set (xtime_init_zone): without TZ, mktime reloads the zone at every call (it
 * frees and copies the zone's name each time) under a lock of the C library's own, which every
 * converting thread waits for and ThreadSanitizer cannot see. */
time_t xtime_mktime(struct tm *tm);
/* First thing in main of the daemon and of every tool (and of the test programs), before any
 * thread exists: sets TZ to ":/etc/localtime" when it is unset, so that the C library reads the
 * local zone once instead of at every conversion. A TZ already set, even empty, is kept. */
void xtime_init_zone(void);
/* After TZ was changed and tzset called again (tests): local times converted before are of the
 * old zone, and no thread uses them any more. */
void xtime_zone_changed(void);

/* GSM 03.40 relative validity period: code to seconds (0 for codes outside 0..255), and seconds to
 * the largest code whose period does not exceed them (0 below 600 seconds, 255 from 63 weeks). */
int gsm340_parsevp(int code);
int gsm340_calcvp(int seconds);

/* Time values. A missing value: tv_compare orders it first (as the first argument) or last (as
 * the second); tv_diff treats it as zero; tv_add does nothing. */
void tv_assign2(struct timeval *tv, long secs, long usecs);
void tv_assign(struct timeval *tv, long secs, long msecs);
int tv_compare(const struct timeval *a, const struct timeval *b);
/* out = to - from, seconds and microseconds of the same sign. */
void tv_diff(const struct timeval *from, const struct timeval *to, struct timeval *out);
void tv_add(struct timeval *tv, const struct timeval *extra);
/* Seconds with a fraction ("1.25"): 1 and the value, or 0 for no text, text that is no number
 * and negative values. */
int tv_parse(struct timeval *tv, const char *text);

#ifdef __cplusplus
}
#endif

#endif
