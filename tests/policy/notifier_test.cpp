// Notifiers: the NOTIFY parser as one table, and notifications fired through real connectors: an
// incoming connector's notifiers send through an outgoing line-driver connector "alerts" to a
// scripted message centre on loopback, on the fake system clock.
#include "policy/notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/connectorqueue.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/throttling.h"
#include "server/kytd.h"
#include "support/connectorfixture.h"
#include "support/linedriver.h"
#include "support/linepeer.h"
#include "support/qestore.h"
#include "support/queuestate.h"
#include "support/tempdir.h"

namespace {

using kyt::test::lineproto::Kind;

// The line protocol carries no empty source address: notifications name one.
const std::string kFrom = "SOURCEADDR=Ops";

// A pbuf of NOTIFY values as the configuration hands them over.
pbuf_t *values(const std::vector<std::string> &texts) {
  pbuf_t *list = pbuf_create(4, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
  for (const std::string &t : texts) pbuf_append(list, vbuf_createbuf(t.c_str()));
  return list;
}

class NotifierParse : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    dorv_init_options();
  }
  void TearDown() override {
    ConnectorFixture::TearDown();
    dorv_options_shutdown();
  }
};

// Values that parse, with what the notifier holds.
TEST_F(NotifierParse, ValuesAsTheOperatorWritesThem) {
  struct Row {
    const char *text;
    int type, value, interval;
    const char *connector, *destaddr;
    std::map<int, std::string> options;
  } rows[] = {
      {"STATECHANGE:0:c:123", NOTIFIER_STATE_CHANGE, 0, 0, "c", "123", {}},
      {"STATECHANGE::c:123", NOTIFIER_STATE_CHANGE, 0, 0, "c", "123", {}},
      {"FLOOD:10m:c:123", NOTIFIER_FLOOD, 0, 600, "c", "123", {}},
      {"QUEUESIZE>10:30s:c:123", NOTIFIER_QUEUE_SIZE_OVER, 10, 30, "c", "123", {}},
      {"QUEUESIZE>:5s:c:1", NOTIFIER_QUEUE_SIZE_OVER, 0, 5, "c", "1", {}},
      {"QUEUESIZE>1000:5m:alerts:12345:SOURCEADDR=Gateway",
       NOTIFIER_QUEUE_SIZE_OVER,
       1000,
       300,
       "alerts",
       "12345",
       {{DORV_KEY_SOURCEADDR, "Gateway"}}},
      {"THROTTLE:5:c:1:SOURCEADDR=Alarm,PRIORITY=1",
       NOTIFIER_THROTTLE,
       0,
       5,
       "c",
       "1",
       {{DORV_KEY_SOURCEADDR, "Alarm"}, {DORV_KEY_PRIORITY, "1"}}},
      // A value ends at ",", not at ":"; an empty value is a value.
      {"FLOOD:1:c:1:SOURCEADDR=a:b,PRIORITY=",
       NOTIFIER_FLOOD,
       0,
       1,
       "c",
       "1",
       {{DORV_KEY_SOURCEADDR, "a:b"}, {DORV_KEY_PRIORITY, ""}}},
  };
  for (const Row &r : rows) {
    notifier_type_t type = NOTIFIER_THROTTLE;
    notifier_t *n = notifier_create_from_str(r.text, &type);
    ASSERT_NE(n, nullptr) << r.text;
    EXPECT_EQ(type, r.type) << r.text;
    EXPECT_EQ(n->value, r.value) << r.text;
    EXPECT_EQ(n->interval, r.interval) << r.text;
    EXPECT_STREQ(vbuf_notnull(&n->connector), r.connector) << r.text;
    EXPECT_STREQ(vbuf_notnull(&n->destaddr), r.destaddr) << r.text;
    std::map<int, std::string> options;
    for (int i = 0; i < n->oh.noptions; i++) {
      const char *v = dorv_option_get(n->oh.options[i]);
      options[n->oh.options[i]->key] = v ? v : "";
    }
    EXPECT_EQ(options, r.options) << r.text;
    notifier_free(n);
  }
}

// Values that do not parse, with the ERROR the general log gets.
TEST_F(NotifierParse, BadValuesAreLoggedErrors) {
  struct Row {
    const char *text;
    const char *error;
  } rows[] = {
      {"statechange:10:c:123", "unknown notifier type `statechange'"},
      {"QUEUESIZ>1:1:c:1", "unknown notifier type `QUEUESIZ'"},
      {"THROTTLE:10x:c:1", "unknown time unit x in `THROTTLE:10x:c:1'"},
      {"QUEUESIZE>1x:1:c:1", "invalid separator `x' after interval in"},
      {"FLOOD:10s;c:1", "invalid separator `;' after interval in"},
      {"FLOOD:10:c", "notifier config `FLOOD:10:c' missing one or more fields"},
      {"FLOOD:10:c:1:SOURCEADDR", "missing one or more fields"},
      {"FLOOD:10:c:1:FOO=1", "invalid option name `FOO'"},
      {"FLOOD:10:c:1:ROUTE=x", "invalid option name `ROUTE'"},  // the system's own
      {"FLOOD:10:c:1:SOURCE ADDR=1", "invalid character ` ' in option name"},
      // Numbers beyond int, and minutes whose seconds are, would wrap to small or negative ones.
      {"QUEUESIZE>2147483648:5:c:1", "number out of range in"},
      {"FLOOD:2147483648:c:1", "number out of range in"},
      {"FLOOD:35791395m:c:1", "number out of range in"},
  };
  for (const Row &r : rows) {
    const size_t errors = count_general(r.error);
    notifier_type_t type = NOTIFIER_THROTTLE;
    EXPECT_EQ(notifier_create_from_str(r.text, &type), nullptr) << r.text;
    EXPECT_EQ(count_general(r.error), errors + 1) << r.text;
  }
}

// The array holds each type's notifiers in configuration order; one bad value among three
// leaves none at all.
TEST_F(NotifierParse, OneBadValueDropsThemAll) {
  pbuf_t *good = values({"FLOOD:1:a:1", "STATECHANGE:2:b:2", "FLOOD:3:c:3"});
  pbuf_t *all = notifier_create_from_list(good);
  ASSERT_NE(all, nullptr);
  auto floods = static_cast<pbuf_t *>(pbuf_getat(all, NOTIFIER_FLOOD));
  ASSERT_EQ(pbuf_size(floods), 2);
  EXPECT_EQ(static_cast<notifier_t *>(pbuf_getat(floods, 0))->interval, 1);
  EXPECT_EQ(static_cast<notifier_t *>(pbuf_getat(floods, 1))->interval, 3);
  EXPECT_EQ(pbuf_size(static_cast<pbuf_t *>(pbuf_getat(all, NOTIFIER_STATE_CHANGE))), 1);
  EXPECT_EQ(pbuf_getat(all, NOTIFIER_QUEUE_SIZE_OVER), nullptr);
  pbuf_free(all);
  pbuf_free(good);

  pbuf_t *bad = values({"FLOOD:1:a:1", "FLOOD:x:b:2", "STATECHANGE:3:c:3"});
  EXPECT_EQ(notifier_create_from_list(bad), nullptr);
  pbuf_free(bad);
  pbuf_t *none = values({});
  EXPECT_EQ(notifier_create_from_list(none), nullptr);
  pbuf_free(none);
}

// ---- Firing through real connectors ----

class NotifierFire : public kyt::test::QueueStateFixture {
 protected:
  void SetUp() override {
    QueueStateFixture::SetUp();
    if (HasFatalFailure()) return;
    persistfiles = 0;
    connector_set_timing(&kPatient);
    in = make("in", CONNECTOR_TYPE_INCOMING);
    cc = connector_createchild(in);
    alerts = make("alerts", CONNECTOR_TYPE_OUTGOING, PROTOCOL_UCP);
    const std::string url = "127.0.0.1:" + std::to_string(centre.port());
    reconfigure(alerts, [&](connectorconf_t *cf) {
      cf->full_url = url_create(url.c_str());
      connector_option_add(alerts, DORV_KEY_USERNAME, "ops");
      connector_option_add(alerts, DORV_KEY_PASSWORD, "s3cret");
    });
    kyt::test::linedriver_install(alerts);
    connector_set_instances(alerts, 1);
  }

  void after_connectors() override { kyt::test::linedriver_uninstall(alerts); }

  // Gives `c` the notifiers of these NOTIFY values in a new configuration (a refresh).
  static void notify(connector_t *c, const std::vector<std::string> &texts) {
    pbuf_t *v = values(texts);
    reconfigure(c, [&](connectorconf_t *cf) { cf->notifiers = notifier_create_from_list(v); });
    pbuf_free(v);
  }

  // The SUBMIT lines the centre received, once it has `n` of them.
  std::vector<kyt::test::lineproto::Line> submits(int n) const {
    EXPECT_TRUE(centre.wait_count(Kind::kSubmit, n)) << n;
    std::vector<kyt::test::lineproto::Line> out;
    for (const auto &l : centre.lines()) {
      if (l.parsed && l.line.kind == Kind::kSubmit) out.push_back(l.line);
    }
    return out;
  }

  static void fire_all(connectorchild_t *cc) {
    notify_state_change(cc, OVKTHREADSTATE_CONNECTED);
    notify_queue_size(cc);
    notify_flood(cc, "4670001");
    notify_throttle(cc, "slow");
  }

  kyt::test::LinePeer centre{kyt::test::LinePeer::Role::kCentre};
  connector_t *in = nullptr;
  connector_t *alerts = nullptr;
  connectorchild_t *cc = nullptr;
};

// The four kinds reach the centre with their texts and options; within its interval a notifier
// stays silent, after it (and after a refresh) it speaks again; a notifier whose connector does
// not exist sends nothing and logs nothing.
TEST_F(NotifierFire, FourKindsOncePerIntervalThroughTheCentre) {
  notify(in, {"STATECHANGE:10:alerts:111:SOURCEADDR=Alarm", "QUEUESIZE>0:30s:alerts:222:" + kFrom,
              "FLOOD:10m:alerts:333:" + kFrom, "THROTTLE:1m:alerts:444:" + kFrom,
              "STATECHANGE:0:nowhere:999"});
  connector_start_threads();
  const size_t nowhere = count("nowhere");
  fire_all(cc);
  std::vector<kyt::test::lineproto::Line> got = submits(4);
  std::map<std::string, std::string> texts;
  for (const auto &l : got) texts[l.to] = l.text;
  const std::string me = cc->nameno;
  EXPECT_EQ(texts["111"], "Connector instance " + me + " has new state CONN.\n");
  EXPECT_EQ(texts["222"], "Connector in has queue size 1.\n");
  EXPECT_EQ(texts["333"], "Flooding on " + me + " to destination 4670001.\n");
  EXPECT_EQ(texts["444"], "Throttling policy slow activated on " + me + ".\n");
  for (const auto &l : got) EXPECT_EQ(l.from, l.to == "111" ? "Alarm" : "Ops") << l.to;
  EXPECT_EQ(count("nowhere"), nowhere) << "no line for a missing connector";

  // Within the intervals: silent. Ten seconds on only the state change speaks (the marker the
  // test waits for); the others wait for theirs.
  fire_all(cc);
  kyt::test::FakeClocks::advance(11);
  fire_all(cc);
  got = submits(5);
  EXPECT_EQ(got.size(), 5u);
  EXPECT_EQ(got.back().to, "111");
  kyt::test::FakeClocks::advance(600);
  fire_all(cc);
  EXPECT_EQ(submits(9).size(), 9u);

  // A refresh makes new notifiers: the first event speaks at once.
  notify(in, {"FLOOD:10m:alerts:333:" + kFrom});
  notify_flood(cc, "4670001");
  got = submits(10);
  EXPECT_EQ(got.size(), 10u);
  EXPECT_EQ(got.back().to, "333");
}

// The user's name is in the flood text; the clock stepped back an hour does not silence a
// notifier for that hour.
TEST_F(NotifierFire, FloodNamesTheUserAndTheClockMayStepBack) {
  notify(in, {"FLOOD:60:alerts:333:" + kFrom});
  {
    kyt::MutexLock guard(cc->userlock);
    cc->username = xstrdup("alice");
  }
  connector_start_threads();
  notify_flood(cc, "4670001");
  EXPECT_EQ(submits(1).back().text,
            "Flooding by alice on " + std::string(cc->nameno) + " to destination 4670001.\n");
  kyt::test::FakeClocks::set_time(kyt::test::FakeClocks::now() - 3600);
  notify_flood(cc, "4670001");  // not_before starts again from now
  kyt::test::FakeClocks::advance(61);
  notify_flood(cc, "4670001");
  EXPECT_EQ(submits(2).size(), 2u);
}

// A QUEUESIZE notifier of the carrying connector, pointing at itself with interval 0, would fire
// again from inside its own queueing without end (on the real clock every call is later): each
// entry added brings one notification.
TEST_F(NotifierFire, ANotifierOnItsOwnCarrierFiresOncePerEntry) {
  xtime_set_clocks(nullptr, nullptr);
  notify(alerts, {"QUEUESIZE>0:0:alerts:555"});
  QE *qe = qe_create();
  qe_option_replace(qe, DORV_KEY_DESTADDR, "4670002");
  qe_option_replace(qe, DORV_KEY_MESSAGE, "hello");
  ASSERT_EQ(connector_addqe(alerts, qe), 0);
  EXPECT_EQ(connector_queuesize(alerts, 0, 0), 2);
  EXPECT_GE(count("drops queue size notification raised while queueing one"), 1u);
}

}  // namespace

namespace {

// Eight threads raising the same event at once on the standing clock: one notification.
TEST_F(NotifierFire, EightThreadsOneNotifierOneNotificationPerInterval) {
  notify(in, {"FLOOD:10:alerts:333:" + kFrom});
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; k++) notify_flood(cc, "4670001");
      connector_conf_unpin();
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(connector_queuesize(alerts, 0, 0), 1);
  kyt::test::FakeClocks::advance(11);
  notify_flood(cc, "4670001");
  EXPECT_EQ(connector_queuesize(alerts, 0, 0), 2);
}

// Refreshes replace the notifiers, the send throttle and the flood filter while eight threads use
// them; each thread lets go of what it read at its safe point, as a session does between
// messages.
TEST_F(NotifierFire, RefreshesReplaceWhatTrafficUses) {
  throttle_set_sleep([](int) {});
  const auto configure = [&](int generation) {
    pbuf_t *v = values({"FLOOD:0:alerts:333:" + kFrom, "THROTTLE:0:alerts:444:" + kFrom});
    reconfigure(in, [&](connectorconf_t *cf) {
      cf->notifiers = notifier_create_from_list(v);
      cf->flood_filter = flood_from_string(generation % 2 ? "1:2" : "60:1000");
      cf->throttle = throttle_create(1999, 1999);
    });
    pbuf_free(v);
  };
  configure(0);
  std::atomic<bool> stop{false};
  std::atomic<long> refused{0};
  std::vector<connectorchild_t *> instances{cc};
  for (int i = 1; i < 8; i++) instances.push_back(connector_createchild(in));
  std::vector<std::thread> threads;
  for (connectorchild_t *mine : instances) {
    threads.emplace_back([&, mine] {
      for (long k = 0; !stop.load(); k++) {
        QE *qe = qe_create();
        qe_option_replace(qe, DORV_KEY_DESTADDR, std::to_string(k % 7).c_str());
        throttle_control_cc(mine);
        refused += flood_isok(mine, qe, 5000 + k / 50) != 0;
        notify_throttle(mine, "slow");
        qe_free(qe);
        connector_conf_unpin();
      }
    });
  }
  for (int generation = 1; generation <= 20; generation++) {
    configure(generation);
    xpause(5);
  }
  stop = true;
  for (std::thread &t : threads) t.join();
  throttle_set_sleep(nullptr);
  EXPECT_GT(refused.load(), 0) << "the small filters refused some";
  EXPECT_GT(connector_queuesize(alerts, 0, 0), 0);
}

}  // namespace
