#include "foundation/mutex.h"

#include <cstdio>

#include <kyt/memory.h>

extern "C" {

mutex_t *mutex_create(void) {
  auto m = static_cast<mutex_t *>(ovk_calloc(1, sizeof(mutex_t)));
  pthread_mutex_init(&m->mutex, nullptr);
  return m;
}

void mutex_destroy(mutex_t *m) {
  if (!m) return;
  pthread_mutex_destroy(&m->mutex);
  ovk_free(m);
}

void mutex_lock(mutex_t *m) {
  if (!m) return;
  const int rc = pthread_mutex_lock(&m->mutex);
  if (rc != 0) {
    std::printf("mutex_lock: failed, rc = %d\n", rc);
    std::fflush(stdout);
  }
}

void mutex_unlock(mutex_t *m) {
  if (m) pthread_mutex_unlock(&m->mutex);
}

void mutex_unlock_ptr(mutex_t **pm) {
  if (!pm) return;
  mutex_unlock(*pm);
  *pm = nullptr;
}

void mutex_locked(mutex_t *m, void (*func)(void *), void *arg) {
  if (!m) return;
  mutex_lock(m);
  if (func) func(arg);
  mutex_unlock(m);
}

rwlock_t *rwlock_create(void) {
  auto l = static_cast<rwlock_t *>(ovk_calloc(1, sizeof(rwlock_t)));
  pthread_rwlock_init(&l->lock, nullptr);
  return l;
}

void rwlock_free(rwlock_t *l) {
  if (!l) return;
  pthread_rwlock_destroy(&l->lock);
  ovk_free(l);
}

void rwlock_readlock(rwlock_t *l) {
  if (l) pthread_rwlock_rdlock(&l->lock);
}

void rwlock_writelock(rwlock_t *l) {
  if (l) pthread_rwlock_wrlock(&l->lock);
}

void rwlock_unlock_reader(rwlock_t *l) {
  if (l) pthread_rwlock_unlock(&l->lock);
}

void rwlock_unlock_writer(rwlock_t *l) {
  if (l) pthread_rwlock_unlock(&l->lock);
}

void rwlock_unlock_reader_ptr(rwlock_t **pl) {
  if (!pl) return;
  rwlock_unlock_reader(*pl);
  *pl = nullptr;
}

void rwlock_unlock_writer_ptr(rwlock_t **pl) {
  if (!pl) return;
  rwlock_unlock_writer(*pl);
  *pl = nullptr;
}

}  // extern "C"
