#include "foundation/errorfilter.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/xtime.h"

namespace {

TEST(ErrorFilter, WindowOfThreeEventsPerMinute) {
  const time_t t = xgetsecs2("test");
  error_filter_t *f = error_filter_create(60, 3);
  struct Step {
    int at;
    int want;
  };
  for (const Step &s : std::vector<Step>{{0, 0}, {10, 0}, {20, 1}, {70, 0}, {85, 0}, {90, 1}}) {
    EXPECT_EQ(error_filter(f, t + s.at), s.want) << "at T+" << s.at;
  }
  error_filter_free(f);
}

TEST(ErrorFilter, OneEventWindowAlwaysTrips) {
  const time_t t = xgetsecs2("test");
  error_filter_t *f = error_filter_create(60, 1);
  for (int at : {0, 100, 1000}) EXPECT_EQ(error_filter(f, t + at), 1);
  error_filter_free(f);
}

// Check before each event and record it only when admitted: at most 3 in any 60 seconds. Also
// from a clock that starts near 0 (monotonic seconds just after boot): no event has happened yet.
TEST(ErrorFilter, AdmitsThreeInAnyMinuteAndRefusesTheFourth) {
  for (const time_t t : {xgetsecs2("test"), time_t{5}}) {
    error_filter_t *f = error_filter_create(60, 3);
    std::vector<int> admitted;
    for (int at : {0, 5, 10, 15, 59, 60, 61, 65, 70, 71}) {
      if (error_filter_above_limit(f, t + at)) continue;
      error_filter_mark(f, t + at);
      admitted.push_back(at);
    }
    EXPECT_EQ(admitted, (std::vector<int>{0, 5, 10, 60, 65, 70})) << "clock at " << t;
    error_filter_free(f);
  }
}

TEST(ErrorFilter, BoundsAndMissingFilter) {
  error_filter_t *f = error_filter_create(0, 0);
  EXPECT_EQ(f->interval, 1);
  EXPECT_EQ(f->maxcount, 1);
  EXPECT_EQ(error_filter(f, 100), 1);
  EXPECT_EQ(error_filter_above_limit(f, 101), 0);  // a second apart: outside the window
  error_filter_free(f);
  EXPECT_EQ(error_filter(nullptr, 1), 1);
  EXPECT_EQ(error_filter_above_limit(nullptr, 1), 0);
  error_filter_mark(nullptr, 1);
  error_filter_free(nullptr);
}

}  // namespace
