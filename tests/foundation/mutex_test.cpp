#include "foundation/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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

// An adaptive mutex's waiter spins before it sleeps: whether the holder lets go within the spin
// or long after it, the waiter gets the lock only once it is free, and every section stays alone.
TEST(Mutex, AdaptiveWaitersSpinOrSleepButNeverShare) {
  mutex_t *m = mutex_create_adaptive();
  long counter = 0;  // plain: only the mutex keeps the sections apart
  std::atomic<bool> long_hold_over{false};
  std::atomic<bool> waiter_saw_it_over{false};
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    mutex_lock(m);
    holding = true;
    // Far longer than any spin: the waiter below must sleep and still wake to the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    long_hold_over = true;
    mutex_unlock(m);
  });
  while (!holding) std::this_thread::yield();
  mutex_lock(m);
  waiter_saw_it_over = long_hold_over.load();
  mutex_unlock(m);
  holder.join();
  EXPECT_TRUE(waiter_saw_it_over);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        mutex_lock(m);
        counter++;
        mutex_unlock(m);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, 4 * 20000);
  mutex_destroy(m);
}

}  // namespace
