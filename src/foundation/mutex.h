/* Mutexes and read-write locks: thin wrappers over POSIX threads with default attributes (not
 * recursive, no error checking). Every operation accepts a NULL lock and then does nothing, so
 * optional locks need no test at the call site. A lock call that fails is reported on standard
 * output with its error code and the caller proceeds without the lock. */
#ifndef KYT_FOUNDATION_MUTEX_H
#define KYT_FOUNDATION_MUTEX_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mutex_s {
  pthread_mutex_t mutex;
} mutex_t;

typedef struct rwlock_s {
  pthread_rwlock_t lock;
} rwlock_t;

mutex_t *mutex_create(void);
void mutex_destroy(mutex_t *m);
void mutex_lock(mutex_t *m);
void mutex_unlock(mutex_t *m);
/* Scope-exit clean-up: unlocks what *pm holds and sets it to NULL. */
void mutex_unlock_ptr(mutex_t **pm);
/* Runs func(arg) with the mutex held. Takes m. */
void mutex_locked(mutex_t *m, void (*func)(void *), void *arg);

rwlock_t *rwlock_create(void);
void rwlock_free(rwlock_t *l);
void rwlock_readlock(rwlock_t *l);
void rwlock_writelock(rwlock_t *l);
void rwlock_unlock_reader(rwlock_t *l);
void rwlock_unlock_writer(rwlock_t *l);
void rwlock_unlock_reader_ptr(rwlock_t **pl);
void rwlock_unlock_writer_ptr(rwlock_t **pl);

#ifdef __cplusplus
}

namespace kyt {

// Holds a mutex_t for a scope (inside modules; the C interface stays the one above).
class MutexLock {
 public:
  explicit MutexLock(mutex_t *m) : m_(m) { mutex_lock(m_); }
  ~MutexLock() { mutex_unlock(m_); }
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;

 private:
  mutex_t *m_;
};

}  // namespace kyt
#endif

#endif
