#include "foundation/cond.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include <kyt/memory.h>
#include "foundation/mutex.h"
#include "foundation/xtime.h"

extern "C" {

ovkcond_t *ovkcond_create(void) {
  auto c = static_cast<ovkcond_t *>(ovk_calloc(1, sizeof(ovkcond_t)));
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&c->cond, &attr);
  pthread_condattr_destroy(&attr);
  // The queues' lists hold their condition's mutex for a few hundred nanoseconds at a time, and
  // the readers that add entries and the sessions that take them meet on it every message: a
  // moment's spin before sleeping spares some of the futex round trips a plain mutex makes there.
  mutex_init_adaptive(&c->mutex);
  return c;
}

void ovkcond_free(ovkcond_t *c) {
  if (!c) return;
  pthread_cond_destroy(&c->cond);
  pthread_mutex_destroy(&c->mutex);
  ovk_free(c);
}

void ovkcond_lock(ovkcond_t *c) {
  if (!c) return;
#ifdef KYT_COUNT_LOCKS
  const int rc = mutex_counted_lock(&c->mutex, __builtin_return_address(0));
#else
  const int rc = mutex_lock_bare(&c->mutex);
#endif
  if (rc != 0) {
    std::printf("ovkcond_lock: failed, rc = %d\n", rc);
    std::fflush(stdout);
  }
}

void ovkcond_unlock(ovkcond_t *c) {
  if (c) pthread_mutex_unlock(&c->mutex);
}

void ovkcond_unlock_ptr(ovkcond_t **pc) {
  if (!pc) return;
  ovkcond_unlock(*pc);
  *pc = nullptr;
}

void ovkcond_signal(ovkcond_t *c) {
  if (!c) return;
  mutex_count_signal();
  ovkcond_lock(c);
  pthread_cond_signal(&c->cond);
  ovkcond_unlock(c);
}

void ovkcond_signal_locked(ovkcond_t *c) {
  if (!c) return;
  mutex_count_signal();
  pthread_cond_signal(&c->cond);
}

void ovkcond_broadcast_locked(ovkcond_t *c) {
  if (!c) return;
  mutex_count_signal();
  pthread_cond_broadcast(&c->cond);
}

int ovkcond_wait(ovkcond_t *c, int ms) {
  if (!c) return 0;
  if (ms <= 0) return pthread_cond_wait(&c->cond, &c->mutex);
  return kyt_cond_locked_wait(c, &c->mutex, ms);
}

int kyt_cond_locked_wait(ovkcond_t *c, pthread_mutex_t *m, int ms) {
  if (!c || !m) return 0;
  struct timespec until;
  xtime_wait_until(&until, ms);
  return pthread_cond_timedwait(&c->cond, m, &until);
}

}  // extern "C"

namespace kyt {

void futex_wait(const void *word, uint32_t value, int ms) {
  struct timespec limit = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  syscall(SYS_futex, const_cast<void *>(word), FUTEX_WAIT_PRIVATE, value, ms > 0 ? &limit : nullptr,
          nullptr, 0);
}

void futex_wake(const void *word, int n) {
  syscall(SYS_futex, const_cast<void *>(word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

}  // namespace kyt
