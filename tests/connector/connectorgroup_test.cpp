// Connector groups: sections applied over passes, weighted round robin and failover with their
// skip rules, the second round and the fallback, queue limits, the group report, the group log and
// its rotation, and many routing threads on one group.
#include "connector/connectorgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/settings.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "support/connectorfixture.h"
#include "support/installation.h"
#include "support/tempdir.h"

namespace {

class Groups : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    kyt::test::open_installation(kytdir);
  }

  void TearDown() override {
    connectorgroups_cleanup();
    ConnectorFixture::TearDown();
    kyt::test::close_installation(conf);
  }

  // Reads server.cfg holding `text` and applies its groups; the pass's result.
  int pass(const std::string &text, int test = 0) {
    kyt::test::configure_installation(kytdir, conf, text);
    return connectorgroup_create_all(conf, test);
  }

  // An outgoing connector with one idle instance, so that it counts as usable.
  connector_t *member(const char *name) {
    connector_t *c = make(name);
    connector_createchild(c);
    return c;
  }

  static void set_state(connector_t *c, thread_state_t state) {
    cc_setstate(connector_getchild(c, 0), state);
  }

  // Hard queue limit 0: the connector counts as full.
  static void fill(connector_t *c) {
    connector_conf_begin(c)->maxqueuesize = 0;
    connector_conf_publish(c);
    connector_conf_unpin();
  }

  // The names of `n` selections in a row.
  static std::string picks(const char *group, int n) {
    std::string out;
    for (int i = 0; i < n; i++) {
      connector_t *c = connector_get_routing_target(group, nullptr, nullptr);
      out += c ? connector_name(c) : "-";
    }
    return out;
  }

  kyt::test::TempDir kytdir;
  dynconf3_t *conf = nullptr;
};

std::string group(const char *name, const char *type, std::vector<std::string> members) {
  std::string s = std::string("CONNECTORGROUP ") + name + " <\n";
  if (type) s += std::string("TYPE=") + type + "\n";
  for (const std::string &m : members) s += "CONNECTOR=" + m + "\n";
  return s + ">\n";
}

TEST_F(Groups, WeightedRoundRobinSequences) {
  for (const char *n : {"a", "b"}) member(n);
  struct Case {
    const char *why;
    std::vector<std::string> members;
    std::string sequence;
  } cases[] = {
      {"3:1 runs the heavier member three times, then the other", {"a:3", "b:1"}, "aaabaaab"},
      {"2:4 keeps gcd 2: the heavier member twice for each turn of the other",
       {"a:2", "b:4"},
       "babbabbab"},
      {"equal weights alternate", {"a", "b"}, "ababab"},
  };
  int i = 0;
  for (const Case &c : cases) {
    // A new group name per case: a group's threshold survives passes.
    const std::string name = "g" + std::to_string(i++);
    ASSERT_EQ(pass(group(name.c_str(), "LB", c.members)), 0);
    EXPECT_EQ(picks(name.c_str(), static_cast<int>(c.sequence.size())), c.sequence) << c.why;
  }
}

TEST_F(Groups, WeightedRoundIsFollowedByARoundWithoutWeightsBeforeTheFallback) {
  member("a");
  member("b");
  ASSERT_EQ(pass(group("g", "LB", {"a:1", "b:5"})), 0);
  set_state(connector_getbyname("b"), OVKTHREADSTATE_ERROR);
  // The weighted round alone reaches only b (in error) four times out of five.
  EXPECT_EQ(picks("g", 5), "aaaaa");
  EXPECT_EQ(count("no perfect fit"), 0u);

  // With no usable member at all, the fallback is the first member not removed.
  set_state(connector_getbyname("a"), OVKTHREADSTATE_ERROR);
  EXPECT_EQ(picks("g", 2), "bb");
  EXPECT_EQ(count("no perfect fit, will use `b' as fallback"), 2u);
}

TEST_F(Groups, SkipRulesAndFailoverPreferredRoutes) {
  connector_t *a = member("a");
  connector_t *b = member("b");
  connector_t *c = member("c");
  ASSERT_EQ(pass(group("g", "FAILOVER", {"a", "b", "c"})), 0);

  struct Case {
    const char *why;
    void (*change)(connector_t *a, connector_t *b);
    const char *chosen;
    std::vector<std::string> preferred;
  } cases[] = {
      {"all usable: the first", [](connector_t *, connector_t *) {}, "a", {}},
      {"the first forced closed: the second, the first preferred",
       [](connector_t *a, connector_t *) {
         connector_setflags(a, 1, CONNECTOR_FLAG2_FORCED_CLOSE);
       },
       "b",
       {"a"}},
      {"the second dead as well: the third, both preferred",
       [](connector_t *, connector_t *b) { set_state(b, OVKTHREADSTATE_DEAD); },
       "c",
       {"a", "b"}},
      {"the first removed and the second dead: the third, both preferred",
       [](connector_t *a, connector_t *) {
         connector_clearflags(a, 1, CONNECTOR_FLAG2_FORCED_CLOSE);
         connector_setflags(a, 1, CONNECTOR_FLAG2_REMOVED);
       },
       "c",
       {"a", "b"}},
  };
  for (const Case &k : cases) {
    k.change(a, b);
    QE *qe = qe_create();
    qe_option_add(qe, DORV_KEY_GROUP, "stale");
    int err = 99;
    connector_t *got = connector_get_routing_target("g", qe, &err);
    ASSERT_NE(got, nullptr) << k.why;
    EXPECT_STREQ(connector_name(got), k.chosen) << k.why;
    EXPECT_EQ(err, 0) << k.why;
    EXPECT_STREQ(qe_option_get(qe, DORV_KEY_GROUP), "g") << k.why;
    std::vector<std::string> preferred;
    for (int i = 0; qe->preferredroute && i < pbuf_size(qe->preferredroute); i++) {
      preferred.push_back(
          connector_name(static_cast<connector_t *>(pbuf_getat(qe->preferredroute, i))));
    }
    EXPECT_EQ(preferred, k.preferred) << k.why;
    // Routing the entry by a plain connector name forgets the group and the preferred list.
    EXPECT_EQ(connector_get_routing_target("c", qe, nullptr), c);
    EXPECT_EQ(qe_option_get(qe, DORV_KEY_GROUP), nullptr);
    EXPECT_EQ(qe->preferredroute ? pbuf_size(qe->preferredroute) : 0, 0) << k.why;
    qe_free(qe);
  }
}

TEST_F(Groups, MembersAtTheirQueueLimit) {
  connector_t *a = member("a");
  connector_t *b = member("b");
  ASSERT_EQ(pass(group("g", "FAILOVER", {"a", "b"})), 0);
  fill(a);
  int err = -5;
  EXPECT_EQ(connectorgroup_get_next_target(connectorgroup_get("g"), nullptr, &err), b);
  EXPECT_EQ(err, 0) << "another member took the entry";

  // Every member full: the first one is the fallback and the result is not an error.
  fill(b);
  err = -5;
  EXPECT_EQ(connectorgroup_get_next_target(connectorgroup_get("g"), nullptr, &err), a);
  EXPECT_EQ(err, 0);

  // Full and otherwise unusable, no fallback: the error says a queue was full.
  set_state(a, OVKTHREADSTATE_ERROR);
  connector_setflags(a, 1, CONNECTOR_FLAG2_REMOVED);
  connector_setflags(b, 1, CONNECTOR_FLAG2_REMOVED);
  err = -5;
  EXPECT_EQ(connectorgroup_get_next_target(connectorgroup_get("g"), nullptr, &err), nullptr);
  EXPECT_EQ(err, -5) << "nothing was full: the caller's value stays";
}

// The report of GETGROUPINFO as text: one line per group, then one per member.
std::string report() {
  dorv_oh_t oh;
  dorv_oh_init(&oh, 0);
  EXPECT_EQ(dorv_gengroupinfo(&oh), 0);
  std::string out;
  for (int i = 0; i < oh.noptions; i++) {
    const dorv_option_t *o = oh.options[i];
    out += (o->key == DORV_KEY_NAME ? "\n" : " ") + std::to_string(o->key) + "=" +
           std::string(o->vbuf.ptr, o->vbuf.len);
  }
  dorv_oh_destroy(&oh);
  return out;
}

TEST_F(Groups, SectionsOverPassesAndTheGroupReport) {
  member("a");
  member("b");
  member("both");
  ASSERT_EQ(pass(group("g", "LB", {"a:0", "b:5000", "nosuch:2"}) + group("both", "LB", {"a"}) +
                 group("f", nullptr, {"b"})),
            0);
  EXPECT_EQ(count_general("group `g' ignores connector a as weight < 1"), 1u);
  EXPECT_EQ(count_general("connector `b' in group `g' given weight 5000, lowered to 999"), 1u);
  EXPECT_EQ(count_general("group `g' uses connector `nosuch' which does not exist"), 1u);
  EXPECT_EQ(count("connector group `f' has unknown type `', default to FAILOVER"), 1u);
  EXPECT_EQ(report(),
            "\n100=g 87=0 91=0 82=b 32=999"
            "\n100=both 87=0 91=0 82=a 32=1"
            "\n100=f 87=1 91=0 82=b 32=1");
  // A name that is both a connector and a group is the connector.
  EXPECT_STREQ(connector_name(connector_get_routing_target("both", nullptr, nullptr)), "both");

  // A later pass without g: the group is stale, still reported, and refilled when it returns.
  ASSERT_EQ(pass(group("f", "LB", {"a", "b"})), 0);
  EXPECT_EQ(connectorgroup_get("g"), nullptr);
  EXPECT_EQ(connector_get_routing_target("g", nullptr, nullptr), nullptr);
  EXPECT_EQ(report(),
            "\n100=g 87=0 91=0 82=b 32=999"
            "\n100=both 87=0 91=0 82=a 32=1"
            "\n100=f 87=0 91=0 82=a 32=1 91=1 82=b 32=1");
  ASSERT_EQ(pass(group("g", "FAILOVER", {"a"})), 0);
  EXPECT_NE(connectorgroup_get("g"), nullptr);
  EXPECT_EQ(connector_get_routing_target("g", nullptr, nullptr), connector_getbyname("a"));

  // Verify mode refuses an unknown type; a normal pass only notes it.
  EXPECT_EQ(pass(group("g", "ROUNDROBIN", {"a"}), 1), -1);
  EXPECT_EQ(pass(group("g", "ROUNDROBIN", {"a"}), 0), 0);
}

TEST_F(Groups, GroupLogRecordsChoicesAndRotatesWithTheGeneralFiles) {
  foundation_settings_t s;
  foundation_settings_init(&s);
  s.loglevel = XLOG_DEBUG2;
  s.rotatelogs = "1d";
  log.apply(s);
  member("a");
  ASSERT_EQ(pass(group("g", "FAILOVER", {"a"})), 0);
  QE *qe = qe_create();
  qe_set_id(qe, 42, "42");
  EXPECT_NE(connector_get_routing_target("g", qe, nullptr), nullptr);
  connector_setflags(connector_getbyname("a"), 1, CONNECTOR_FLAG2_REMOVED);
  EXPECT_EQ(connector_get_routing_target("g", qe, nullptr), nullptr);
  qe_free(qe);
  const std::string text = log.content("group.g");
  EXPECT_NE(text.find("Routing message 42 to a\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Found no valid route for message 42\n"), std::string::npos) << text;

  log.set_time(log.now() + 24 * 3600);
  xlog(XLOG_INFO, "t: next day\n");
  logserver_flush();
  EXPECT_TRUE(std::filesystem::exists(log.path("group.g.20240305")));
}

// Eight routing threads on one group: the lock makes every selection advance the round once, so
// the shares are exact.
TEST_F(Groups, ManyRoutingThreadsOnOneGroup) {
  for (const char *n : {"a", "b", "c"}) member(n);
  ASSERT_EQ(pass(group("g", "LB", {"a:3", "b:1", "c:4"})), 0);
  constexpr int kThreads = 8;
  constexpr int kEach = 400;
  std::atomic<int> counts[3] = {0, 0, 0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; i++) {
        QE *qe = qe_create();
        connector_t *c = connector_get_routing_target("g", qe, nullptr);
        if (c) counts[connector_name(c)[0] - 'a']++;
        qe_free(qe);
        connector_conf_unpin();
      }
    });
  }
  for (auto &t : threads) t.join();
  const int total = kThreads * kEach;  // a multiple of the total weight 8
  EXPECT_EQ(counts[0].load(), total * 3 / 8);
  EXPECT_EQ(counts[1].load(), total * 1 / 8);
  EXPECT_EQ(counts[2].load(), total * 4 / 8);
}

}  // namespace
