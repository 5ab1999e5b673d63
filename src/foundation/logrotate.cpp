/*
 * Turns rotation settings into numbers and renames log files when they rotate. Setting text passes
 * once through a state machine that yields raw numbers and a unit letter; log_parse_rotate_values
 * then reads the letter as a time or a size unit, depending on whether a colon was seen. Stamping
 * and renaming work only from the values their callers pass in.
 */
#include "foundation/logrotate.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <string>

#include "foundation/xtime.h"

namespace {

// Text may end in kNumber, kAfterUnit or kCount; ending in either kBefore state is an error.
enum class State { kBeforeNumber, kNumber, kAfterUnit, kBeforeCount, kCount };

// Splits the text at the offending index, so "5m3" is logged as "5m***3". The constant -1 lets the
// parser report and fail in one statement.
int syntax_error(const char *func, const char *keyword, const char *text, size_t at) {
  xlog(XLOG_WARNING, "%s: Syntax error in %s: %.*s***%s\n", func, keyword ? keyword : "",
       static_cast<int>(at), text, text + at);
  return -1;
}

// Tests before multiplying, so the sum never overflows: with limit 2147483647 and *v 214748364,
// digit 7 fits and 8 is refused, leaving *v unchanged.
bool add_digit(long *v, int c, long limit) {
  int d = c - '0';
  if (*v > (limit - d) / 10) return false;
  *v = *v * 10 + d;
  return true;
}

}  // namespace

extern "C" {

long dynconf_time_unit(int letter) {
  switch (tolower(letter)) {
    case 0:
    case 's':
      return 1;
    case 'm':
      return 60;
    case 'h':
      return 3600;
    case 'd':
      return 86400;
    case 'w':
      return 604800;
    default:
      xlog(XLOG_WARNING, "%s: unknown unit '%c'\n", __func__, letter);
      return 1;
  }
}

long dynconf_size_unit(int letter) {
  switch (tolower(letter)) {
    case 0:
      return 1;
    case 'k':
      return 1024;
    case 'm':
      return 1048576;
    case 'g':
      return 1073741824;
    default:
      xlog(XLOG_WARNING, "%s: unknown unit '%c'\n", __func__, letter);
      return 1;
  }
}

int dynconf_parse_rotate_values(const char *keyword, const char *text, long values[2], int *parts,
                                char *unit) {
  if (!text) text = "";
  xlog(XLOG_DEBUG2, "%s: parsing keyword %s: `%s'\n", __func__, keyword ? keyword : "", text);
  State state = State::kBeforeNumber;
  long number = 0, count = 0;
  int nparts = 1;
  char letter = 0;
  size_t i = 0;
  for (; text[i]; i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (state) {
      case State::kBeforeNumber:
        if (isspace(c)) continue;
        if (!isdigit(c)) return syntax_error(__func__, keyword, text, i);
        number = c - '0';
        state = State::kNumber;
        break;
      case State::kNumber:
        if (isdigit(c)) {
          if (!add_digit(&number, c, LONG_MAX)) return syntax_error(__func__, keyword, text, i);
        } else if (c == ':') {
          nparts = 2;
          state = State::kBeforeCount;
        } else if ((isalpha(c) || isspace(c)) && number != 0) {
          if (isalpha(c)) letter = static_cast<char>(c);
          state = State::kAfterUnit;
        } else {
          return syntax_error(__func__, keyword, text, i);
        }
        break;
      case State::kAfterUnit:
        if (isspace(c)) continue;
        if (c != ':') return syntax_error(__func__, keyword, text, i);
        nparts = 2;
        state = State::kBeforeCount;
        break;
      case State::kBeforeCount:
        if (isspace(c)) continue;
        if (!isdigit(c)) return syntax_error(__func__, keyword, text, i);
        count = c - '0';
        state = State::kCount;
        break;
      case State::kCount:
        // The count is an int: anything above INT_MAX would wrap.
        if (!isdigit(c) || !add_digit(&count, c, INT_MAX)) {
          return syntax_error(__func__, keyword, text, i);
        }
        break;
    }
  }
  if (state == State::kBeforeNumber || state == State::kBeforeCount) {
    return syntax_error(__func__, keyword, text, i);
  }
  // Outputs are written only once the whole text has parsed, and each may be NULL.
  if (values) {
    values[0] = number;
    values[1] = count;
  }
  if (parts) *parts = nparts;
  if (unit) *unit = letter;
  return 0;
}

int log_parse_rotate_values(const char *keyword, const vbuf_t *value, rotate_params_t *rp) {
  if (!value || !rp) return 0;
  const char *text = value->ptr;
  long v[2];
  int parts = 0;
  char unit = 0;
  if (dynconf_parse_rotate_values(keyword, text, v, &parts, &unit) != 0) return 0;
  if (parts == 1) {
    long mult = dynconf_time_unit(unit);
    // Checked by division before *rp is touched: "24855d" still fits an int of seconds, "24856d"
    // is refused.
    if (v[0] > INT_MAX / mult) {
      syntax_error(__func__, keyword, text, 0);
      return 0;
    }
    rp->secs = static_cast<int>(v[0] * mult);
    rp->size = 0;
    xlog(XLOG_DEBUG, "%s: rotatelogseconds = %d\n", __func__, rp->secs);
  } else {
    long mult = dynconf_size_unit(unit);
    if (v[0] > LONG_MAX / mult) {
      syntax_error(__func__, keyword, text, 0);
      return 0;
    }
    rp->size = static_cast<off_t>(v[0] * mult);
    // The cast loses nothing, since the parser caps the count at INT_MAX.
    rp->count = static_cast<int>(v[1]);
    rp->secs = 0;
    xlog(XLOG_DEBUG, "%s: rotatelogsize %lld rotatelogcount %d\n", __func__,
         static_cast<long long>(rp->size), rp->count);
  }
  return parts;
}

void log_rotate_stamp(vbuf_t *stamp, time_t rotated_at, int period, int gmt_offset) {
  if (!stamp || period <= 0) return;
  const int start = vbuf_length(stamp);
  // Integer division drops the part of the period already elapsed, in local time; subtracting the
  // offset returns to UTC. With 93000, period 3600 and offset 3600 this gives 90000, then 86400.
  gettimestamp(stamp, rotated_at / period * period - gmt_offset);
  // Counts from the old length, so text already in the buffer survives.
  if (period >= 86400) vbuf_truncateat(stamp, stamp->ptr + start + 8);
}

void log_rotate_series(const char *path, int count) {
  if (!path) return;
  const std::string base(path);
  unlink((base + "." + std::to_string(count)).c_str());
  // Runs downwards so that each target name is already vacated; upwards, each rename would
  // overwrite the next older file. With count 3: .2 becomes .3, then .1 becomes .2.
  for (int n = count - 1; n >= 1; n--) {
    rename((base + "." + std::to_string(n)).c_str(), (base + "." + std::to_string(n + 1)).c_str());
  }
  rename(path, (base + ".1").c_str());
}

}  // extern "C"
