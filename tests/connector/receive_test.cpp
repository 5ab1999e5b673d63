// Receiving: entries stamped by the receiving instance, built from protocol-neutral messages,
// checked in their fixed order and queued on the target connector, with the named throttles, the
// flood filter and the delivery-report store answering as each row scripts them. Refused entries
// must be freed on every path: the sanitizer build reports a leak or a second free.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorcontrol.h"
#include "connector/connectorcreate.h"
#include "connector/connectorlists.h"
#include "connector/connectornext.h"
#include "connector/connectorqueue.h"
#include "connector/connectorreceive.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "connector/proxy.h"
#include "connector/sessionuser.h"
#include "foundation/dynconf3.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/qeinfo-db.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "message/wap.h"
#include "plugin/plugin.h"
#include "policy/accesstype.h"
#include "policy/credit.h"
#include "policy/dlrtype.h"
#include "policy/kwstore.h"
#include "policy/throttling.h"
#include "server/kytd.h"
#include "support/clocks.h"
#include "support/connectorfixture.h"
#include "support/installation.h"
#include "support/linedriver.h"
#include "support/lineproto.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/qestore.h"
#include "support/queuestate.h"
#include "support/tempdir.h"
#include "support/tlscert.h"

namespace {

using kyt::test::FakeClocks;

// Latin-1 text as big-endian UCS-2.
std::string ucs2(const std::string &latin1) {
  std::string out;
  for (char c : latin1) {
    out += '\0';
    out += c;
  }
  return out;
}

std::string text(const QE *qe, int key) {
  int len = 0;
  const char *t = qe_option_get2(qe, key, &len);
  return t ? std::string(t, static_cast<size_t>(len)) : "<none>";
}

// What the scripted stand-ins answer and saw; reset per row.
struct Script {
  int throttle_verdict = THROTTLING_PASS;
  const char *throttle_status = nullptr;
  const char *reroute_to = nullptr;
  int throttle_delay = 0;
  int flood_code = 0;
  int dlr_allow = 1;
  std::atomic<int> throttle_calls{0};
  std::atomic<int> flood_calls{0};
  std::atomic<int> dlr_calls{0};
  std::vector<std::string> notified;
  std::mutex lock;  // guards `notified`
};
Script *script = nullptr;

int throttle(const char *name, QE *, int, time_t, throttling_result_t *result) {
  if (name) return THROTTLING_PASS;  // only the general list is scripted
  script->throttle_calls++;
  if (script->throttle_status) vbuf_append(&result->status_info_text, script->throttle_status);
  if (script->reroute_to) vbuf_append(&result->reroute_to, script->reroute_to);
  result->delay = script->throttle_delay;
  return script->throttle_verdict;
}
void notify(connectorchild_t *, const char *text) {
  std::lock_guard<std::mutex> guard(script->lock);
  script->notified.emplace_back(text);
}
int flood(connectorchild_t *, QE *, time_t) {
  script->flood_calls++;
  return script->flood_code;
}
int allow_new() {
  script->dlr_calls++;
  return script->dlr_allow;
}

// The service indications the push writer was given.
struct Push {
  std::string href;
  std::string desc;
  int charset = 0;
};
std::vector<Push> pushes;
void capture_push(vbuf_t *out, int, int, const wapdata_t *w) {
  pushes.push_back({std::string(kyt::view(w->href)), w->si_desc ? w->si_desc : "", w->charset});
  vbuf_append(out, "SI");
}

class Receive : public kyt::test::ConnectorFixture {
 public:  // the rows' set-up functions reach in
  void SetUp() override {
    ConnectorFixture::SetUp();
    kyt::test::open_installation(kytdir);
    configure("IDWINDOW=10000\n");  // ids without a write of the mark for each
    store = std::make_unique<kyt::test::QeStore>();
    ASSERT_TRUE(store->opened());
    ASSERT_EQ(qe_seqno_init(conf, BACKEND_LEVELDB), 0);
    persistfiles = 0;  // the memory store: queues hold the entries
    script = &answers;
    throttling_set_script(throttle);
    throttling_set_notify_script(notify);
    flood_set_script(flood);
    dlr_set_allow_new_script(allow_new);
    in = make("in", CONNECTOR_TYPE_INCOMING);
    out = make("out");
    cc = connector_createchild(in);
    route_to_out();
  }

  // The connector's ROUTE, for entries that name none (messages cannot: ROUTE is the system's).
  void route_to_out() {
    reconfigure(in, [](connectorconf_t *cf) { cf->route = vbuf_createbuf("out"); });
  }

  void TearDown() override {
    ConnectorFixture::TearDown();
    throttling_set_script(nullptr);
    throttling_set_notify_script(nullptr);
    flood_set_script(nullptr);
    dlr_set_allow_new_script(nullptr);
    wap_set_build_script(nullptr);
    connector_set_general_noexpire(0);
    connectors_set_maxtotalqueuesize(-1, -1);
    orphans_flush(0);
    dlr_cache_clear();
    qe_seqno_shutdown();
    store.reset();
    configure("");
    orphans_refresh(conf);
    persistfiles = 1;
    kyt::test::close_installation(conf);
  }

  void configure(const std::string &server_cfg) {
    ASSERT_NE(kyt::test::configure_installation(kytdir, conf, server_cfg), nullptr);
  }

  // A received text for `out`, stamped by the instance.
  QE *received(const char *message = "hello") {
    QE *qe = connector_createqe(cc);
    qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
    qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
    qe_option_add(qe, DORV_KEY_MESSAGE, message);
    qe_option_add(qe, DORV_KEY_ROUTE, "out");
    return qe;
  }

  int queued(connector_t *c) { return connector_queuesize(c, 0, 0); }

  // The entries queued on `out`, oldest first.
  std::vector<QE *> queued_entries() { return kyt::test::queued_entries(out); }

  // A message_t for `out` (the caller frees it with message_free).
  static message_t *message(const char *text_ = "hello") {
    message_t *m = message_create();
    vbuf_append(&m->sourceaddr, "4670000000");
    vbuf_append(&m->destaddr, "46701234567");
    vbuf_append(&m->message, text_);
    return m;
  }

  kyt::test::TempDir kytdir;
  dynconf3_t *conf = nullptr;
  std::unique_ptr<kyt::test::QeStore> store;
  Script answers;
  connector_t *in = nullptr;
  connector_t *out = nullptr;
  connectorchild_t *cc = nullptr;
};

// One row per refusal and per way through: the code, and how far the entry got (which of the
// later checks were asked), every refused entry freed.
TEST_F(Receive, RefusalsInTheirOrder) {
  struct Row {
    const char *why;
    std::function<void(Receive *, QE *)> setup;
    int code;
    int throttle_calls, dlr_calls, flood_calls;
    int queued;                    // entries added to `out`
    const char *status = nullptr;  // the status text handed back
    int notifications = 0;
  } rows[] = {
      {"a plain text passes every check", [](Receive *, QE *) {}, 0, 1, 0, 1, 1},
      {"a proxy session logging out refuses first",
       [](Receive *t, QE *) { proxyinfo_setflags(t->cc->proxyinfo, 0x80); }, 10, 0, 0, 0, 0},
      {"so does one disconnecting",
       [](Receive *t, QE *) { proxyinfo_setflags(t->cc->proxyinfo, 0x100); }, 10, 0, 0, 0, 0},
      {"a named throttle's refusal: 17 and its text",
       [](Receive *t, QE *) {
         t->answers.throttle_verdict = THROTTLING_REJECT;
         t->answers.throttle_status = "too fast";
       },
       17, 1, 0, 0, 0, "too fast", 1},
      {"a named throttle's drop: the peer is told 0, nothing is queued",
       [](Receive *t, QE *) {
         t->answers.throttle_verdict = THROTTLING_DROP;
         t->answers.throttle_status = "dropped";
       },
       0, 1, 0, 0, 0, "dropped", 1},
      {"an instance ending during the throttle's delay: 17 without notification",
       [](Receive *t, QE *) {
         t->answers.throttle_delay = 1;
         cc_setflags(t->cc, CC_FLAG_TERMINATE);
       },
       17, 1, 0, 0, 0, "", 0},
      {"a reroute passes", [](Receive *t, QE *) { t->answers.throttle_verdict = 3; }, 0, 1, 0, 1,
       1},
      {"a report wished while the report store takes none: 17",
       [](Receive *t, QE *qe) {
         t->answers.dlr_allow = 0;
         qe_option_addint(qe, DORV_KEY_DLR, 1);
       },
       17, 1, 1, 0, 0},
      {"without a report wish the store is not asked",
       [](Receive *t, QE *) { t->answers.dlr_allow = 0; }, 0, 1, 0, 1, 1},
      {"the flood filter's code after the report check",
       [](Receive *t, QE *qe) {
         t->answers.flood_code = 8;
         qe_option_addint(qe, DORV_KEY_DLR, 1);
       },
       8, 1, 1, 1, 0},
      {"VP 0 has run out", [](Receive *, QE *qe) { qe_option_addint(qe, DORV_KEY_VP, 0); }, 19, 1,
       0, 1, 0},
      {"so has a negative VP", [](Receive *, QE *qe) { qe_option_addint(qe, DORV_KEY_VP, -5); }, 19,
       1, 0, 1, 0},
      {"NOEXPIRE keeps VP 0",
       [](Receive *, QE *qe) {
         connector_set_general_noexpire(1);
         qe_option_addint(qe, DORV_KEY_VP, 0);
       },
       0, 1, 0, 1, 1},
      {"a proxy session keeps VP 0",
       [](Receive *t, QE *qe) {
         kyt::MutexLock guard(t->cc->threadlock);
         t->cc->proxy_state = PROXY_SLAVE;
         qe_option_addint(qe, DORV_KEY_VP, 0);
       },
       0, 1, 0, 1, 1},
      {"no route while the orphan queue is off: routing's 20",
       [](Receive *t, QE *qe) {
         qe_option_delete(qe, DORV_KEY_ROUTE);
         reconfigure(t->in, [](connectorconf_t *) {});
         t->configure("ORPHANSSIZE=-1\n");
         orphans_refresh(t->conf);
       },
       20, 1, 0, 1, 0},
  };
  for (const Row &r : rows) {
    answers.throttle_verdict = THROTTLING_PASS;
    answers.throttle_status = nullptr;
    answers.throttle_delay = 0;
    answers.flood_code = 0;
    answers.dlr_allow = 1;
    answers.throttle_calls = answers.dlr_calls = answers.flood_calls = 0;
    answers.notified.clear();
    QE *qe = received();
    r.setup(this, qe);
    const int before = queued(out);
    kyt::Vbuf status("untouched");
    qeid_t id{};
    EXPECT_EQ(connector_handle_received(cc, qe, &id, status.get()), r.code) << r.why;
    EXPECT_EQ(answers.throttle_calls, r.throttle_calls) << r.why;
    EXPECT_EQ(answers.dlr_calls, r.dlr_calls) << r.why;
    EXPECT_EQ(answers.flood_calls, r.flood_calls) << r.why;
    EXPECT_EQ(queued(out) - before, r.queued) << r.why;
    EXPECT_EQ(status.str(), r.status ? r.status : "untouched") << r.why;
    EXPECT_EQ(answers.notified.size(), static_cast<size_t>(r.notifications)) << r.why;
    if (r.code == 0 && r.queued) {
      EXPECT_NE(id.s[0], '\0') << r.why << ": the id goes back to the driver";
      EXPECT_EQ(id.s, std::string(qe_id_s(queued_entries().back()))) << r.why;
    }
    // Undo what the row changed on the instance.
    proxyinfo_free(cc->proxyinfo);
    cc->proxyinfo = proxyinfo_create();
    {
      kyt::MutexLock guard(cc->threadlock);
      cc->flags &= ~CC_FLAG_TERMINATE;
      cc->proxy_state = PROXY_FREE;
    }
    connector_set_general_noexpire(0);
    configure("");
    orphans_refresh(conf);
    route_to_out();
  }
  EXPECT_EQ(connector_handle_received(cc, nullptr, nullptr, nullptr), 0) << "no entry";
}

// Real THROTTLE sections at the intake: the general list and the connector's own, each mode's
// answer to the peer, its status text, the reroute target and the notification of a refusal.
TEST_F(Receive, NamedThrottlesAtTheIntake) {
  throttling_set_script(nullptr);
  connector_t *slow = make("slow");
  configure(
      "THROTTLE_IN=g\n"
      "THROTTLE g <\nKEYS=MESSAGE\nTIMESPAN=1m\nLIMIT=1\nMODE=REJECT\n>\n"
      "THROTTLE c <\nKEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=2\nMODE=DROP\nREASON=slow down\n>\n"
      "THROTTLE r <\nKEYS=MESSAGE\nTIMESPAN=1m\nLIMIT=1\nMODE=REROUTE:slow\n>\n");
  throttling_init(conf);
  reconfigure(in, [](connectorconf_t *cf) {
    cf->route = vbuf_createbuf("out");
    cf->throttle_in = pbuf_create(2, 0, ovk_free);
    pbuf_append(cf->throttle_in, xstrdup("c"));
    pbuf_append(cf->throttle_in, xstrdup("r"));
  });
  struct Row {
    const char *why;
    const char *text;  // the message, one of the keys
    int code;
    int queued;
    std::string status;
    std::vector<std::string> notified;
  } rows[] = {
      {"the first passes all three", "one", 0, 1, "untouched", {}},
      {"the general throttle refuses the second: 17", "one", 17, 0, "REJECT by g", {"REJECT by g"}},
      {"another text passes the general one", "two", 0, 1, "untouched", {}},
      {"the connector's drop of a third to the destination: 0 and its REASON",
       "three",
       0,
       0,
       "slow down",
       {"slow down"}},
  };
  for (const Row &r : rows) {
    answers.notified.clear();
    const int before = queued(out);
    kyt::Vbuf status("untouched");
    qeid_t id{};
    EXPECT_EQ(r.code, connector_handle_received(cc, received(r.text), &id, status.get())) << r.why;
    EXPECT_EQ(r.queued, queued(out) - before) << r.why;
    EXPECT_EQ(r.status, status.str()) << r.why;
    EXPECT_EQ(r.notified, answers.notified) << r.why;
  }
  // Without the general list, and the drop throttle counting texts now: the reroute throttle
  // decides the second "four".
  configure(
      "THROTTLE c <\nKEYS=MESSAGE\nTIMESPAN=1m\nLIMIT=2\nMODE=DROP\n>\n"
      "THROTTLE r <\nKEYS=MESSAGE\nTIMESPAN=1m\nLIMIT=1\nMODE=REROUTE:slow\n>\n");
  throttling_init(conf);
  ASSERT_EQ(0, connector_handle_received(cc, received("four"), nullptr, nullptr));
  ASSERT_EQ(0, connector_handle_received(cc, received("four"), nullptr, nullptr));
  EXPECT_EQ(1, queued(slow)) << "the reroute target takes the second";

  // The logged-in user's THROTTLE comes last.
  configure(
      "THROTTLE r <\nKEYS=MESSAGE\nTIMESPAN=1m\nLIMIT=100\nMODE=REROUTE:slow\n>\n"
      "THROTTLE u <\nKEYS=MESSAGE\nTIMESPAN=1m\nLIMIT=1\nMODE=REJECT\n>\n");
  throttling_init(conf);
  accessuser_t au{};
  au.throttleName = const_cast<char *>("u");
  {
    kyt::MutexLock guard(cc->userlock);
    cc->au = &au;
    kyt::connector::session_user_changed_locked(cc);
  }
  EXPECT_EQ(0, connector_handle_received(cc, received("five"), nullptr, nullptr));
  kyt::Vbuf status;
  EXPECT_EQ(17, connector_handle_received(cc, received("five"), nullptr, status.get()));
  EXPECT_EQ("REJECT by u", status.str());
  {
    kyt::MutexLock guard(cc->userlock);
    cc->au = nullptr;
    kyt::connector::session_user_changed_locked(cc);
  }
  throttling_cleanup();
}

// Which report a received entry carries: reports, queries, deletes and logins lose theirs and are
// never throttled or checked against the store; a modify keeps its DLR but wants none.
TEST_F(Receive, DeliveryReportWish) {
  answers.dlr_allow = 0;  // any entry that asked the store would be refused
  struct Row {
    const char *why;
    int msgtype;
    int force, dflt;  // FORCE_DLR_IN, DEFAULT_DLR_IN
    int requested;    // the entry's DLR, -1 none
    int dlr;          // the queued entry's DLR, -1 none
    int wants;
  } rows[] = {
      {"a report loses its DLR", DORV_MSGTYPE_DLR, -1, 0, 1, -1, 0},
      {"so does a delete", DORV_MSGTYPE_DELETE, -1, 0, 1, -1, 0},
      {"a modify keeps it", DORV_MSGTYPE_MODIFY, -1, 0, 1, 1, 0},
      {"a login loses it", DORV_MSGTYPE_LOGIN, 5, 0, 1, -1, 0},
  };
  for (const Row &r : rows) {
    reconfigure(in, [&](connectorconf_t *cf) {
      cf->force_dlr_in = r.force;
      cf->default_dlr_in = r.dflt;
    });
    answers.throttle_calls = answers.dlr_calls = 0;
    QE *qe = received();
    qe_option_replaceint(qe, DORV_KEY_MSGTYPE, r.msgtype);
    if (r.requested >= 0) qe_option_addint(qe, DORV_KEY_DLR, r.requested);
    ASSERT_EQ(connector_handle_received(cc, qe, nullptr, nullptr), 0) << r.why;
    QE *q = queued_entries().back();
    EXPECT_EQ(qe_option_getint(q, DORV_KEY_DLR, -1), r.dlr) << r.why;
    EXPECT_EQ(q->wants_dlr, r.wants) << r.why;
    EXPECT_EQ(answers.throttle_calls, 0) << r.why;
    EXPECT_EQ(answers.dlr_calls, 0) << r.why;
  }

  // The wish itself, from the peer's request and the connector's two keys.
  struct Wish {
    const char *why;
    int force, dflt, requested, expected;
  } wishes[] = {
      {"FORCE_DLR_IN 5 gives way to a real request", 5, 0, 1, 1},
      {"FORCE_DLR_IN 5 stands against a request of none", 5, 0, 0, 5},
      {"FORCE_DLR_IN 5 without a request", 5, 0, -1, 5},
      {"a fake request does not displace the forced value", 5, 0, 4, 5},
      {"FORCE_DLR_IN 1 overrides the request", 1, 0, 2, 1},
      {"without FORCE_DLR_IN the request", -1, 3, 2, 2},
      {"without a request DEFAULT_DLR_IN", -1, 3, -1, 3},
      {"a negative result is none", -1, -7, -1, 0},
  };
  for (const Wish &w : wishes) {
    reconfigure(in, [&](connectorconf_t *cf) {
      cf->force_dlr_in = w.force;
      cf->default_dlr_in = w.dflt;
    });
    EXPECT_EQ(connector_should_create_dlr2(cc, w.requested), w.expected) << w.why;
  }
  proxyinfo_setflags(cc->proxyinfo, PROXYCONFIG_RAW);
  EXPECT_EQ(connector_should_create_dlr2(cc, 1), 0) << "raw proxying relays no wish";

  // The entry carries the result; a result of none deletes DLR.
  reconfigure(in, [](connectorconf_t *cf) { cf->force_dlr_in = -1; });
  QE *qe = received();
  qe_option_addint(qe, DORV_KEY_DLR, 0);
  EXPECT_EQ(connector_should_create_dlr(nullptr, qe), 0);
  EXPECT_EQ(qe_option_getint(qe, DORV_KEY_DLR, -1), -1);
  qe_free(qe);
}

// The stamp of a new entry: hold-until on the system clock (sendable at once under TIME_OFFSET),
// the start time on the offset clock, and the instance's facts.
TEST_F(Receive, CreatedEntriesCarryTheInstance) {
  FakeClocks clocks(1709640000);
  FakeClocks::set_time(1709640000, 250000);
  set_time_offset(60);
  reconfigure(in, [](connectorconf_t *cf) {
    cf->default_vp = 3600;
    cf->qpriority = 2;
  });
  connector_option_add(in, DORV_KEY_ORIGIN, "north");
  {
    kyt::MutexLock guard(cc->userlock);
    cc->remoteip = xstrdup("192.0.2.7");
    cc->remoteport = xstrdup("40000");
  }
  accessuser_t au{};
  {
    kyt::MutexLock guard(cc->userlock);
    cc->au = &au;
    connector_set_username_locked(cc, "alice");
  }
  QE *qe = connector_createqe(cc);
  set_time_offset(0);
  EXPECT_EQ(qe->holduntil.tv_sec, 1709640000);
  EXPECT_EQ(qe->holduntil.tv_usec, 250000);
  EXPECT_EQ(qe_option_gettime(qe, DORV_KEY_STARTSECS, 0), 1709640060);
  EXPECT_EQ(qe_option_getint(qe, DORV_KEY_STARTMSECS, -1), 250);
  EXPECT_EQ(text(qe, DORV_KEY_REMOTEIP), "192.0.2.7");
  EXPECT_EQ(text(qe, DORV_KEY_REMOTEPORT), "40000");
  EXPECT_EQ(text(qe, DORV_KEY_USERNAME), "alice");
  EXPECT_EQ(qe_option_getint(qe, DORV_KEY_VP, -1), 3600);
  EXPECT_EQ(text(qe, DORV_KEY_CONNECTOR), "in");
  EXPECT_EQ(qe_option_getint(qe, DORV_KEY_QPRIORITY, -1), 2);
  EXPECT_EQ(text(qe, DORV_KEY_ORIGIN), "north");
  EXPECT_NE(qe_id_s(qe)[0], '\0');
  ASSERT_NE(qe->udh, nullptr);
  EXPECT_EQ(qe->udh_state, DORV_STATE_NEW);

  // Queued, the empty header goes: nothing is written for it when the entry is sent.
  qe_option_add(qe, DORV_KEY_ROUTE, "out");
  ASSERT_EQ(connector_handle_received(cc, qe, nullptr, nullptr), 0);
  EXPECT_EQ(queued_entries().back()->udh, nullptr);

  // Without an instance: no id, no connector, still the start time.
  QE *bare = connector_createqe(nullptr);
  EXPECT_EQ(qe_id_s(bare)[0], '\0');
  EXPECT_EQ(text(bare, DORV_KEY_CONNECTOR), "<none>");
  EXPECT_EQ(qe_option_gettime(bare, DORV_KEY_STARTSECS, 0), 1709640000);
  qe_free(bare);

  // An outgoing connector's instance names no user, even with one attached.
  connectorchild_t *sender = connector_createchild(out);
  {
    kyt::MutexLock guard(sender->userlock);
    sender->au = &au;
    connector_set_username_locked(sender, "bob");
  }
  kyt::Vbuf name("x");
  connector_get_username(sender, name.get());
  EXPECT_EQ(name.str(), "");
  connector_get_username(cc, name.get());
  EXPECT_EQ(name.str(), "alice");
  for (connectorchild_t *i : {cc, sender}) {
    kyt::MutexLock guard(i->userlock);
    i->au = nullptr;
  }
}

// Entries built from protocol-neutral messages, with the refusals that come before any check.
TEST_F(Receive, MessagesBecomeEntries) {
  message_t *m = message("hi there");
  m->dlr = 1;
  m->destaddr_ton = 1;
  dorv_option_add(&m->oh, DORV_KEY_SOURCEPORT, "abc");
  dorv_option_add(&m->oh, DORV_KEY_DESTPORT, "2948");
  dorv_option_add(&m->oh, DORV_KEY_SUBJECT, "greeting");
  dorv_option_add(&m->oh, DORV_KEY_STATUS, "3");  // a system keyword: not the peer's to set
  vbuf_append(&m->username, "carol");
  qeid_t id{};
  ASSERT_EQ(connector_handle_message(cc, m, &id), 0);
  QE *q = queued_entries().back();
  EXPECT_EQ(text(q, DORV_KEY_MESSAGE), "hi there");
  EXPECT_EQ(qe_option_getint(q, DORV_KEY_DLR, -1), 1);
  EXPECT_EQ(q->wants_dlr, 1);
  EXPECT_EQ(qe_option_getint(q, DORV_KEY_DESTADDRTON, -1), 1);
  EXPECT_EQ(qe_option_getint(q, DORV_KEY_SOURCEPORT, 0), -1) << "not a number";
  EXPECT_EQ(qe_option_getint(q, DORV_KEY_DESTPORT, 0), 2948);
  EXPECT_EQ(text(q, DORV_KEY_SUBJECT), "greeting");
  EXPECT_NE(qe_option_getint(q, DORV_KEY_STATUS, 0), 3);
  EXPECT_EQ(text(q, DORV_KEY_USERNAME), "carol");
  EXPECT_EQ(id.s, std::string(qe_id_s(q)));
  message_free(m);

  struct Row {
    const char *why;
    std::function<void(Receive *, message_t *)> setup;
    int code;
  } rows[] = {
      {"a header that does not parse: 15",
       [](Receive *, message_t *m) { vbuf_append2(&m->udh, "\x05\x00\x03\x01", 4); }, 15},
      {"an empty text with REJECT_EMPTY: 11",
       [](Receive *t, message_t *m) {
         vbuf_init(&m->message);
         connector_setflags(t->in, 0, CONNECTOR_FLAG_REJECT_EMPTY);
       },
       11},
      {"an empty text is otherwise taken",
       [](Receive *t, message_t *m) {
         vbuf_init(&m->message);
         connector_clearflags(t->in, 0, CONNECTOR_FLAG_REJECT_EMPTY);
       },
       0},
      {"a named throttle's refusal: 17",
       [](Receive *t, message_t *) { t->answers.throttle_verdict = THROTTLING_REJECT; }, 17},
  };
  for (const Row &r : rows) {
    answers.throttle_verdict = THROTTLING_PASS;
    message_t *msg = message();
    r.setup(this, msg);
    EXPECT_EQ(connector_handle_message(cc, msg, nullptr), r.code) << r.why;
    message_free(msg);
  }
}

// A before_receive plug-in sees the entry first: its refusal is the peer's answer, the entry goes
// (ASan checks it is freed) and the chain's later plug-in is never asked.
TEST_F(Receive, BeforeReceiveRefusal) {
  struct Plugin {
    int result;
    std::atomic<int> calls{0};
  } refuser{42}, later{0};
  auto serve = [](void *state, pluginrequest_t *rq, pluginresponse_t *) {
    auto p = static_cast<Plugin *>(state);
    if (rq->function == PLUGIN_BEFORE_RECEIVE) p->calls++;
    return p->result;
  };
  plugin_add_local("refuser", 1u << PLUGIN_BEFORE_RECEIVE, serve, &refuser, 1);
  plugin_add_local("later", 1u << PLUGIN_BEFORE_RECEIVE, serve, &later, 1);
  reconfigure(in, [](connectorconf_t *cf) {
    cf->route = vbuf_createbuf("out");
    cf->plugins = pbuf_create(2, 0, pluginusage_xfree);
    for (const char *name : {"refuser", "later"}) {
      auto u = pluginusage_create(plugin_find(name), nullptr);
      pbuf_append(cf->plugins, u);
    }
  });
  const size_t before = queued_entries().size();
  message_t *m = message("refused by a plug-in");
  EXPECT_EQ(connector_handle_message(cc, m, nullptr), 42);
  message_free(m);
  EXPECT_EQ(refuser.calls, 1);
  EXPECT_EQ(later.calls, 0) << "the first non-zero answer ends the chain";
  EXPECT_EQ(queued_entries().size(), before);

  refuser.result = 0;
  m = message("passed");
  EXPECT_EQ(connector_handle_message(cc, m, nullptr), 0);
  message_free(m);
  EXPECT_EQ(later.calls, 1);
  EXPECT_EQ(queued_entries().size(), before + 1);
  route_to_out();  // the chain goes before its plug-ins do
  plugin_remove_local();
}

// A protocol as the intake sees it: a builder and a diversion that do what the row says.
struct Protocol {
  int build_code = 0;    // the builder's answer
  int text_len = 5;      // the stored text's length it reports
  int vp = INT_MIN;      // the validity it reports
  int divert_code = -1;  // -1: on to routing; else the diversion takes the entry with this code
  int builds = 0, diverts = 0;

  static int build(connectorchild_t *, QE *qe, int, connector_intake_t *in) {
    auto p = static_cast<Protocol *>(in->arg);
    p->builds++;
    qe_option_add(qe, DORV_KEY_MESSAGE, "hello");
    qe_option_add(qe, DORV_KEY_ROUTE, "out");
    in->text_len = p->text_len;
    in->vp = p->vp;
    return p->build_code;
  }
  static int divert(connectorchild_t *, QE *qe, connector_intake_t *in, qeid_t *, vbuf_t *,
                    int *code) {
    auto p = static_cast<Protocol *>(in->arg);
    p->diverts++;
    if (p->divert_code < 0) return 0;
    qe_free0(qe);
    *code = p->divert_code;
    return 1;
  }
};

int credit_answer = 0;
int credit_checks = 0;
int credit(connectorchild_t *, accessuser_t *, int, const char *) {
  credit_checks++;
  return credit_answer;
}

// The one order of the intake: each row makes a step refuse together with every later step it
// can, and the earliest refuses, with its code and step; nothing after it runs, nothing is
// queued, and the entry (when one was made) is freed.
TEST_F(Receive, TheIntakeRefusesAtTheEarliestStep) {
  FakeClocks clocks;
  accessuser_t au{};
  {
    kyt::MutexLock guard(cc->userlock);
    cc->au = &au;
    connector_set_username_locked(cc, "alice");
  }
  access_set_credit_script(credit);
  struct Plugin {
    int result = 0;
    int calls = 0;
  } plugin;
  plugin_add_local(
      "judge", 1u << PLUGIN_BEFORE_RECEIVE,
      [](void *state, pluginrequest_t *rq, pluginresponse_t *) {
        auto p = static_cast<Plugin *>(state);
        if (rq->function == PLUGIN_BEFORE_RECEIVE) p->calls++;
        return p->result;
      },
      &plugin, 1);
  reconfigure(in, [](connectorconf_t *cf) {
    cf->plugins = pbuf_create(1, 0, pluginusage_xfree);
    pbuf_append(cf->plugins, pluginusage_create(plugin_find("judge"), nullptr));
  });
  // Everything at once a row may ask to fail.
  struct Fail {
    bool credit = false, free_of_charge = false, queue = false, destination = false;
    int build = 0;
    bool empty = false, report = false;
    int plugin = 0, divert = -1, flood = 0, vp = INT_MIN;
  };
  struct Row {
    const char *why;
    Fail fail;
    int code, step;
    int credit_checks, builds, plugin_calls, diverts, flood_calls;
    const char *log = nullptr;  // a line the refusal writes
  } rows[] = {
      {"credit before everything",
       {true, false, true, true, 15, true, false, 42, 7, 8},
       16,
       RECEIVE_STEP_CREDIT,
       1,
       0,
       0,
       0,
       0,
       "RECEIVE ERR (info=\"16 alice\")"},
      {"a message free of charge is not checked",
       {true, true, false, false, 0, false, false, 0},
       0,
       RECEIVE_STEP_NONE,
       0,
       1,
       1,
       1,
       1},
      {"the total queue size before the entry is made",
       {false, false, true, true, 15},
       17,
       RECEIVE_STEP_QUEUE,
       1,
       0,
       0,
       0,
       0},
      {"the address rules before the protocol's builder",
       {false, false, false, true, 15},
       8,
       RECEIVE_STEP_ADDRESS,
       1,
       0,
       0,
       0,
       0},
      {"the builder before the empty text",
       {false, false, false, false, 15, true},
       15,
       RECEIVE_STEP_BUILD,
       1,
       1,
       0,
       0,
       0},
      {"the empty text before the plug-ins",
       {false, false, false, false, 0, true, false, 42},
       11,
       RECEIVE_STEP_EMPTY,
       1,
       1,
       0,
       0,
       0,
       "rejecting empty message to 46701234567 on the way in"},
      {"a report has no text to refuse",
       {false, false, false, false, 0, true, true, 42},
       42,
       RECEIVE_STEP_PLUGIN,
       1,
       1,
       1,
       0,
       0},
      {"the plug-ins before the protocol's diversion",
       {false, false, false, false, 0, false, false, 42, 7, 8},
       42,
       RECEIVE_STEP_PLUGIN,
       1,
       1,
       1,
       0,
       0},
      {"a negative plug-in answer comes back as it is",
       {false, false, false, false, 0, false, false, -3},
       -3,
       RECEIVE_STEP_PLUGIN,
       1,
       1,
       1,
       0,
       0},
      {"the diversion keeps the entry from routing",
       {false, false, false, false, 0, false, false, 0, 7, 8},
       7,
       RECEIVE_STEP_ROUTE,
       1,
       1,
       1,
       1,
       0},
      {"routing's refusal last",
       {false, false, false, false, 0, false, false, 0, -1, 8},
       8,
       RECEIVE_STEP_ROUTE,
       1,
       1,
       1,
       1,
       1},
      {"the peer's validity through the connector's rules: run out",
       {false, false, false, false, 0, false, false, 0, -1, 0, 0},
       19,
       RECEIVE_STEP_ROUTE,
       1,
       1,
       1,
       1,
       1},
      {"accepted", {}, 0, RECEIVE_STEP_NONE, 1, 1, 1, 1, 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    const Fail &f = r.fail;
    credit_answer = f.credit ? 16 : 0;
    credit_checks = 0;
    plugin.result = f.plugin;
    plugin.calls = 0;
    if (f.queue) {
      // Two entries queued, counted a second later: above a limit of one.
      for (int i = 0; i < 2; i++) connector_handle_received(cc, received(), nullptr, nullptr);
      connectors_set_maxtotalqueuesize(1, -1);
      FakeClocks::advance_monotonic(FakeClocks::kSecond);
    }
    answers.flood_code = f.flood;
    answers.flood_calls = 0;
    if (f.empty) connector_setflags(in, 0, CONNECTOR_FLAG_REJECT_EMPTY);
    Protocol p;
    p.build_code = f.build;
    p.text_len = f.empty ? 0 : 5;
    p.vp = f.vp;
    p.divert_code = f.divert;
    connector_intake_t intake{};
    intake.source = "4670000000";
    intake.destination = f.destination ? "" : "46701234567";
    intake.msgtype = f.report ? DORV_MSGTYPE_DLR : 0;
    intake.free_of_charge = f.free_of_charge;
    intake.build = Protocol::build;
    intake.divert = Protocol::divert;
    intake.arg = &p;
    const size_t lines_before = r.log ? count(r.log) + events("in", r.log) : 0;
    const int before = queued(out);
    qeid_t id{};
    EXPECT_EQ(connector_receive(cc, &intake, &id, nullptr), r.code);
    EXPECT_EQ(intake.refused_by, r.step);
    EXPECT_EQ(credit_checks, r.credit_checks);
    EXPECT_EQ(p.builds, r.builds);
    EXPECT_EQ(plugin.calls, r.plugin_calls);
    EXPECT_EQ(p.diverts, r.diverts);
    EXPECT_EQ(answers.flood_calls, r.flood_calls);
    EXPECT_EQ(queued(out) - before, r.code == 0 ? 1 : 0);
    EXPECT_EQ(id.s[0] != '\0', r.flood_calls > 0) << "the id of an entry that reached routing";
    if (r.log) {
      EXPECT_EQ(count(r.log) + events("in", r.log), lines_before + 1) << r.log;
    }
    connectors_set_maxtotalqueuesize(-1, -1);
    connector_clearflags(in, 0, CONNECTOR_FLAG_REJECT_EMPTY);
  }
  EXPECT_EQ(connector_receive(nullptr, nullptr, nullptr, nullptr), -1);
  access_set_credit_script(nullptr);
  route_to_out();  // the chain goes before its plug-ins do
  plugin_remove_local();
  kyt::MutexLock guard(cc->userlock);
  cc->au = nullptr;
}

// MAXTOTALQUEUESIZE refuses only above the limit; IGNOREMAXTOTALQUEUESIZE exempts a connector.
TEST_F(Receive, TotalQueueSize) {
  FakeClocks clocks;
  connectors_set_maxtotalqueuesize(100, -1);
  connector_totalqueuesize_init();
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ(connector_handle_received(cc, received(), nullptr, nullptr), 0);
  }
  FakeClocks::advance_monotonic(FakeClocks::kSecond);
  message_t *m = message();
  EXPECT_EQ(connector_handle_message(cc, m, nullptr), 0) << "100 entries are not above 100";
  FakeClocks::advance_monotonic(FakeClocks::kSecond);
  EXPECT_EQ(connector_handle_message(cc, m, nullptr), 17) << "101 are";
  connector_setflags(in, 0, CONNECTOR_FLAG_IGNOREMAXTOTALQUEUESIZE);
  EXPECT_EQ(connector_handle_message(cc, m, nullptr), 0) << "an exempt connector";
  message_free(m);
  EXPECT_EQ(queued(out), 102);
}

// PARSEMESSAGE splits a text (converted to Latin-1 first) into options; an MMS parses its subject
// and keeps the MESSAGE it came with.
TEST_F(Receive, ParseMessage) {
  reconfigure(in, [](connectorconf_t *cf) { cf->parsemessage = xstrdup("KEYWORD MESSAGE"); });
  struct Row {
    const char *why;
    int msgtype;
    std::string message;
    int charcode;  // -1 none
    const char *subject;
    const char *keyword, *result;
    int result_charcode;
  } rows[] = {
      {"a Latin-1 text", 1, "INFO what is on", -1, nullptr, "INFO", "INFO what is on", 3},
      {"a UCS-2 text is read as Latin-1", 1, ucs2("STOP now"), 4, nullptr, "STOP", "STOP now", 3},
      {"an MMS parses its subject and keeps its body", 7, "<body>", -1, "JOIN club", "JOIN",
       "<body>", -1},
      {"an MMS without subject or built body is left", 7, "<body>", -1, nullptr, "<none>", "<body>",
       -1},
      {"another type is left", 3, "HELP x", -1, nullptr, "<none>", "HELP x", -1},
  };
  for (const Row &r : rows) {
    QE *qe = received();
    qe_option_replaceint(qe, DORV_KEY_MSGTYPE, r.msgtype);
    qe_option_replace2(qe, DORV_KEY_MESSAGE, r.message.data(), static_cast<int>(r.message.size()));
    if (r.charcode >= 0) qe_option_replaceint(qe, DORV_KEY_CHARCODE, r.charcode);
    if (r.subject) qe_option_add(qe, DORV_KEY_SUBJECT, r.subject);
    connector_parse_message(cc, qe);
    EXPECT_EQ(text(qe, DORV_KEY_KEYWORD), r.keyword) << r.why;
    EXPECT_EQ(text(qe, DORV_KEY_MESSAGE), r.result) << r.why;
    EXPECT_EQ(qe_option_getint(qe, DORV_KEY_CHARCODE, -1), r.result_charcode) << r.why;
    qe_free(qe);
  }
}

// AUTOWAPPUSH_IN: the link, the words around it joined by one blank, an address alone, none.
TEST_F(Receive, AutomaticWapPush) {
  wap_set_build_script(capture_push);
  reconfigure(in, [](connectorconf_t *cf) {
    for (auto [slot, options] : {std::pair{&cf->wap_regexp_in, 0u},
                                 std::pair{&cf->wap_regexp_in_utf8, uint32_t{PCRE2_UTF}}}) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      *slot = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("(\\s|^)(https?://[\\S]+)"),
                            PCRE2_ZERO_TERMINATED, options, &error, &offset, nullptr);
    }
  });
  struct Row {
    const char *why;
    int msgtype;
    std::string message;
    int charcode;
    const char *header;
    const char *href;  // nullptr: left as it was
    const char *desc;
    int charset;
  } rows[] = {
      {"words around the link", 1, "see  http://example.com/a?b=1  now", 3, nullptr,
       "http://example.com/a?b=1", "see now", 4},
      {"the link alone keeps itself as its text", 1, " https://example.com ", 3, nullptr,
       "https://example.com", " https://example.com ", 4},
      {"a word only before", 1, "visit http://x.example", 3, nullptr, "http://x.example", "visit",
       4},
      {"no address: unchanged", 1, "httpx://nothing here", 3, nullptr, nullptr, nullptr, 0},
      {"a link glued to a word is none", 1, "xhttp://example.com", 3, nullptr, nullptr, nullptr, 0},
      {"UCS-2 is matched as UTF-8", 1, ucs2("go http://e.x \xe9"), 4, nullptr, "http://e.x",
       "go \xc3\xa9", 106},
      {"a mail's body", 6, "read http://m.example today", 3, "Subject: x\n", "http://m.example",
       "read today", 4},
      {"a report is not touched", 5, "http://example.com", 3, nullptr, nullptr, nullptr, 0},
  };
  for (const Row &r : rows) {
    pushes.clear();
    QE *qe = received();
    qe_option_replaceint(qe, DORV_KEY_MSGTYPE, r.msgtype);
    qe_option_replace2(qe, DORV_KEY_MESSAGE, r.message.data(), static_cast<int>(r.message.size()));
    qe_option_replaceint(qe, DORV_KEY_CHARCODE, r.charcode);
    if (r.header) qe_option_add(qe, DORV_KEY_HEADER, r.header);
    connector_autowap(cc, qe);
    if (!r.href) {
      EXPECT_TRUE(pushes.empty()) << r.why;
      EXPECT_EQ(text(qe, DORV_KEY_MESSAGE), r.message) << r.why;
      EXPECT_EQ(qe_option_getint(qe, DORV_KEY_MSGTYPE, -1), r.msgtype) << r.why;
    } else {
      ASSERT_EQ(pushes.size(), 1u) << r.why;
      EXPECT_EQ(pushes[0].href, r.href) << r.why;
      EXPECT_EQ(pushes[0].desc, r.desc) << r.why;
      EXPECT_EQ(pushes[0].charset, r.charset) << r.why;
      EXPECT_EQ(text(qe, DORV_KEY_MESSAGE), "SI") << r.why;
      EXPECT_EQ(qe_option_getint(qe, DORV_KEY_MSGTYPE, -1), DORV_MSGTYPE_WAPPUSH) << r.why;
      EXPECT_EQ(qe_option_getint(qe, DORV_KEY_CHARCODE, -1), 2) << r.why;
      EXPECT_NE(qe_id_s(qe)[0], '\0') << r.why;
    }
    qe_free(qe);
  }
}

// A delete request forwarded to the next hop names its id and the addresses as sent.
TEST_F(Receive, ForwardedDelete) {
  kwentry_t *k = kwentry_create_with_key(nullptr);
  k->kw_out = xstrdup("ABC123");
  k->dest_out = xstrdup("46701234567");
  k->source_out = xstrdup("4670000000");
  QE *qe = connector_build_forward_delete_qe(cc, k, -1, -1);
  EXPECT_EQ(qe_option_getint(qe, DORV_KEY_MSGTYPE, -1), DORV_MSGTYPE_DELETE);
  EXPECT_EQ(text(qe, DORV_KEY_MESSAGEID), "ABC123");
  EXPECT_EQ(text(qe, DORV_KEY_DESTADDR), "46701234567");
  EXPECT_EQ(text(qe, DORV_KEY_SOURCEADDR), "<none>");
  qe_free(qe);
  qe = connector_build_forward_delete_qe(cc, k, 1, 1);
  EXPECT_EQ(text(qe, DORV_KEY_SOURCEADDR), "4670000000");
  EXPECT_EQ(qe_option_getint(qe, DORV_KEY_SOURCEADDRTON, -1), 1);
  EXPECT_EQ(qe_option_getint(qe, DORV_KEY_SOURCEADDRNPI, -1), 1);
  qe_free(qe);
  EXPECT_EQ(connector_build_forward_delete_qe(cc, nullptr, 1, 1), nullptr);
  kwentry_free(k);
}

// Eight instances receive at once into one target queue: every entry queued once, with its own id.
TEST_F(Receive, EightReceivingThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  std::vector<connectorchild_t *> instances{cc};
  for (int i = 1; i < kThreads; i++) instances.push_back(connector_createchild(in));
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (connectorchild_t *instance : instances) {
    threads.emplace_back([&, instance] {
      for (int i = 0; i < kEach; i++) {
        message_t *m = message();
        m->dlr = 1;
        if (connector_handle_message(instance, m, nullptr) != 0) refused++;
        message_free(m);
      }
      connector_conf_unpin();
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(refused, 0);
  std::set<std::string> ids;
  for (QE *qe : queued_entries()) ids.insert(qe_id_s(qe));
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace

// A ROUTE connector receives again what it takes from its queue; an entry receiving refuses there
// is gone (freed by receiving), and its route-log record says orphaned.
TEST_F(Receive, ARouteConnectorOrphansWhatReceivingRefuses) {
  xtime_set_clocks(nullptr, nullptr);
  qeinfo_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(qeinfo_db_init(), 0);
  connector_t *router = make("router", CONNECTOR_TYPE_OUTGOING, PROTOCOL_ROUTE);
  connector_set_instances(router, 1);
  // The flood filter refuses what the router receives, and nothing else.
  flood_set_script([](connectorchild_t *c, QE *, time_t) {
    return std::string(connector_name(c->connector)) == "router" ? 8 : 0;
  });
  QE *qe = received();
  qe_option_replace(qe, DORV_KEY_ROUTE, "router");
  qeid_t id{};
  ASSERT_EQ(connector_handle_received(cc, qe, &id, nullptr), 0);
  const auto status = [&] {
    qeinfo_t qi;
    qeinfo_init(&qi);
    const int s = qeinfo_db_find(id.s, &qi) ? qi.status : -1;
    qeinfo_destroy(&qi);
    return s;
  };
  EXPECT_EQ(status(), DORV_STATUS_QUEUED);
  connector_start_threads();
  kyt::test::eventually([&] { return status() == DORV_STATUS_ORPHANED; });
  EXPECT_EQ(status(), DORV_STATUS_ORPHANED);
  EXPECT_EQ(queued(router), 0);
  connectors_clear();
  kyt::test::eventually([&] { return ovkthread_running() == 0; });
  ovkthread_joinzombies();
  connector_init();
  qeinfo_db_shutdown();
  qeinfo_db_setbackend(BACKEND_TC);
}

// ---- A refresh while sessions receive ----

// Two TLS clients (openssl s_client, an independent peer) submit through the test line driver to
// an incoming connector while configuration passes replace everything its receipt reads: the
// prefix replacement, the substitution list, the default options, the IP access list and the TLS
// context. Each generation of the configuration marks what it shapes (the destination's prefix,
// the source's, ORIGIN), so an entry shaped from two generations at once, or from freed lists,
// shows; after the last pass only its values are used.
class ReceiveRefresh : public Receive {
 public:
  void SetUp() override {
    Receive::SetUp();
    // The readers' one-second deadlines must pass: the real clocks.
    xtime_set_clocks(nullptr, nullptr);
    connector_set_idle_wait(20);
    // Instances serving clients do not pause for a refresh: three short checks for them.
    connector_set_timing(&kShortPause);
  }
  // Shutdown waits up to five seconds: a connector whose thread has not ended is left allocated.
  static constexpr connector_timing_t kShortPause = {3, 20, 250, 20, 10};
  void TearDown() override {
    clients.clear();
    connectors_clear();
    // The ended instance and reader threads, once their last steps are done.
    kyt::test::eventually([&] { return ovkthread_running() == 0; });
    ovkthread_joinzombies();
    kyt::test::linedriver_uninstall(lines);
    connector_init();
    connector_set_idle_wait(0);
    Receive::TearDown();
  }

  std::string config(int generation) const {
    const std::string g = std::to_string(generation);
    return "CONNECTOR held <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=0\nADDRESS=127.0.0.1:9\n>\n"
           "CONNECTOR lines <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=2\n"
           "ADDRESS=127.0.0.1:" +
           std::to_string(port) + "\nROUTE=held\nREPLACEPREFIX_IN=00/" + g +
           "00\nREGEXP_SOURCEADDR_IN=s/^0/" + g + "/\nORIGIN=gen" + g + "\nACCESS=127.0.0." +
           (generation % 2 ? "1" : "0/8") + "\nSSL_KEYFILE=" + kyt::test::shared_test_pki().server +
           "\n>\n";
  }

  // A pass over the generation's configuration, the connector threads paused around it and
  // started after it as a server refresh does.
  void pass(int generation, bool first = false) {
    configure(config(generation));
    pbuf_t *held = nullptr;
    if (!first) connector_lockall(nullptr, &held);
    EXPECT_EQ(connector_createall(conf, first ? 0 : 1, 0), 0) << generation;
    if (!first) connector_unlockall(nullptr, held);
    pbuf_free(held);
    connector_conf_unpin();
    connector_start_threads();
  }

  // Answers a client got so far; with `ok`, only those with status 0.
  static int answers(const kyt::test::BackgroundProcess &client, bool ok = false) {
    const std::string out = client.output();
    int n = 0;
    for (size_t at = out.find("RESP "); at != std::string::npos; at = out.find("RESP ", at + 1)) {
      const size_t status = out.find(' ', at + 5);
      n += !ok || (status != std::string::npos && out.compare(status + 1, 2, "0 ") == 0);
    }
    return n;
  }

  int port = 0;
  connector_t *lines = nullptr;
  std::vector<std::unique_ptr<kyt::test::BackgroundProcess>> clients;
};

TEST_F(ReceiveRefresh, SessionsKeepReceivingAcrossPasses) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  static constexpr int kLast = 5;
  port = kyt::test::free_tcp_port();
  pass(1, true);
  lines = connector_getbyname("lines");
  ASSERT_NE(lines, nullptr);
  kyt::test::LineDriverOptions options;
  options.receive = true;
  kyt::test::linedriver_install(lines, options);
  connector_start_threads();
  for (int i = 0; i < 2; i++) {
    clients.push_back(std::make_unique<kyt::test::BackgroundProcess>(
        std::vector<std::string>{"openssl", "s_client", "-quiet", "-connect",
                                 "127.0.0.1:" + std::to_string(port)},
        kytdir.file("client" + std::to_string(i) + ".out")));
    ASSERT_TRUE(clients.back()->started());
  }
  // Submits keep coming from both clients while the passes run.
  std::atomic<bool> stop{false};
  std::atomic<int> trn{0};
  std::thread feeder([&] {
    while (!stop.load()) {
      for (auto &client : clients) {
        const int t = ++trn;
        client->write_input("SUBMIT " + std::to_string(t) + " 0046701234567 0701234567 " +
                            kyt::test::lineproto::hex_text("t" + std::to_string(t)) + "\n");
      }
      xpause(20);
    }
  });
  for (int generation = 2; generation <= kLast; generation++) {
    pass(generation);
    xpause(20);
  }
  stop = true;
  feeder.join();
  // Every submit answered before the last ones go out.
  const auto answered = [&] {
    int n = 0;
    for (auto &client : clients) n += answers(*client);
    return n;
  };
  kyt::test::eventually([&] { return answered() >= trn.load(); });
  ASSERT_EQ(answered(), trn.load());
  const int before = queued(connector_getbyname("held"));
  // What arrives now is shaped by the last generation alone.
  for (auto &client : clients) {
    for (int i = 0; i < 5; i++) {
      const int t = ++trn;
      client->write_input("SUBMIT " + std::to_string(t) + " 0046701234567 0701234567 " +
                          kyt::test::lineproto::hex_text("last") + "\n");
    }
  }
  connector_t *held = connector_getbyname("held");
  kyt::test::eventually([&] { return answered() >= trn.load(); });
  ASSERT_EQ(answered(), trn.load());
  ASSERT_EQ(queued(held), before + 10);
  int total = 0;
  for (auto &client : clients) total += answers(*client, true);
  EXPECT_EQ(total, queued(held)) << "every accepted submit was queued once";
  EXPECT_GT(before, 0) << "submits were received while the passes ran";

  kyt::MutexLock guard(held->queuelock);
  auto list = static_cast<list_t *>(tree_getvalue(held->queues, kyt::Vbuf(" ").get()));
  int last = 0;
  list_foreach(
      list,
      [](void *item, void *arg) {
        auto qe = static_cast<QE *>(item);
        const std::string origin = text(qe, DORV_KEY_ORIGIN);
        EXPECT_EQ(origin.rfind("gen", 0), 0u) << origin;
        const std::string g = origin.substr(3);
        EXPECT_EQ(text(qe, DORV_KEY_DESTADDR), g + "0046701234567") << "one generation each";
        EXPECT_EQ(text(qe, DORV_KEY_SOURCEADDR), g + "701234567") << "one generation each";
        if (text(qe, DORV_KEY_MESSAGE) == "last") {
          EXPECT_EQ(g, std::to_string(kLast));
          ++*static_cast<int *>(arg);
        }
        return 0;
      },
      &last);
  EXPECT_EQ(last, 10);
}
