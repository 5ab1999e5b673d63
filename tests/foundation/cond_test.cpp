#include "foundation/cond.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "foundation/mutex.h"
#include "support/timing.h"

namespace {

using kyt::test::Clock;
using kyt::test::elapsed_ms;

TEST(Cond, TimedWaitRunsOut) {
  ovkcond_t *c = ovkcond_create();
  ovkcond_lock(c);
  const auto start = Clock::now();
  EXPECT_EQ(ovkcond_wait(c, 50), ETIMEDOUT);
  EXPECT_GE(elapsed_ms(start), 50);
  ovkcond_unlock(c);
  ovkcond_free(c);
}

// Zero and negative waits have no time limit: only a signal ends them.
TEST(Cond, NonPositiveWaitsUntilSignalled) {
  for (int ms : {0, -1}) {
    ovkcond_t *c = ovkcond_create();
    bool ready = false;
    std::thread signaller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ovkcond_lock(c);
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
  int woken = 0;
  bool go = false;
  std::thread waiters[3];
  for (auto &t : waiters) {
    t = std::thread([&] {
      mutex_lock(m);
      while (!go) kyt_cond_locked_wait(c, &m->mutex, 5000);
      woken++;
      mutex_unlock(m);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  mutex_lock(m);
  go = true;
  ovkcond_broadcast_locked(c);
  mutex_unlock(m);
  const auto start = Clock::now();
  for (auto &t : waiters) t.join();
  EXPECT_LT(elapsed_ms(start), 4000);  // woken, not timed out
  EXPECT_EQ(woken, 3);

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
    waiting = true;
    while (!done) ovkcond_wait(c, 5000);
    ovkcond_unlock(c);
  });
  while (!waiting) std::this_thread::yield();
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
