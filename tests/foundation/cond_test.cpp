/*
 * Exercises the condition wrapper with its own lock and with a separate mutex: waits that time
 * out, waits without a limit, signal, broadcast and null arguments. The threaded tests share a
 * plain flag that is changed and read under the lock in use, and the waking side first watches for
 * the waiter to have started or gone to sleep.
 */
#include "foundation/cond.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "foundation/mutex.h"
#include "support/timing.h"

namespace {

TEST(Cond, TimedWaitRunsOut) {
  ovkcond_t *c = ovkcond_create();
  ovkcond_lock(c);
  EXPECT_EQ(ovkcond_wait(c, 50), ETIMEDOUT);
  ovkcond_unlock(c);
  ovkcond_free(c);
}

// Zero and negative waits have no time limit: only a signal ends them.
TEST(Cond, NonPositiveWaitsUntilSignalled) {
  const pid_t waiter = kyt::test::thread_id();
  for (int ms : {0, -1}) {
    ovkcond_t *c = ovkcond_create();
    bool ready = false;
    std::thread signaller([&] {
      // The waiter below waits by then.
      kyt::test::eventually([&] { return kyt::test::thread_sleeps(waiter); });
      ovkcond_lock(c);
      // The flag changes under the lock, so the waiter cannot test it and then miss the signal
      // before it sleeps.
      ready = true;
      ovkcond_signal_locked(c);
      ovkcond_unlock(c);
    });
    ovkcond_lock(c);
    while (!ready) EXPECT_EQ(ovkcond_wait(c, ms), 0);
    ovkcond_unlock(c);
    signaller.join();
    ovkcond_free(c);
  }
}

TEST(Cond, WaitWithAnotherMutexAndBroadcast) {
  ovkcond_t *c = ovkcond_create();
  mutex_t *m = mutex_create();
  int woken = 0, timed_out = 0;
  bool go = false;
  std::thread waiters[3];
  // Zero means the thread has not yet stored its id, which the check below treats as not asleep.
  std::atomic<pid_t> ids[3] = {0, 0, 0};
  for (int i = 0; i < 3; i++) {
    waiters[i] = std::thread([&, i] {
      ids[i] = kyt::test::thread_id();
      // Here m, not the condition's own lock, guards go, woken and timed_out, and the wait
      // releases it while sleeping.
      mutex_lock(m);
      while (!go) {
        timed_out += kyt_cond_locked_wait(c, &m->mutex, kyt::test::kDeadlineMs) == ETIMEDOUT;
      }
      woken++;
      mutex_unlock(m);
    });
  }
  EXPECT_TRUE(kyt::test::eventually([&] {
    for (const auto &id : ids) {
      if (!id || !kyt::test::thread_sleeps(id)) return false;
    }
    return true;
  }));
  mutex_lock(m);
  go = true;
  ovkcond_broadcast_locked(c);
  mutex_unlock(m);
  for (auto &t : waiters) t.join();
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(timed_out, 0) << "woken by the broadcast, not by their time";

  mutex_lock(m);
  EXPECT_EQ(kyt_cond_locked_wait(c, &m->mutex, 10), ETIMEDOUT);
  mutex_unlock(m);
  mutex_destroy(m);
  ovkcond_free(c);
}

TEST(Cond, SignalAndScopeHelpers) {
  ovkcond_t *c = ovkcond_create();
  std::atomic<bool> waiting{false};
  bool done = false;
  std::thread waiter([&] {
    ovkcond_lock(c);
    // Set while the lock is held, so the main thread can get the lock only once the wait has
    // released it.
    waiting = true;
    while (!done) ovkcond_wait(c, kyt::test::kDeadlineMs);
    ovkcond_unlock(c);
  });
  EXPECT_TRUE(kyt::test::eventually([&] { return waiting.load(); }));
  // The helper unlocks and nulls the pointer it is given, so it gets a copy and c remains usable
  // for the signal.
  ovkcond_t *held = c;
  ovkcond_lock(held);
  done = true;
  ovkcond_unlock_ptr(&held);
  EXPECT_EQ(held, nullptr);
  ovkcond_signal(c);
  waiter.join();
  ovkcond_free(c);

  // A missing condition is ignored.
  ovkcond_lock(nullptr);
  ovkcond_signal(nullptr);
  EXPECT_EQ(ovkcond_wait(nullptr, 10), 0);
  ovkcond_free(nullptr);
}

}  // namespace
