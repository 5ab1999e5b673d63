// Transaction-rate counters.
#include "connector/qstats.h"

#include <cmath>

#include <kyt/memory.h>

namespace {

// The current minute's count and its start are also read and added to without the lock (an
// increment within the minute), so they are touched atomically everywhere.
int current_count(const qstats_t *q) { return __atomic_load_n(&q->cur_ntrans, __ATOMIC_RELAXED); }
time_t current_start(const qstats_t *q) { return __atomic_load_n(&q->starttime, __ATOMIC_ACQUIRE); }

// REQUIRES: q->lock held.
void check_locked(qstats_t *q, time_t now) {
  time_t start = current_start(q);
  if (start == 0) {
    start = now;
    __atomic_store_n(&q->starttime, start, __ATOMIC_RELEASE);
  }
  if (start + 60 >= now) return;
  // The whole minutes elapsed since the current one began, at least 1.
  const time_t m = (now - start - 60) / 60 + 1;
  const int shift = m < QSTATS_MINUTES ? static_cast<int>(m) : QSTATS_MINUTES;
  for (int i = QSTATS_MINUTES - 1; i >= shift; i--) q->ntrans[i] = q->ntrans[i - shift];
  for (int i = 1; i < shift; i++) q->ntrans[i] = 0;
  // An increment that saw the old minute's start and lands after this counts in the new minute:
  // none is lost.
  q->ntrans[0] = __atomic_exchange_n(&q->cur_ntrans, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&q->starttime, now, __ATOMIC_RELEASE);
}

// The finished minutes from slot k - 1 on, each weighted w times the one after it. Every term but
// the oldest drops the fraction of its per-second rate: the published rates were always computed
// so. REQUIRES: q->lock held.
double older_minutes(const qstats_t *q, int k, int duration, double w) {
  if (k + 1 >= duration) return q->ntrans[k - 1] / 60.0;
  return w * older_minutes(q, k + 1, duration, w) + (1 - w) * (q->ntrans[k - 1] / 60);
}

// REQUIRES: q->lock held.
double calc_locked(const qstats_t *q, int duration, time_t now) {
  time_t tid = now - current_start(q);
  if (tid <= 0) tid = 1;
  const int cur = current_count(q);
  if (duration <= DURATION_1MIN) return cur / static_cast<double>(tid);
  const double w = std::pow(10.0, -1.0 / duration);
  return w * older_minutes(q, 1, duration, w) + (1 - w) * static_cast<double>(cur / tid);
}

}  // namespace

extern "C" {

qstats_t *qstats_create(void) {
  auto q = static_cast<qstats_t *>(ovk_calloc(1, sizeof(qstats_t)));
  q->lock = mutex_create();
  return q;
}

void qstats_free(qstats_t *q) {
  if (!q) return;
  mutex_destroy(q->lock);
  ovk_free(q);
}

void qstats_inc(qstats_t *q, time_t now) { qstats_inc2(q, 1, now); }

void qstats_inc2(qstats_t *q, int n, time_t now) {
  if (!q) return;
  // Counted on every message by every instance: within the current minute the count is added to
  // without the lock, which only the turn of a minute needs.
  const time_t start = current_start(q);
  if (start != 0 && start + 60 >= now) {
    __atomic_fetch_add(&q->cur_ntrans, n, __ATOMIC_RELAXED);
    return;
  }
  kyt::MutexLock guard(q->lock);
  check_locked(q, now);
  __atomic_fetch_add(&q->cur_ntrans, n, __ATOMIC_RELAXED);
}

void qstats_check(qstats_t *q, time_t now) {
  if (!q) return;
  kyt::MutexLock guard(q->lock);
  check_locked(q, now);
}

double qstats_calc_average(qstats_t *q, int duration, time_t now) {
  if (!q) return 0.0;
  // More minutes than the counter keeps would read past its history.
  if (duration > QSTATS_MINUTES) duration = QSTATS_MINUTES;
  kyt::MutexLock guard(q->lock);
  return calc_locked(q, duration, now);
}

}  // extern "C"
