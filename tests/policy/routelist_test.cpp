// Routing lists: route targets as keyword sessions and concatenation routing copy them, the
// registry that gives every configuration naming one file the same list, the reader of list files,
// and routing over connectors made by the configuration pass: the walk, the precedence of kinds of
// hit, the choice of the outgoing connector and the settings the winning line gives the entry.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorcreate.h"
#include "connector/connectorgroup.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/refcount.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "plugin/plugin.h"
#include "policy/kwsession.h"
#include "policy/routelistpriv.h"
#include "policy/routelisttype.h"
#include "policy/throttling.h"
#include "support/connectorfixture.h"
#include "support/routelistfixture.h"
#include "support/tempdir.h"

namespace {

std::vector<std::string> names(const routetarget_t *t) {
  std::vector<std::string> out;
  for (int i = 0; i < pbuf_size(t->outs); i++) {
    out.push_back(static_cast<connector_t *>(pbuf_getat(t->outs, i))->name);
  }
  return out;
}

class RouteTarget : public kyt::test::ConnectorFixture {};

// A copy holds the same connectors in order, the user name and its own options; the load
// balancing, URL, plug-in argument and group stay with the original.
TEST_F(RouteTarget, CopyKeepsConnectorsUserAndOptions) {
  make("a");
  make("b");
  routetarget_t *t = routetarget_create();
  routelist_out_add(t, "b,a,missing", "routes.txt");
  EXPECT_EQ(count("route target connector `missing' not found in file `routes.txt'"), 1u);
  t->lb = 1;
  t->url = url_create("http://127.0.0.1:1/x");
  t->pluginarg = xstrdup("arg");
  vbuf_append(&t->username, "alice");
  routetarget_addoption0(t, dorv_option_create_string(22, "bob", -1));

  routetarget_t *copy = routetarget_dup(t);
  routetarget_free(t);  // the copy owns everything it keeps
  EXPECT_EQ(names(copy), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(kyt::view(&copy->username), "alice");
  ASSERT_EQ(pbuf_size(copy->options), 1);
  auto o = static_cast<dorv_option_t *>(pbuf_getat(copy->options, 0));
  EXPECT_EQ(o->key, 22);
  EXPECT_EQ(kyt::view(&o->vbuf), "bob");
  EXPECT_EQ(copy->lb, 0);
  EXPECT_EQ(copy->url, nullptr);
  EXPECT_EQ(copy->pluginarg, nullptr);

  routelist_out_add(copy, "a", nullptr);
  EXPECT_EQ(names(copy), std::vector<std::string>{"a"}) << "the names replace the connectors";
  routetarget_free(copy);

  routetarget_t *empty = routetarget_dup(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(pbuf_size(empty->outs), 0);
  routetarget_free(empty);
}

TEST_F(RouteTarget, OneListPerFileName) {
  ASSERT_EQ(routelist_init(0), 0);
  routelist_t *a = routelist_load(nullptr, "routes/a.txt");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(routelist_load(a, "routes/a.txt"), a) << "the same list for the same name";
  EXPECT_NE(routelist_load(nullptr, "routes/b.txt"), a);
  EXPECT_STREQ(routelist_filename(a), "routes/a.txt");
  EXPECT_EQ(routelist_load(a, nullptr), nullptr);
  EXPECT_EQ(routelist_filename(nullptr), nullptr);
  routelist_shutdown();
}

// Rates as the configuration gives them: -1 or more than 1999 per second limit nothing, 0 is one
// message per period.
TEST(Throttle, KeepsItsRates) {
  EXPECT_EQ(throttle_create(-1, -1), nullptr);
  throttle_t *t = throttle_create(10, -1);
  EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), 10);
  EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), -1);
  t = throttle_setspeed(t, THROTTLETYPE_SEND, 0);
  EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), 1);
  t = throttle_update(t, 2000, 5);
  EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), -1);
  EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), 5);
  throttle_destroy(t);
  t = throttle_setspeed(nullptr, THROTTLETYPE_RECEIVE, 3);
  EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), 3);
  throttle_destroy(t);
  EXPECT_EQ(throttle_getspeed(nullptr, THROTTLETYPE_SEND), -1);
}

// ---- Lists over connectors of a configuration pass ----

using kyt::test::outgoing;
using kyt::test::RoutePlugin;
using kyt::test::RoutingList;

// ---- The reader ----

TEST_F(RoutingList, LinesOptionsAndTheirErrors) {
  plugin("known");
  kyt::test::write_file(kytdir.file("prefixes.txt"), "46\n<0046\n> 47 the rest is ignored\n");
  const std::string long_name(256, 'N');
  struct Row {
    const char *why;
    std::string text;
    size_t want_lines;
    const char *want_log;  // NULL: nothing to look for
    std::function<void(const routelistentry_t *)> check = nullptr;
  } rows[] = {
      {"a pattern for the incoming connector", "smpp.* smsc1", 1, "Compiling regexp `smpp.*'",
       [](const routelistentry_t *e) {
         EXPECT_NE(e->in_re, nullptr);
         EXPECT_EQ(names(e->target), std::vector<std::string>{"smsc1"});
       }},
      {"a plain incoming connector must be configured", "smppx smsc1", 0,
       "Routing file `routes.txt' has incoming connector `smppx', which is not defined"},
      {"a configured incoming connector", "smppin smsc1", 1, nullptr,
       [](const routelistentry_t *e) { EXPECT_EQ(e->in_re, nullptr); }},
      {"a pattern that does not compile drops the line", "smpp[ smsc1", 0,
       "Parse error of routing regexp smpp[ in routing file `routes.txt'"},
      {"a \"/\" prefix gets its anchor", "%/46[0-9]{3}$ smsc1", 1, nullptr,
       [](const routelistentry_t *e) {
         auto p = static_cast<routeprefix_t *>(pbuf_getat(e->prefixes, 0));
         EXPECT_STREQ(p->prefix, "^46[0-9]{3}$");
         EXPECT_NE(p->re, nullptr);
         EXPECT_EQ(p->option, ROUTEPREFIX_DESTADDR);
       }},
      {"an anchored \"/\" prefix stays as it is", ">/^46 smsc1", 1, nullptr,
       [](const routelistentry_t *e) {
         EXPECT_STREQ(static_cast<routeprefix_t *>(pbuf_getat(e->prefixes, 0))->prefix, "^46");
       }},
      {"an expression that does not compile is a plain prefix, slash and all", "%/46( smsc1", 1,
       "Parse error of routing regexp ^46( at",
       [](const routelistentry_t *e) {
         auto p = static_cast<routeprefix_t *>(pbuf_getat(e->prefixes, 0));
         EXPECT_STREQ(p->prefix, "/46(");
         EXPECT_EQ(p->re, nullptr);
       }},
      {"a wildcard prefix; a source prefix", "%4670* smsc1\n<123 smsc2", 2, nullptr,
       [](const routelistentry_t *e) {
         EXPECT_EQ(static_cast<routeprefix_t *>(pbuf_getat(e->prefixes, 0))->usewildcardmatch, 1);
       }},
      {"a prefix file: kinds per line, the rest of a line ignored", "@prefixes.txt smsc1", 1,
       nullptr,
       [](const routelistentry_t *e) {
         ASSERT_EQ(pbuf_size(e->prefixes), 3);
         auto p = [&](int i) { return static_cast<routeprefix_t *>(pbuf_getat(e->prefixes, i)); };
         EXPECT_STREQ(p(0)->prefix, "46");
         EXPECT_EQ(p(1)->option, ROUTEPREFIX_SOURCEADDR);
         EXPECT_STREQ(p(1)->prefix, "0046");
         EXPECT_STREQ(p(2)->prefix, "47");
       }},
      {"a missing prefix file keeps the line without prefixes", "@nosuch.txt smsc1", 1, nullptr,
       [](const routelistentry_t *e) { EXPECT_EQ(pbuf_size(e->prefixes), 0); }},
      {"keyword with an escape", "%4670 smsc1 KEYWORD=4670*:\\41BC", 1,
       "added dest=`4670*', kw=`ABC'",
       [](const routelistentry_t *e) {
         EXPECT_EQ(kyt::view(&e->filter.kw), "ABC");
         EXPECT_EQ(kyt::view(&e->filter.kwdestaddr), "4670*");
         EXPECT_EQ(e->filter.flags, 0);
       }},
      {"weak keyword; a doubled backslash; a backslash before other text stays",
       "%4670 smsc1 WEAKKEYWORD=*:a\\\\b\\zz", 1, nullptr,
       [](const routelistentry_t *e) {
         EXPECT_EQ(kyt::view(&e->filter.kw), "a\\b\\zz");
         EXPECT_EQ(e->filter.flags, ROUTEFILTER_FLAG_WEAK);
       }},
      {"a keyword without a colon", "%4670 smsc1 KEYWORD=INFO", 0, "Syntax error INFO"},
      {"a backslash at the end", "%4670 smsc1 KEYWORD=*:AB\\", 0, "Syntax error, stray \\ in"},
      {"an escape cut short after one digit", "%4670 smsc1 KEYWORD=*:AB\\4", 0,
       "Syntax error, stray \\ in: *:AB\\4"},
      {"ID may not be set", "%46 smsc1 SET:ID=5", 0, "Not allowed to set option ID"},
      {"an unknown keyword to set", "%46 smsc1 SET:NOSUCHKEY=1", 0,
       "Can't set unknown option NOSUCHKEY"},
      {"an unknown option", "%46 smsc1 FOO=1", 0, "Unknown option FOO=1, file=routes.txt, row=1"},
      {"an option name over 255 characters", "%46 smsc1 " + long_name + "=1", 0,
       "Unknown option NNNN"},
      {"an option without \"=\"", "%46 smsc1 FOO", 0,
       "Syntax error in options, '=' missing, file=routes.txt, row 1"},
      {"an address that is no URL", "%46 smsc1 URL=http://[::1", 0, "invalid url, file routes.txt"},
      {"options separated by commas and blanks; SET: by name and number",
       "%46 smsc1 LB,USERNAME=bob  KEYWORDSESSION=60,DESTNETWORK=net1 PLUGINARG=a PLUGINARG=b "
       "SET:ROUTE=r1,SET:22=x URL=http://127.0.0.1:1/p",
       1, "Require destination network net1",
       [](const routelistentry_t *e) {
         EXPECT_EQ(e->target->lb, 1);
         EXPECT_EQ(e->target->indexlastout, -1);
         EXPECT_EQ(kyt::view(&e->target->username), "bob");
         EXPECT_EQ(e->filter.kwsessionlifetime, 60);
         EXPECT_EQ(kyt::view(&e->filter.destnetwork), "net1");
         EXPECT_STREQ(e->target->pluginarg, "b") << "a second one replaces the first";
         ASSERT_EQ(pbuf_size(e->target->options), 2);
         EXPECT_EQ(static_cast<dorv_option_t *>(pbuf_getat(e->target->options, 1))->key, 22);
         EXPECT_NE(e->target->url, nullptr);
       }},
      {"a lifetime of 0 is kept with a note", "%46 smsc1 KEYWORDSESSION=0", 1,
       "Keyword session lifetime is 0, will be ignored, file=routes.txt, row 1."},
      {"a connector, then a group", "%46 smsc1,grp1", 1,
       "route target in file `routes.txt' already contains individual connectors, can't add "
       "connector group `grp1'",
       [](const routelistentry_t *e) {
         EXPECT_EQ(names(e->target), std::vector<std::string>{"smsc1"});
         EXPECT_EQ(e->target->group, nullptr);
       }},
      {"a group, then a connector", "%46 grp1,smsc1", 1,
       "already contains a group, can't add individual connector `smsc1'",
       [](const routelistentry_t *e) {
         EXPECT_EQ(e->target->group, connectorgroup_get("grp1"));
         EXPECT_EQ(pbuf_size(e->target->outs), 0);
       }},
      {"a second group", "%46 grp1,grp2", 1,
       "already contains a group, can't add additional group"},
      {"unknown outs leave an empty target", "%46 nosuch", 1,
       "route target connector `nosuch' not found in file `routes.txt', ignored",
       [](const routelistentry_t *e) { EXPECT_EQ(pbuf_size(e->target->outs), 0); }},
      {"a line of one word", "smsc1", 0, "Invalid format in file `routes.txt' row 1: smsc1"},
      {"comments and blank lines", "# nothing\n\n   \n%46 smsc1 # to smsc1", 1, nullptr},
      {"a condition line that does not parse never matches", "?FOO~~ smsc1", 1,
       "can't parse condition line: FOO~~"},
      {"a plug-in line with options", "!known PLUGINARG=x", 1, "will call plugin `known'",
       [](const routelistentry_t *e) {
         EXPECT_NE(e->plugin, nullptr);
         EXPECT_STREQ(e->target->pluginarg, "x");
       }},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    const size_t from = mark();
    routelist_t *list = read(r.text);
    const auto got = lines(list);
    ASSERT_EQ(got.size(), r.want_lines);
    if (r.want_log) {
      EXPECT_EQ(count_since(from, r.want_log), 1u);
    }
    if (r.check && !got.empty()) r.check(got.front());
  }
}

// An unknown plug-in stops the file: the lines before it stay, those after it wait for the next
// refresh, and the reading reports failure.
TEST_F(RoutingList, AnUnknownPlugInStopsTheFile) {
  routelist_t *list = read("%46 smsc1\n!nosuch\n%47 smsc2\n");
  EXPECT_EQ(last_read, 0);
  EXPECT_EQ(lines(list).size(), 1u);
  EXPECT_EQ(count("cannot find plugin `nosuch'"), 1u);
  EXPECT_EQ(count("Parse failed on row 2"), 1u);
  EXPECT_EQ(routelist_loadit(list), 1) << "read once: a second call reads nothing";
  EXPECT_EQ(count("cannot find plugin"), 1u);
}

// Two connectors naming one ROUTING file share one list; reconfiguring one clears it and the next
// read takes the file as it is then. A refresh reads the general list too.
TEST_F(RoutingList, ConnectorsShareAListAndARefreshReadsItAgain) {
  kyt::test::write_file(kytdir.file("shared.txt"), "%46 smsc1\n");
  kyt::test::write_file(kytdir.file("global.txt"), "%47 smsc2\n");
  pass("ROUTING=global.txt\n" + outgoing("a", "ROUTING=shared.txt\n") +
       outgoing("b", "ROUTING=shared.txt\n"));
  routelist_refresh(conf);
  const routelist_t *a = connector_conf(connector_getbyname("a"))->routelist;
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, connector_conf(connector_getbyname("b"))->routelist);
  EXPECT_EQ(lines(const_cast<routelist_t *>(a)).size(), 1u);
  EXPECT_EQ(route(nullptr, {.dest = "4799"}).first, "smsc2") << "no list: the general one";

  kyt::test::write_file(kytdir.file("shared.txt"), "%46 smsc1\n%48 smsc3\n");
  pass("ROUTING=global.txt\n" + outgoing("a", "ROUTING=shared.txt\n") +
       outgoing("b", "ROUTING=shared.txt\n"));
  EXPECT_EQ(lines(const_cast<routelist_t *>(a)).size(), 1u) << "read at the refresh";
  routelist_refresh(conf);
  EXPECT_EQ(lines(const_cast<routelist_t *>(a)).size(), 2u);
  kyt::test::write_file(kytdir.file("shared.txt"), "%46 smsc1\n");
  EXPECT_EQ(routelist_load(const_cast<routelist_t *>(a), routelist_filename(a)), a);
  EXPECT_EQ(lines(const_cast<routelist_t *>(a)).size(), 2u) << "a cleared list shows its lines";
  EXPECT_EQ(routelist_loadall(), 1);
  EXPECT_EQ(lines(const_cast<routelist_t *>(a)).size(), 1u) << "until it is read again";
  connector_conf_unpin();
}

// Keyword sessions restore targets without a file name: the same refusals in their short form.
TEST_F(RoutingList, OutsAddedWithoutAFileName) {
  routetarget_t *t = routetarget_create();
  for (const char *name : {"grp1", "smsc1", "grp2"}) rle_addout(t, name, nullptr);
  EXPECT_EQ(t->group, connectorgroup_get("grp1"));
  EXPECT_EQ(pbuf_size(t->outs), 0);
  EXPECT_EQ(count("route target already contains a group, can't add individual connector `smsc1'"),
            1u);
  EXPECT_EQ(count("route target already contains a group, can't add additional group `grp2'"), 1u);
  routetarget_t *u = routetarget_create();
  for (const char *name : {"smsc1", "grp1"}) rle_addout(u, name, nullptr);
  EXPECT_EQ(count("route target already contains individual connectors, can't add connector "
                  "group `grp1'"),
            1u);
  EXPECT_EQ(names(u), std::vector<std::string>{"smsc1"});
  routetarget_free(t);
  routetarget_free(u);
}

// ---- Routing ----

TEST_F(RoutingList, TargetChoice) {
  struct Row {
    const char *why;
    const char *list;
    std::function<void()> setup = nullptr;
    std::vector<std::string> want;  // the outs of successive messages
    int want_err = 0;
  } rows[] = {
      {"LB alternates", "%46 smsc1,smsc2 LB", nullptr, {"smsc1", "smsc2", "smsc1", "smsc2"}},
      {"LB skips a full queue",
       "%46 smsc1,smsc2 LB",
       [] { limit("smsc1", 0); },
       {"smsc2", "smsc2", "smsc2"}},
      {"both full: 17",
       "%46 smsc1,smsc2 LB",
       [] {
         limit("smsc1", 0);
         limit("smsc2", 0);
       },
       {"-"},
       17},
      {"without LB the first usable", "%46 smsc1,smsc2", nullptr, {"smsc1", "smsc1"}},
      {"an out in error is skipped",
       "%46 smsc1,smsc2",
       [] { state("smsc1", OVKTHREADSTATE_ERROR); },
       {"smsc2"}},
      {"a dead out is skipped",
       "%46 smsc1,smsc2",
       [] { state("smsc1", OVKTHREADSTATE_DEAD); },
       {"smsc2"}},
      {"a connected out is used",
       "%46 smsc1,smsc2",
       [] { state("smsc1", OVKTHREADSTATE_CONNECTED); },
       {"smsc1"}},
      {"one forced-closed out, not full: the first out all the same",
       "%46 smsc1",
       [] { connector_setflags(connector_getbyname("smsc1"), 1, CONNECTOR_FLAG2_FORCED_CLOSE); },
       {"smsc1"}},
      {"one removed out: none",
       "%46 smsc1",
       [] { connector_setflags(connector_getbyname("smsc1"), 1, CONNECTOR_FLAG2_REMOVED); },
       {"-"}},
      {"a group target picks its member", "%46 grp1", nullptr, {"smsc3"}},
      {"an empty target: none", "%46 nosuch", nullptr, {"-"}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    pass("");
    if (r.setup) r.setup();
    routelist_t *list = read(r.list);
    for (const std::string &want : r.want) {
      const auto [out, err] = route(list, {});
      EXPECT_EQ(out, want);
      EXPECT_EQ(err, r.want_err);
    }
  }
}

// Without LB an out passed over goes on the entry's preferred-route list, for the queue layer to
// move the entry to when it can.
TEST_F(RoutingList, PassedOverOutsArePreferredLater) {
  state("smsc1", OVKTHREADSTATE_ERROR);
  state("smsc2", OVKTHREADSTATE_DEAD);
  routelist_t *list = read("%46 smsc1,smsc2,smsc3");
  QE *qe = nullptr;
  EXPECT_EQ(route(list, {}, &qe).first, "smsc3");
  ASSERT_NE(qe->preferredroute, nullptr);
  ASSERT_EQ(pbuf_size(qe->preferredroute), 2);
  EXPECT_EQ(pbuf_getat(qe->preferredroute, 0), connector_getbyname("smsc1"));
  EXPECT_EQ(pbuf_getat(qe->preferredroute, 1), connector_getbyname("smsc2"));
  EXPECT_EQ(count("adding smsc1 to the preferred list"), 1u);
  qe_free(qe);
}

TEST_F(RoutingList, LineTests) {
  RoutePlugin *noroute = plugin("noroute");
  RoutePlugin *fails = plugin("fails");
  fails->result = 3;
  RoutePlugin *routes = plugin("routes");
  routes->route = "smsc3";
  struct Row {
    const char *why;
    const char *list;
    Message m;
    const char *want;
    int want_err = 0;
  } rows[] = {
      {"a plain prefix ignores case", "%ab smsc1\n%4 smsc2", {.dest = "AB12"}, "smsc1"},
      {"\"=\" is exact", "%=4670123 smsc1\n%4 smsc2", {.dest = "4670123"}, "smsc1"},
      {"\"=\" is exact: longer", "%=4670123 smsc1\n%4 smsc2", {.dest = "46701234"}, "smsc2"},
      {"a wildcard covers the whole address",
       "%4670* smsc1\n%4 smsc2",
       {.dest = "4670999"},
       "smsc1"},
      {"a wildcard covers the whole address: no hit",
       "%*70 smsc1\n%4 smsc2",
       {.dest = "46701"},
       "smsc2"},
      {"\"/\" is anchored at the start",
       "%/6[0-9]{3}$ smsc1\n%4 smsc2",
       {.dest = "46123"},
       "smsc2"},
      {"\"/\" matches", "%/46[0-9]{3}$ smsc1\n%4 smsc2", {.dest = "46123"}, "smsc1"},
      {"no prefix hit without a destination, even for a source prefix",
       "<4670 smsc1\nsmppin smsc2",
       {.dest = nullptr},
       "smsc2"},
      {"a source prefix", "<4670 smsc1\n%4 smsc2", {}, "smsc1"},
      {"an incoming pattern", "smpp.* smsc1\n%4 smsc2", {.dest = "99"}, "smsc1"},
      {"an incoming pattern is anchored at the start",
       "mpp.* smsc1\n%9 smsc2",
       {.dest = "99"},
       "smsc2"},
      {"a plain incoming connector", "smppin smsc1\n%9 smsc2", {.dest = "99"}, "smsc1"},
      {"no incoming connector: connector lines do not match",
       "smppin smsc1\n%9 smsc2",
       {.dest = "99", .connector = nullptr},
       "smsc2"},
      {"an incoming field with a prefix: the field must match",
       "smsc1 smsc1 DESTNETWORK=x\n%9 smsc2",
       {.dest = "99", .network = "x"},
       "smsc2"},
      {"the destination network must be there",
       "%9 smsc1 DESTNETWORK=net1\n%9 smsc2",
       {.dest = "99"},
       "smsc2"},
      {"the destination network is case-sensitive",
       "%9 smsc1 DESTNETWORK=net1\n%9 smsc2",
       {.dest = "99", .network = "NET1"},
       "smsc2"},
      {"the destination network",
       "%9 smsc1 DESTNETWORK=net1\n%9 smsc2",
       {.dest = "99", .network = "net1"},
       "smsc1"},
      {"KEYWORD=*:INFO takes INFO",
       "%4 smsc1 KEYWORD=*:INFO\n%4 smsc2",
       {.keyword = "INFO"},
       "smsc1"},
      {"KEYWORD=*:INFO takes information",
       "%4 smsc1 KEYWORD=*:INFO\n%4 smsc2",
       {.keyword = "information"},
       "smsc1"},
      {"KEYWORD=*:INFO refuses INF",
       "%4 smsc1 KEYWORD=*:INFO\n%4 smsc2",
       {.keyword = "INF"},
       "smsc2"},
      {"KEYWORD=:INFO never takes",
       "%4 smsc1 KEYWORD=:INFO\n%4 smsc2",
       {.keyword = "INFO"},
       "smsc2"},
      {"the keyword's destination pattern",
       "%4 smsc1 KEYWORD=4671*:INFO\n%4 smsc2",
       {.keyword = "INFO"},
       "smsc2"},
      {"a keyword on a connector line",
       "smppin smsc1 KEYWORD=*:INFO\n%4 smsc2",
       {.keyword = "INFO"},
       "smsc1"},
      {"a plug-in without a route lets later lines decide", "!noroute\n%4 smsc2", {}, "smsc2"},
      {"a plug-in's code ends routing with it", "!fails\n%4 smsc2", {}, "-", 3},
      {"a plug-in's route is a connector", "!routes\n%4 smsc2", {}, "smsc3"},
      {"a condition line that did not parse never matches", "?FOO~~ smsc1\n%4 smsc2", {}, "smsc2"},
      {"no line matches", "%5 smsc1", {}, "-"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    routelist_t *list = read(r.list);
    const auto [out, err] = route(list, r.m);
    EXPECT_EQ(out, r.want);
    EXPECT_EQ(err, r.want_err);
  }
  EXPECT_GT(noroute->calls, 0);
}

// Among the lines remembered on the way the kind of hit decides, not the order in the file: one
// list per row, the winning line last where it can be.
TEST_F(RoutingList, PrecedenceOverFileOrder) {
  RoutePlugin *p = plugin("p");
  struct Row {
    const char *why;
    const char *list;
    bool session = false;  // a keyword session to smsc3 for the message's pair
    const char *plugin_route = "";
    const char *want;
    const char *want_log;
  } rows[] = {
      {"a plug-in's route beats a later prefix", "!p\n%4 smsc2", false, "smsc1", "smsc1",
       "route from a plugin"},
      {"a prefix hit", "%4 smsc1", false, "", "smsc1", "matching prefix"},
      {"a keyword hit beats a session", "%4 smsc1 KEYWORD=*:INFO", true, "", "smsc1",
       "matching keyword"},
      {"a session found on the way beats a later connector line",
       "%4 smsc2 KEYWORD=*:*\nsmppin smsc1", true, "", "smsc3", "matching session"},
      {"a session beats a weak keyword", "%4 smsc1 WEAKKEYWORD=*:INFO", true, "", "smsc3",
       "matching session"},
      {"a weak keyword without a session", "%4 smsc1 WEAKKEYWORD=*:INFO", false, "", "smsc1",
       "matching weak keyword"},
      {"a star keyword without a session", "%4 smsc1 KEYWORD=*:*", false, "", "smsc1", "match '*'"},
      {"a connector line", "%5 smsc2\nsmppin smsc1", false, "", "smsc1", "matching connector"},
      {"nothing", "%5 smsc2", false, "", "-", "no match"},
  };
  routetarget_t *to3 = routetarget_create();
  rle_addout(to3, "smsc3", nullptr);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    kwsessions_clear();
    if (r.session) kwsession_add("4670000000", "46701234567", to3, 600);
    p->route = r.plugin_route;
    const size_t from = mark();
    routelist_t *list = read(r.list);
    EXPECT_EQ(route(list, {.keyword = "INFO"}).first, r.want);
    EXPECT_EQ(count_since(from, r.want_log), 1u);
  }
  routetarget_free(to3);
}

// A strong keyword hit with KEYWORDSESSION keeps the pair on its target: the next message of the
// pair without the keyword follows the session.
TEST_F(RoutingList, AKeywordHitStartsASession) {
  routelist_t *list = read("%4 smsc2 KEYWORD=*:INFO KEYWORDSESSION=600\n%4 smsc1");
  EXPECT_EQ(route(list, {.keyword = "INFO"}).first, "smsc2");
  EXPECT_EQ(kwsessions_count(), 1);
  EXPECT_EQ(route(list, {.keyword = "other"}).first, "smsc1") << "a prefix hit beats a session";
  routelist_t *star = read("%4 smsc3 KEYWORD=*:*\nsmppin smsc1", "star.txt");
  EXPECT_EQ(route(star, {.keyword = "other"}).first, "smsc2")
      << "the star line is passed over, the connector line loses to the session";
}

// The winning line's target goes onto the entry: user name, URL, plug-in argument and the SET:
// options, each keyword deleted first so that repeated ones give several values.
TEST_F(RoutingList, TheTargetsSettingsGoOntoTheEntry) {
  routelist_t *list = read(
      "%4 smsc1 USERNAME=bob URL=http://u:secret@127.0.0.1:1/p PLUGINARG=pa SET:ROUTE=r1 "
      "SET:VP=600");
  for (int i = 0; i < 2; i++) {
    QE *qe = nullptr;
    ASSERT_EQ(route(list, {}, &qe).first, "smsc1");
    qe_option_add(qe, DORV_KEY_ROUTE, "stale");
    EXPECT_STREQ(qe_option_get(qe, DORV_KEY_XUSERNAME), "bob");
    ASSERT_NE(qe_url(qe), nullptr) << "every message carries the URL";
    EXPECT_EQ(kyt::view(&qe_url(qe)->host), "127.0.0.1");
    EXPECT_STREQ(qe_option_get(qe, DORV_KEY_PLUGINARG), "pa");
    EXPECT_EQ(qe_option_getint(qe, DORV_KEY_VP, 0), 600);
    qe_free(qe);
  }
  EXPECT_EQ(count("secret"), 0u) << "the URL's password is hidden";
  EXPECT_EQ(count("Message using URL http://***@127.0.0.1:1/p"), 2u);
}

// Routing threads follow a pair's keyword session while another thread renews the session with
// one target, then the other: each message goes where the session pointed as it was routed, and
// no routing call reads a target the renewal has freed.
TEST_F(RoutingList, SessionsRenewedWhileTheyRoute) {
  routelist_t *list = read("%4 smsc1 KEYWORD=*:*\nsmppin smsc1");
  routetarget_t *to[2] = {routetarget_create(), routetarget_create()};
  rle_addout(to[0], "smsc2", nullptr);
  rle_addout(to[1], "smsc3", nullptr);
  kwsession_add("4670000000", "46701234567", to[0], 600);
  constexpr int kRouters = 4, kMessages = 500;
  std::atomic<int> routing{kRouters};
  std::atomic<int> elsewhere{0};
  std::vector<std::thread> routers;
  for (int t = 0; t < kRouters; t++) {
    routers.emplace_back([&] {
      for (int i = 0; i < kMessages; i++) {
        const std::string out = route(list, {.keyword = "INFO"}).first;
        if (out != "smsc2" && out != "smsc3") elsewhere++;
      }
      connector_conf_unpin();
      routing--;
    });
  }
  for (int n = 0; routing.load() > 0; n++) {
    kwsession_add("4670000000", "46701234567", to[n % 2], 600);
  }
  for (std::thread &t : routers) t.join();
  EXPECT_EQ(elsewhere.load(), 0);
  EXPECT_EQ(kwsessions_count(), 1);
  for (routetarget_t *t : to) routetarget_free(t);
}

// A "/" prefix that backtracks without end against a long address gives up at the match limit: no
// match, one summarised warning however often it happens.
TEST_F(RoutingList, ACatastrophicPrefixIsNoMatchLoggedOnce) {
  routelist_t *list = read("%/(a|aa)+$ smsc1\n%a smsc2");
  const std::string address = std::string(10000, 'a') + "b";
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(route(list, {.dest = address.c_str()}).first, "smsc2");
  }
  EXPECT_EQ(count("gave up on a text of 10001 characters"), 1u);
}

// The index over runs of plain prefix lines gives what the walk over every line gives: random
// lists of plain, "=", wildcard, keyword and connector lines, random entries.
TEST_F(RoutingList, TheIndexGivesWhatTheWalkGives) {
  std::mt19937 rng(4711);
  auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += static_cast<char>('0' + rng() % 4);
    return s;
  };
  for (int round = 0; round < 30; round++) {
    std::string text;
    const int n = 5 + static_cast<int>(rng() % 60);
    for (int i = 0; i < n; i++) {
      const char *out = std::array{"smsc1", "smsc2", "smsc3"}[rng() % 3];
      const std::string user = " USERNAME=line" + std::to_string(i);
      switch (rng() % 10) {
        case 0:
          text += "%=" + digits(1 + rng() % 4) + " " + out + user + "\n";
          break;
        case 1:
          text += "<" + digits(1 + rng() % 3) + " " + out + user + "\n";
          break;
        case 2:
          text += "%" + digits(1 + rng() % 2) + "* " + out + user + "\n";
          break;
        case 3:
          text += "%" + digits(1) + " " + out + user + " KEYWORD=*:K\n";
          break;
        case 4:
          if (rng() % 4 == 0) text += std::string("smppin ") + out + user + "\n";
          break;
        default:
          text += "%" + digits(1 + rng() % 4) + " " + out + user + "\n";
      }
    }
    routelist_t *list = read(text);
    for (int m = 0; m < 40; m++) {
      const std::string dest = digits(1 + rng() % 6);
      const std::string source = digits(1 + rng() % 5);
      Message msg{.dest = rng() % 10 ? dest.c_str() : nullptr,
                  .source = source.c_str(),
                  .keyword = rng() % 2 ? "K" : nullptr};
      std::string got[2];
      for (int indexed = 0; indexed < 2; indexed++) {
        kyt::routelist::set_indexing(indexed);
        QE *qe = nullptr;
        got[indexed] = route(list, msg, &qe).first;
        const char *user = qe_option_get(qe, DORV_KEY_XUSERNAME);
        got[indexed] += std::string("/") + (user ? user : "");
        qe_free(qe);
      }
      ASSERT_EQ(got[1], got[0]) << text << "dest " << dest << " source " << source;
    }
  }
}

// ---- Threads ----

// Eight threads route through LB targets while refreshes read the lists again and swap them in:
// every message finds an out, and the walkers never see a list half read.
TEST_F(RoutingList, RoutingGoesOnDuringRefreshes) {
  kyt::test::write_file(kytdir.file("global.txt"), "");
  std::string text;
  for (int i = 0; i < 40; i++) text += "%" + std::to_string(100 + i) + " smsc1,smsc2 LB\n";
  text += "%4 smsc1,smsc2,smsc3 LB\n";
  kyt::test::write_file(kytdir.file("global.txt"), text);
  pass("ROUTING=global.txt\n");
  routelist_refresh(conf);
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::atomic<int> routed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        QE *qe = message({});
        if (!routelist_route(nullptr, nullptr, qe, nullptr)) misses++;
        routed++;
        qe_free(qe);
      }
    });
  }
  for (int i = 0; i < 8; i++) routelist_refresh(conf);
  EXPECT_TRUE(kyt::test::eventually([&] { return routed.load() >= 400; }));
  stop = true;
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(misses.load(), 0);
}

// Several threads meet a new AUROUTELIST list at once: it is read once, and every thread routes
// through it whole.
TEST_F(RoutingList, ANewListIsReadOnce) {
  std::string text;
  for (int i = 0; i < 500; i++) text += "%" + std::to_string(1000 + i) + " smsc1\n";
  text += "%4 smsc2\n";
  kyt::test::write_file(kytdir.file("user.txt"), text);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&] {
      routelist_t *list = routelist_load(nullptr, "user.txt");
      routelist_loadall();
      QE *qe = message({});
      connector_t *out = routelist_route(nullptr, list, qe, nullptr);
      if (!out || std::string(out->name) != "smsc2") wrong++;
      qe_free(qe);
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(count("routing file `user.txt' has 501 lines"), 1u);
}

}  // namespace
