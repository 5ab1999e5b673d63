// Concatenation routing: which later parts follow the route remembered for a multipart message
// (by reference and destination), when a remembered route goes, threads sharing the remembered
// routes while the expiry sweep runs, and multipart messages end to end: from a line-protocol
// client through a CMR connector whose routing list balances two outgoing connectors to their
// scripted centres, with the route's settings on every part.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorlists.h"
#include "connector/connectorqueue.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/url.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/qeinfo-db.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "message/storesettings.h"
#include "plugin/plugin.h"
#include "policy/dlrtype.h"
#include "policy/routelisttype.h"
#include "support/connectorfixture.h"
#include "support/installation.h"
#include "support/linedriver.h"
#include "support/linepeer.h"
#include "support/lineroad.h"
#include "support/loopback.h"
#include "support/qestore.h"
#include "support/queuestate.h"
#include "support/tempdir.h"

namespace {

class Cmr : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    kyt::test::open_installation(kytdir);
    in = make("in", CONNECTOR_TYPE_INCOMING);
    connector_setflags(in, 0, CONNECTOR_FLAG_CMR);
    plain = make("plain", CONNECTOR_TYPE_INCOMING);
    smsc1 = make("smsc1");
    smsc2 = make("smsc2");
    cc = connector_createchild(in);
    plaincc = connector_createchild(plain);
  }
  void TearDown() override {
    cmr_destroy();
    routelist_shutdown();
    dynconf3_use(nullptr);
    dynconf3_destroy();
    unsetenv("KYTDIR");
    ConnectorFixture::TearDown();
    dorv_options_shutdown();
  }

  // The active configuration: server.cfg holding `lines`.
  void configure(const std::string &lines) {
    kyt::test::write_file(kytdir.file("server.cfg"), lines);
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    dynconf3_use(conf);
  }

  // Part `seq` of `parts` of message `ref`; dest NULL: no destination.
  static QE *part(int ref, int seq, int parts, const char *dest = "4670123") {
    QE *qe = qe_create();
    qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
    if (dest) qe_option_add(qe, DORV_KEY_DESTADDR, dest);
    qe_option_add(qe, DORV_KEY_CONNECTOR, "in");
    qe_option_addint(qe, DORV_KEY_CONCATSMSREF, ref);
    qe_option_addint(qe, DORV_KEY_CONCATSMSSEQ, seq);
    qe_option_addint(qe, DORV_KEY_CONCATSMSMAX, parts);
    return qe;
  }

  // The first part routed to `out` and remembered.
  void first(connector_t *out, int ref = 17, const char *dest = "4670123", int parts = 3,
             connector_t *from = nullptr, const routetarget_t *target = nullptr) {
    QE *qe = part(ref, 1, parts, dest);
    cmr_add_target(qe, from ? from : in, out, target);
    qe_free0(qe);
  }

  // Where a later part goes: the connector's name, or "-" for no remembered route.
  std::string follow(int ref = 17, const char *dest = "4670123", int parts = 3,
                     connectorchild_t *kid = nullptr) {
    QE *qe = part(ref, 2, parts, dest);
    connector_t *c = cmr_route(kid ? kid : cc, qe);
    qe_free0(qe);
    return c ? c->name : "-";
  }

  kyt::test::TempDir kytdir;
  connector_t *in = nullptr, *plain = nullptr, *smsc1 = nullptr, *smsc2 = nullptr;
  connectorchild_t *cc = nullptr, *plaincc = nullptr;
};

TEST_F(Cmr, LaterPartsFollowTheFirstUntilTheLast) {
  first(smsc2);
  EXPECT_EQ(cmr_size(), 1);
  EXPECT_EQ(follow(), "smsc2");
  EXPECT_EQ(cmr_size(), 1);
  EXPECT_EQ(follow(), "smsc2");
  EXPECT_EQ(cmr_size(), 0) << "the third of three parts takes the route with it";
  EXPECT_EQ(follow(), "-") << "a fourth message with reference 17 is routed afresh";
  EXPECT_EQ(count("in add entry for qe  to smsc2"), 1u);
  EXPECT_EQ(count("routing qe  with destaddr `4670123' to connector `smsc2'"), 2u);
  EXPECT_EQ(count("no matching entry found for qe"), 1u);
}

// Which remembered route a part of reference 17 takes.
TEST_F(Cmr, ReferenceAndDestination) {
  struct Row {
    const char *first_dest;  // NULL: the first part had none
    const char *part_dest;
    int part_ref;
    const char *expect;
    const char *why;
  } rows[] = {
      {"4670123", "4670123", 17, "smsc1", "the same message"},
      {"4670123", "4670999", 17, "-", "another destination"},
      {"4670123", "4670123", 18, "-", "another reference"},
      {nullptr, "4670999", 17, "smsc1", "a route without destination takes any"},
      {"4670123", nullptr, 17, "smsc1", "a part without destination takes one of its reference"},
      {nullptr, nullptr, 17, "smsc1", "neither has one"},
  };
  for (const Row &r : rows) {
    first(smsc1, 17, r.first_dest);
    EXPECT_EQ(follow(r.part_ref, r.part_dest), r.expect) << r.why;
    cmr_destroy();
  }

  // One reference to two destinations: two routes; one without destination serves the rest.
  first(smsc1, 17, "4670123");
  first(smsc2, 17, "4670456");
  first(smsc2, 17, nullptr, 5);
  EXPECT_EQ(follow(17, "4670123"), "smsc1");
  EXPECT_EQ(follow(17, "4670456"), "smsc2");
  EXPECT_EQ(follow(17, "4670123"), "smsc1");
  EXPECT_EQ(follow(17, "4670123"), "smsc2") << "its route went with its third part";
  EXPECT_EQ(follow(17, nullptr), "smsc2") << "no destination prefers the route without one";
  EXPECT_EQ(cmr_size(), 2);
  cmr_destroy();

  // Two messages with one reference and destination at once: the older one's route serves first.
  first(smsc1, 17, "4670777");
  first(smsc2, 17, "4670777");
  EXPECT_EQ(follow(17, "4670777"), "smsc1");
  EXPECT_EQ(follow(17, "4670777"), "smsc1");
  EXPECT_EQ(follow(17, "4670777"), "smsc2");
}

TEST_F(Cmr, WhatIsNotRemembered) {
  first(smsc1, 17, "4670123", 1);
  EXPECT_EQ(cmr_size(), 0) << "a single part";
  first(smsc1, 17, "4670123", -1);
  EXPECT_EQ(cmr_size(), 0) << "no concatenation";
  first(smsc1, 17, "4670123", 3, plain);
  EXPECT_EQ(cmr_size(), 0) << "a connector without CMR";
  first(nullptr);
  EXPECT_EQ(cmr_size(), 0) << "no outgoing connector";

  first(smsc1);
  EXPECT_EQ(follow(17, "4670123", 3, plaincc), "-") << "a part on a connector without CMR";
  EXPECT_EQ(follow(17, "4670123", 1), "-") << "a single-part message";
  EXPECT_EQ(cmr_size(), 1) << "neither counted";
  connector_setflags(smsc1, 1, CONNECTOR_FLAG2_REMOVED);
  EXPECT_EQ(follow(), "-") << "a remembered connector that is gone";
}

std::string text(const QE *qe, int key) {
  int len = 0;
  const char *t = qe_option_get2(qe, key, &len);
  return t ? std::string(t, static_cast<size_t>(len)) : "";
}

// What a routing-list line sets on the first part it routes reaches the parts that follow it,
// URL and plug-in argument included.
TEST_F(Cmr, TheRoutesSettingsReachEveryPart) {
  kyt::test::write_file(kytdir.file("settings.txt"),
                        "in smsc1 USERNAME=bob,SET:SERVICETYPE=cmr,SET:SERVICETYPE=two,"
                        "PLUGINARG=tag,URL=http://127.0.0.1:9/cmr\n");
  routelist_init(0);
  routelist_t *list = routelist_load(nullptr, "settings.txt");
  ASSERT_EQ(routelist_loadall(), 1);
  for (int seq = 1; seq <= 3; seq++) {
    QE *qe = part(17, seq, 3);
    qe_option_add(qe, DORV_KEY_SERVICETYPE, "from the client");
    connector_t *out = seq == 1 ? routelist_route(cc, list, qe, nullptr) : cmr_route(cc, qe);
    EXPECT_EQ(out, smsc1) << "part " << seq;
    EXPECT_EQ(text(qe, DORV_KEY_XUSERNAME), "bob") << "part " << seq;
    EXPECT_EQ(text(qe, DORV_KEY_PLUGINARG), "tag") << "part " << seq;
    EXPECT_NE(qe_url(qe), nullptr) << "part " << seq;
    std::vector<std::string> services;
    qe_foreach_keyed_option(
        qe, DORV_KEY_SERVICETYPE,
        [](dorv_option_t *o, void *arg) {
          static_cast<std::vector<std::string> *>(arg)->push_back(dorv_option_get(o));
        },
        &services);
    EXPECT_EQ(services, (std::vector<std::string>{"cmr", "two"})) << "part " << seq;
    qe_free0(qe);
  }
  EXPECT_EQ(cmr_size(), 0);
}

TEST_F(Cmr, ExpiryOnTheMonotonicClock) {
  configure("");  // CMREXPIRE 60 by default
  first(smsc1, 17);
  log.advance_monotonic(30 * log.kSecond);
  first(smsc2, 18);
  log.advance_monotonic(30 * log.kSecond);
  cmr_expire();
  EXPECT_EQ(cmr_size(), 2) << "60 seconds old: not yet";
  log.advance_monotonic(log.kSecond);
  cmr_expire();
  EXPECT_EQ(cmr_size(), 1);
  EXPECT_EQ(count("cmr_expire: 1 expired"), 1u);
  EXPECT_EQ(follow(17), "-");
  EXPECT_EQ(follow(18), "smsc2");

  dynconf3_use(nullptr);
  configure("CMREXPIRE=0\n");
  log.advance_monotonic(1000000 * log.kSecond);
  cmr_expire();
  EXPECT_EQ(cmr_size(), 1) << "with CMREXPIRE 0 a route stays until its last part";
  EXPECT_EQ(follow(18), "smsc2");
  EXPECT_EQ(cmr_size(), 0);
}

// Routing threads of several connectors share the routes while the sweep runs.
TEST_F(Cmr, ThreadsAndTheSweep) {
  log.apply_loglevel(XLOG_INFO);
  configure("CMREXPIRE=1\n");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      connector_t *out = t % 2 ? smsc1 : smsc2;
      for (int i = 0; i < 200; i++) {
        const int ref = t * 1000 + i;
        first(out, ref, "4670123", 3);
        if (follow(ref) != out->name) wrong++;
        if (follow(ref) != out->name) wrong++;
      }
    });
  }
  std::thread sweeper([&] {
    for (int i = 0; i < 200; i++) cmr_expire();
  });
  for (std::thread &t : threads) t.join();
  sweeper.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(cmr_size(), 0);
}

// ---- End to end ----

// The incoming CMR connector: its texts begin with the concatenation reference, the number of
// parts and the part's number, which PARSEMESSAGE turns into the entry's header.
class CmrEndToEnd : public kyt::test::LineRoad {
 protected:
  void incoming(const std::string &lines) {
    LineRoad::incoming(
        lines,
        [](connectorconf_t *cf) {
          cf->parsemessage = xstrdup("CONCATSMSREF CONCATSMSMAX CONCATSMSSEQ MESSAGE");
        },
        CONNECTOR_FLAG_CMR);
  }
};

TEST_F(CmrEndToEnd, EveryPartLeavesByTheFirstPartsConnector) {
  outgoing("smsc1");
  outgoing("smsc2");
  // The line's SET: shows at the centres: every part leaves with the source it sets.
  incoming("in smsc1,smsc2 LB,USERNAME=bob,SET:SOURCEADDR=4679999\n");
  // Balanced one by one, single messages (one part) alternate; parts follow their first part.
  submit("4670123", "17 3 1 A1");  // smsc1, remembered
  submit("4670555", "0 1 1 x1");   // smsc2
  submit("4670123", "17 3 2 A2");  // smsc1 by the remembered route
  EXPECT_EQ(cmr_size(), 1);
  submit("4670123", "17 3 3 A3");  // smsc1; the route goes with the last part
  EXPECT_EQ(cmr_size(), 0);
  submit("4670555", "0 1 1 x2");   // smsc1
  submit("4670123", "17 3 1 B1");  // smsc2: the same reference again is a new message
  submit("4670999", "17 2 1 C1");  // smsc1: the same reference to another destination
  EXPECT_EQ(cmr_size(), 2);
  submit("4670123", "17 3 2 B2");  // smsc2
  submit("4670999", "17 2 2 C2");  // smsc1
  submit("4670123", "17 3 3 B3");  // smsc2
  EXPECT_EQ(cmr_size(), 0);

  EXPECT_EQ(received("smsc1", 6, "4679999"),
            (std::vector<std::string>{"A1", "A2", "A3", "x2", "C1", "C2"}));
  EXPECT_EQ(received("smsc2", 4, "4679999"), (std::vector<std::string>{"x1", "B1", "B2", "B3"}));
}

}  // namespace
