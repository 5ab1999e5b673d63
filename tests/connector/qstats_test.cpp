// Transaction-rate counters: the minute rotations and the averages with their whole-number
// divisions, on times the test gives; counters shared by threads.
#include "connector/qstats.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr time_t kStart = 1000000;

struct Counter {
  qstats_t *q = qstats_create();
  ~Counter() { qstats_free(q); }
  std::array<int, QSTATS_MINUTES> history() const {
    std::array<int, QSTATS_MINUTES> out{};
    for (int i = 0; i < QSTATS_MINUTES; i++) out[i] = q->ntrans[i];
    return out;
  }
};

// One step of a counter's life: `n` transactions at `t` seconds after kStart (0: only a check).
struct Step {
  int at;
  int n;
};

// Each row runs its steps on a fresh counter and compares the history and the current minute.
TEST(Qstats, Rotations) {
  struct Row {
    const char *why;
    std::vector<Step> steps;
    std::array<int, QSTATS_MINUTES> history;
    int current;
    int started;  // starttime - kStart
  };
  const std::vector<Row> rows = {
      {"the first use starts the minute", {{0, 3}, {60, 2}}, {}, 5, 0},
      {"60 s later is still the same minute (rotation only once 60 s have passed)",
       {{0, 1}, {60, 0}},
       {},
       1,
       0},
      {"m = 1: the minute's count goes to slot 0, the old slot 0 to slot 1",
       {{0, 5}, {61, 1}, {70, 2}, {122, 0}},
       {3, 5},
       0,
       122},
      {"m = 3 (200 s): slots 1 and 2 empty, the old slot 0 in slot 3, the old slot 1 in slot 4",
       {{0, 5}, {61, 7}, {122, 4}, {322, 0}},
       {4, 0, 0, 7, 5},
       0,
       322},
      {"m = 15 or more: only slot 0 survives",
       {{0, 5}, {61, 7}, {61 + 15 * 60, 0}},
       {7},
       0,
       61 + 15 * 60},
      {"slot 14 falls off the end",
       [] {
         std::vector<Step> s;
         for (int m = 0; m < 17; m++) s.push_back({m * 61, m + 1});
         return s;
       }(),
       {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2},
       17,
       16 * 61},
  };
  for (const Row &r : rows) {
    Counter c;
    for (const Step &s : r.steps) {
      if (s.n == 0) {
        qstats_check(c.q, kStart + s.at);
      } else if (s.n == 1) {
        qstats_inc(c.q, kStart + s.at);
      } else {
        qstats_inc2(c.q, s.n, kStart + s.at);
      }
    }
    EXPECT_EQ(c.history(), r.history) << r.why;
    EXPECT_EQ(c.q->cur_ntrans, r.current) << r.why;
    EXPECT_EQ(c.q->starttime, kStart + r.started) << r.why;
  }
}

// The averages of a counter whose minutes are given, at `tid` seconds into the current minute.
TEST(Qstats, Averages) {
  const double w5 = std::pow(10.0, -1.0 / 5);
  const double w15 = std::pow(10.0, -1.0 / 15);
  struct Row {
    const char *why;
    int current;
    std::vector<int> minutes;  // slots from 0
    int tid;                   // now - starttime
    int duration;
    double want;
  };
  const std::vector<Row> rows = {
      {"120 in the first 40 s", 120, {}, 40, 1, 3.0},
      {"the 1-minute rate keeps fractions", 100, {}, 30, 1, 100 / 30.0},
      {"no time elapsed counts as one second", 7, {}, 0, 1, 7.0},
      {"a time before the start counts as one second", 7, {}, -5, 1, 7.0},
      // 30 per minute: each inner term is 30 / 60 = 0 in whole numbers, the oldest 0.5.
      {"5 minutes of 30: only the oldest term counts",
       0,
       {30, 30, 30, 30},
       10,
       5,
       0.5 * std::pow(w5, 4)},
      {"15 minutes of 30", 0, std::vector<int>(14, 30), 10, 15, 0.5 * std::pow(w15, 14)},
      // 90 per minute: inner terms 1, the oldest 1.5.
      {"5 minutes of 90", 0, {90, 90, 90, 90}, 10, 5, w5 + 0.5 * std::pow(w5, 4)},
      {"the current minute in whole numbers: 100 / 30 = 3", 100, {}, 30, 5, (1 - w5) * 3},
      {"minutes past the horizon do not count", 0, {0, 0, 0, 0, 600}, 10, 5, 0.0},
      {"a duration above 15 is taken as 15", 0, std::vector<int>(15, 30), 10, 99,
       0.5 * std::pow(w15, 14)},
  };
  for (const Row &r : rows) {
    Counter c;
    c.q->starttime = kStart;
    c.q->cur_ntrans = r.current;
    for (size_t i = 0; i < r.minutes.size(); i++) c.q->ntrans[i] = r.minutes[i];
    EXPECT_NEAR(qstats_calc_average(c.q, r.duration, kStart + r.tid), r.want, 1e-9) << r.why;
  }
  EXPECT_EQ(qstats_calc_average(nullptr, 5, kStart), 0.0);
  qstats_inc(nullptr, kStart);
  qstats_check(nullptr, kStart);
  qstats_free(nullptr);
}

// The sending and receiving threads of a connector share one counter across a minute's end.
TEST(Qstats, SharedByThreads) {
  Counter c;
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < kEach; i++) {
        qstats_inc(c.q, kStart + (i < kEach / 2 ? 0 : 61));
        if (t == 0 && i % 1000 == 0) qstats_calc_average(c.q, DURATION_15MIN, kStart + 61);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(c.q->ntrans[0] + c.q->cur_ntrans, kThreads * kEach);
}

}  // namespace
