#include "foundation/deadline.h"

#include <gtest/gtest.h>

#include "foundation/xtime.h"
#include "support/timing.h"

namespace {

long long usecs_of(const struct timespec &ts) {
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

TEST(Deadline, TimespecAddNormalises) {
  struct Case {
    struct timespec start;
    long secs, usecs;
    struct timespec want;
  };
  const Case cases[] = {
      {{5, 999000000}, 0, 999999, {6, 998999000}},
      {{5, 0}, 0, 5000L * 1000, {10, 0}},  // a wait of 5000 ms
      {{1, 500000000}, 2, 0, {3, 500000000}},
      {{0, 0}, 0, 2147483647L * 1000, {2147483, 647000000}},  // milliseconds of a big int
      {{3, 100}, 0, -1, {2, 999999100}},
  };
  for (const Case &c : cases) {
    struct timespec ts = c.start;
    timespec_add(&ts, c.secs, c.usecs);
    EXPECT_EQ(ts.tv_sec, c.want.tv_sec) << c.start.tv_sec << "+" << c.usecs;
    EXPECT_EQ(ts.tv_nsec, c.want.tv_nsec) << c.start.tv_sec << "+" << c.usecs;
  }
}

TEST(Deadline, TimespecDiffBorrowsASecond) {
  struct timespec from = {5, 900000000}, to = {7, 100000000}, r;
  timespec_diff(&from, &to, &r);
  EXPECT_EQ(r.tv_sec, 1);
  EXPECT_EQ(r.tv_nsec, 200000000);
  timespec_diff(&to, &from, &r);  // negative: seconds carry the sign
  EXPECT_EQ(r.tv_sec, -2);
  EXPECT_EQ(r.tv_nsec, 800000000);
}

TEST(Deadline, TenthsOfASecondAhead) {
  struct timespec before, after;
  get_timing_secs(&before);
  deadline_t d;
  deadline_init(25, &d);
  get_timing_secs(&after);
  EXPECT_GE(usecs_of(d.ts), usecs_of(before) + 2500000);
  EXPECT_LE(usecs_of(d.ts), usecs_of(after) + 2500000);

  struct timeval left;
  EXPECT_EQ(deadline_remains(&d, &left), 0);
  EXPECT_EQ(left.tv_sec, 2);
  EXPECT_GT(left.tv_usec, 400000);
}

TEST(Deadline, WallClockOffsetDoesNotMoveIt) {
  set_time_offset(3600);
  deadline_t d;
  deadline_init(10, &d);
  struct timeval left;
  EXPECT_EQ(deadline_remains(&d, &left), 0);
  EXPECT_EQ(left.tv_sec, 0);
  set_time_offset(0);
}

TEST(Deadline, PassedAndMissing) {
  deadline_t d;
  deadline_init(1, &d);  // 100 ms
  struct timeval left;
  ASSERT_TRUE(kyt::test::eventually([&] { return deadline_remains(&d, nullptr) == -1; }));
  EXPECT_EQ(deadline_remains(&d, &left), -1);
  EXPECT_LT(left.tv_sec, 0);
  EXPECT_EQ(deadline_remains(&d, nullptr), -1);

  // Reached exactly: the clock reading that equals the deadline counts as passed. A deadline of
  // zero from an earlier reading is the nearest the clock allows.
  deadline_init_usecs(0, 0, &d);
  EXPECT_EQ(deadline_remains(&d, nullptr), -1);

  // A missing deadline never passes and leaves one microsecond.
  EXPECT_EQ(deadline_remains(nullptr, &left), 0);
  EXPECT_EQ(left.tv_sec, 0);
  EXPECT_EQ(left.tv_usec, 1);
}

}  // namespace
