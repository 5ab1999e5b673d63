// The flood filter of an incoming connector: FLOOD values, the window per destination, the trim of
// idle destinations, the memory budget and the usage list's diagnostics.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "connector/connectortype.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/throttling.h"
#include "support/connectorfixture.h"

namespace {

class Flood : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    dorv_init_options();
    in = make("in", CONNECTOR_TYPE_INCOMING);
    cc = connector_createchild(in);
  }
  void TearDown() override {
    ConnectorFixture::TearDown();
    flood_set_memory_budget(0);
    dorv_options_shutdown();
  }

  // The filter of a FLOOD value on the connector (a new configuration); NULL when refused.
  flood_t *filter(const char *text) {
    flood_t *f = flood_from_string(text);
    reconfigure(in, [&](connectorconf_t *cf) { cf->flood_filter = f; });
    return f;
  }

  // The filter's answer for an entry to `dest` (none: no DESTADDR) at monotonic second `now`.
  int check(const char *dest, time_t now) {
    QE *qe = qe_create();
    if (dest) qe_option_replace(qe, DORV_KEY_DESTADDR, dest);
    const int rc = flood_isok(cc, qe, now);
    qe_free(qe);
    return rc;
  }

  int entries(flood_t *f) {
    int map = -1, next = -1, prev = -1;
    flood_get_count(f, &map, &next, &prev);
    EXPECT_EQ(next, map) << "the list forwards holds what the map holds";
    EXPECT_EQ(prev, map) << "and backwards";
    return map;
  }

  connector_t *in = nullptr;
  connectorchild_t *cc = nullptr;
};

TEST_F(Flood, ValuesAsTheOperatorWritesThem) {
  struct Row {
    const char *text;
    bool made;
    bool warns;  // the syntax WARNING
    const char *why;
  } rows[] = {
      {"60:3", true, false, "seconds and a count"},
      {"1m:3", true, false, "a unit letter"},
      {"2h:100000", true, false, "the largest count"},
      {"60:100001", false, true, "a ring per destination that large is refused"},
      {"60", false, false, "no count (the configuration pass says so)"},
      {"often", false, true, "no numbers"},
  };
  for (const Row &r : rows) {
    const size_t warnings = count_general("Syntax error in FLOOD");
    flood_t *f = flood_from_string(r.text);
    EXPECT_EQ(f != nullptr, r.made) << r.why;
    EXPECT_EQ(count_general("Syntax error in FLOOD"), warnings + r.warns) << r.why;
    flood_free(f);
  }
  EXPECT_EQ(count("will allow max 3 messages per 60 seconds"), 2u) << "60:3 and 1m:3 alike";
}

// Three messages to one destination in the window pass, the fourth is refused and ends the
// session once its replies are out; the refusal counts as an arrival, so a fifth at 61 s is
// measured against the one at 1 s and passes. Other destinations are counted apart.
TEST_F(Flood, TheFourthInTheWindowIsRefused) {
  for (const char *text : {"60:3", "1m:3"}) {
    filter(text);
    cc->flags = 0;
    const time_t t0 = 5000;
    EXPECT_EQ(check("4670001", t0), 0) << text;
    EXPECT_EQ(check("4670001", t0 + 1), 0) << text;
    EXPECT_EQ(check("4670002", t0 + 1), 0) << text;
    EXPECT_EQ(check("4670001", t0 + 2), 0) << text;
    EXPECT_EQ(cc->flags & CC_FLAG_CLOSE_AFTER_REPLIES, 0) << text;
    EXPECT_EQ(check("4670001", t0 + 3), 8) << text;
    EXPECT_NE(cc->flags & CC_FLAG_CLOSE_AFTER_REPLIES, 0) << text;
    EXPECT_EQ(check("4670002", t0 + 3), 0) << text;
    EXPECT_EQ(check("4670001", t0 + 61), 0) << text;
  }
}

// Without a filter everything passes; with one, an entry without a destination is refused.
TEST_F(Flood, NoFilterAndNoDestination) {
  EXPECT_EQ(check(nullptr, 100), 0);
  filter("60:3");
  EXPECT_EQ(check(nullptr, 100), 8);
  EXPECT_EQ(check("", 100), 0) << "an empty destination is a destination";
}

// A destination idle for more than the window plus a second is trimmed (from the least recently
// used end, once a second); one used again stays.
TEST_F(Flood, IdleDestinationsAreTrimmed) {
  flood_t *f = filter("10:3");
  const time_t t0 = 5000;
  check("a", t0);
  check("b", t0 + 1);
  check("c", t0 + 2);
  check("a", t0 + 3);  // a is the most recently used now
  EXPECT_EQ(entries(f), 3);
  check("c", t0 + 11);  // b was last seen 10 s before: within window + 1
  EXPECT_EQ(entries(f), 3);
  check("c", t0 + 13);  // b idle 12 s: gone; a idle 10 s: stays
  EXPECT_EQ(entries(f), 2);
  check("c", t0 + 15);
  EXPECT_EQ(entries(f), 1) << "a idle 12 s";
  EXPECT_GE(count("examing flood filter with 3 entries"), 1u);
}

// Many idle destinations go a slice per arrival, not all under one hold of the lock; the next
// arrivals, in the same second too, go on until none is left.
TEST_F(Flood, ManyIdleDestinationsAreTrimmedInSlices) {
  flood_t *f = filter("10:3");
  const time_t t0 = 5000;
  constexpr int kIdle = 2500;
  for (int i = 0; i < kIdle; i++) check(("d" + std::to_string(i)).c_str(), t0);
  EXPECT_EQ(entries(f), kIdle);
  check("busy", t0 + 20);
  const int after_one = entries(f);
  EXPECT_LT(after_one, kIdle) << "a first slice";
  EXPECT_GT(after_one, 1) << "not all at once";
  for (int i = 0; i < 5 && entries(f) > 1; i++) check("busy", t0 + 20);
  EXPECT_EQ(entries(f), 1) << "only the destination in use is left";
}

// Beyond the memory budget the least recently used destinations go, whatever their age; the one
// just used stays with its window.
TEST_F(Flood, TheMemoryBudgetEvictsTheLeastRecentlyUsed) {
  flood_t *f = filter("3600:3");
  const time_t t0 = 5000;
  check("first", t0);
  check("first", t0);
  flood_set_memory_budget(400);  // room for two or three entries
  for (int i = 0; i < 50; i++) check(("x" + std::to_string(i)).c_str(), t0);
  EXPECT_LE(entries(f), 3);
  EXPECT_GE(entries(f), 1);
  EXPECT_EQ(check("x49", t0), 0);
  EXPECT_EQ(check("x49", t0), 0);
  EXPECT_EQ(check("x49", t0), 8) << "the newest kept its arrivals";
  EXPECT_EQ(check("first", t0), 0);
  EXPECT_EQ(check("first", t0), 0) << "the oldest was forgotten with its two arrivals";
}

}  // namespace

namespace {

// Eight threads through one flood filter (trimming as the seconds pass) and one throttle: the map
// and the usage list agree afterwards, and every destination stayed within its window.
TEST_F(Flood, EightThreadsShareOneFilterAndOneThrottle) {
  flood_t *f = filter("2:1000000");
  EXPECT_EQ(f, nullptr) << "a count beyond the bound";
  f = filter("2:100");
  throttle_t *t = throttle_create(-1, 1999);
  throttle_set_sleep([](int) {});
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 2000; k++) {
        throttle_control(t, THROTTLETYPE_SEND, "in");
        QE *qe = qe_create();
        qe_option_replace(qe, DORV_KEY_DESTADDR, std::to_string((i * 2000 + k) % 300).c_str());
        EXPECT_EQ(flood_isok(cc, qe, 5000 + k / 100), 0);
        qe_free(qe);
      }
      connector_conf_unpin();
    });
  }
  for (std::thread &th : threads) th.join();
  throttle_set_sleep(nullptr);
  throttle_destroy(t);
  const int n = entries(f);
  EXPECT_GT(n, 0);
  EXPECT_LE(n, 300);
}

}  // namespace
