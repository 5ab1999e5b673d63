#include "foundation/mutex.h"

#include <gtest/gtest.h>

namespace {

TEST(Mutex, LockedRunsUnderTheLockAndMissingOnesAreIgnored) {
  mutex_t *m = mutex_create();
  struct Arg {
    mutex_t *m;
    int busy;
  } arg{m, -1};
  mutex_locked(
      m,
      [](void *a) {
        auto p = static_cast<Arg *>(a);
        p->busy = pthread_mutex_trylock(&p->m->mutex);
      },
      &arg);
  EXPECT_NE(arg.busy, 0);  // held while the function ran
  mutex_t *held = m;
  mutex_lock(held);
  mutex_unlock_ptr(&held);
  EXPECT_EQ(held, nullptr);
  EXPECT_EQ(pthread_mutex_trylock(&m->mutex), 0);  // released
  mutex_unlock(m);
  mutex_destroy(m);

  rwlock_t *l = rwlock_create();
  rwlock_readlock(l);
  rwlock_readlock(l);  // shared
  EXPECT_NE(pthread_rwlock_trywrlock(&l->lock), 0);
  rwlock_unlock_reader(l);
  rwlock_t *r = l;
  rwlock_unlock_reader_ptr(&r);
  EXPECT_EQ(r, nullptr);
  rwlock_writelock(l);
  EXPECT_NE(pthread_rwlock_tryrdlock(&l->lock), 0);
  rwlock_t *w = l;
  rwlock_unlock_writer_ptr(&w);
  EXPECT_EQ(pthread_rwlock_tryrdlock(&l->lock), 0);
  rwlock_unlock_reader(l);
  rwlock_free(l);

  mutex_lock(nullptr);
  mutex_unlock(nullptr);
  mutex_locked(nullptr, nullptr, nullptr);
  rwlock_readlock(nullptr);
  rwlock_free(nullptr);
}

}  // namespace
