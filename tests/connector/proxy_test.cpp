// Proxy sessions. The pairing rules, the partner choice and the tear-down rules on instance records
// whose threads do not run; then whole sessions: a client of the test line protocol on an incoming
// proxy connector, scripted message centres behind the outgoing connectors a and b, every instance
// a real thread.
#include "connector/proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorconnect.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorlists.h"
#include "connector/connectorqueue.h"
#include "connector/connectorreceive.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/url.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/storesettings.h"
#include "policy/dlrtype.h"
#include "support/connectorfixture.h"
#include "support/linedriver.h"
#include "support/linepeer.h"
#include "support/loopback.h"
#include "support/qestore.h"
#include "support/queuestate.h"
#include "support/tempdir.h"

namespace {

using kyt::test::LinePeer;
using kyt::test::LinePeerRule;
using kyt::test::lineproto::Kind;

LinePeerRule rule(int status, int delay_ms = 0, bool silent = false) {
  LinePeerRule r;
  r.status = status;
  r.delay_ms = delay_ms;
  r.silent = silent;
  return r;
}

// The connector names of an instance's partners, "a,0 b,0" style.
std::string partners(connectorchild_t *cc) {
  std::string out;
  pbuf_t *ccs = proxy_get_proxy_ccs(cc);
  for (int i = 0; i < pbuf_size(ccs); i++) {
    auto p = static_cast<connectorchild_t *>(pbuf_getat(ccs, i));
    if (!out.empty()) out += ' ';
    out += std::string(connector_name(p->connector)) + "," + std::to_string(p->instance);
  }
  pbuf_free(ccs);
  return out;
}

// Connectors over the real queue state: message ids, the queue-entry and status stores.
class ProxyBase : public kyt::test::QueueStateFixture {};

// ---- Rules on instance records ----

class Pairing : public ProxyBase {
 protected:
  // The incoming connector "in" with PROXY `value`, and outgoing connectors with instance
  // records (no threads), as many as given per name.
  void build(const char *value, std::vector<std::pair<const char *, int>> outgoing) {
    in = make("in", CONNECTOR_TYPE_INCOMING);
    reconfigure(in, [&](connectorconf_t *cf) { cf->proxies = proxy_parse(value); });
    connector_setflags(in, 0, CONNECTOR_FLAG_CMR);
    for (auto [name, n] : outgoing) {
      connector_t *c = make(name);
      for (int i = 0; i < n; i++) connector_createchild(c);
    }
  }
  connectorchild_t *master() { return connector_createchild(in); }

  static QE *entry(int more = 0) {
    QE *qe = qe_create();
    qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
    if (more) qe_option_replaceint(qe, DORV_KEY_MMS, more);
    return qe;
  }
  // The partner connector chosen for the entry (consumed), "" for none.
  static std::string target(connectorchild_t *m, QE *qe, connector_t *wanted = nullptr) {
    int instance = -1;
    connector_t *c = proxy_nextroutingtarget(m, qe, &instance, wanted);
    qe_free(qe);
    return c ? std::string(connector_name(c)) + "," + std::to_string(instance) : "";
  }

  connector_t *in = nullptr;
};

// Successive sessions of one connector, each keeping its partner: which instance each gets.
TEST_F(Pairing, FailoverAndLoadBalancingChooseByTheirRules) {
  struct Row {
    const char *value;
    std::vector<std::pair<const char *, int>> outgoing;
    std::vector<std::string> sessions;
    const char *why;
  } rows[] = {
      {"a,b",
       {{"a", 1}, {"b", 1}},
       {"a,0", ""},
       "failover takes a only: busy a is no reason for b"},
      {"a,b", {{"a", 2}, {"b", 1}}, {"a,0", "a,1"}, "failover: every session on a while it can"},
      {"x,b", {{"b", 2}}, {"b,0", "b,1"}, "a name that does not resolve is passed over"},
      {"a,b/LB", {{"a", 2}, {"b", 2}}, {"a,0", "b,0", "a,1", "b,1"}, "load balancing alternates"},
      {"a,x,b/LB",
       {{"a", 2}, {"b", 2}},
       {"a,0", "b,0", "a,1", "b,1"},
       "an unresolvable name in between costs one step, never b's turn"},
      {"x,y", {}, {"", ""}, "nothing resolves: no pairing"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    build(r.value, r.outgoing);
    for (const std::string &want : r.sessions) {
      connectorchild_t *m = master();
      EXPECT_EQ(connector_getproxyinstance(m), want.empty() ? 0 : 1);
      EXPECT_EQ(partners(m), want);
      EXPECT_EQ(cc_getproxystate(m), want.empty() ? PROXY_FREE : PROXY_CONNECTED);
    }
    connectors_clear();
    connector_init();
  }
  EXPECT_GE(count("can't find proxy connector `x'"), 1u);
  EXPECT_GE(count("can't find free proxy instance on connector a"), 1u);
}

// A claim takes only an idle, free, unaborted instance and clears its proxy flags; the slave
// follows the master's raw relay bit.
TEST_F(Pairing, AClaimTakesOnlyAnIdleFreeInstance) {
  build("a", {{"a", 3}});
  connectorchild_t *busy = connector_getchild(connector_getbyname("a"), 0);
  cc_setstate(busy, OVKTHREADSTATE_BOUND);
  connectorchild_t *aborted = connector_getchild(connector_getbyname("a"), 1);
  cc_setflags(aborted, CC_FLAG_ABORT);
  connectorchild_t *free_one = connector_getchild(connector_getbyname("a"), 2);
  cc_setproxyflag(free_one, PROXY_FLAG_LOGGEDOUT | PROXY_FLAG_MASTER_GOING);
  connectorchild_t *m = master();
  cc_setproxyflag(m, PROXY_FLAG_RAW);
  ASSERT_EQ(connector_getproxyinstance(m), 1);
  EXPECT_EQ(partners(m), "a,2");
  EXPECT_EQ(partners(free_one), "in,0");
  EXPECT_EQ(cc_getproxystate(free_one), PROXY_CONNECTING);
  EXPECT_EQ(cc_getproxyflags(free_one), PROXY_FLAG_RAW);
  EXPECT_EQ(cc_getproxystate(busy), PROXY_FREE);
  EXPECT_EQ(cc_getproxystate(aborted), PROXY_FREE);
}

// A claimed instance is woken to connect before its master pairs with it: when its session ends
// in between (the centre hung up), it is free again, perhaps claimed by another master, and the
// late pairing must not take it. A master that kept it would forward its client's login to an
// instance that answers somebody else, or nobody, and the client would never hear back.
TEST_F(Pairing, AnInstanceThatEndedBeforeThePairingIsNotPaired) {
  build("a", {{"a", 1}});
  connector_t *a = connector_getbyname("a");
  connectorchild_t *first = master();
  uint64_t claim = 0;
  connectorchild_t *slave = proxy_find_free_child(first, a, &claim);
  ASSERT_EQ(slave, connector_getchild(a, 0));
  proxy_disconnect_me(slave);
  ASSERT_EQ(cc_getproxystate(slave), PROXY_FREE);
  EXPECT_EQ(proxy_connect_claimed(first, slave, claim), 0);
  EXPECT_EQ(partners(first), "");
  EXPECT_EQ(partners(slave), "");
  EXPECT_EQ(cc_getproxystate(slave), PROXY_FREE);

  // Its session has begun to end (it is marked) when the pairing comes.
  ASSERT_EQ(proxy_find_free_child(first, a, &claim), slave);
  cc_setproxyflag(slave, PROXY_FLAG_DISCONNECTING);
  EXPECT_EQ(proxy_connect_claimed(first, slave, claim), 0);
  EXPECT_EQ(partners(slave), "");
  proxy_disconnect_me(slave);

  // Claimed and paired by a second master meanwhile: the first one's pairing leaves it there.
  ASSERT_EQ(proxy_find_free_child(first, a, &claim), slave);
  proxy_disconnect_me(slave);
  connectorchild_t *second = master();
  ASSERT_EQ(connector_getproxyinstance(second), 1);
  EXPECT_EQ(proxy_connect_claimed(first, slave, claim), 0);
  EXPECT_EQ(partners(first), "");
  EXPECT_EQ(partners(second), "a,0");
  EXPECT_EQ(partners(slave), "in,1");
  EXPECT_EQ(cc_getproxystate(first), PROXY_FREE);

  // A claim that holds pairs, also when the instance has connected meanwhile.
  proxy_disconnect_me(second);
  connector_clearmyproxy(slave);
  ASSERT_EQ(proxy_find_free_child(first, a, &claim), slave);
  cc_setproxystate(slave, PROXY_CONNECTED);
  EXPECT_EQ(proxy_connect_claimed(first, slave, claim), 1);
  EXPECT_EQ(partners(first), "a,0");
  EXPECT_EQ(partners(slave), "in,0");
}

// The flag word is changed without a lock: bits set and cleared by threads at once are none of them
// lost, and each change answers with a word that has it.
TEST_F(Pairing, FlagBitsChangedAtOnceAreAllKept) {
  build("a", {{"a", 1}});
  connectorchild_t *m = master();
  cc_setproxyflag(m, PROXY_FLAG_ANSWERED);
  std::atomic<int> wrong{0};
  auto toggle = [&](int bit) {
    for (int i = 0; i < 5000; i++) {
      if (!(cc_setproxyflag(m, bit) & bit)) wrong++;
      if (cc_clearproxyflag(m, bit) & bit) wrong++;
    }
    cc_setproxyflag(m, bit);
  };
  std::thread raw(toggle, PROXY_FLAG_RAW);
  std::thread multi(toggle, PROXY_FLAG_MULTI);
  raw.join();
  multi.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(cc_getproxyflags(m), PROXY_FLAG_ANSWERED | PROXY_FLAG_RAW | PROXY_FLAG_MULTI);
}

// MULTI: one instance of each resolvable partner connector; a connector without a free one is
// skipped, and the session counts as paired even with none.
TEST_F(Pairing, MultiTakesOneInstanceOfEachConnector) {
  build("a,x,b/MULTI", {{"a", 1}, {"b", 2}});
  connectorchild_t *first = master();
  ASSERT_EQ(connector_getproxyinstance(first), 1);
  EXPECT_EQ(partners(first), "a,0 b,0");
  connectorchild_t *second = master();
  ASSERT_EQ(connector_getproxyinstance(second), 1);
  EXPECT_EQ(partners(second), "b,1");
  EXPECT_EQ(count("no free child for connector a"), 1u);
  connectorchild_t *third = master();
  EXPECT_EQ(connector_getproxyinstance(third), 1);
  EXPECT_EQ(partners(third), "");
}

// The partner of each entry of a session with partners a and b.
TEST_F(Pairing, EachEntryGoesToTheRightPartner) {
  build("a,b/MULTI", {{"a", 1}, {"b", 1}});
  connectorchild_t *m = master();
  ASSERT_EQ(connector_getproxyinstance(m), 1);
  connector_t *b = connector_getbyname("b");
  EXPECT_EQ(target(m, entry()), "a,0") << "the search starts at the first";
  EXPECT_EQ(target(m, entry()), "b,0") << "and goes round";
  EXPECT_EQ(target(m, entry(1)), "b,0") << "more to send: the same partner";
  EXPECT_EQ(target(m, entry(1)), "b,0");
  EXPECT_EQ(target(m, entry()), "a,0");
  EXPECT_EQ(target(m, entry(), b), "b,0") << "a wanted connector";
  EXPECT_EQ(proxy_routingtarget(m), b);
  // The partner used last goes away: the next of a batch falls back to the search.
  cc_setproxyflag(connector_getchild(b, 0), PROXY_FLAG_DISCONNECTING);
  EXPECT_EQ(target(m, entry(1)), "a,0") << "a gone partner is never used";
  EXPECT_EQ(target(m, entry(), b), "") << "the wanted connector has no usable partner";
  cc_setproxystate(connector_getchild(connector_getbyname("a"), 0), PROXY_FREE);
  EXPECT_EQ(target(m, entry()), "") << "no usable partner at all";
}

// A batch's next message (MMS) goes to the partner used last; once partners went and `current`
// points past the end of the list, it is brought into range first: the message goes to a partner
// still paired, never to one that left.
TEST_F(Pairing, MoreMessagesAfterPartnersLeftStayInRange) {
  build("a,b,c/MULTI", {{"a", 1}, {"b", 1}, {"c", 1}});
  connectorchild_t *m = master();
  ASSERT_EQ(connector_getproxyinstance(m), 1);
  EXPECT_EQ(target(m, entry()), "a,0");
  EXPECT_EQ(target(m, entry()), "b,0");
  EXPECT_EQ(target(m, entry()), "c,0") << "the last of three partners";
  for (const char *gone : {"b", "c"})
    proxy_unlink(connector_getchild(connector_getbyname(gone), 0));
  EXPECT_EQ(partners(m), "a,0");
  EXPECT_EQ(target(m, entry(1)), "a,0") << "the one partner left";
  EXPECT_EQ(target(m, entry(1)), "a,0");
}

// The parts of one concatenated message follow their first part's partner.
TEST_F(Pairing, PartsOfOneMessageFollowTheFirst) {
  build("a,b/MULTI", {{"a", 1}, {"b", 1}});
  connectorchild_t *m = master();
  ASSERT_EQ(connector_getproxyinstance(m), 1);
  auto part = [](int seq) {
    QE *qe = entry();
    qe->udh = udh_create(0);
    qe->udh->concatref = 77;
    qe->udh->concatmax = 3;
    qe->udh->concatseq = seq;
    return qe;
  };
  EXPECT_EQ(target(m, part(1)), "a,0");
  EXPECT_EQ(target(m, entry()), "b,0") << "another message takes the next partner";
  EXPECT_EQ(target(m, part(2)), "a,0");
  EXPECT_EQ(target(m, part(3)), "a,0");
}

// Queries and cancels go to the partner whose MESSAGEID_PREFIX begins the id.
TEST_F(Pairing, MessageIdPrefixNamesThePartner) {
  build("a,b,c/MULTI", {{"a", 1}, {"b", 1}, {"c", 1}});
  reconfigure(connector_getbyname("b"),
              [](connectorconf_t *cf) { cf->messageid_prefix = xstrdup("B-"); });
  reconfigure(connector_getbyname("c"),
              [](connectorconf_t *cf) { cf->messageid_prefix = xstrdup("C-"); });
  connectorchild_t *m = master();
  ASSERT_EQ(connector_getproxyinstance(m), 1);
  struct Row {
    const char *id;
    const char *want;
  } rows[] = {{"C-123", "c"}, {"B-9", "b"}, {"X-1", nullptr}, {"C", nullptr}, {nullptr, nullptr}};
  for (const Row &r : rows) {
    connector_t *c = proxy_get_for_messageid(m, r.id);
    EXPECT_EQ(c ? connector_name(c) : nullptr, r.want ? connector_getbyname(r.want)->name : nullptr)
        << (r.id ? r.id : "(none)");
  }
}

// What the master's driver was given through its answer functions.
struct Answers {
  static inline std::vector<std::pair<int, int>> got;  // (trn, status or -1 without entry)
  static inline std::vector<int> instance;
  static void record(connectorchild_t *, QE *qe, int trn) {
    got.emplace_back(trn, qe ? qe_option_getint(qe, DORV_KEY_STATUS, -1) : -1);
    instance.push_back(qe ? qe->instance : -2);
    qe_free(qe);
  }
};

// The client's login goes to every partner, never to the store or into a log line in clear; the
// first answer reaches the client, a second does not; a fatal one still does and marks the
// master going.
TEST_F(Pairing, TheFirstLoginAnswerReachesTheClient) {
  for (const bool fatal : {false, true}) {
    SCOPED_TRACE(fatal ? "fatal" : "accepted");
    Answers::got.clear();
    Answers::instance.clear();
    build("a,b/MULTI", {{"a", 1}, {"b", 1}});
    connectorchild_t *m = master();
    ASSERT_EQ(connector_getproxyinstance(m), 1);
    cc_setbindtype(m, BINDTYPE_TX);
    QE *login = connector_createqe(m);
    qe_option_replaceint(login, DORV_KEY_MSGTYPE, DORV_MSGTYPE_LOGIN);
    qe_option_replace(login, DORV_KEY_USERNAME, "client");
    qe_option_replace(login, DORV_KEY_PASSWORD, "s3cr3t-pw");
    ASSERT_EQ(proxy_login(m, login, 41, Answers::record), 0);
    connectorchild_t *sa = connector_getchild(connector_getbyname("a"), 0);
    connectorchild_t *sb = connector_getchild(connector_getbyname("b"), 0);
    for (connectorchild_t *s : {sa, sb}) {
      EXPECT_EQ(connector_queuesize(s->connector, 0, 0), 1);
      EXPECT_EQ(cc_getbindtype(s), BINDTYPE_TX) << "the partner binds as the client did";
    }
    ASSERT_EQ(persistfiles, 1);
    EXPECT_TRUE(kyt::test::QeStore::ids().empty()) << "a login is never stored";
    EXPECT_EQ(events("in", "s3cr3t-pw"), 0u);
    EXPECT_EQ(count("s3cr3t-pw"), 0u) << "no log line shows the password";

    QE *answer = qe_create();
    qe_option_replaceint(answer, DORV_KEY_STATUS, fatal ? 98 : 0);
    proxy_login_reply(sb, answer, fatal);
    answer = qe_create();
    qe_option_replaceint(answer, DORV_KEY_STATUS, 5);
    proxy_login_reply(sa, answer, 0);
    ASSERT_EQ(Answers::got.size(), 1u);
    EXPECT_EQ(Answers::got[0], std::make_pair(41, fatal ? 98 : 0));
    EXPECT_EQ(Answers::instance[0], m->instance);
    EXPECT_EQ(cc_getproxystate(sb), fatal ? PROXY_CONNECTING : PROXY_SLAVE);
    EXPECT_EQ(cc_getproxyflags(m) & PROXY_FLAG_DISCONNECTING, fatal ? PROXY_FLAG_DISCONNECTING : 0);
    connectors_clear();
    connector_init();
  }
}

// Tear-down: a logout is answered with the last slave; a slave that goes disconnects a master
// it leaves without slaves, unless the master is going anyway.
TEST_F(Pairing, SlavesLeavingTheirMasterByTheRules) {
  build("a,b/MULTI", {{"a", 3}, {"b", 3}});
  Answers::got.clear();
  // A logout with two slaves: answered once both have gone.
  connectorchild_t *m = master();
  ASSERT_EQ(connector_getproxyinstance(m), 1);
  pbuf_t *slaves = proxy_get_proxy_ccs(m);
  ASSERT_EQ(pbuf_size(slaves), 2);
  auto s1 = static_cast<connectorchild_t *>(pbuf_getat(slaves, 0));
  auto s2 = static_cast<connectorchild_t *>(pbuf_getat(slaves, 1));
  pbuf_free(slaves);
  proxy_logout(m, nullptr, 77, Answers::record);
  EXPECT_EQ(proxy_logout_pending(m), 1);
  EXPECT_TRUE(cc_getproxyflags(s1) & PROXY_FLAG_DISCONNECTING) << "the slaves are told to go";
  EXPECT_EQ(proxy_disconnect_me(s1), 1);
  EXPECT_TRUE(Answers::got.empty());
  EXPECT_EQ(partners(m), "b,0");
  EXPECT_EQ(proxy_disconnect_me(s2), 1);
  ASSERT_EQ(Answers::got.size(), 1u);
  EXPECT_EQ(Answers::got[0], std::make_pair(77, -1));
  EXPECT_EQ(proxy_logout_pending(m), 0);
  EXPECT_EQ(cc_getproxystate(s1), PROXY_FREE);
  EXPECT_TRUE(cc_getflags(s2) & CC_FLAG_ABORT) << "its connection is aborted";

  // A master whose slaves go one by one: left alone while one remains, disconnected after the
  // last.
  connectorchild_t *lone = master();
  ASSERT_EQ(connector_getproxyinstance(lone), 1);
  slaves = proxy_get_proxy_ccs(lone);
  ASSERT_EQ(pbuf_size(slaves), 2);
  auto s3 = static_cast<connectorchild_t *>(pbuf_getat(slaves, 0));
  auto s4 = static_cast<connectorchild_t *>(pbuf_getat(slaves, 1));
  pbuf_free(slaves);
  proxy_disconnect_me(s3);
  EXPECT_FALSE(cc_getproxyflags(lone) & PROXY_FLAG_DISCONNECTING);
  EXPECT_EQ(count("slaves remain, but probably dying"), 1u) << "the other is still connecting";
  proxy_disconnect_me(s4);
  EXPECT_TRUE(cc_getproxyflags(lone) & PROXY_FLAG_DISCONNECTING);
  EXPECT_EQ(partners(lone), "");

  // The master's session ends: every slave is told to go.
  connectorchild_t *pair = master();
  ASSERT_EQ(connector_getproxyinstance(pair), 1);
  EXPECT_EQ(partners(pair), "a,2 b,2");
  EXPECT_EQ(proxy_disconnect_me(pair), 1);
  connectorchild_t *s5 = connector_getchild(connector_getbyname("b"), 2);
  EXPECT_TRUE(cc_getproxyflags(s5) & PROXY_FLAG_DISCONNECTING);
  EXPECT_EQ(partners(s5), "");
  EXPECT_EQ(cc_getproxystate(pair), PROXY_CONNECTED) << "its own session sets it free";
}

// What no partner will answer fails to the client: a message still queued for a partner that
// leaves runs its completion hook with the partner-gone status, and so does the login of a master
// left without partners before any answered; a later session of the master never answers for an
// earlier one; a login that no partner can take fails at once.
TEST_F(Pairing, WhatNoPartnerAnswersFailsToTheClient) {
  static std::vector<int> hooked;
  hooked.clear();
  Answers::got.clear();
  build("a", {{"a", 4}});
  connector_t *a = connector_getbyname("a");
  auto login = [&](connectorchild_t *m, int trn) {
    QE *qe = connector_createqe(m);
    qe_option_replaceint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_LOGIN);
    proxy_login(m, qe, trn, Answers::record);
  };
  connectorchild_t *m = master();
  ASSERT_EQ(connector_getproxyinstance(m), 1);
  login(m, 41);
  QE *msg = entry();
  msg->post_response.hook = +[](connectorchild_t *, QE *, int status) { hooked.push_back(status); };
  ASSERT_EQ(proxy_send_to(m, msg, a, 0), ADDQE_QUEUED);
  proxy_disconnect_me(connector_getchild(a, 0));
  EXPECT_EQ(hooked, std::vector<int>{PROXY_STATUS_PARTNER_GONE});
  ASSERT_EQ(Answers::got.size(), 1u);
  EXPECT_EQ(Answers::got[0], std::make_pair(41, PROXY_STATUS_PARTNER_GONE));
  EXPECT_TRUE(cc_getproxyflags(m) & PROXY_FLAG_DISCONNECTING);

  // A session whose client went before its login was answered, then the next one: its partner
  // leaves before the client logs in.
  ASSERT_EQ(connector_getproxyinstance(m), 1);
  login(m, 42);
  proxy_disconnect_me(m);
  ASSERT_EQ(connector_getproxyinstance(m), 1);
  EXPECT_EQ(partners(m), "a,2");
  proxy_disconnect_me(connector_getchild(a, 2));
  EXPECT_EQ(Answers::got.size(), 1u) << "the new session has no login to answer";

  // A login no partner takes (the one it has is no longer available) fails at once.
  connector_clearmyproxy(m);
  ASSERT_EQ(connector_getproxyinstance(m), 1);
  ASSERT_EQ(partners(m), "a,3");
  cc_setproxystate(connector_getchild(a, 3), PROXY_FREE);
  login(m, 43);
  ASSERT_EQ(Answers::got.size(), 2u);
  EXPECT_EQ(Answers::got[1], std::make_pair(43, PROXY_STATUS_PARTNER_GONE));
  EXPECT_TRUE(cc_getproxyflags(m) & PROXY_FLAG_DISCONNECTING);
}

// A session loop reads its counts at the top of a pass. A partner that leaves queues the client's
// answer and only then marks the master for closing: a master that sees the mark with counts read
// before the answer came still writes the answer before it closes.
TEST_F(Pairing, AMasterMarkedForClosingFirstWritesTheAnswerQueuedBeforeTheMark) {
  build("a", {{"a", 1}});
  connectorchild_t *m = master();
  ASSERT_EQ(connector_getproxyinstance(m), 1);
  cc_setstate(m, OVKTHREADSTATE_BOUND);
  connectorthread_t *ct = connectorthread_create(m, CT_ROLE_WRITER);
  ct_update(ct);
  {
    kyt::connector::OpListLock guard(m, kyt::connector::OpList::replies);
    pbuf_append(m->pending_replies, oppending_create());
  }
  proxy_disconnect(m);
  EXPECT_EQ(connector_should_disconnect(ct), 0);
  ct_update(ct);
  EXPECT_EQ(connector_should_disconnect(ct), 0) << "still unwritten";
  {
    kyt::connector::OpListLock guard(m, kyt::connector::OpList::replies);
    oppending_free(static_cast<oppending_t *>(pbuf_getat(m->pending_replies, 0)));
    pbuf_free(m->pending_replies);
    m->pending_replies = pbuf_create(10, 0, PBUF_NOFREE);
  }
  ct_update(ct);
  EXPECT_EQ(connector_should_disconnect(ct), 1);
  connectorthread_free_ptr(&ct);
}

// ---- Whole sessions ----

// Every session scenario runs twice: instance threads in the plain session loop, and each
// instance run by its connection state machine (CSM on every connector).
class ProxySessions : public ProxyBase, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ProxyBase::SetUp();
    xtime_set_clocks(nullptr, nullptr);
    connector_set_timing(&kPatient);
    connector_set_gentleclose_wait(500);
    persistfiles = 0;
  }
  void TearDown() override {
    connectors_clear();
    for (const connector_t *c : installed) kyt::test::linedriver_uninstall(c);
    ProxyBase::TearDown();
    connector_set_gentleclose_wait(0);
  }

  // An outgoing connector of `n` instances dialling its own centre; its requests expire unanswered
  // after `expires` seconds.
  LinePeer &partner(const char *name, int n, int expires = 30) {
    centres.push_back(std::make_unique<LinePeer>(LinePeer::Role::kCentre));
    connector_t *c = make(name);
    const std::string url = "127.0.0.1:" + std::to_string(centres.back()->port());
    reconfigure(c, [&](connectorconf_t *cf) {
      cf->full_url = url_create(url.c_str());
      cf->idletimeout = 30;
      cf->opsentexpires = expires;  // 30 is the configuration's default; 0 expires at once
    });
    connector_set_instances(c, n);
    if (GetParam()) connector_setflags(c, 2, CONNECTOR_FLAG3_CSM);
    kyt::test::linedriver_install(c);
    installed.push_back(c);
    return *centres.back();
  }
  // The incoming proxy connector of `n` instances; its sessions end after `idle` seconds without
  // traffic.
  connector_t *proxy(const char *value, int n, int idle = 0) {
    port = kyt::test::free_tcp_port();
    in = make("in", CONNECTOR_TYPE_INCOMING);
    const std::string url = "127.0.0.1:" + std::to_string(port);
    reconfigure(in, [&](connectorconf_t *cf) {
      cf->full_url = url_create(url.c_str());
      cf->proxies = proxy_parse(value);
      cf->opsentexpires = 30;
      cf->idletimeout = idle;
    });
    connector_setflags(in, 0, CONNECTOR_FLAG_CMR);
    connector_set_instances(in, n);
    if (GetParam()) connector_setflags(in, 2, CONNECTOR_FLAG3_CSM);
    kyt::test::linedriver_install(in);
    installed.push_back(in);
    return in;
  }
  std::unique_ptr<LinePeer> client() {
    auto c = std::make_unique<LinePeer>(LinePeer::Role::kClient, port);
    EXPECT_TRUE(c->connected());
    return c;
  }

  template <class Pred>
  static bool wait_for(Pred pred) {
    return kyt::test::eventually(pred);
  }
  // Waits until every instance of every connector is unpaired again; names those still paired.
  ::testing::AssertionResult all_free() {
    std::string paired;
    const bool ok = wait_for([&] {
      paired.clear();
      for (const connector_t *c : installed) {
        pbuf_t *ccs = connector_get_children(const_cast<connector_t *>(c));
        for (int i = 0; i < pbuf_size(ccs); i++) {
          auto cc = static_cast<connectorchild_t *>(pbuf_getat(ccs, i));
          if (cc_getproxystate(cc) == PROXY_FREE) continue;
          paired += std::string(" ") + connector_name(cc->connector) + "," +
                    std::to_string(cc->instance) + " role " + std::to_string(cc_getproxystate(cc)) +
                    " flags " + std::to_string(cc_getproxyflags(cc)) + " thread " +
                    std::to_string(cc->threadstate.load()) + " partners [" + partners(cc) + "]";
        }
        pbuf_free(ccs);
      }
      return paired.empty();
    });
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "still paired:" << paired;
  }

  // Under a state machine: whether the passes of `instance` ("(in,0)") began in these states, in
  // this order (others between them).
  bool walked(const std::string &instance, const std::vector<std::string> &wanted) {
    logserver_flush();
    return kyt::test::in_order(csm_pass_states(instance), wanted);
  }

  // Every connector and centre gone, for the next round of a test.
  // Waits until every instance of the partner connectors runs and waits unpaired: a client that
  // comes sooner finds an instance not yet started, and its session goes without that partner.
  bool partners_ready() {
    return wait_for([&] {
      for (const connector_t *c : installed) {
        if (c == in) continue;
        pbuf_t *ccs = connector_get_children(const_cast<connector_t *>(c));
        bool ready = pbuf_size(ccs) > 0;
        for (int i = 0; i < pbuf_size(ccs); i++) {
          auto cc = static_cast<connectorchild_t *>(pbuf_getat(ccs, i));
          ready = ready && cc->threadstate.load() == OVKTHREADSTATE_IDLE &&
                  cc_getproxystate(cc) == PROXY_FREE;
        }
        pbuf_free(ccs);
        if (!ready) return false;
      }
      return true;
    });
  }

  void restart() {
    connectors_clear();
    for (const connector_t *k : installed) kyt::test::linedriver_uninstall(k);
    installed.clear();
    centres.clear();
    connector_init();
  }

  int port = 0;
  connector_t *in = nullptr;
  std::vector<std::unique_ptr<LinePeer>> centres;
  std::vector<const connector_t *> installed;
};

// PROXY=a,b: the client logs in at a's centre with its own credentials, its submission's answer
// is a's centre's; a second client, with a busy, is not served even though b is free.
TEST_P(ProxySessions, FailoverServesThroughAOnly) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  LinePeer &ca = partner("a", 1);
  LinePeer &cb = partner("b", 1);
  proxy("a,b", 2);
  ca.set_rule(Kind::kSubmit, rule(42));
  connector_start_threads();
  ASSERT_TRUE(partners_ready());
  auto first = client();
  const int login = first->send_login("client", "pw1");
  const auto answered = first->wait_answer(login);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->status, 0);
  const auto seen = ca.wait_for(Kind::kLogin);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->user, "client");
  EXPECT_EQ(seen->password, "pw1");
  const int submit = first->send_submit("46701234567", "4670000000", "hello");
  const auto result = first->wait_answer(submit);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 42) << "the partner's centre answered it";
  EXPECT_TRUE(ca.wait_count(Kind::kSubmit, 1));
  if (GetParam()) {
    // The master's and the slave's machines took the proxy paths.
    const std::vector<std::string> master = {"GET_PROXY_IN",     "CONNECTED_IN", "BOUND",
                                             "BOUND_SEND_REPLY", "SET_BOUND",    "ACTIVE"};
    EXPECT_TRUE(walked("(in,0)", master) || walked("(in,1)", master));
    EXPECT_TRUE(walked("(a,0)", {"CONNECTED_OUT", "PROXY_BEFORE_BIND", "PROXY_BIND_OUT",
                                 "PROXY_BIND_SENT", "PROXY_SLAVE_BOUND", "SET_BOUND", "ACTIVE"}));
  }

  auto second = client();
  EXPECT_TRUE(second->wait_closed()) << "no free instance on a: the session ends at once";
  EXPECT_EQ(cb.connections(), 0);
  EXPECT_EQ(count("can't find free proxy instance on connector a"), 1u);
}

// MULTI: the first login answer reaches the client, the second is not passed on; with a fatal
// first answer the client hears the refusal and its session ends.
TEST_P(ProxySessions, MultiAnswersTheClientOnceAndAFatalAnswerEndsTheSession) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  for (const bool fatal : {false, true}) {
    SCOPED_TRACE(fatal ? "fatal" : "accepted");
    LinePeer &ca = partner("a", 1);
    LinePeer &cb = partner("b", 1);
    proxy("a,b/MULTI", 1);
    // The centres answer when told: a first, once both have the login, then b.
    ca.set_rule(Kind::kLogin, rule(0, 0, true));
    cb.set_rule(Kind::kLogin, rule(0, 0, true));
    connector_start_threads();
    ASSERT_TRUE(partners_ready()) << "both partners can take the session";
    auto c = client();
    const int login = c->send_login("client", "pw");
    const auto at_a = ca.wait_for(Kind::kLogin);
    const auto at_b = cb.wait_for(Kind::kLogin);
    ASSERT_TRUE(at_a.has_value() && at_b.has_value()) << "the login went to both";
    ASSERT_TRUE(ca.send_raw(
        kyt::test::lineproto::encoded(kyt::test::lineproto::resp(at_a->trn, fatal ? 98 : 0))));
    const auto answered = c->wait_answer(login);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->status, fatal ? 98 : 0);
    // After a fatal answer b's session may be gone already: then there is nothing to answer.
    cb.send_raw(kyt::test::lineproto::encoded(kyt::test::lineproto::resp(at_b->trn, 0)));
    xpause(600);  // b's answer has come by now
    int answers = 0;
    for (const auto &l : c->lines()) answers += l.parsed && l.line.trn == login;
    EXPECT_EQ(answers, 1);
    if (fatal) {
      EXPECT_TRUE(c->wait_closed());
    } else {
      EXPECT_EQ(c->open_connections(), 1);
    }
    c.reset();
    restart();
  }
}

// A client logout with two slaves is answered only after the second has gone.
TEST_P(ProxySessions, LogoutIsAnsweredAfterTheLastSlave) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  LinePeer &ca = partner("a", 1);
  LinePeer &cb = partner("b", 1);
  proxy("a,b/MULTI", 1);
  cb.set_rule(Kind::kLogout, rule(0, 800));
  connector_start_threads();
  ASSERT_TRUE(partners_ready());
  auto c = client();
  ASSERT_TRUE(c->wait_answer(c->send_login("client", "pw")).has_value());
  ASSERT_TRUE(ca.wait_count(Kind::kLogin, 1) && cb.wait_count(Kind::kLogin, 1));
  const int unbind = c->send_request(Kind::kUnbind);
  ASSERT_TRUE(cb.wait_count(Kind::kLogout, 1));
  EXPECT_FALSE(c->wait_answer(unbind, 300).has_value()) << "b has not gone yet";
  EXPECT_TRUE(ca.wait_closed());
  const auto answered = c->wait_answer(unbind);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->status, 0);
  EXPECT_TRUE(cb.wait_closed(100)) << "b had gone before the answer";
  EXPECT_TRUE(c->wait_closed());
  EXPECT_TRUE(all_free());
}

// A partner's centre drops the connection: a master left without slaves is disconnected, one
// that keeps another slave goes on through it. An entry waiting on the vanished slave is
// finished as failed and its client told so, never left waiting.
TEST_P(ProxySessions, ACentreDroppingTearsDownByTheRules) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  LinePeer &ca = partner("a", 1);
  LinePeer &cb = partner("b", 1);
  proxy("a,b/MULTI", 1);
  ca.set_rule(Kind::kSubmit, rule(0, 0, true));
  connector_start_threads();
  ASSERT_TRUE(partners_ready());
  auto c = client();
  ASSERT_TRUE(c->wait_answer(c->send_login("client", "pw")).has_value());
  ASSERT_TRUE(cb.wait_count(Kind::kLogin, 1));
  const int lost = c->send_submit("46701234567", "4670000000", "to a");
  ASSERT_TRUE(ca.wait_count(Kind::kSubmit, 1));
  ca.hang_up();
  EXPECT_TRUE(wait_for([&] { return partners(connector_getchild(in, 0)) == "b,0"; }));
  EXPECT_TRUE(wait_for([&] {
    return connector_queuesize(connector_getbyname("a"), 0, 0) == 0 &&
           events("a", "SEND ERR (info=\"0 maxtries reached\")") == 1;
  })) << "the entry on a is finished";
  const auto failed = c->wait_answer(lost);
  ASSERT_TRUE(failed.has_value()) << "the client hears of it";
  EXPECT_EQ(failed->status, PROXY_STATUS_PARTNER_GONE);

  EXPECT_EQ(c->open_connections(), 1) << "b still serves the session";
  const int kept = c->send_submit("46701234567", "4670000000", "to b");
  const auto answered = c->wait_answer(kept);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->status, 0);
  EXPECT_TRUE(cb.wait_count(Kind::kSubmit, 1));

  cb.hang_up();
  EXPECT_TRUE(c->wait_closed()) << "no slave left: the client's session ends";
  EXPECT_TRUE(all_free());
}

// A forwarded login that nobody answers: when the partner's request expires, its session ends and
// the client, with no partner left, hears the failure; then its session ends too. Likewise when
// the partner's centre goes before answering. Nothing is left paired.
TEST_P(ProxySessions, AnUnansweredForwardedLoginFailsToTheClient) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  for (const bool hang_up : {false, true}) {
    SCOPED_TRACE(hang_up ? "the centre goes" : "the login expires");
    LinePeer &ca = partner("a", 1, 1);
    proxy("a", 1);
    ca.set_rule(Kind::kLogin, rule(0, 0, true));
    connector_start_threads();
    ASSERT_TRUE(partners_ready());
    auto c = client();
    const int login = c->send_login("client", "pw");
    ASSERT_TRUE(ca.wait_count(Kind::kLogin, 1));
    if (hang_up) ca.hang_up();
    const auto answered = c->wait_answer(login);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->status, PROXY_STATUS_PARTNER_GONE);
    EXPECT_TRUE(c->wait_closed());
    EXPECT_TRUE(all_free());
    c.reset();
    restart();
  }
}

// A client that connects and never logs in: its session ends by the idle time-out and the slave
// claimed for it, connected but never let bind, goes too.
TEST_P(ProxySessions, AClientThatNeverLogsInReleasesItsSlave) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  LinePeer &ca = partner("a", 1);
  proxy("a", 1, 1);
  connector_start_threads();
  ASSERT_TRUE(partners_ready());
  auto c = client();
  ASSERT_TRUE(wait_for([&] { return ca.connections() == 1; })) << "the slave connects at once";
  EXPECT_TRUE(c->wait_closed());
  EXPECT_TRUE(ca.wait_closed());
  EXPECT_EQ(ca.received(Kind::kLogin), 0);
  EXPECT_TRUE(all_free());
}

// Eight clients come and go at random while the centres drop slaves: every request is answered
// or its connection closed, and every instance ends unpaired.
TEST_P(ProxySessions, ClientsAndSlavesComingAndGoing) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  LinePeer &ca = partner("a", 4);
  LinePeer &cb = partner("b", 4);
  proxy("a,b/LB", 8);
  connector_start_threads();
  std::atomic<int> unanswered{0}, served{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; t++) {
    clients.emplace_back([&, t] {
      std::mt19937 rnd(t);
      for (int round = 0; round < 3; round++) {
        LinePeer c(LinePeer::Role::kClient, port);
        if (!c.connected()) continue;
        // Answered, or the session ended (a client whose partner went is disconnected).
        auto settled = [&](int trn, const char *what) {
          if (trn < 0 || kyt::test::eventually([&] {
                return c.wait_answer(trn, 0).has_value() || c.wait_closed(0);
              })) {
            return;
          }
          unanswered++;
          ADD_FAILURE() << what << " of client " << t << " round " << round;
        };
        settled(c.send_login("u" + std::to_string(t), "pw"), "login");
        for (int i = 0; i < static_cast<int>(rnd() % 3); i++) {
          settled(c.send_submit("46701234567", "4670000000", "x"), "submit");
        }
        if (rnd() % 2) settled(c.send_request(Kind::kUnbind), "unbind");
        served++;
      }
    });
  }
  for (int i = 0; i < 6; i++) {
    xpause(150);
    (i % 2 ? ca : cb).hang_up();
  }
  for (std::thread &t : clients) t.join();
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_EQ(served.load(), 24);
  EXPECT_TRUE(all_free()) << "no pairing is left behind";
}

INSTANTIATE_TEST_SUITE_P(Loops, ProxySessions, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "Csm" : "Plain");
                         });

}  // namespace
