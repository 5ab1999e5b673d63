#include "foundation/xtime.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"

namespace {

// Written once at start-up; relaxed atomics keep later readers on other threads well-defined.
std::atomic<int> time_offset{0};
// Changes whenever the zone may have (xtime_init_zone, xtime_zone_changed): the conversions a
// thread keeps are of the zone of their generation only.
std::atomic<unsigned> zone_generation{0};
std::atomic<xtime_clock_t> system_clock{nullptr};
std::atomic<xtime_clock_t> monotonic_clock{nullptr};

void read_system(struct timespec *ts) {
  if (auto fake = system_clock.load(std::memory_order_relaxed)) return fake(ts);
  if (clock_gettime(CLOCK_REALTIME, ts) != 0) {
    ts->tv_sec = time(nullptr);
    ts->tv_nsec = 0;
  }
}

// Coarse reads cost a few nanoseconds against a few dozen; they serve whole-second callers.
void read_monotonic(struct timespec *ts, bool coarse) {
  if (auto fake = monotonic_clock.load(std::memory_order_relaxed)) return fake(ts);
  if (coarse && clock_gettime(CLOCK_MONOTONIC_COARSE, ts) == 0) return;
  if (clock_gettime(CLOCK_MONOTONIC, ts) != 0) {
    ts->tv_sec = time(nullptr);
    ts->tv_nsec = 0;
  }
}

void append_digits2(vbuf_t *b, int v) {
  char d[2] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
  vbuf_append2(b, d, 2);
}

// A GSM semi-octet: the units digit first, then the tens digit.
void append_semioctet(vbuf_t *b, int v) {
  char d[2] = {static_cast<char>('0' + v % 10), static_cast<char>('0' + v / 10 % 10)};
  vbuf_append2(b, d, 2);
}

// Two-digit years below 70 are 2000 to 2069, the others 1970 to 1999; longer years stand.
int full_year(int y) {
  if (y < 70) return y + 2000;
  if (y < 100) return y + 1900;
  return y;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The fields of a protocol time, as the text gives them.
struct Fields {
  int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
};

// The fields as a struct tm, everything else zero.
struct tm tm_of(const Fields &f) {
  struct tm tm = {};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.mon - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.min;
  tm.tm_sec = f.sec;
  return tm;
}

// Reads the fields that `layout` describes: a digit is a field of that many decimal digits (no
// sign, no blank), any other character must stand as it is. Fields go to the outputs in order; a
// layout with fewer fields leaves the rest.
bool read_fields(const char *text, const char *layout, int *a, int *b, int *c, int *d, int *e,
                 int *g) {
  int *out[] = {a, b, c, d, e, g};
  size_t next = 0;
  const char *p = text;
  for (const char *l = layout; *l; l++) {
    if (!is_digit(*l)) {
      if (*p++ != *l) return false;
      continue;
    }
    int v = 0;
    for (int i = 0; i < *l - '0'; i++, p++) {
      if (!is_digit(*p)) return false;
      v = v * 10 + (*p - '0');
    }
    if (next < 6 && out[next]) *out[next] = v;
    next++;
  }
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A date and time that exists on the calendar (mktime would quietly carry a 32nd day or a 25th
// hour into the next month or day).
bool in_range(const Fields &f) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (f.mon < 1 || f.mon > 12 || f.day < 1) return false;
  const int last = days[f.mon - 1] + (f.mon == 2 && leap(f.year) ? 1 : 0);
  return f.day <= last && f.hour <= 23 && f.min <= 59 && f.sec <= 59;
}

// The largest distance from UTC that a zoned time may name: 14 hours.
constexpr long kMaxZoneSecs = 14 * 3600;

// A relative zoned time, "YYMMDDhhmmss000R": that long from now on the wall clock, in the units
// calc_prototime writes (years of 372 days, months of 31). 0 when it does not parse.
time_t relative_zoned(const char *text) {
  Fields f;
  if (!read_fields(text, "222222", &f.year, &f.mon, &f.day, &f.hour, &f.min, &f.sec) ||
      !is_digit(text[12]) || !is_digit(text[13]) || !is_digit(text[14])) {
    return 0;
  }
  const long secs =
      f.year * 32140800L + f.mon * 2678400L + f.day * 86400L + f.hour * 3600L + f.min * 60L + f.sec;
  return xgetsecs2(__func__) + secs;
}

}  // namespace

extern "C" {

void set_time_offset(int seconds) { time_offset.store(seconds, std::memory_order_relaxed); }

void set_time_offset_from(const foundation_settings_t *s) {
  // A wrong offset only shifts times; an absurd one is kept within an int of seconds.
  long minutes = s ? s->time_offset : 0;
  if (minutes > INT_MAX / 60) minutes = INT_MAX / 60;
  if (minutes < INT_MIN / 60) minutes = INT_MIN / 60;
  set_time_offset(static_cast<int>(minutes * 60));
}

time_t xgetsecs2(const char * /*caller*/) {
  struct timespec ts;
  read_system(&ts);
  return ts.tv_sec + time_offset.load(std::memory_order_relaxed);
}

void xgettime2(time_t *secs, long *usecs) {
  struct timespec ts;
  read_system(&ts);
  if (secs) *secs = ts.tv_sec + time_offset.load(std::memory_order_relaxed);
  if (usecs) *usecs = ts.tv_nsec / 1000;
}

void xgettime(time_t *secs, long *msecs) {
  long usecs = 0;
  xgettime2(secs, &usecs);
  if (msecs) *msecs = usecs / 1000;
}

time_t xgetsystime(void) {
  struct timespec ts;
  read_system(&ts);
  return ts.tv_sec;
}

void xgetsystime2(struct timespec *ts) {
  if (ts) read_system(ts);
}

time_t get_timing_secs(struct timespec *ts) {
  struct timespec now;
  read_monotonic(ts ? ts : &now, ts == nullptr);
  return ts ? ts->tv_sec : now.tv_sec;
}

void xtime_set_clocks(xtime_clock_t system, xtime_clock_t monotonic) {
  system_clock.store(system, std::memory_order_relaxed);
  monotonic_clock.store(monotonic, std::memory_order_relaxed);
}

void get_timing_tv(struct timeval *tv) {
  if (!tv) return;
  struct timespec ts;
  get_timing_secs(&ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
}

long long get_timing_ms(void) {
  struct timespec ts;
  get_timing_secs(&ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void xtime_wait_until(struct timespec *until, long ms) {
  if (!until) return;
  clock_gettime(CLOCK_MONOTONIC, until);
  until->tv_sec += ms / 1000;
  until->tv_nsec += ms % 1000 * 1000000L;
  if (until->tv_nsec >= 1000000000L) {
    until->tv_sec++;
    until->tv_nsec -= 1000000000L;
  }
}

void xpause(int ms) {
  if (ms <= 0) return;
  struct timespec left = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // extern "C"

namespace {

// Every zone has changed its offset only at whole minutes, and to whole minutes, since 1972
// (Liberia's -0:44:30 was the last odd one): from 1980 on, one minute of local time is one minute
// of UTC with a single offset, and a thread converts each minute once. A conversion takes the C
// library's zone lock, which every reader meets on each receipt's dates otherwise.
constexpr time_t kWholeMinuteZonesFrom = 315532800;  // 1980-01-01T00:00:00Z

// localtime_r.
bool local_time(time_t t, struct tm *out) {
  thread_local struct {
    time_t minute = -1;
    unsigned generation = 0;
    struct tm tm;
  } seen;
  if (t < kWholeMinuteZonesFrom) return localtime_r(&t, out) != nullptr;
  const time_t minute = t - t % 60;
  const unsigned generation = zone_generation.load(std::memory_order_acquire);
  if (seen.minute != minute || seen.generation != generation) {
    struct tm tm;
    // A zone counting leap seconds ("right/") starts its minutes elsewhere: converted each time.
    if (!localtime_r(&minute, &tm) || tm.tm_sec != 0) return localtime_r(&t, out) != nullptr;
    seen.tm = tm;
    seen.minute = minute;
    seen.generation = generation;
  }
  *out = seen.tm;
  out->tm_sec = static_cast<int>(t - minute);
  return true;
}

// mktime of a local date and time that exists on the calendar (in_range), the zone's rules
// deciding daylight saving time; -1 when it has no time_t.
time_t local_instant(const Fields &f) {
  thread_local struct {
    int key[5] = {-1, -1, -1, -1, -1};
    unsigned generation = 0;
    time_t start = -1;
  } seen;
  const int key[5] = {f.year, f.mon, f.day, f.hour, f.min};
  const unsigned generation = zone_generation.load(std::memory_order_acquire);
  if (seen.start != -1 && seen.generation == generation &&
      std::memcmp(seen.key, key, sizeof key) == 0) {
    return seen.start + f.sec;
  }
  struct tm tm = tm_of(f);
  tm.tm_sec = 0;
  tm.tm_isdst = -1;  // the zone's rules decide for that date, not the flag of today
  const time_t start = xtime_mktime(&tm);
  if (start == static_cast<time_t>(-1)) return start;
  if (start >= kWholeMinuteZonesFrom && start % 60 == 0) {
    std::memcpy(seen.key, key, sizeof key);
    seen.generation = generation;
    seen.start = start;
  }
  return start + f.sec;
}

}  // namespace

extern "C" {

void gettimestamp(vbuf_t *b, time_t t) {
  if (!b) return;
  if (t == 0) t = xgetsecs2(__func__);
  struct tm tm;
  if (!local_time(t, &tm)) return;
  char buf[32];
  int n = snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  vbuf_append2(b, buf, n);
}

void calc_prototime(vbuf_t *b, time_t t, const prototime_format_t *format, const char *tz,
                    int flags) {
  if (!b) return;
  const bool relative = flags & PROTOTIME_RELATIVE;
  int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
  long gmtoff = 0;
  if (!relative) {
    struct tm tm;
    if (!local_time(t, &tm)) return;
    year = tm.tm_year + 1900;
    mon = tm.tm_mon + 1;
    day = tm.tm_mday;
    hour = tm.tm_hour;
    min = tm.tm_min;
    sec = tm.tm_sec;
    gmtoff = tm.tm_gmtoff;
  }
  switch (format ? format->layout : PROTOTIME_TEXT) {
    case PROTOTIME_DAY_FIRST:
      for (int v : {day, mon, year % 100, hour, min}) append_digits2(b, v);
      if (flags & PROTOTIME_SECONDS) append_digits2(b, sec);
      break;
    case PROTOTIME_YEAR_FIRST:
      for (int v : {year % 100, mon, day, hour, min, sec}) append_digits2(b, v);
      break;
    case PROTOTIME_ZONED:
      if (relative) {
        // 31 bits hold at most 66 years of 372 days, so every field has two digits.
        long s = static_cast<long>(t & 0x7fffffff);
        for (long unit : {32140800L, 2678400L, 86400L, 3600L, 60L, 1L}) {
          append_digits2(b, static_cast<int>(s / unit));
          s %= unit;
        }
        vbuf_append(b, "000R");
        break;
      }
      for (int v : {year % 100, mon, day, hour, min, sec}) append_digits2(b, v);
      vbuf_appendbyte(b, '0');
      if (tz) {
        vbuf_append(b, tz);
      } else {
        append_digits2(b, static_cast<int>(labs(gmtoff) / 900));
        vbuf_appendbyte(b, gmtoff >= 0 ? '+' : '-');
      }
      break;
    case PROTOTIME_SEMI_OCTETS:
      for (int v : {year % 100, mon, day, hour, min, sec}) append_semioctet(b, v);
      vbuf_append(b, tz ? tz : "00");
      break;
    case PROTOTIME_TEXT: {
      char buf[48];
      int n = snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, mon, day, hour, min,
                       sec);
      vbuf_append2(b, buf, n);
    }
  }
}

time_t xtime_mktime(struct tm *tm) { return mktime(tm); }

void xtime_init_zone(void) {
  if (!getenv("TZ")) setenv("TZ", ":/etc/localtime", 1);
  tzset();
  xtime_zone_changed();
}

void xtime_zone_changed(void) { zone_generation.fetch_add(1, std::memory_order_acq_rel); }

time_t calc_parsetime(const char *text, const prototime_format_t *format) {
  if (!text) return 0;
  xlog(XLOG_DEBUG2, "%s: parse date `%s' for protocol %s\n", __func__, text,
       format && format->name ? format->name : "");
  const size_t len = strlen(text);
  Fields f;
  long zone = 0;  // seconds east of UTC that a zoned time names
  bool zoned = false;
  switch (format ? format->layout : PROTOTIME_TEXT) {
    case PROTOTIME_YEAR_FIRST:
      if (!read_fields(text, "222222", &f.year, &f.mon, &f.day, &f.hour, &f.min, &f.sec)) {
        return 0;
      }
      break;
    case PROTOTIME_ZONED:
      if (len == 14) {
        if (!read_fields(text, "422222", &f.year, &f.mon, &f.day, &f.hour, &f.min, &f.sec)) {
          return 0;
        }
        if (f.year > 2000) f.year -= 2000;
        break;
      }
      if (len == 16 && text[15] == 'R') return relative_zoned(text);
      if (!read_fields(text, "22222", &f.year, &f.mon, &f.day, &f.hour, &f.min, nullptr)) {
        return 0;
      }
      if (len >= 12 &&
          !read_fields(text + 10, "2", &f.sec, nullptr, nullptr, nullptr, nullptr, nullptr)) {
        return 0;
      }
      // An absolute time ends in the tenths, the distance from UTC in quarter hours and its
      // direction; a peer in another zone names another instant than our local reading.
      if (len >= 16 && (text[15] == '+' || text[15] == '-') && is_digit(text[13]) &&
          is_digit(text[14])) {
        zone = ((text[13] - '0') * 10 + (text[14] - '0')) * 900L;
        if (zone > kMaxZoneSecs) return 0;
        if (text[15] == '-') zone = -zone;
        zoned = true;
      }
      break;
    case PROTOTIME_DAY_FIRST:
      if (!read_fields(text, "222222", &f.day, &f.mon, &f.year, &f.hour, &f.min, &f.sec)) {
        return 0;
      }
      break;
    case PROTOTIME_TEXT:
    case PROTOTIME_SEMI_OCTETS:
      if (!read_fields(text, "4-2-2 2:2:2", &f.year, &f.mon, &f.day, &f.hour, &f.min, &f.sec)) {
        return 0;
      }
  }
  f.year = full_year(f.year);
  if (!in_range(f)) {
    xlog(XLOG_DEBUG, "%s: date `%s' out of range\n", __func__, text);
    return 0;
  }
  time_t t;
  if (zoned) {
    struct tm tm = tm_of(f);
    t = timegm(&tm) - zone;
  } else {
    t = local_instant(f);
  }
  return t == static_cast<time_t>(-1) ? 0 : t;
}

int gsm340_parsevp(int code) {
  if (code < 0) return 0;
  if (code <= 143) return (code + 1) * 300;
  if (code <= 167) return 43200 + (code - 143) * 1800;
  if (code <= 196) return (code - 166) * 86400;
  if (code <= 255) return (code - 192) * 604800;
  return 0;
}

int gsm340_calcvp(int t) {
  if (t <= 0) return 0;
  if (t < 43500) return t / 300 - 1 > 0 ? t / 300 - 1 : 0;
  if (t < 88200) return t / 1800 + 119;
  if (t < 2678400) return t / 86400 + 166;
  int code = t / 604800 + 192;
  return code > 255 ? 255 : code;
}

void tv_assign2(struct timeval *tv, long secs, long usecs) {
  if (!tv) return;
  tv->tv_sec = secs;
  tv->tv_usec = usecs;
}

void tv_assign(struct timeval *tv, long secs, long msecs) { tv_assign2(tv, secs, msecs * 1000); }

int tv_compare(const struct timeval *a, const struct timeval *b) {
  if (!a) return -1;
  if (!b) return 1;
  if (a->tv_sec != b->tv_sec) return a->tv_sec < b->tv_sec ? -1 : 1;
  return static_cast<int>(a->tv_usec - b->tv_usec);
}

void tv_diff(const struct timeval *from, const struct timeval *to, struct timeval *out) {
  if (!out) return;
  int64_t f = from ? static_cast<int64_t>(from->tv_sec) * 1000000 + from->tv_usec : 0;
  int64_t t = to ? static_cast<int64_t>(to->tv_sec) * 1000000 + to->tv_usec : 0;
  int64_t d = t - f;
  out->tv_sec = static_cast<time_t>(d / 1000000);
  out->tv_usec = static_cast<suseconds_t>(d % 1000000);
}

void tv_add(struct timeval *tv, const struct timeval *extra) {
  if (!tv || !extra) return;
  tv->tv_sec += extra->tv_sec;
  tv->tv_usec += extra->tv_usec;
  tv->tv_sec += tv->tv_usec / 1000000;
  tv->tv_usec %= 1000000;
}

int tv_parse(struct timeval *tv, const char *text) {
  if (!text) return 0;
  double v = 0;
  if (sscanf(text, "%lf", &v) != 1) {
    xlog(XLOG_DEBUG, "%s: could not parse `%s'\n", __func__, text);
    return 0;
  }
  if (!(v >= 0) || v > 1e15) {
    xlog(XLOG_DEBUG, "%s: invalid timevalue `%s'\n", __func__, text);
    return 0;
  }
  long secs = static_cast<long>(v);
  long usecs = static_cast<long>((v - static_cast<double>(secs)) * 1000000);
  tv_assign2(tv, secs, usecs);
  xlog(XLOG_DEBUG2, "%s: parsed `%s' into %ld.%06ld\n", __func__, text, secs, usecs);
  return 1;
}

}  // extern "C"
