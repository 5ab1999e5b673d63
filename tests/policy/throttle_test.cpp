// Rate throttles on the fake system clock: the throttles sleep through a stand-in that moves the
// clock by the delay asked, so every pass time is the planned one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectortype.h"
#include "foundation/mutex.h"
#include "policy/accesstype.h"
#include "policy/throttling.h"
#include "support/connectorfixture.h"
#include "support/timing.h"

namespace {

constexpr time_t kStart = 1709640000;

// Microseconds since kStart on the fake system clock; the sleep stand-in moves it.
std::atomic<long long> clock_us{0};
std::atomic<int> sleeps{0};

void set_clock(long long us) {
  clock_us = us;
  kyt::test::FakeClocks::set_time(kStart + us / 1000000, static_cast<long>(us % 1000000));
}

void fake_sleep(int ms) {
  sleeps++;
  set_clock(clock_us + ms * 1000LL);
}

class Throttle : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    set_clock(0);
    sleeps = 0;
    throttle_set_sleep(fake_sleep);
    throttle_set_warning_limit(10);
  }
  void TearDown() override {
    throttle_set_sleep(nullptr);
    ConnectorFixture::TearDown();
  }

  // Milliseconds since the start at which each of `n` messages passed.
  static std::vector<long long> pass(throttle_t *t, int n, int type = THROTTLETYPE_SEND) {
    std::vector<long long> out;
    for (int i = 0; i < n; i++) {
      throttle_control(t, type, "out");
      out.push_back(clock_us / 1000);
    }
    return out;
  }
};

// Four back to back at 2 a second pass at 0, 0, 1000 and 1000 ms; 0 a second is one every two
// seconds; 2000 and -1 do not limit.
TEST_F(Throttle, PassTimesByRate) {
  struct Row {
    int speed;
    std::vector<long long> times;
    int getspeed;
  } rows[] = {
      {2, {0, 0, 1000, 1000, 2000}, 2}, {1, {0, 1000, 2000}, 1}, {0, {0, 2000, 4000}, 1},
      {2000, {0, 0, 0, 0}, -1},         {-1, {0, 0, 0, 0}, -1},
  };
  for (const Row &r : rows) {
    set_clock(0);
    throttle_t *t = throttle_create(5, r.speed);  // the receive half plays no part
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), r.getspeed) << r.speed;
    EXPECT_EQ(pass(t, static_cast<int>(r.times.size())), r.times) << r.speed;
    throttle_destroy(t);
  }
  EXPECT_EQ(throttle_create(-1, -1), nullptr);
  EXPECT_EQ(throttle_getspeed(nullptr, THROTTLETYPE_SEND), -1);
}

// Two threads on one throttle queue behind its lock: together they keep the rate. The clock
// moves only by the throttle's sleeps, so six messages at 2 a second end it at exactly two
// seconds. (A thread that has passed reads the clock after the lock is free, when the other one
// may already have slept on: the pass times themselves are not the planned ones.)
TEST_F(Throttle, TwoThreadsShareOneRate) {
  throttle_t *t = throttle_create(-1, 2);
  auto run = [&] {
    for (int i = 0; i < 3; i++) throttle_control(t, THROTTLETYPE_SEND, "out");
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
  EXPECT_EQ(clock_us / 1000, 2000);
  throttle_destroy(t);
}

// Ten seconds of continuous delaying log the sustained warning once; the first message that
// needs no delay logs the reset with the time active and the count.
TEST_F(Throttle, SustainedWarningOnceThenTheReset) {
  throttle_t *t = throttle_create(-1, 1);
  pass(t, 15);  // the second to the fifteenth wait, from 0 s to 13 s
  EXPECT_EQ(count_general("sustained (>10 secs) throttling active (type=connector:out)"), 1u);
  set_clock(clock_us + 5000000);
  pass(t, 1);
  EXPECT_EQ(count_general("sustained throttling reset (type=connector:out), active for 14 secs, "
                          "14 messages"),
            1u);
  pass(t, 3);
  EXPECT_EQ(count_general("sustained (>10 secs)"), 1u) << "not again within a short burst";
  throttle_destroy(t);
}

// An update keeps a half whose rate stays (and its ring), replaces a half of 0 every time, and
// -1 removes the limit; 1 after 0 is a different rate though both let one message pass. Setting
// a speed again (a user's reload) keeps the ring.
TEST_F(Throttle, UpdatesReplaceWhatChanged) {
  throttle_t *t = throttle_update(nullptr, -1, 2);
  EXPECT_EQ(pass(t, 2), (std::vector<long long>{0, 0}));
  t = throttle_update(t, -1, 2);
  EXPECT_EQ(pass(t, 1), (std::vector<long long>{1000})) << "the ring was kept";
  t = throttle_update(t, -1, 0);
  EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), 1);
  EXPECT_EQ(pass(t, 2), (std::vector<long long>{1000, 3000}));
  t = throttle_update(t, -1, 0);
  EXPECT_EQ(pass(t, 1), (std::vector<long long>{3000})) << "a fresh ring";
  t = throttle_update(t, -1, 1);
  EXPECT_EQ(pass(t, 2), (std::vector<long long>{3000, 4000})) << "one a second, not every two";
  t = throttle_update(t, -1, -1);
  EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), -1);
  EXPECT_EQ(pass(t, 3), (std::vector<long long>{4000, 4000, 4000}));
  t = throttle_setspeed(t, THROTTLETYPE_SEND, 2);
  EXPECT_EQ(pass(t, 2), (std::vector<long long>{4000, 4000}));
  t = throttle_setspeed(t, THROTTLETYPE_SEND, 2);
  EXPECT_EQ(pass(t, 1), (std::vector<long long>{5000})) << "setting the same rate keeps the ring";
  t = throttle_setspeed(t, THROTTLETYPE_RECEIVE, 3);
  EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), 3);
  throttle_destroy(t);
}

// The wall clock stepped back an hour: the planned times ahead of now count as now, so the wait
// is one period, not an hour.
TEST_F(Throttle, TheClockSteppedBackWaitsOnePeriodAtMost) {
  throttle_t *t = throttle_create(-1, 2);
  set_clock(3600LL * 1000000);
  pass(t, 2);
  set_clock(0);
  EXPECT_EQ(pass(t, 1), (std::vector<long long>{1000}));
  throttle_destroy(t);
}

// A user's throttle sleeps outside the instance's user lock and the user's lock: another session
// of the user takes both meanwhile; the user's half comes before the connector's.
TEST_F(Throttle, AUsersSleepHoldsNoUserLock) {
  connector_t *in = make("in", CONNECTOR_TYPE_INCOMING);
  connectorchild_t *cc = connector_createchild(in);
  auto au = static_cast<accessuser_t *>(ovk_calloc(1, sizeof(accessuser_t)));
  au->lock = mutex_create();
  au->throttle = throttle_create(0, -1);
  {
    kyt::MutexLock guard(cc->userlock);
    cc->au = au;
    cc->username = xstrdup("alice");
  }
  // The stand-in sleep waits until the other session got both locks.
  static std::mutex m;
  static std::condition_variable cv;
  static bool asleep = false, other_done = false, woken_by_other = false;
  asleep = other_done = woken_by_other = false;
  throttle_set_sleep([](int) {
    std::unique_lock<std::mutex> g(m);
    asleep = true;
    cv.notify_all();
    woken_by_other = cv.wait_for(g, std::chrono::milliseconds(kyt::test::kDeadlineMs),
                                 [] { return other_done; });
  });
  throttle_control_cc(cc);  // the first passes at once
  std::thread first([&] { throttle_control_cc(cc); });
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(
        cv.wait_for(g, std::chrono::milliseconds(kyt::test::kDeadlineMs), [] { return asleep; }));
  }
  {
    kyt::MutexLock user(cc->userlock);
    kyt::MutexLock own(au->lock);
  }
  {
    std::lock_guard<std::mutex> g(m);
    other_done = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_TRUE(woken_by_other) << "the other session got the locks while the first slept";
  {
    kyt::MutexLock guard(cc->userlock);
    cc->au = nullptr;
  }
  throttle_destroy(au->throttle);
  mutex_destroy(au->lock);
  ovk_free(au);
}

}  // namespace
