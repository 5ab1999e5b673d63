// Routing of received entries against the real queue-entry and status stores: the route sources
// in their order with scripted plug-ins and routing lists, the plug-in chain, the loop guard of
// ROUTE connectors, proxy partners, deferred routing through route workers (stop bits, refresh
// pause, a refresh that adds before_route, the drain at a stop), and a ROUTE connector's own loop
// end to end with the test line driver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorcontrol.h"
#include "connector/connectorgroup.h"
#include "connector/connectorlists.h"
#include "connector/connectornext.h"
#include "connector/connectorplugin.h"
#include "connector/connectorqueue.h"
#include "connector/connectorreceive.h"
#include "connector/connectorroute.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "connector/proxy.h"
#include "connector/sessionuser.h"
#include "foundation/dynconf3.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/qeinfo-db.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "plugin/plugin.h"
#include "policy/accesstype.h"
#include "policy/dlrtype.h"
#include "policy/routelisttype.h"
#include "policy/throttling.h"
#include "server/kytd.h"
#include "support/connectorfixture.h"
#include "support/installation.h"
#include "support/linedriver.h"
#include "support/linepeer.h"
#include "support/process.h"
#include "support/qestore.h"
#include "support/queuestate.h"
#include "support/tempdir.h"

namespace {

std::string text(const QE *qe, int key) {
  int len = 0;
  const char *t = qe_option_get2(qe, key, &len);
  return t ? std::string(t, static_cast<size_t>(len)) : "";
}

// ---- Scripted plug-ins and routing lists ----

// One plug-in's answer and what it saw.
struct Plugin {
  std::string name;
  int result = 0;
  std::string route;  // empty: answers without a route
  std::string route_data;
  int errorcode = 0;
  std::string set_route;  // before_route: writes ROUTE into the entry
  std::mutex lock;
  std::vector<std::string> seen;  // per call: "<function>:<route so far>:<argument>"
  std::atomic<int> calls{0};
  // With `meet`, each call waits (bounded) inside until that many calls are inside at once;
  // `met` counts the calls that saw them.
  int meet = 0;
  int inside = 0;  // guarded by `lock`
  int met = 0;     // guarded by `lock`
  std::condition_variable arrived;
};

int serve_plugin(void *state, pluginrequest_t *rq, pluginresponse_t *resp) {
  auto p = static_cast<Plugin *>(state);
  {
    std::lock_guard g(p->lock);
    p->seen.push_back(std::to_string(rq->function) + ":" + (rq->route ? rq->route : "") + ":" +
                      (rq->ccarg ? rq->ccarg : "") + ":" + (rq->route_data ? rq->route_data : ""));
  }
  if (p->meet > 0) {
    std::unique_lock g(p->lock);
    p->inside++;
    p->arrived.notify_all();
    if (p->arrived.wait_for(g, std::chrono::seconds(10), [p] { return p->inside >= p->meet; })) {
      p->met++;
    }
  }
  if (!p->route.empty()) resp->route = xstrdup(p->route.c_str());
  if (!p->route_data.empty()) resp->route_data = xstrdup(p->route_data.c_str());
  resp->errorcode = p->errorcode;
  if (!p->set_route.empty() && rq->qe)
    qe_option_replace(rq->qe, DORV_KEY_ROUTE, p->set_route.c_str());
  p->calls++;
  return p->result;
}

class Routing : public kyt::test::QueueStateFixture {
 protected:
  void SetUp() override {
    kyt::test::write_file(kytdir.file("routes.txt"), "");
    ASSERT_NO_FATAL_FAILURE(QueueStateFixture::SetUp());
    in = make("in", CONNECTOR_TYPE_INCOMING);
    out = make("out");
    other = make("other");
    ASSERT_EQ(connectorgroup_create_all(conf, 0), 0);
    cc = connector_createchild(in);
    routelist_refresh(conf);
    persistfiles = 0;
  }
  std::string server_cfg() const override {
    return "ROUTING=routes.txt\nCONNECTORGROUP grp <\nTYPE=FAILOVER\nCONNECTOR=out\n>\n";
  }
  void after_connectors() override {
    connectorgroups_cleanup();
    routelist_shutdown();
    plugin_remove_local();
    plugins.clear();
  }

  // A plug-in implementing the functions (bit n for function n), served by that many workers.
  Plugin *plugin(const std::string &name, uint64_t functions, int workers = 1) {
    plugins.push_back(std::make_unique<Plugin>());
    Plugin *p = plugins.back().get();
    p->name = name;
    plugin_add_local(name.c_str(), functions, serve_plugin, p, workers);
    return p;
  }

  // Writes the routing list `file` as a refresh reads it: a plug-in line whose plug-in counts the
  // list's calls and answers `err`, then, with `target`, lines sending every destination there.
  Plugin *routing_list(connector_t *target, int err = 0, const char *file = "routes.txt") {
    Plugin *probe = plugin("probe" + std::to_string(probes++), kRouteFunction);
    probe->result = err;
    std::string text = "!" + probe->name + "\n";
    if (target) text += std::string("%4 ") + target->name + "\n%9 " + target->name + "\n";
    kyt::test::write_file(kytdir.file(file), text);
    routelist_refresh(conf);
    return probe;
  }

  // The connector's chain: plug-in names, each optionally with ":argument".
  static void chain(connector_t *c, const std::vector<std::string> &entries) {
    reconfigure(c, [&](connectorconf_t *cf) { cf->plugins = usages(entries); });
  }

  // A fresh configuration of `in` with that ROUTE and ROUTEDLR (NULL: none) and chain.
  void configure_in(const char *route, const char *routedlr,
                    const std::vector<std::string> &names) {
    chain(in, names);
    if (!route && !routedlr) return;
    // A new configuration starts from the defaults: the chain is given again.
    reconfigure(in, [&](connectorconf_t *cf) {
      if (route) connector_option_add(in, DORV_KEY_ROUTE, route);
      if (routedlr) connector_option_add(in, DORV_KEY_ROUTEDLR, routedlr);
      cf->plugins = usages(names);
    });
  }

  static pbuf_t *usages(const std::vector<std::string> &entries) {
    if (entries.empty()) return nullptr;
    pbuf_t *out = pbuf_create(2, 0, pluginusage_xfree);
    for (const std::string &e : entries) {
      auto u = static_cast<pluginusage_t *>(ovk_calloc(1, sizeof(pluginusage_t)));
      const size_t colon = e.find(':');
      u->pluginconfig = plugin_find(e.substr(0, colon).c_str());
      if (colon != std::string::npos) u->arg = xstrdup(e.substr(colon + 1).c_str());
      pbuf_append(out, u);
    }
    return out;
  }

  static QE *message(const char *dest = "46701234567") {
    QE *qe = qe_create();
    qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
    qe_option_add(qe, DORV_KEY_DESTADDR, dest);
    qe_option_add(qe, DORV_KEY_MESSAGE, "hello");
    qe_option_add(qe, DORV_KEY_CONNECTOR, "in");
    return qe;
  }

  static int queued(connector_t *c) { return connector_queuesize(c, 0, 0); }

  // A logged-in user of the instance with that route.
  void login(const char *route) {
    user = static_cast<accessuser_t *>(ovk_calloc(1, sizeof(accessuser_t)));
    user->user = xstrdup("alice");
    user->lock = mutex_create();
    user->route = route ? xstrdup(route) : nullptr;
    kyt::MutexLock guard(cc->userlock);
    cc->au = user;
    kyt::connector::session_user_changed_locked(cc);
  }
  void logout() {
    if (!user) return;
    {
      kyt::MutexLock guard(cc->userlock);
      cc->au = nullptr;
      kyt::connector::session_user_changed_locked(cc);
    }
    ovk_free(user->user);
    ovk_free(user->route);
    mutex_destroy(user->lock);
    ovk_free(user);
    user = nullptr;
  }

  std::vector<std::unique_ptr<Plugin>> plugins;
  connector_t *in = nullptr;
  connector_t *out = nullptr;
  connector_t *other = nullptr;
  connectorchild_t *cc = nullptr;  // instance 0 of `in`
  accessuser_t *user = nullptr;
  int probes = 0;
  static constexpr uint64_t kRouteFunction = 1u << PLUGIN_ROUTE;
};

constexpr uint64_t kRoute = 1u << PLUGIN_ROUTE;
constexpr uint64_t kBeforeRoute = 1u << PLUGIN_BEFORE_ROUTE;

// ---- The route sources ----

TEST_F(Routing, RouteSourcesTakeTheirTurnInOrder) {
  struct PluginAnswer {
    int result;
    const char *route;
    int errorcode;
  };
  struct Row {
    const char *why;
    bool dlr = false;
    const char *conn_route = nullptr;
    const char *conn_routedlr = nullptr;
    const char *route = nullptr;  // the entry's ROUTE
    const char *routedlr = nullptr;
    const char *throttle = nullptr;  // THROTTLING_ROUTE
    const char *user_route = nullptr;
    const char *user_list = nullptr;  // AUROUTELIST
    connector_t *list = nullptr;      // what the routing list answers
    int list_err = 0;
    std::vector<PluginAnswer> chain{};
    const char *want = nullptr;  // NULL: no target
    int want_err = 0;
    int want_list_calls = 0;
    int want_calls_of_last = -1;  // calls of the chain's last plug-in; -1: not checked
  };
  const Row rows[] = {
      {.why = "a delivery report goes by its ROUTE before the connector's ROUTEDLR",
       .dlr = true,
       .conn_routedlr = "other",
       .route = "out",
       .want = "out"},
      {.why = "the connector's ROUTEDLR comes before the report's own",
       .dlr = true,
       .conn_routedlr = "out",
       .routedlr = "other",
       .want = "out"},
      {.why = "a report without any of the four names is unroutable, ROUTE and lists ignored",
       .dlr = true,
       .conn_route = "other",
       .list = nullptr,
       .want = nullptr},
      {.why = "a throttle's reroute beats the entry's route",
       .route = "out",
       .throttle = "other",
       .want = "other"},
      {.why = "the entry's route before the user's",
       .route = "out",
       .user_route = "other",
       .want = "out"},
      {.why = "the user's route before the connector's ROUTE",
       .conn_route = "out",
       .user_route = "other",
       .want = "other"},
      {.why = "the connector's ROUTE before the routing lists",
       .conn_route = "out",
       .list = nullptr,
       .want = "out"},
      {.why = "a user's routing list passes the connector's ROUTE over",
       .conn_route = "out",
       .user_list = "users.routes",
       .want = "other",
       .want_list_calls = 1},
      {.why = "nothing else: the list decides, its error code included",
       .list_err = 17,
       .want = nullptr,
       .want_err = 17,
       .want_list_calls = 1},
      {.why = "a group name resolves to a member", .route = "grp", .want = "out"},
      {.why = "a name that matches nothing gives no target", .route = "nosuch", .want = nullptr},
      {.why = "a plug-in's route beats the entry's",
       .route = "out",
       .chain = {{0, "other", 0}},
       .want = "other"},
      {.why = "a plug-in naming a missing connector: no target, the lists not asked",
       .chain = {{0, "nosuch", 0}},
       .want = nullptr},
      {.why = "A routes, B answers without a route: A",
       .chain = {{0, "out", 0}, {0, nullptr, 0}},
       .want = "out",
       .want_calls_of_last = 1},
      {.why = "A and B both route: B", .chain = {{0, "other", 0}, {0, "out", 0}}, .want = "out"},
      {.why = "the first non-zero result ends the chain; its error code rejects",
       .conn_route = "out",
       .chain = {{5, nullptr, 33}, {0, "out", 0}},
       .want = nullptr,
       .want_err = 33,
       .want_calls_of_last = 0},
      {.why = "a failed call without an error code lets routing go on",
       .conn_route = "out",
       .chain = {{17, nullptr, 0}},
       .want = "out"},
  };
  int n = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    plugin_remove_local();
    plugins.clear();
    std::vector<std::string> names;
    Plugin *last = nullptr;  // of the chain
    for (const PluginAnswer &a : r.chain) {
      Plugin *p = last = plugin("p" + std::to_string(n++), kRoute);
      p->result = a.result;
      p->route = a.route ? a.route : "";
      p->errorcode = a.errorcode;
      names.push_back(p->name);
    }
    configure_in(r.conn_route, r.conn_routedlr, names);
    std::vector<Plugin *> probes_of_row{routing_list(r.list, r.list_err)};
    if (r.user_list) probes_of_row.push_back(routing_list(other, 0, r.user_list));
    if (r.user_route) login(r.user_route);
    QE *qe = message();
    if (r.dlr) qe_option_addint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_DLR);
    if (r.route) qe_option_add(qe, DORV_KEY_ROUTE, r.route);
    if (r.routedlr) qe_option_add(qe, DORV_KEY_ROUTEDLR, r.routedlr);
    if (r.throttle) qe_option_add(qe, DORV_KEY_THROTTLING_ROUTE, r.throttle);
    if (r.user_list) qe_option_add(qe, DORV_KEY_AUROUTELIST, r.user_list);
    int err = -1;
    connector_t *target = connector_xroute2(cc, qe, 1, &err);
    EXPECT_STREQ(target ? target->name : nullptr, r.want);
    EXPECT_EQ(err, r.want_err);
    int list_calls = 0;
    for (Plugin *p : probes_of_row) list_calls += p->calls;
    EXPECT_EQ(list_calls, r.want_list_calls);
    if (r.want_calls_of_last >= 0) {
      EXPECT_EQ(last->calls, r.want_calls_of_last);
    }
    if (r.user_route && !r.route) {
      EXPECT_EQ(text(qe, DORV_KEY_AUROUTE), r.user_route) << "the user's route is kept";
    }
    qe_free(qe);
    logout();
  }
}

// Each plug-in of a chain sees its own argument and the route and route data chosen before it.
TEST_F(Routing, TheChainHandsOnRouteAndRouteData) {
  Plugin *a = plugin("a", kRoute);
  a->route = "other";
  a->route_data = "from-a";
  Plugin *skipped = plugin("skipped", kBeforeRoute);  // lacks the route function
  Plugin *b = plugin("b", kRoute);
  chain(in, {"a:first", "skipped", "b:second"});
  QE *qe = message();
  pluginresponse_t *r = nullptr;
  EXPECT_EQ(connector_plugin(cc, PLUGIN_ROUTE, qe, &r), 0);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->route, "other") << "B named none: A's route stays chosen";
  pluginresponse_free(r);
  EXPECT_EQ(skipped->calls, 0);
  EXPECT_EQ(a->seen, std::vector<std::string>{"5::first:"});
  EXPECT_EQ(b->seen, std::vector<std::string>{"5:other:second:from-a"});

  // A refusal is logged as a receive event naming the plug-in.
  b->result = 8;
  EXPECT_EQ(connector_plugin(cc, PLUGIN_ROUTE, qe, nullptr), 8);
  EXPECT_EQ(events("in", "RECEIVE"), 1u);
  EXPECT_EQ(events("in", "b"), 1u);

  // before_send: the error code replaces the result and its text comes out.
  Plugin *s = plugin("sender", 1u << PLUGIN_BEFORE_SEND);
  s->result = 1;
  s->errorcode = 42;
  chain(in, {"sender"});
  kyt::Vbuf why("stale");
  EXPECT_EQ(connector_plugin_before_send(cc, qe, why.get()), 42);
  EXPECT_EQ(why.str(), "") << "the plug-in gave no text";
  qe_free(qe);
}

// ---- Deciding and queueing ----

TEST_F(Routing, ARouteConnectorRoutingToItselfKillsTheEntry) {
  connector_t *router = make("router", CONNECTOR_TYPE_OUTGOING, PROTOCOL_ROUTE);
  connectorchild_t *rc = connector_createchild(router);
  struct Row {
    const char *why;
    connectorchild_t *on;
    connector_t *list;
    int list_err;
    int want;
    connector_t *queued_on;
  } rows[] = {
      {"a ROUTE connector whose list routes back to itself", rc, router, 0, 20, nullptr},
      {"any other protocol routing to itself queues normally", cc, in, 0, 0, in},
      {"a list's error frees the entry and is returned", cc, out, 17, 17, nullptr},
  };
  for (const Row &r : rows) {
    routing_list(r.list, r.list_err);
    const int before = r.queued_on ? queued(r.queued_on) : 0;
    qeid_t id{};
    EXPECT_EQ(connector_doroute2(r.on, message(), 1, &id), r.want) << r.why;
    if (r.queued_on) {
      EXPECT_EQ(queued(r.queued_on), before + 1) << r.why;
      EXPECT_NE(id.i, 0) << r.why;
    }
  }
  EXPECT_EQ(queued(router), 0);
  EXPECT_EQ(count("routed back to the same connector and is therefore killed to avoid a loop"), 1u);
  EXPECT_EQ(events("router", "REJECT"), 1u);
}

TEST_F(Routing, AProxiedSessionRoutesToItsPartnerButReportsToRoutedlr) {
  connector_t *partner = make("partner", CONNECTOR_TYPE_OUTGOING);
  connectorchild_t *pc = connector_createchild(partner);
  proxy_connect(cc, pc, 1);
  cc_setproxystate(pc, PROXY_SLAVE);
  EXPECT_EQ(connector_getmyproxycc(cc), pc);

  Plugin *probe = routing_list(other);  // never asked
  ASSERT_EQ(connector_doroute2(cc, message(), 1, nullptr), 0);
  EXPECT_EQ(queued(partner), 1);
  EXPECT_EQ(probe->calls, 0);

  reconfigure(in, [&](connectorconf_t *) { connector_option_add(in, DORV_KEY_ROUTEDLR, "out"); });
  QE *report = message();
  qe_option_addint(report, DORV_KEY_MSGTYPE, DORV_MSGTYPE_DLR);
  ASSERT_EQ(connector_doroute2(cc, report, 5, nullptr), 0);
  EXPECT_EQ(queued(out), 1) << "a report goes to ROUTEDLR, not to the partner";
  EXPECT_EQ(queued(partner), 1);
}

// connector_route2 routes on behalf of a connector, without a session: its ROUTE counts only with
// the flag, and a removed target counts as none.
TEST_F(Routing, RoutingAgainOnBehalfOfAConnector) {
  reconfigure(in, [&](connectorconf_t *) { connector_option_add(in, DORV_KEY_ROUTE, "out"); });
  routing_list(other);
  QE *qe = message();
  EXPECT_EQ(connector_route2(in, qe, 1), out);
  EXPECT_EQ(connector_route2(in, qe, 0), other) << "without the flag the list decides";
  connector_setflags(other, 1, CONNECTOR_FLAG2_REMOVED);
  EXPECT_EQ(connector_route2(in, qe, 0), nullptr);
  EXPECT_EQ(connector_route2(nullptr, qe, 1), nullptr);
  qe_free(qe);
}

// Calls routing again on behalf of one connector run at once: each has a pseudo instance of its
// own, so two meet inside the routing list's plug-in (taking turns, the first would wait there
// alone) and each gets its target.
TEST_F(Routing, RoutingAgainOnBehalfOfAConnectorRunsCallsAtOnce) {
  Plugin *probe = plugin("meeting", kRouteFunction, 2);
  probe->meet = 2;
  kyt::test::write_file(kytdir.file("routes.txt"), "!meeting\n%4 other\n%9 other\n");
  routelist_refresh(conf);
  std::atomic<int> routed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; i++) {
    callers.emplace_back([&] {
      QE *qe = message();
      if (connector_route2(in, qe, 0) == other) routed++;
      qe_free(qe);
      connector_conf_unpin();
    });
  }
  for (std::thread &t : callers) t.join();
  EXPECT_EQ(routed.load(), 2);
  std::lock_guard g(probe->lock);
  EXPECT_EQ(probe->met, 2);
}

// ---- Route workers ----

class RouteWorkers : public Routing {
 protected:
  void SetUp() override {
    Routing::SetUp();
    xtime_set_clocks(nullptr, nullptr);
    before = plugin("prepare", kBeforeRoute);
    before->set_route = "out";  // nothing else routes: an entry reaches `out` only through it
    chain(in, {"prepare"});
  }

  // The connector gets its first before_route plug-in as a refresh would give it.
  void enable() {
    connector_setflags(in, 1, CONNECTOR_FLAG2_BEFORE_ROUTE);
    connector_start_threads();
  }

  int workers() {
    kyt::CondLock guard(in->routeworkers.cond);
    return in->routeworkers.running;
  }

  // Receiving threads, one per instance of `in` (the first `threads`), each handing `each` entries
  // over; refusals and hand-overs counted.
  std::vector<std::thread> receive(int threads, int each) {
    std::vector<std::thread> receivers;
    for (int t = 0; t < threads; t++) {
      receivers.emplace_back([this, t, each] {
        connectorchild_t *mine = connector_getchild(in, t);
        for (int i = 0; i < each; i++) {
          if (connector_handle_received(mine, message(), nullptr, nullptr) != 0) refused++;
          handed++;
        }
        connector_conf_unpin();
      });
    }
    return receivers;
  }

  Plugin *before = nullptr;
  std::atomic<int> refused{0};
  std::atomic<int> handed{0};
};

TEST_F(RouteWorkers, ARefreshAddingBeforeRouteStartsOneWorkerPerRunningInstance) {
  connector_createchild(in);
  enable();
  ASSERT_TRUE(eventually([&] { return workers() == 2; }));
  connector_start_threads();  // a second refresh starts no more
  xpause(50);
  EXPECT_EQ(workers(), 2);

  qeid_t id{};
  QE *qe = message();
  ASSERT_EQ(connector_doroute(cc, qe, 1, &id), 0);
  EXPECT_NE(id.i, 0) << "the id is assigned before the entry waits for a worker";
  EXPECT_EQ(std::string(id.s), std::to_string(id.i));
  for (int i = 0; i < 9; i++) ASSERT_EQ(connector_doroute(cc, message(), 1, nullptr), 0);
  ASSERT_TRUE(eventually([&] { return queued(out) == 10; }));
  EXPECT_EQ(before->calls, 10);
  EXPECT_EQ(count("Couldn't create routing thread"), 0u);
}

TEST_F(RouteWorkers, TerminateAndRemovedEndThemWithinTheirWait) {
  connectorchild_t *second = connector_createchild(in);
  enable();
  ASSERT_TRUE(eventually([&] { return workers() == 2; }));
  cc_setflags(second, CC_FLAG_TERMINATE);
  EXPECT_TRUE(eventually([&] { return workers() == 1; })) << "terminate";
  connector_setflags(in, 1, CONNECTOR_FLAG2_REMOVED);
  EXPECT_TRUE(eventually([&] { return workers() == 0; })) << "removed";
}

// A refresh pauses a worker at the top of its loop; once released it routes what arrived, and a
// worker told to stop routes what is left before it ends. Plug-ins are not called for a
// terminating instance, so the connector's own ROUTE routes what is left.
TEST_F(RouteWorkers, ARefreshPausesThemAndAStopDrainsTheList) {
  reconfigure(in, [&](connectorconf_t *cf) {
    cf->plugins = usages({"prepare"});
    connector_option_add(in, DORV_KEY_ROUTE, "out");
  });
  enable();
  ASSERT_TRUE(eventually([&] { return workers() == 1; }));
  pbuf_t *held = nullptr;
  EXPECT_EQ(connector_lockall(nullptr, &held), 1);
  for (int i = 0; i < 3; i++) ASSERT_EQ(connector_doroute(cc, message(), 1, nullptr), 0);
  xpause(300);
  EXPECT_EQ(queued(out), 0) << "paused";
  cc_setflags(cc, CC_FLAG_TERMINATE);
  connector_unlockall(nullptr, held);
  pbuf_free(held);
  ASSERT_TRUE(eventually([&] { return workers() == 0; }));
  EXPECT_EQ(queued(out), 3) << "routed on the way out";
  EXPECT_EQ(list_size(in->unrouted), 0);
}

// Entries still waiting when the connector goes are freed without touching the store (ASan).
TEST_F(RouteWorkers, LeftoversGoWithTheConnector) {
  in->unrouted = list_create(LISTTYPE_LL, nullptr, connector_unrouted_free);
  connector_setflags(in, 1, CONNECTOR_FLAG2_BEFORE_ROUTE);  // entries wait only while it is set
  ASSERT_EQ(connector_doroute(cc, message(), 1, nullptr), 0);
  EXPECT_EQ(list_size(in->unrouted), 1);
}

// Eight receiving threads hand entries over while the workers route them and refreshes pause them,
// publish a new configuration and release them (run it under ThreadSanitizer).
TEST_F(RouteWorkers, EightReceiversTheWorkersAndRefreshesShareOneConnector) {
  constexpr int kThreads = 8;
  constexpr int kEach = 60;
  for (int i = 1; i < kThreads; i++) connector_createchild(in);
  enable();
  ASSERT_TRUE(eventually([&] { return workers() == kThreads; }));
  std::vector<std::thread> receivers = receive(kThreads, kEach);
  for (int r = 0; r < 4; r++) {
    pbuf_t *held = nullptr;
    connector_lockall(nullptr, &held);
    chain(in, {"prepare"});
    connector_start_threads();
    connector_unlockall(nullptr, held);
    pbuf_free(held);
  }
  for (std::thread &t : receivers) t.join();
  EXPECT_EQ(refused, 0);
  EXPECT_TRUE(eventually([&] { return queued(out) == kThreads * kEach; }));
  EXPECT_EQ(before->calls, kThreads * kEach);
  EXPECT_EQ(workers(), kThreads);
}

// A refresh takes the before_route plug-in away (as one whose chain fails to load leaves the
// connector without it) while eight receivers hand entries over and the workers route them: the
// list stays for the threads that still hold it (AddressSanitizer), the workers end, what waited
// on the list is routed by the connector's own ROUTE, and what comes later is routed at once.
TEST_F(RouteWorkers, ARefreshTakingBeforeRouteAwayLeavesTheListToItsThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 60;
  reconfigure(in, [&](connectorconf_t *cf) {
    cf->plugins = usages({"prepare"});
    connector_option_add(in, DORV_KEY_ROUTE, "out");
  });
  for (int i = 1; i < kThreads; i++) connector_createchild(in);
  enable();
  ASSERT_TRUE(eventually([&] { return workers() == kThreads; }));
  std::vector<std::thread> receivers = receive(kThreads, kEach);
  EXPECT_TRUE(eventually([&] { return handed >= kThreads * kEach / 3; }));
  {
    pbuf_t *held = nullptr;
    connector_lockall(nullptr, &held);
    reconfigure(in, [&](connectorconf_t *) { connector_option_add(in, DORV_KEY_ROUTE, "out"); });
    connector_clearflags(in, 1, CONNECTOR_FLAG2_BEFORE_ROUTE);
    connector_start_threads();
    connector_unlockall(nullptr, held);
    pbuf_free(held);
  }
  for (std::thread &t : receivers) t.join();
  EXPECT_EQ(refused, 0);
  EXPECT_TRUE(eventually([&] { return workers() == 0; })) << "the workers end";
  EXPECT_TRUE(eventually([&] { return queued(out) == kThreads * kEach; })) << queued(out);
  EXPECT_EQ(list_size(in->unrouted), 0);
  ASSERT_EQ(connector_doroute(cc, message(), 1, nullptr), 0);
  EXPECT_EQ(queued(out), kThreads * kEach + 1) << "routed in the receiving thread";
}

// ---- A ROUTE connector's loop, end to end ----

// Entries queued on a ROUTE connector are routed again by its own instance: one whose routing
// names the connector itself is killed; one routed on is sent by an outgoing line-driver connector
// to a peer on loopback.
TEST_F(Routing, TheRouteConnectorsLoopRoutesOnAndGuardsAgainstItself) {
  xtime_set_clocks(nullptr, nullptr);
  connector_set_timing(&kPatient);
  kyt::test::LinePeer centre(kyt::test::LinePeer::Role::kCentre);
  connector_t *line = make("line", CONNECTOR_TYPE_OUTGOING, PROTOCOL_UCP);
  const std::string url = "127.0.0.1:" + std::to_string(centre.port());
  reconfigure(line, [&](connectorconf_t *cf) {
    cf->full_url = url_create(url.c_str());
    connector_option_add(line, DORV_KEY_USERNAME, "alice");
    connector_option_add(line, DORV_KEY_PASSWORD, "s3cret");
  });
  kyt::test::linedriver_install(line);
  connector_set_instances(line, 1);
  connector_t *router = make("router", CONNECTOR_TYPE_OUTGOING, PROTOCOL_ROUTE);
  connector_set_instances(router, 1);

  // The list sends entries for 4670 to the line connector, everything else back to the router.
  kyt::test::write_file(kytdir.file("routes.txt"), "%4670 line\n%9 router\n");
  routelist_refresh(conf);
  connector_start_threads();
  QE *looping = message("999");
  qe_set_id(looping, 1, "1");
  connector_addqe(router, looping);
  QE *onward = message("46701234567");
  qe_set_id(onward, 2, "2");
  connector_addqe(router, onward);

  const auto submit = centre.wait_for(kyt::test::lineproto::Kind::kSubmit);
  ASSERT_TRUE(submit);
  EXPECT_EQ(submit->to, "46701234567");
  EXPECT_TRUE(eventually([&] { return events("router", "REJECT") == 1; }));
  EXPECT_EQ(count("message `1' routed back to the same connector"), 1u);
  connectors_clear();
  connector_init();
  kyt::test::linedriver_uninstall(line);
}

// ---- Deferred routing across a crash ----

// The stores of one spool directory, opened the way the server opens them.
class DeferredRouting : public kyt::test::ConnectorFixture {
 protected:
  void open(const std::string &dir) {
    kyt::test::open_installation(dir);
    ASSERT_NE(kyt::test::configure_installation(dir, conf, ""), nullptr);
    spooldir = xstrdup(dir.c_str());
    qe_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(qe_db_init(), 0);
    qeinfo_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(qeinfo_db_init(), 0);
    ASSERT_EQ(qe_seqno_init(conf, BACKEND_LEVELDB), 0);
    orphans_refresh(conf);
    persistfiles = 1;
    opened = true;
  }
  void TearDown() override {
    ConnectorFixture::TearDown();
    ovkthread_joinzombies();  // a ROUTE connector's instance thread, ended by the clear
    if (!opened) return;
    orphans_flush(0);
    dlr_cache_clear();
    qe_seqno_shutdown();
    qeinfo_db_shutdown();
    qeinfo_db_setbackend(BACKEND_TC);
    qe_db_shutdown();
    qe_db_setbackend(BACKEND_TC);
    ovk_free(spooldir);
    spooldir = nullptr;
    kyt::test::close_installation(conf);
  }

  // Runs this test again as a child over the spool directory, kills it once it has printed
  // `mark` and an entry's id, and returns that id ("" when it never did: a failure is recorded).
  static std::string killed_at(const kyt::test::TempDir &spool, const std::string &mark) {
    auto child = kyt::test::start_test_child(spool.path(), spool.file("child.out"));
    EXPECT_TRUE(child->started());
    const bool seen = child->wait_for_output(mark);
    child->kill_now();
    const std::string out = child->output();
    EXPECT_TRUE(seen) << out;
    if (!seen) return "";
    const size_t at = out.find(mark) + mark.size();
    return out.substr(at, out.find('\n', at) - at);
  }

  dynconf3_t *conf = nullptr;
  bool opened = false;
};

// The peer is told an entry is accepted while it still waits for a route worker; the process is
// killed right then. At the next start the entry is routed from the store.
TEST_F(DeferredRouting, AnAcceptedEntrySurvivesAKillBeforeItIsRouted) {
  if (const char *role = kyt::test::test_child_role()) {
    open(role);
    connector_t *in = make("in", CONNECTOR_TYPE_INCOMING);
    connector_setflags(in, 1, CONNECTOR_FLAG2_BEFORE_ROUTE);
    in->unrouted = list_create(LISTTYPE_LL, nullptr, connector_unrouted_free);  // no worker
    connectorchild_t *cc = connector_createchild(in);
    qeid_t id{};
    QE *qe = qe_create();
    qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
    qe_option_add(qe, DORV_KEY_MESSAGE, "kept");
    if (connector_doroute(cc, qe, 1, &id) != 0) std::_Exit(1);
    std::printf("ANSWERED %s\n", id.s);
    std::fflush(stdout);
    for (;;) xpause(1000);  // the parent kills us
  }
  kyt::test::TempDir spool;
  const std::string id = killed_at(spool, "ANSWERED ");
  ASSERT_FALSE(id.empty());

  open(spool.path());
  connector_t *in = make("in", CONNECTOR_TYPE_INCOMING);
  connector_t *target = make("out");
  reconfigure(in, [&](connectorconf_t *) { connector_option_add(in, DORV_KEY_ROUTE, "out"); });
  EXPECT_EQ(kyt::test::QeStore::ids(), std::set<std::string>{id});
  qe_db_loadall();
  EXPECT_EQ(connector_queuesize(in, 0, 0), 0) << "not queued on the connector it came in on";
  connector_start_threads();
  ASSERT_EQ(connector_queuesize(target, 0, 0), 1);
  QE *routed = connector_getqeorwait(target->dummychild, CONNECTOR_TAKE_CLEARING, nullptr, nullptr,
                                     nullptr, nullptr);
  ASSERT_NE(routed, nullptr);
  EXPECT_EQ(std::string(qe_id_s(routed)), id);
  EXPECT_EQ(text(routed, DORV_KEY_MESSAGE), "kept");
  EXPECT_EQ(routed->flags & QE_FLAG_UNROUTED, 0);
  qe_free(routed);
}

// A ROUTE connector's instance takes a stored entry and hands it to receiving, whose receive
// throttle makes it wait before it is queued (and stored) on its next connector; the process is
// killed during that wait. The entry's record is still there, and the next start routes it on.
int throttle_until_killed(const char *name, QE *qe, int incoming, time_t, throttling_result_t *) {
  if (!name && incoming && qe) {
    std::printf("THROTTLED %s\n", qe_id_s(qe));
    std::fflush(stdout);
    for (;;) xpause(1000);  // the parent kills us
  }
  return THROTTLING_PASS;
}

TEST_F(DeferredRouting, AnEntryARouteConnectorTookSurvivesAKillBeforeItIsQueuedAgain) {
  if (const char *role = kyt::test::test_child_role()) {
    open(role);
    xtime_set_clocks(nullptr, nullptr);
    make("out");
    connector_t *router = make("router", CONNECTOR_TYPE_OUTGOING, PROTOCOL_ROUTE);
    reconfigure(router,
                [&](connectorconf_t *) { connector_option_add(router, DORV_KEY_ROUTE, "out"); });
    connector_set_instances(router, 1);
    QE *qe = qe_create();
    qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
    qe_option_add(qe, DORV_KEY_MESSAGE, "kept");
    if (qe_db_getid(qe) != 0 || connector_addqe(router, qe) != 0) std::_Exit(1);
    throttling_set_script(throttle_until_killed);
    connector_start_threads();
    for (;;) xpause(1000);
  }
  kyt::test::TempDir spool;
  const std::string id = killed_at(spool, "THROTTLED ");
  ASSERT_FALSE(id.empty());

  open(spool.path());
  connector_t *router = make("router", CONNECTOR_TYPE_OUTGOING, PROTOCOL_ROUTE);
  connector_t *target = make("out");
  reconfigure(router,
              [&](connectorconf_t *) { connector_option_add(router, DORV_KEY_ROUTE, "out"); });
  EXPECT_EQ(kyt::test::QeStore::ids(), std::set<std::string>{id});
  qe_db_loadall();
  ASSERT_EQ(connector_queuesize(router, 0, 0), 1) << "back on the ROUTE connector";
  xtime_set_clocks(nullptr, nullptr);
  connector_set_timing(&kPatient);
  connector_set_instances(router, 1);
  connector_start_threads();
  ASSERT_TRUE(eventually([&] { return connector_queuesize(target, 0, 0) == 1; }));
  QE *routed = connector_getqeorwait(target->dummychild, CONNECTOR_TAKE_CLEARING, nullptr, nullptr,
                                     nullptr, nullptr);
  ASSERT_NE(routed, nullptr);
  EXPECT_EQ(std::string(qe_id_s(routed)), id);
  EXPECT_EQ(text(routed, DORV_KEY_MESSAGE), "kept");
  qe_free(routed);
  EXPECT_TRUE(kyt::test::QeStore::ids().empty()) << "an entry that ends leaves no record";
}

}  // namespace
