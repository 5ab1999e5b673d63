#include "foundation/periodic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/logfixture.h"

// A connector instance, opaque to the summaries.
struct connectorchild_s {
  int id;
};

namespace {

using kyt::test::LogFixture;

constexpr long long kSecond = 1000000000LL;

class Periodic : public testing::Test {
 protected:
  void SetUp() override {
    foundation_settings_t s;
    foundation_settings_init(&s);
    s.loglevel = XLOG_DEBUG;
    log_.apply(s);
    LogFixture::set_monotonic(1000 * kSecond);
    periodic_init();
  }
  void TearDown() override { periodic_clear(); }

  void at(int second) { LogFixture::set_monotonic((1000 + second) * kSecond); }

  // The level and text of every line of the debug file that contains `marker`.
  std::vector<std::string> lines(const std::string &marker) {
    std::vector<std::string> out;
    for (const std::string &l : log_.lines("debug")) {
      if (l.find(marker) != std::string::npos) out.push_back(l.substr(46));
    }
    return out;
  }

  void record(const char *text, int level = 0) {
    vbuf_t *b = vbuf_createbuf(text);
    periodic_entry(nullptr, level, b);
    vbuf_destroy(b);
  }

  LogFixture log_;
};

TEST_F(Periodic, RepeatsInsideAWindowAreSummarisedAtTheFlushAfterIt) {
  at(0);
  record("rep: lookup failed");
  for (int s = 1; s <= 20; s++) {
    at(s);
    if (s == 2 || s == 4 || s == 6 || s == 8 || s == 12 || s == 13 || s == 14) {
      record("rep: lookup failed");
    }
    periodic_flush();
  }
  EXPECT_EQ(lines("rep:"),
            (std::vector<std::string>{
                "DEBUG    rep: lookup failed",
                "INFO     rep: lookup failed, 4 more times during the past 10 seconds",
                // A flush does not double the interval.
                "INFO     rep: lookup failed, 3 more times during the past 10 seconds"}));
}

TEST_F(Periodic, AnOccurrenceAfterTheDueTimeReportsAndDoubles) {
  for (int s : {0, 2, 4, 6, 11}) {
    at(s);
    record("rep: refused");
  }
  at(15);
  record("rep: refused");
  at(20);
  record("rep: refused");
  at(31);
  periodic_flush();
  EXPECT_EQ(lines("rep:"), (std::vector<std::string>{
                               "DEBUG    rep: refused",
                               "INFO     rep: refused, 4 more times during the past 10 seconds",
                               "INFO     rep: refused, 2 more times during the past 20 seconds"}));
}

// A single repeat inside a window is not reported. A text quiet through its window, and then
// until its interval is back at 5 seconds, leaves the table; when it comes again it is written
// again as a first occurrence.
TEST_F(Periodic, QuietTextsAreForgottenAndWrittenAgainWhenTheyReturn) {
  at(0);
  record("rep: once");
  at(5);
  record("rep: once");
  std::vector<int> held(60);
  for (int s = 1; s < 60; s++) {
    at(s);
    periodic_flush();
    held[s] = periodic_count();
  }
  // Due at 10 with the one repeat: the window starts again. Due at 20 and quiet: 10 -> 7, at 21
  // 7 -> 5, forgotten at 22.
  EXPECT_EQ(held[21], 1);
  EXPECT_EQ(held[22], 0);
  at(60);
  record("rep: once");
  at(200);
  periodic_flush();
  EXPECT_EQ(lines("rep:"), (std::vector<std::string>{"DEBUG    rep: once", "DEBUG    rep: once"}));
}

// Many distinct texts, such as one per recipient domain, do not pile up: each leaves the table a
// few seconds after its window; and a table that is full drops new texts and counts them.
TEST_F(Periodic, TheTableIsBounded) {
  for (int s = 0; s < 60; s++) {
    at(s);
    for (int i = 0; i < (s < 30 ? 500 : 0); i++) {
      record(("rep: no mail exchanger for d" + std::to_string(s) + "-" + std::to_string(i) +
              ".example")
                 .c_str());
    }
    periodic_flush();
    EXPECT_LE(periodic_count(), 13 * 500) << s;
  }
  EXPECT_EQ(periodic_count(), 0);
  EXPECT_EQ(periodic_dropped(), 0u);

  periodic_set_limit(2);
  at(100);
  for (const char *text : {"rep: a", "rep: b", "rep: c", "rep: a", "rep: d", "rep: a"}) {
    record(text);
  }
  EXPECT_EQ(periodic_count(), 2);
  EXPECT_EQ(periodic_dropped(), 2u);
  at(110);
  periodic_flush();  // the held texts are still summarised; the drops are reported once a minute
  record("rep: e");
  at(111);
  periodic_flush();
  at(200);
  periodic_flush();  // b, quiet since 110, forgotten: room again
  record("rep: f");
  EXPECT_EQ(periodic_count(), 2);
  periodic_set_limit(0);
  std::vector<std::string> got;
  for (const std::string &l : log_.lines("debug")) {
    if (l.find("rep: ") != std::string::npos && l.find("no mail exchanger") == std::string::npos) {
      got.push_back(l.substr(46));
    }
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"DEBUG    rep: a", "DEBUG    rep: b",
                                      "INFO     rep: a, 2 more times during the past 10 seconds",
                                      "DEBUG    rep: f"}));
  std::vector<std::string> reports;
  for (const std::string &l : log_.lines("general")) {
    if (l.find("table of repeated messages") != std::string::npos) reports.push_back(l.substr(46));
  }
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "WARNING  periodic_flush: 2 new texts dropped: the table of repeated "
                         "messages holds at most 2",
                         "WARNING  periodic_flush: 1 new texts dropped: the table of repeated "
                         "messages holds at most 2"}));
  EXPECT_EQ(periodic_dropped(), 3u);
}

// Intervals grow by occurrences that fall due and shrink by quiet flushes; long ones are given
// in whole minutes.
TEST_F(Periodic, IntervalsAreNamedInSecondsUpToTwoMinutesThenInMinutes) {
  auto occur = [&](int s) {
    at(s);
    record("rep: slow");
  };
  occur(0);   // interval 10
  occur(10);  // due with one occurrence: 20
  at(30);     // due and quiet: 15
  periodic_flush();
  occur(31);   // 30
  occur(61);   // 60
  occur(121);  // 120
  occur(130);
  occur(140);
  at(241);
  periodic_flush();  // reports 2 in 120 seconds, stays 120
  occur(300);
  occur(361);  // due: reports 2 in 120 seconds, doubles to 240
  occur(400);
  occur(500);
  at(601);
  periodic_flush();
  EXPECT_EQ(lines("rep:"), (std::vector<std::string>{
                               "DEBUG    rep: slow",
                               "INFO     rep: slow, 2 more times during the past 120 seconds",
                               "INFO     rep: slow, 2 more times during the past 120 seconds",
                               "INFO     rep: slow, 2 more times during the past 4 minutes"}));
}

TEST_F(Periodic, FacilityIsKeptAndClearReportsWhatIsPending) {
  foundation_settings_t s;
  foundation_settings_init(&s);
  s.loglevel = XLOG_INFO;
  s.dlr_loglevel = XLOG_DEBUG;
  log_setlevels_from(&s, 0, 0);
  at(0);
  record("rep: dlr status unknown", XLOG_DLR | XLOG_FATAL);
  record("rep: general", XLOG_FATAL);
  at(1);
  record("rep: dlr status unknown", XLOG_DLR);
  record("rep: dlr status unknown", XLOG_DLR);
  periodic_clear();
  // Admitted by the DLR level only: the general DEBUG line is not written.
  EXPECT_EQ(lines("rep:"),
            (std::vector<std::string>{
                "DEBUG    rep: dlr status unknown",
                "INFO     rep: dlr status unknown, 2 more times during the past 10 seconds"}));
  record("rep: after clear");
  periodic_flush();
  EXPECT_TRUE(lines("after clear").empty());
  periodic_init();
}

std::vector<std::string> instance_lines;

void instance_log(struct connectorchild_s *instance, int flags, const char *text) {
  instance_lines.push_back(std::to_string(instance->id) + " " + std::to_string(flags) + " " + text);
}

TEST_F(Periodic, InstanceTextsGoThroughTheInstanceCheck) {
  periodic_set_instance_log(instance_log);
  connectorchild_s cc = {7};
  vbuf_t *b = vbuf_createbuf("rep: login refused");
  periodic_entry(&cc, 0, b);
  vbuf_setvbuf(&b, "rep: dlr for instance", -1);
  periodic_entry(&cc, XLOG_DLR, b);
  vbuf_destroy(b);
  periodic_set_instance_log(nullptr);
  EXPECT_EQ(instance_lines, std::vector<std::string>{"7 5 rep: login refused"});
  EXPECT_TRUE(lines("rep: login refused").empty());
  EXPECT_EQ(lines("rep: dlr for instance").size(), 1u);
}

TEST_F(Periodic, ProgressCounterLogsEveryFiveSecondsAndAtEachSwitch) {
  at(0);
  periodic_log(nullptr, nullptr);  // the start of the run step
  for (int s : {1, 2, 6, 7}) {
    at(s);
    periodic_log("loaded QE from the database", nullptr);
  }
  at(8);
  periodic_log("loaded DLR", ", 5 loaded 0 skipped");
  at(9);
  periodic_log("loaded DLR", nullptr);
  periodic_log(nullptr, nullptr);
  EXPECT_EQ(lines("loaded"),
            (std::vector<std::string>{"INFO     loaded QE from the database, counter 3",
                                      "INFO     loaded QE from the database, 5 loaded 0 skipped, "
                                      "counter 5",
                                      "INFO     loaded DLR, counter 2"}));
}

TEST_F(Periodic, ProfilingLogsOperationsThatReachTheThreshold) {
  vbuf_t *op = vbuf_createbuf("refreshing the configuration");
  auto measure = [&](long long ns) {
    profiling_t p;
    profiling_init(&p);
    profiling_start(&p);
    LogFixture::advance_monotonic(ns);
    profiling_complete(&p, op);
    profiling_release(&p);
  };
  foundation_settings_t s;
  foundation_settings_init(&s);
  s.profiling_threshold = 0.5;
  profiling_configure_from(&s);
  EXPECT_TRUE(profiling_enabled());
  measure(499000000);
  measure(500000000);
  measure(2 * kSecond + 1234);
  profiling_t never = {};
  profiling_complete(&never, op);
  profiling_set_threshold(-1);
  measure(10 * kSecond);
  vbuf_destroy(op);
  std::vector<std::string> got;
  for (const std::string &l : log_.lines("profiling")) got.push_back(l.substr(46));
  EXPECT_EQ(got, (std::vector<std::string>{"spent 0.500000s on: refreshing the configuration",
                                           "spent 2.000001s on: refreshing the configuration"}));

  // Without PROFILING_THRESHOLD profiling follows the general level: on from DEBUG.
  foundation_settings_init(&s);
  profiling_configure_from(&s);
  EXPECT_TRUE(profiling_enabled());
  EXPECT_EQ(profiling_threshold(), 0);
  s.loglevel = XLOG_INFO;
  log_setlevels_from(&s, 0, 0);
  s.loglevel = FOUNDATION_SETTING_UNSET;
  profiling_configure_from(&s);
  EXPECT_FALSE(profiling_enabled());
}

}  // namespace
