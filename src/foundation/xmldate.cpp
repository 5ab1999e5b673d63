/*
 * Turns XML Schema date-times and durations into time_t or struct tm values, and adds a duration
 * to a broken-down date. A text whose first letter, after an optional minus, is P goes to a
 * character scanner; any other text goes to the sscanf reader that the time_t functions use too.
 * The two fill struct tm differently: a date-time gives calendar fields in local time, with the
 * year counted from 1900 and the month from 0, while a duration gives plain signed amounts. A
 * duration's result therefore fits the second argument of the addition, not mktime or the like.
 */
#include "foundation/xmldate.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "foundation/log.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Seconds east of UTC of the zone after the seconds field (an optional fraction comes first);
// 0 for "Z", for no zone and for anything unreadable.
long zone_offset(const char *rest) {
  const char *p = rest;
  if (*p == '.') {
    for (p++; is_digit(*p); p++) {
    }
  }
  // The tests run left to right and stop at the first mismatch, so a short text is not read beyond
  // its NUL. "+05:30" gives 5 * 3600 + 30 * 60 = 19800, which the caller subtracts to reach UTC.
  if ((*p == '+' || *p == '-') && is_digit(p[1]) && is_digit(p[2]) && p[3] == ':' &&
      is_digit(p[4]) && is_digit(p[5])) {
    const long offset =
        ((p[1] - '0') * 10 + (p[2] - '0')) * 3600L + ((p[4] - '0') * 10 + (p[5] - '0')) * 60L;
    return *p == '-' ? -offset : offset;
  }
  return 0;
}

// The date-time reader; false when the text has fewer than six fields. A separate success flag
// keeps 1969-12-31T23:59:59Z (the second -1) readable.
bool parse_datetime(const char *text, struct tm *tm, time_t *result) {
  if (!text) return false;
  int year, month, day, hour, minute, second;
  // The %80c conversion adds no NUL and is not reached when the text ends after the seconds; the
  // zero fill makes this a valid string in both cases.
  char rest[81] = {};
  const int n = std::sscanf(text, "%d-%d-%dT%d:%d:%2d%80c", &year, &month, &day, &hour, &minute,
                            &second, rest);
  xlog(XLOG_DEBUG2, "%s: Parsed '%s', got %d values\n", "xml_parse_time2", text, n);
  // Six values mean a text without fraction or zone. The year bound keeps year - 1900 from
  // overflowing an int.
  if (n < 6 || year < INT_MIN + 1900) return false;
  struct tm fields {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  *result = timegm(&fields) - zone_offset(rest);
  // The caller gets the instant in the process's local zone, not the fields as written in the
  // text.
  if (tm) localtime_r(result, tm);
  return true;
}

// Floor division and its remainder, as XML Schema's fQuotient and modulo (negative durations
// borrow rather than leave negative fields).
long long quotient(long long a, long long b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
// With a positive b the result lies in 0 to b - 1: for a = -1 and b = 12 the quotient is -1 and
// the remainder 11, where plain C++ gives 0 and -1.
long long modulo(long long a, long long b) { return a - quotient(a, b) * b; }

bool is_leap(long long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days of a month counted 1 to 12 in full years; a month outside that range is moved into it.
int month_length(long long year, long long month) {
  // Month 0 becomes December of the year before, which lets the day walk in xml_dateadd ask for
  // month - 1 in January.
  year += quotient(month - 1, 12);
  month = modulo(month - 1, 12) + 1;
  if (month == 2) return is_leap(year) ? 29 : 28;
  return month == 4 || month == 6 || month == 9 || month == 11 ? 30 : 31;
}

constexpr long long kDaysPer400Years = 146097;

int fail_char(const char *text, int i, bool quoted) {
  if (quoted) {
    xlog(XLOG_DEBUG, "%s: Invalid char '%c' at position %d in `%s'\n", "xml_parse_date", text[i], i,
         text);
  } else {
    xlog(XLOG_DEBUG, "%s: Invalid char %c (0x%02x) at position %d in `%s'\n", "xml_parse_date",
         text[i], static_cast<unsigned char>(text[i]), i, text);
  }
  return -1;
}

struct Field {
  int position;       // fieldseen order
  const char *upper;  // for the out-of-order message
  const char *lower;  // for the store message
  int tm::*member;
};

constexpr Field kYear{1, "YEAR", "year", &tm::tm_year};
constexpr Field kMonth{2, "MONTH", "month", &tm::tm_mon};
constexpr Field kDay{3, "DAY", "day", &tm::tm_mday};
constexpr Field kHour{4, "HOUR", "hour", &tm::tm_hour};
constexpr Field kMinute{5, "MINUTE", "minute", &tm::tm_min};
constexpr Field kSecond{6, "SECOND", "seconds", &tm::tm_sec};

// Digits collect in d until a designator stores them in its field and resets the number. Only
// designated fields are written, so the caller clears tm first; after a failure the fields read so
// far remain in it.
int parse_duration(const char *text, int start, bool negative, struct tm *tm, int *usec) {
  dateinfo_t d{};
  d.negdefault = negative;
  d.negvalue = negative;
  d.divisor = 1;
  int tpos = -1;
  bool time_field = false;
  int fraction_digits = 0;
  for (int i = start; text[i] != '\0' && text[i] != 'Z'; i++) {
    const char c = text[i];
    if (is_digit(c)) {
      if (d.decimalpart) {
        // Six digits decide the microseconds; later ones cannot change them.
        if (fraction_digits++ < 6) {
          d.dvalue = d.dvalue * 10 + (c - '0');
          d.divisor *= 10;
        }
      } else {
        // Tests before multiplying, so the value stays within int and can also be negated: after
        // 214748364 a 7 is still accepted, an 8 is refused.
        if (d.value > (INT_MAX - (c - '0')) / 10) return fail_char(text, i, false);
        d.value = d.value * 10 + (c - '0');
      }
      continue;
    }
    const Field *field = nullptr;
    switch (c) {
      case '.':
        if (d.decimalpart) return fail_char(text, i, false);
        d.decimalpart = 1;
        continue;
      case '-':
        // Flips the sign for the next field only: "P-1D" gives -1 day, and "-P-1D" gives 1.
        d.negvalue = !d.negvalue;
        continue;
      case 'T':
        if (d.timepart) return fail_char(text, i, true);
        d.timepart = 1;
        tpos = i;
        continue;
      case 'P':
        return fail_char(text, i, true);
      case 'Y':
        if (d.timepart) return fail_char(text, i, true);
        field = &kYear;
        break;
      case 'D':
        if (d.timepart) return fail_char(text, i, true);
        field = &kDay;
        break;
      case 'M':
        field = d.timepart ? &kMinute : &kMonth;
        break;
      case 'H':
        if (!d.timepart) return fail_char(text, i, true);
        field = &kHour;
        break;
      case 'S':
        if (!d.timepart) return fail_char(text, i, true);
        field = &kSecond;
        break;
      default:
        return fail_char(text, i, false);
    }
    // Hours may stand anywhere in the time part; the other designators keep their order.
    if (field != &kHour && field->position < d.fieldseen) {
      xlog(XLOG_DEBUG, "%s: Invalid %s field at position %d in `%s'\n", "xml_parse_date",
           field->upper, i, text);
      return -1;
    }
    const int value = d.negvalue ? -d.value : d.value;
    tm->*(field->member) = value;
    xlog(XLOG_DEBUG2, "%s: Set %s to %d\n", "xml_parse_date", field->lower, value);
    if (field == &kSecond && d.decimalpart) {
      // For "1.25S" dvalue is 25 and divisor 100, which gives 250000.
      const int micro = static_cast<int>(d.dvalue * 1000000 / d.divisor);
      *usec = d.negvalue ? -micro : micro;
      xlog(XLOG_DEBUG2, "%s: Set microseconds to %d\n", "xml_parse_date", *usec);
    }
    // Keeps the highest position, so that late hours do not reopen earlier fields: in "PT5S3H2M"
    // the 3H is taken, but the 2M still fails against the seconds.
    if (field->position > d.fieldseen) d.fieldseen = field->position;
    time_field = time_field || d.timepart;
    d.value = 0;
    d.decimalpart = 0;
    d.dvalue = 0;
    d.divisor = 1;
    d.negvalue = d.negdefault;
    fraction_digits = 0;
  }
  // A T with no field after it is only logged; the duration still counts as parsed.
  if (d.timepart && !time_field) {
    xlog(XLOG_DEBUG, "%s: Invalid field designator 'T' at position %d in `%s' (ignored)\n",
         "xml_parse_date", tpos, text);
  }
  return 0;
}

}  // namespace

extern "C" {

// A result of -1 means either failure or the second before the epoch; xml_parse_date tells the two
// apart by its return value.
time_t xml_parse_time2(const char *text, struct tm *tm) {
  time_t t;
  return parse_datetime(text, tm, &t) ? t : -1;
}

time_t xml_parse_time(const char *text) { return xml_parse_time2(text, nullptr); }

int xml_parse_date(const char *text, struct tm *tm, int *relative, int *usec) {
  if (!text || !*text) return -1;
  struct tm scratch;
  if (!tm) tm = &scratch;
  int micro = 0;
  if (!usec) usec = &micro;
  *usec = 0;
  const bool negative = text[0] == '-';
  const int p = negative ? 1 : 0;
  // A minus without P belongs to a negative year, so the date-time reader gets the text from its
  // first character. It reports no fraction: *usec stays 0.
  if (text[p] != 'P') {
    if (relative) *relative = 0;
    time_t t;
    return parse_datetime(text, tm, &t) ? 0 : -1;
  }
  if (relative) *relative = 1;
  std::memset(tm, 0, sizeof *tm);
  return parse_duration(text, p + 1, negative, tm, usec);
}

// Months and years are added first, then the time of day, whose overflow carries into the days,
// and the days last. The day is fitted to the new month before days are added, so 2023-01-31 plus
// one month and one day is cut to February 28 and ends on March 1.
void xml_dateadd(const struct tm *base, const struct tm *duration, struct tm *out) {
  if (!base || !duration || !out) return;
  long long month = base->tm_mon + 1LL + duration->tm_mon;
  long long year = base->tm_year + 1900LL + duration->tm_year + quotient(month - 1, 12);
  month = modulo(month - 1, 12) + 1;

  long long temp = static_cast<long long>(base->tm_sec) + duration->tm_sec;
  const long long second = modulo(temp, 60);
  temp = static_cast<long long>(base->tm_min) + duration->tm_min + quotient(temp, 60);
  const long long minute = modulo(temp, 60);
  temp = static_cast<long long>(base->tm_hour) + duration->tm_hour + quotient(temp, 60);
  const long long hour = modulo(temp, 24);
  long long day = base->tm_mday;
  if (day < 1) day = 1;
  if (day > month_length(year, month)) day = month_length(year, month);
  day += duration->tm_mday + quotient(temp, 24);

  // Whole 400-year cycles first (each exactly 146097 days), so that a huge day count costs no
  // more than the month walk below.
  if (day > kDaysPer400Years || day < -kDaysPer400Years) {
    // Dividing day - 1 leaves a day from 1 to 146097: day 146098 becomes day 1, 400 years later.
    const long long cycles = quotient(day - 1, kDaysPer400Years);
    day -= cycles * kDaysPer400Years;
    year += cycles * 400;
  }
  for (;;) {
    int carry;
    if (day < 1) {
      // A borrow adds the length of the month being entered: day 0 of March 2024 becomes February
      // 29.
      day += month_length(year, month - 1);
      carry = -1;
    } else if (day > month_length(year, month)) {
      day -= month_length(year, month);
      carry = 1;
    } else {
      break;
    }
    temp = month + carry;
    month = modulo(temp - 1, 12) + 1;
    year += quotient(temp - 1, 12);
  }

  // Working on a copy keeps the base's remaining fields, such as tm_isdst, and lets out be the
  // same object as either input. The weekday and day of the year are zeroed, not computed.
  struct tm r = *base;
  r.tm_year = static_cast<int>(year - 1900);
  r.tm_mon = static_cast<int>(month - 1);
  r.tm_mday = static_cast<int>(day);
  r.tm_hour = static_cast<int>(hour);
  r.tm_min = static_cast<int>(minute);
  r.tm_sec = static_cast<int>(second);
  r.tm_wday = 0;
  r.tm_yday = 0;
  *out = r;
}

}  // extern "C"
