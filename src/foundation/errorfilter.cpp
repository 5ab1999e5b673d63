#include "foundation/errorfilter.h"

#include <limits>

#include <kyt/memory.h>

namespace {

constexpr time_t kNever = std::numeric_limits<time_t>::min() / 2;

}  // namespace

extern "C" {

error_filter_t *error_filter_create(int interval, int count) {
  auto f = static_cast<error_filter_t *>(ovk_calloc(1, sizeof(error_filter_t)));
  f->interval = interval > 0 ? interval : 1;
  // A ring needs at least one slot.
  f->maxcount = count > 0 ? count : 1;
  f->errors = static_cast<time_t *>(ovk_calloc(static_cast<size_t>(f->maxcount), sizeof(time_t)));
  // Empty slots hold a time long past rather than 0: fed with monotonic seconds, which start near
  // 0 at boot, zeroed slots would count as recent events and refuse everything in the first
  // interval after boot.
  for (int i = 0; i < f->maxcount; i++) f->errors[i] = kNever;
  return f;
}

void error_filter_free(error_filter_t *f) {
  if (!f) return;
  ovk_free(f->errors);
  ovk_free(f);
}

void error_filter_mark(error_filter_t *f, time_t now) {
  if (!f) return;
  f->errors[f->next] = now;
  f->next = (f->next + 1) % f->maxcount;
}

int error_filter_above_limit(const error_filter_t *f, time_t now) {
  if (!f) return 0;
  return now - f->errors[f->next] < f->interval ? 1 : 0;
}

int error_filter(error_filter_t *f, time_t now) {
  if (!f) return 1;
  error_filter_mark(f, now);
  return error_filter_above_limit(f, now);
}

}  // extern "C"
