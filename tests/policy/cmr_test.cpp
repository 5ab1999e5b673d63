// Concatenation routing: which later parts follow the route remembered for a multipart message
// (by reference and destination), when a remembered route goes, what it carries to the parts,
// and threads sharing the remembered routes while the expiry sweep runs.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/url.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/routelisttype.h"
#include "support/connectorfixture.h"
#include "support/tempdir.h"

namespace {

class Cmr : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    dorv_init_options();
    setenv("KYTDIR", kytdir.path().c_str(), 1);
    dynconf3_init();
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

}  // namespace
