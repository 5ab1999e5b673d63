// Money amounts (kyt/amount.h): the whole value is held as 64-bit billionths while it is worked
// on, so every sum and product is checked against the 32-bit range of the whole units.
#include <climits>
#include <cstdint>

#include <kyt/amount.h>
#include <kyt/vbuftype.h>

namespace {

constexpr int64_t kBillion = 1000000000;

int64_t billionths(const amount_t &a) { return static_cast<int64_t>(a.i) * kBillion + a.d; }

// Splits a total into whole units and billionths (truncating, so both carry the total's sign);
// false when the whole units leave 32 bits.
bool split(__int128 total, amount_t *out) {
  const __int128 whole = total / kBillion;
  if (whole > INT_MAX || whole < INT_MIN) return false;
  out->i = static_cast<int>(whole);
  out->d = static_cast<int>(total % kBillion);
  return true;
}

int parse_range(amount_t *a, const char *p, const char *end) {
  *a = {0, 0};
  if (!p) return 0;
  while (p < end && (*p == ' ' || *p == '\t')) p++;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  int64_t whole = 0;
  bool digits = false;
  for (; p < end && *p >= '0' && *p <= '9'; p++) {
    digits = true;
    whole = whole * 10 + (*p - '0');
    if (whole > static_cast<int64_t>(INT_MAX) + 1) return -1;
  }
  if (negative) whole = -whole;
  if (whole > INT_MAX || whole < INT_MIN) return -1;
  a->i = static_cast<int>(whole);
  if (p >= end || *p != '.') return digits ? 0 : -1;
  p++;
  int frac = 0;
  int n = 0;
  for (; p < end && *p >= '0' && *p <= '9'; p++) {
    if (++n > 9) return -1;
    frac = frac * 10 + (*p - '0');
  }
  if (!digits && n == 0) return -1;
  for (int k = n; k < 9; k++) frac *= 10;
  a->d = negative ? -frac : frac;
  return 0;
}

}  // namespace

extern "C" {

int amount_parseptr(amount_t *a, const char *text) {
  if (!a) return -1;
  const char *end = text;
  if (text)
    while (*end) end++;
  return parse_range(a, text, end);
}

int amount_parse(amount_t *a, const vbuf_t *buf) {
  if (!a) return -1;
  if (!buf) {
    *a = {0, 0};
    return 0;
  }
  return parse_range(a, buf->ptr, buf->ptr + buf->len);
}

void amount_neg(amount_t *a) {
  if (!a) return;
  // INT_MIN has no negation in 32 bits: it saturates.
  a->i = a->i == INT_MIN ? INT_MAX : -a->i;
  a->d = -a->d;
}

int amount_add(amount_t *sum, const amount_t *a) {
  if (!sum || !a) return 0;
  amount_t out;
  if (!split(static_cast<__int128>(billionths(*sum)) + billionths(*a), &out)) return -1;
  *sum = out;
  return 0;
}

int amount_multiply(const amount_t *a, int factor, amount_t *result) {
  if (!result) return -1;
  *result = {0, 0};
  if (!a || factor == 0) return 0;
  amount_t out;
  if (!split(static_cast<__int128>(billionths(*a)) * factor, &out)) return -1;
  *result = out;
  return 0;
}

int amount_cmp(const amount_t *a, int i, int d) {
  if (!a) return 0;
  if (a->i != i) return a->i < i ? -1 : 1;
  if (a->d != d) return a->d < d ? -1 : 1;
  return 0;
}

}  // extern "C"
