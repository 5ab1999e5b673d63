/* ovkcond_t: a condition variable with its own mutex. Every operation accepts a NULL condition and
 * then does nothing (returning 0 where it returns a value). Locks are named as everywhere:
 * "REQUIRES: <lock> held." when the caller holds it, "Takes <lock>." when the function does.
 *
 * Timed waits measure time on the monotonic clock, so a step of the wall clock (NTP, an operator)
 * neither stretches nor cuts a wait short. */
#ifndef KYT_FOUNDATION_COND_H
#define KYT_FOUNDATION_COND_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ovkcond_s {
  pthread_cond_t cond;
  pthread_mutex_t mutex;
} ovkcond_t;

/* Its mutex is adaptive: a contended lock spins a moment before it sleeps. */
ovkcond_t *ovkcond_create(void);
void ovkcond_free(ovkcond_t *c);
/* Takes c->mutex (ovkcond_lock) and releases it (ovkcond_unlock). */
void ovkcond_lock(ovkcond_t *c);
void ovkcond_unlock(ovkcond_t *c);
/* Scope-exit clean-up: unlocks the condition *pc holds and sets it to NULL. */
void ovkcond_unlock_ptr(ovkcond_t **pc);
/* Wakes one waiter. Takes c->mutex. */
void ovkcond_signal(ovkcond_t *c);
/* Wake one waiter, or every waiter. REQUIRES: c->mutex held. */
void ovkcond_signal_locked(ovkcond_t *c);
void ovkcond_broadcast_locked(ovkcond_t *c);
/* ms <= 0 waits until woken, otherwise at most ms milliseconds. 0 when woken (spurious wake-ups
 * included), ETIMEDOUT when the time ran out. REQUIRES: c->mutex held (released while waiting,
 * held again on return). */
int ovkcond_wait(ovkcond_t *c, int ms);
/* Waits on the condition with another mutex for at most ms milliseconds from now. 0 when woken,
 * ETIMEDOUT when the time ran out. REQUIRES: m held. */
int kyt_cond_locked_wait(ovkcond_t *c, pthread_mutex_t *m, int ms);

#ifdef __cplusplus
}

namespace kyt {

// A 32-bit word a thread sleeps on (Linux futex, private to the process). futex_wait returns when
// the word no longer holds `value`, when woken, after `ms` milliseconds (ms <= 0: no limit), or
// spuriously: the caller looks again. futex_wake wakes up to `n` sleepers of the word.
void futex_wait(const void *word, uint32_t value, int ms = 0);
void futex_wake(const void *word, int n);

// Holds an ovkcond_t's own mutex for a scope.
class CondLock {
 public:
  explicit CondLock(ovkcond_t *c) : c_(c) { ovkcond_lock(c_); }
  ~CondLock() { ovkcond_unlock(c_); }
  CondLock(const CondLock &) = delete;
  CondLock &operator=(const CondLock &) = delete;

 private:
  ovkcond_t *c_;
};

}  // namespace kyt
#endif

#endif
