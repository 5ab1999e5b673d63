// Delivery reports on their way back to the sender, against the real connector core and stores:
// the report entry and its options, the send decision as a table, the fate of the wait record
// (kept, ended, held until a proxied session's entry ends), the route-log status on MariaDB, the
// expiry, ancient-record and trimming walks under an injected clock, and the whole road on
// loopback with the test line driver: a client submits wanting a report, the next hop answers with
// its id and later sends a receipt, and the report reaches the client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorcreate.h"
#include "connector/connectorlists.h"
#include "connector/connectornext.h"
#include "connector/connectorqueue.h"
#include "connector/connectorreceive.h"
#include "connector/connectorroute.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "connector/proxy.h"
#include "connector/routelog.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/mutex.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/db_mysql.h"
#include "message/dbprofile.h"
#include "message/dorv.h"
#include "message/qeinfo-db.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "plugin/plugin.h"
#include "policy/dlr-db.h"
#include "policy/dlrcache.h"
#include "policy/dlrtype.h"
#include "server/kytd.h"
#include "support/clocks.h"
#include "support/completionrecord.h"
#include "support/connectorfixture.h"
#include "support/hooks.h"
#include "support/installation.h"
#include "support/linedriver.h"
#include "support/linepeer.h"
#include "support/loopback.h"
#include "support/mariadb.h"
#include "support/qestore.h"
#include "support/queuestate.h"
#include "support/routelogtables.h"
#include "support/tempdir.h"
#include "web/hlrlookup.h"

namespace {

using kyt::test::FakeClocks;
using kyt::test::lineproto::Kind;

constexpr time_t kStart = 1709640000;

std::string text(const QE *qe, int key) {
  int len = 0;
  const char *t = qe_option_get2(qe, key, &len);
  return t ? std::string(t, static_cast<size_t>(len)) : "";
}

using kyt::test::eventually;

// The connector core with its stores in a private spool directory, the delivery-report module on
// LevelDB there, and two connectors: "in", where messages come in and reports go back to, and
// "out", whose instance `cc` receives the next hop's reports.
class DlrSend : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    kyt::test::open_installation(kytdir);
    store = std::make_unique<kyt::test::QeStore>();
    ASSERT_TRUE(store->opened());
    settings("");
    qeinfo_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(qeinfo_db_init(), 0);
    ASSERT_EQ(qe_seqno_init(conf, BACKEND_LEVELDB), 0);
    orphans_refresh(conf);
    dlr_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(dlr_init(), 0);
    dlr_refresh(conf);
    in = make("in", CONNECTOR_TYPE_INCOMING);
    out = make("out");
    cc = connector_createchild(out);
    persistfiles = 0;
  }

  void TearDown() override {
    // The connectors go first: entries still queued end with them, while the records live.
    ConnectorFixture::TearDown();
    dlr_shutdown();
    dlr_db_setbackend(BACKEND_TC);
    hlrlookup_set_script(nullptr);
    plugin_remove_local();
    kyt::test::close_queue_state(conf, store);
  }

  // A configuration with these general lines; the module reads its settings from it.
  void settings(const std::string &lines) {
    ASSERT_NE(kyt::test::configure_installation(kytdir, conf, lines), nullptr);
    dlr_refresh(conf);
  }

  // A waiting record of a message that came in on "in" and went out on "out", indexed (not held).
  static dlr_t *record(const std::string &id, int requested, int flags = 0) {
    dlr_t *d = dlr_create();
    d->id = xstrdup(id.c_str());
    d->numid = std::strtoll(id.c_str(), nullptr, 10);
    d->status = requested;
    d->created = xgetsecs2("test");
    d->expires = d->created + 3600;
    d->sourceaddr = xstrdup("4670000000");
    vbuf_append(&d->sourceaddrin->address, "sender");
    d->sourceaddrin->ton = 5;
    d->sourceaddrin->npi = 0;
    d->destaddr = xstrdup("46701234567");
    vbuf_append(&d->destaddrin->address, "0046701234567");
    d->destaddrin->ton = 1;
    d->destaddrin->npi = 1;
    d->keyword = xstrdup(("k" + id).c_str());
    dlr_set_keyword_without_0(d);
    d->keywordin = xstrdup(("given-" + id).c_str());
    d->connectorname = xstrdup("in");
    d->flags = flags;
    dlr_cache(d);
    return d;
  }

  // Whether the record of that id is still tracked (nobody may hold it).
  static bool tracked(const std::string &id) {
    dlr_t *d = dlr_extractbyid(id.c_str());
    dlr_release(d);
    return d != nullptr;
  }

  // A report of the next hop with that status, for the record of `id` held here.
  int report(const std::string &id, int status, connectorchild_t *on = nullptr) {
    dlr_t *d = dlr_extractbyid(id.c_str());
    EXPECT_NE(d, nullptr) << id;
    dlrinfo_t *info = dlrinfo_create();
    info->status = status;
    const int rc = dlr_send2(on ? on : cc, d, nullptr, nullptr, info, nullptr);
    dlrinfo_free(info);
    return rc;
  }

  // The report entries queued on `c` ("in" by default) for the user so far, taken out of its
  // queue (the caller frees them).
  std::vector<QE *> take_reports(connector_t *c = nullptr, const char *user = nullptr) {
    std::vector<QE *> out;
    list_t *l = connector_getqueue_for(c ? c : in, nullptr, 0, user, nullptr);
    while (void *p = l ? list_extractfirst(l) : nullptr) out.push_back(static_cast<QE *>(p));
    return out;
  }
  size_t drop_reports() {
    std::vector<QE *> r = take_reports();
    for (QE *qe : r) qe_free(qe);
    return r.size();
  }

  kyt::test::TempDir kytdir;
  dynconf3_t *conf = nullptr;
  std::unique_ptr<kyt::test::QeStore> store;
  connector_t *in = nullptr;
  connector_t *out = nullptr;
  connectorchild_t *cc = nullptr;  // instance 0 of "out"
};

// ---- The report entry ----

// Every option the record and the report give the entry, in the order they are added, with the
// hold-back of the record (the user's delay) or the general DLR_DELAY. The start time is on the
// wall clock (TIME_OFFSET added) like every entry's, the due time on the system clock.
TEST_F(DlrSend, TheReportEntryCarriesTheRecordAndTheReport) {
  FakeClocks clocks(kStart);
  FakeClocks::set_time(kStart, 250000);
  set_time_offset(600);
  struct Restore {
    ~Restore() { set_time_offset(0); }
  } restore;
  settings("DLR_DELAY=2.5\nDLRVP=600\n");
  dlr_t *d = record("101", DLRVALUE_FINAL);
  d->xusername = xstrdup("alice");
  d->pluginarg = xstrdup("arg");
  d->dlraddress = xstrdup("dlr@example.net");
  d->dlrpid = xstrdup("65");
  d->remoteip = xstrdup("192.0.2.7");
  d->submitted = kStart + 540;
  d->delay = {0, 500000};
  dorv_option_add(&d->options, DORV_KEY_IMSI, "240011234567890");
  dorv_option_add(&d->options, DORV_KEY_ORIGINAL_CHARGE, "3*abc");
  dlr_t *held = dlr_extractbyid("101");
  ASSERT_EQ(held, d);
  dlrinfo_t *info = dlrinfo_create();
  info->status = DORV_STATUS_DELIVERED;
  info->ddate = kStart + 595;
  info->bufferedstatus = 7;
  info->network_error = 0;
  info->message_error = 0;
  info->mess = "id:1 stat:DELIVRD";
  info->messlen = 17;
  vbuf_append(&info->err, "000");
  vbuf_append(&info->infotext, "delivered");
  vbuf_append(&info->mcc, "240");
  vbuf_append(&info->imsi, "240019999999999");
  dlr_setdone2(held, info->ddate);
  EXPECT_EQ(dlr_send2(cc, held, nullptr, nullptr, info, nullptr), 1);
  dlrinfo_free(info);

  std::vector<QE *> reports = take_reports(in, "alice");
  ASSERT_EQ(reports.size(), 1u);
  QE *qe = reports[0];
  struct Want {
    int key;
    std::string value;
  } const want[] = {
      {DORV_KEY_CONNECTOR, "out"},  // the connector the next hop's report arrived on
      {DORV_KEY_MSGTYPE, "5"},
      {DORV_KEY_STATUS, "1"},
      {DORV_KEY_STARTSECS, std::to_string(kStart + 600)},  // before the hold-back
      {DORV_KEY_STARTMSECS, "250"},
      {DORV_KEY_XUSERNAME, "alice"},
      {DORV_KEY_PLUGINARG, "arg"},
      {DORV_KEY_MESSAGEIDIN, "given-101"},
      {DORV_KEY_ORIGID, "101"},
      {DORV_KEY_DESTADDR, "0046701234567"},  // as the sender gave it
      {DORV_KEY_DESTADDRTON, "1"},
      {DORV_KEY_DESTADDRNPI, "1"},
      {DORV_KEY_DLRADDRESS, "dlr@example.net"},
      {DORV_KEY_DLRPID, "65"},
      {DORV_KEY_SUBMITTS, std::to_string(kStart + 540)},
      {DORV_KEY_DONETS, std::to_string(kStart + 595)},
      {DORV_KEY_IMSI, "240019999999999"},  // the report's replaces the record's
      {DORV_KEY_ORIGINAL_CHARGE, "3*abc"},
      {DORV_KEY_VP, "600"},
      {DORV_KEY_ROUTEDLR, "in"},  // no user route: back where the message came in
      {DORV_KEY_SOURCEADDR, "sender"},
      {DORV_KEY_SOURCEADDRTON, "5"},
      {DORV_KEY_SOURCEADDRNPI, "0"},
      {DORV_KEY_REMOTEIP_OUT, "192.0.2.7"},
      {DORV_KEY_REASONTEXT, "000"},
      {DORV_KEY_MESSAGE, "id:1 stat:DELIVRD"},
      {DORV_KEY_BUFFEREDSTATUS, "7"},
      {DORV_KEY_NETWORK_ERROR, "0"},
      {DORV_KEY_SMPP_DLR_TEXT, "delivered"},
      {DORV_KEY_MCC, "240"},
  };
  for (const Want &w : want) {
    const bool integer = w.key == DORV_KEY_MSGTYPE || w.key == DORV_KEY_STATUS ||
                         w.key == DORV_KEY_STARTMSECS || w.key == DORV_KEY_DESTADDRTON ||
                         w.key == DORV_KEY_DESTADDRNPI || w.key == DORV_KEY_VP ||
                         w.key == DORV_KEY_SOURCEADDRTON || w.key == DORV_KEY_SOURCEADDRNPI ||
                         w.key == DORV_KEY_BUFFEREDSTATUS || w.key == DORV_KEY_NETWORK_ERROR;
    const std::string got =
        integer ? std::to_string(qe_option_getint(qe, w.key, -99))
        : w.key == DORV_KEY_STARTSECS || w.key == DORV_KEY_SUBMITTS || w.key == DORV_KEY_DONETS
            ? std::to_string(qe_option_gettime(qe, w.key, -99))
            : text(qe, w.key);
    EXPECT_EQ(got, w.value) << "key " << w.key;
  }
  EXPECT_EQ(qe_option_getint(qe, DORV_KEY_MESSAGE_ERROR, -99), -99) << "0 is no error";
  EXPECT_EQ(text(qe, DORV_KEY_ROUTE), "");
  // Due after the record's hold-back, on the system clock.
  EXPECT_EQ(qe->holduntil.tv_sec, kStart + 0);
  EXPECT_EQ(qe->holduntil.tv_usec, 750000);
  qe_free(qe);
  EXPECT_FALSE(tracked("101")) << "a final report ends the record";

  // Without a record of its own hold-back (none: DLR_DELAY) and with a user route.
  QE *bare = dlr_createqe(nullptr, nullptr, DORV_STATUS_FAILED);
  EXPECT_EQ(bare->holduntil.tv_sec, kStart + 2);
  EXPECT_EQ(bare->holduntil.tv_usec, 750000);
  EXPECT_EQ(text(bare, DORV_KEY_CONNECTOR), "");
  EXPECT_EQ(text(bare, DORV_KEY_ROUTEDLR), "");
  qe_free(bare);
  dlr_t *routed = record("102", DLRVALUE_FINAL);
  routed->route = xstrdup("back");
  QE *withroute = dlr_createqe(out, routed, DORV_STATUS_DELIVERED);
  EXPECT_EQ(text(withroute, DORV_KEY_ROUTE), "back");
  EXPECT_EQ(text(withroute, DORV_KEY_ROUTEDLR), "") << "a user route replaces ROUTEDLR";
  qe_free(withroute);
}

// ---- The send decision ----

// What becomes of one report: whether an entry goes back to the sender and whether the record
// waits on. Permanent statuses count the final bits, any other only the intermediate bit.
TEST_F(DlrSend, TheSendDecision) {
  struct Row {
    const char *why;
    int requested;
    int flags;
    int status;
    bool proxied;
    bool sent;
    bool kept;
  } const rows[] = {
      {"final wanted, delivered", DLRVALUE_FINAL, 0, DORV_STATUS_DELIVERED, false, true, false},
      {"final wanted, an intermediate status is absorbed and waits", DLRVALUE_FINAL, 0,
       DORV_STATUS_INPROCESS, false, false, true},
      {"intermediate wanted too: sent and kept", DLRVALUE_FINAL | DLRVALUE_INTERMEDIATE, 0,
       DORV_STATUS_INPROCESS, false, true, true},
      {"failures only: a delivered report is absorbed", DLRVALUE_FAILURE_ONLY, 0,
       DORV_STATUS_DELIVERED, false, false, false},
      {"failures only: a failed one is sent", DLRVALUE_FAILURE_ONLY, 0, DORV_STATUS_FAILED, false,
       true, false},
      {"failures only: an intermediate one is absorbed", DLRVALUE_FAILURE_ONLY, 0,
       DORV_STATUS_INPROCESS, false, false, true},
      {"failures and intermediate: an intermediate one is sent",
       DLRVALUE_FAILURE_ONLY | DLRVALUE_INTERMEDIATE, 0, DORV_STATUS_INPROCESS, false, true, true},
      {"successes only: a failed report is absorbed", DLRVALUE_SUCCESS_ONLY, 0, DORV_STATUS_FAILED,
       false, false, false},
      {"successes only: delivered is sent", DLRVALUE_SUCCESS_ONLY, 0, DORV_STATUS_DELIVERED, false,
       true, false},
      {"nothing requested: absorbed", 0, 0, DORV_STATUS_DELIVERED, false, false, false},
      {"fake record: absorbed, ended on a permanent status", DLRVALUE_FINAL, DLR_FLAG_FAKE,
       DORV_STATUS_DELIVERED, false, false, false},
      {"fake record: absorbed, kept on an intermediate status", DLRVALUE_FINAL, DLR_FLAG_FAKE,
       DORV_STATUS_INPROCESS, false, false, true},
      {"expired record: sent whatever was requested", 0, DLR_FLAG_EXPIRED, DORV_STATUS_UNKNOWN,
       false, true, true},
      {"a session with a proxy partner always gets it, fake or not", 0, DLR_FLAG_FAKE,
       DORV_STATUS_DELIVERED, true, true, false},
  };
  connector_t *partner = make("partner");
  connectorchild_t *partner_cc = connector_createchild(partner);
  ASSERT_NE(partner_cc, nullptr);
  connectorchild_t *proxied = connector_createchild(out);
  proxy_connect(proxied, partner_cc, 1);
  cc_setproxystate(partner_cc, PROXY_SLAVE);
  int n = 200;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    const std::string id = std::to_string(++n);
    record(id, r.requested, r.flags);
    EXPECT_EQ(report(id, r.status, r.proxied ? proxied : nullptr), 1);
    // A proxied session's report goes to its partner.
    std::vector<QE *> reports = take_reports(r.proxied ? partner : in);
    EXPECT_EQ(reports.size(), r.sent ? 1u : 0u);
    for (QE *qe : reports) {
      EXPECT_EQ(qe_option_getint(qe, DORV_KEY_STATUS, -1), r.status);
      qe_free(qe);  // a proxied report's record is released with its entry
    }
    EXPECT_EQ(tracked(id), r.kept);
    if (r.kept) {
      // A report passed on marks the record that waits on: the expiry walk passes it by.
      dlr_t *d = dlr_extractbyid(id.c_str());
      ASSERT_NE(d, nullptr);
      EXPECT_EQ((d->flags & DLR_FLAG_REPORTED) != 0, r.sent);
      dlr_release(d);
    }
  }
}

// An entry that ends inside the system reports its own end: with SET_DLR_TEXT the first 20 bytes
// of its text go along, the protocol status as the message error, the error text as the reason. A
// report entry has no record to report to.
TEST_F(DlrSend, AnEntryEndingInsideTheSystemReportsItsEnd) {
  connector_setflags(out, 1, CONNECTOR_FLAG2_SET_DLR_TEXT);
  record("800", DLRVALUE_FINAL);
  QE *qe = qe_create();
  qe_set_id(qe, 800, "800");
  qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
  qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
  qe_option_add(qe, DORV_KEY_MESSAGE, "a text of more than twenty bytes");
  dlr_send(cc, qe, DORV_STATUS_FAILED, 42, "no route");
  std::vector<QE *> reports = take_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(qe_option_getint(reports[0], DORV_KEY_STATUS, -1), DORV_STATUS_FAILED);
  EXPECT_EQ(text(reports[0], DORV_KEY_SMPP_DLR_TEXT), "a text of more than ");
  EXPECT_EQ(qe_option_getint(reports[0], DORV_KEY_MESSAGE_ERROR, -1), 42);
  EXPECT_EQ(text(reports[0], DORV_KEY_REASONTEXT), "no route");
  qe_free(reports[0]);
  EXPECT_FALSE(tracked("800"));

  record("801", DLRVALUE_FINAL);
  qe_set_id(qe, 801, "801");
  qe_option_replaceint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_DLR);
  dlr_send(cc, qe, DORV_STATUS_FAILED, 0, nullptr);
  EXPECT_EQ(drop_reports(), 0u);
  EXPECT_TRUE(tracked("801"));
  qe_free(qe);
}

// A report without a record builds nothing and touches nothing; the after_dlr plug-ins still see
// it, with the report's status.
TEST_F(DlrSend, AReportWithoutRecordOnlyReachesThePlugins) {
  static std::atomic<int> seen{0};
  plugin_add_local(
      "watch", 1u << PLUGIN_AFTER_DLR,
      [](void *, pluginrequest_t *rq, pluginresponse_t *) {
        if (rq->function == PLUGIN_AFTER_DLR) seen = rq->result;
        return 0;
      },
      nullptr, 1);
  reconfigure(out, [&](connectorconf_t *cf) {
    cf->plugins = pbuf_create(1, 0, pluginusage_xfree);
    auto u = pluginusage_create(plugin_find("watch"), nullptr);
    pbuf_append(cf->plugins, u);
  });
  dlrinfo_t *info = dlrinfo_create();
  info->status = DORV_STATUS_FAILED;
  EXPECT_EQ(dlr_send2(cc, nullptr, "src", "dst", info, nullptr), 0);
  dlrinfo_free(info);
  EXPECT_EQ(seen.load(), DORV_STATUS_FAILED);
  EXPECT_EQ(drop_reports(), 0u);
}

// A final report ends its record only after its entry was routed (and so stored): a crash while
// the entry is on its way must leave the record for the next hop's repeated report.
TEST_F(DlrSend, AFinalReportEndsItsRecordOnlyOnceItsEntryIsRouted) {
  ASSERT_EQ(dlr_save(record("950", DLRVALUE_FINAL)), 0);
  EXPECT_EQ(report("950", DORV_STATUS_DELIVERED), 1);
  EXPECT_EQ(drop_reports(), 1u);
  EXPECT_FALSE(tracked("950"));
  long routed = -1, removed = -1, n = 0;
  for (const std::string &line : log.lines("debug")) {
    if (line.find("dlr routed to in") != std::string::npos) routed = n;
    if (line.find("dlr_leveldb_remove: enter id 950") != std::string::npos) removed = n;
    n++;
  }
  ASSERT_GE(routed, 0);
  ASSERT_GE(removed, 0);
  EXPECT_LT(routed, removed) << "the record was removed before its report entry was routed";
}

// A merged message reports through its part records: one report in gives one entry per part still
// waiting (a held part is skipped), and a permanent status ends the main record.
TEST_F(DlrSend, PartsReportThroughTheirRecords) {
  dlr_t *main = record("300", DLRVALUE_FINAL);
  for (const char *part : {"301", "302", "303"}) {
    dlr_addpart(main, part, 3);
    record(part, DLRVALUE_FINAL);
  }
  main->submitted = 42;
  dlr_t *busy = dlr_extractbyid("303");
  EXPECT_EQ(report("300", DORV_STATUS_DELIVERED), 1);
  std::vector<QE *> reports = take_reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(text(reports[0], DORV_KEY_ORIGID), "301");
  EXPECT_EQ(text(reports[1], DORV_KEY_ORIGID), "302");
  EXPECT_EQ(qe_option_gettime(reports[0], DORV_KEY_SUBMITTS, 0), 42) << "the main record's time";
  for (QE *qe : reports) qe_free(qe);
  EXPECT_FALSE(tracked("300"));
  EXPECT_FALSE(tracked("301"));
  EXPECT_FALSE(tracked("302"));
  dlr_release(busy);
  EXPECT_TRUE(tracked("303")) << "the held part waits for a report of its own";
}

// An HLR lookup's report answers the waiting lookup instead of travelling.
TEST_F(DlrSend, AnHlrReportAnswersTheLookup) {
  static std::atomic<int> answered{0};
  hlrlookup_set_script(
      [](connectorchild_s *, QE *qe) { answered = qe_option_getint(qe, DORV_KEY_STATUS, -1); });
  record("400", DLRVALUE_FINAL, DLR_FLAG_HLR);
  EXPECT_EQ(report("400", DORV_STATUS_DELIVERED), 1);
  EXPECT_EQ(answered.load(), DORV_STATUS_DELIVERED);
  EXPECT_EQ(drop_reports(), 0u);
  EXPECT_FALSE(tracked("400"));

  // Without the lookups' hook the answer is dropped: the report still ends there, with its record.
  kyt::test::HooksRestored restored;
  dlr_set_hlr_reply(nullptr);
  answered = 0;
  record("401", DLRVALUE_FINAL, DLR_FLAG_HLR);
  EXPECT_EQ(report("401", DORV_STATUS_DELIVERED), 1);
  EXPECT_EQ(answered.load(), 0);
  EXPECT_EQ(drop_reports(), 0u);
  EXPECT_FALSE(tracked("401"));
}

// ---- Proxied sessions ----

// The report entry of a proxied session keeps its record held until the entry ends: completed
// through its hook (which passes on to the report's own hook with 0), or ended any other way,
// freed included. After the module's shutdown the entry's end touches nothing.
TEST_F(DlrSend, AProxiedReportHoldsItsRecordUntilItsEntryEnds) {
  connector_t *partner = make("partner");
  connectorchild_t *partner_cc = connector_createchild(partner);
  proxy_connect(cc, partner_cc, 1);
  cc_setproxystate(partner_cc, PROXY_SLAVE);
  static std::atomic<int> hook_calls{0}, hook_status{-1};
  auto sent = [&](const std::string &id, int status) {
    dlr_t *d = dlr_extractbyid(id.c_str());
    dlrinfo_t *info = dlrinfo_create();
    info->status = status;
    info->post_response = +[](connectorchild_s *, QE *, int s) {
      hook_calls++;
      hook_status = s;
    };
    info->proxydata = kyt::test::counted_record();
    EXPECT_EQ(dlr_send2(cc, d, nullptr, nullptr, info, nullptr), 1);
    dlrinfo_free(info);
    std::vector<QE *> r = take_reports(partner);
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? nullptr : r[0];
  };

  record("501", DLRVALUE_FINAL);
  QE *delivered = sent("501", DORV_STATUS_DELIVERED);
  ASSERT_NE(delivered, nullptr);
  EXPECT_EQ(dlr_extractbyid("501"), nullptr) << "held while the entry travels";
  const int released = kyt::test::released_records;
  qe_post_response_t hook = delivered->dlr_post_response.hook;
  ASSERT_NE(hook, nullptr);
  hook(partner_cc, delivered, 3);
  EXPECT_EQ(hook_calls.load(), 1);
  EXPECT_EQ(hook_status.load(), 0) << "the report's own hook hears success";
  EXPECT_EQ(delivered->dlr_post_response.hook, nullptr) << "runs once";
  EXPECT_EQ(delivered->post_response.hook, nullptr);
  qe_free(delivered);
  EXPECT_FALSE(tracked("501")) << "the final report ended it once delivered";
  EXPECT_EQ(kyt::test::released_records - released, 1) << "the report's record goes with its entry";

  record("502", DLRVALUE_FINAL | DLRVALUE_INTERMEDIATE);
  QE *refused = sent("502", DORV_STATUS_INPROCESS);
  qe_free(refused);  // refused, expired, deleted or left at shutdown: freed without completion
  EXPECT_TRUE(tracked("502")) << "released, still waiting for its final report";
  EXPECT_EQ(hook_calls.load(), 1);
  EXPECT_EQ(kyt::test::released_records - released, 2);

  // Left in the partner's queue when the connectors go: freed with it, the record released.
  record("504", DLRVALUE_FINAL | DLRVALUE_INTERMEDIATE);
  dlr_t *d = dlr_extractbyid("504");
  dlrinfo_t *info = dlrinfo_create();
  info->status = DORV_STATUS_INPROCESS;
  EXPECT_EQ(dlr_send2(cc, d, nullptr, nullptr, info, nullptr), 1);
  dlrinfo_free(info);
  EXPECT_EQ(dlr_extractbyid("504"), nullptr);
  connectors_clear();
  connector_init();
  EXPECT_TRUE(tracked("504"));

  // After the module's shutdown the entry's end touches no record.
  record("503", DLRVALUE_FINAL);
  connector_t *partner2 = make("partner2");
  connectorchild_t *partner2_cc = connector_createchild(partner2);
  connectorchild_t *session = connector_createchild(make("out2"));
  proxy_connect(session, partner2_cc, 1);
  cc_setproxystate(partner2_cc, PROXY_SLAVE);
  info = dlrinfo_create();
  info->status = DORV_STATUS_DELIVERED;
  EXPECT_EQ(dlr_send2(session, dlr_extractbyid("503"), nullptr, nullptr, info, nullptr), 1);
  dlrinfo_free(info);
  std::vector<QE *> r = take_reports(partner2);
  ASSERT_EQ(r.size(), 1u);
  QE *late = r[0];
  dlr_shutdown();
  qe_free(late);
  ASSERT_EQ(dlr_init(), 0);
}

// ---- The route log ----

// The report's status lands in the message's route-log row, found by the record's numeric id, also
// when the message's text id is a UUID; a record without a numeric id leaves the log alone.
TEST_F(DlrSend, TheRouteLogRowGetsTheStatus) {
  const kyt::test::MariaDbAddress *server = nullptr;
  KYT_REQUIRE_MARIADB(server);
  db_mysql_register();
  kyt::test::TestDatabase db(*server);
  settings(
      "TABLE_PREFIX=kyt_\nROUTELOGDB=1\nDBPROFILE=main\nDB main <\nTYPE=MYSQL\nHOST=127.0.0.1\n"
      "PORT=" +
      std::to_string(server->port) + "\nDBNAME=" + db.name() + "\nUSERNAME=" + server->user +
      "\nPASSWORD=" + server->password + "\nINSTANCES=1\n>\n");
  ASSERT_EQ(db_createall(conf), 0);
  for (const char *t : kyt::test::kRoutelogTables) {
    ASSERT_TRUE(db.client().exec(t)) << db.client().error();
  }
  ASSERT_EQ(routelog_init(conf), 0);
  routelog_load();
  struct Row {
    const char *why;
    std::string id;
    int64_t numid;
    int status;
    const char *want;
  } const rows[] = {
      {"a decimal id", "7000000000000001", 7000000000000001, DORV_STATUS_DELIVERED, "1"},
      {"a UUID id goes by the record's number", "6f1c2a52-90a1-4e3f-9a7e-3b0e1d7f0c11",
       7000000000000002, DORV_STATUS_FAILED, "3"},
      {"an intermediate status that is not passed on is logged all the same", "7000000000000003",
       7000000000000003, DORV_STATUS_INPROCESS, "2"},
      {"no number: nothing", "6f1c2a52-90a1-4e3f-9a7e-3b0e1d7f0c12", 0, DORV_STATUS_DELIVERED, "8"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    const std::string msgid = std::to_string(r.numid ? r.numid : 7000000000000004);
    ASSERT_TRUE(
        db.client().exec("INSERT INTO kyt_routelog (msgid, status) VALUES (" + msgid + ", 8)"));
    dlr_t *d = record(r.id, DLRVALUE_FINAL);
    d->numid = r.numid;
    EXPECT_EQ(report(r.id, r.status), 1);
    EXPECT_EQ(db.client().value("SELECT status FROM kyt_routelog WHERE msgid=" + msgid), r.want);
  }
  drop_reports();
  routelog_destroy();
  db_destroy();
  db_clear_registrars();
}

// ---- Expiry and trimming ----

// The expiry walk under an injected clock: a record is due at its `expires` second and reports the
// status its connector or the configuration gives, unless the record or its requested bits say no
// report; a record that passed an intermediate report on waits for its final one; a vanished
// proxied session's record goes silently; a record whose connector is gone waits in its lists,
// where trimming still finds it.
TEST_F(DlrSend, ExpiryReports) {
  FakeClocks clocks(kStart);
  struct Row {
    const char *why;
    int requested;
    int flags;
    const char *connector;
    time_t expires_in;
    const char *config;
    int reported;  // the report's status; -1: none
    int buffered;  // BUFFEREDSTATUS; -1: none
    bool kept;
  } const rows[] = {
      {"due at its expires second", DLRVALUE_FINAL, 0, "in", 0, "", 11, -1, false},
      {"not due a second before", DLRVALUE_FINAL, 0, "in", 1, "", -1, -1, true},
      {"the registering connector's expiry status", DLRVALUE_FINAL, 5 << 4, "in", 0, "", 5, -1,
       false},
      {"DLR_EXPIRES_STATUS", DLRVALUE_FINAL, 0, "in", -10, "DLR_EXPIRES_STATUS=3\n", 3, -1, false},
      {"DLR_EXPIRES_ERROR 5", DLRVALUE_FINAL, 0, "in", 0, "DLR_EXPIRES_ERROR=5\n", 11, 5, false},
      {"DLR_EXPIRES_ERROR 0 adds nothing", DLRVALUE_FINAL, 0, "in", 0, "DLR_EXPIRES_ERROR=0\n", 11,
       -1, false},
      {"successes only: the expiry report is absorbed", DLRVALUE_SUCCESS_ONLY, 0, "in", 0, "", -1,
       -1, false},
      {"fake: absorbed at expiry too", DLRVALUE_FINAL, DLR_FLAG_FAKE, "in", 0, "", -1, -1, false},
      {"an intermediate report passed on: no expiry report", DLRVALUE_FINAL, DLR_FLAG_REPORTED,
       "in", -100, "", -1, -1, true},
      {"a vanished proxied session's record goes silently", DLRVALUE_FINAL | DLRVALUE_PROXY_KILLED,
       0, "in", 0, "", -1, -1, false},
      {"its connector gone: it waits", DLRVALUE_FINAL, 0, "gone", -100, "", -1, -1, true},
  };
  int n = 600;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    settings(r.config);
    const std::string id = std::to_string(++n);
    dlr_t *d = record(id, r.requested, r.flags);
    dlr_replace_text(d, &d->connectorname, r.connector);
    d->expires = kStart + r.expires_in;
    dlr_cache(d);
    dlr_expire_lists();
    std::vector<QE *> reports = take_reports();
    ASSERT_EQ(reports.size(), r.reported >= 0 ? 1u : 0u);
    for (QE *qe : reports) {
      EXPECT_EQ(qe_option_getint(qe, DORV_KEY_STATUS, -1), r.reported);
      EXPECT_EQ(qe_option_getint(qe, DORV_KEY_BUFFEREDSTATUS, -1), r.buffered);
      EXPECT_EQ(text(qe, DORV_KEY_CONNECTOR), "in") << "sent on the registering connector";
      EXPECT_EQ(text(qe, DORV_KEY_ORIGID), id);
      qe_free(qe);
    }
    EXPECT_EQ(tracked(id), r.kept);
    EXPECT_EQ(dlr_list_size(DLR_LIST_TRIM), r.kept ? 1 : 0);
    EXPECT_EQ(dlr_list_size(DLR_LIST_EXPIRES), r.kept ? 1 : 0);
    EXPECT_EQ(dlr_list_size(DLR_LIST_EXPIRED), 0);
    if (std::string(r.connector) == "gone") {
      dlr_expire_lists();  // tried again at every pass
      EXPECT_TRUE(tracked(id));
      settings("DLRSSIZE=0\n");
      dlr_trim();
      EXPECT_FALSE(tracked(id)) << "trimming still reaches it";
    }
    dlr_cache_clear();
  }
}

// New messages wanting a report are refused from DLRSSIZE_REJECT tracked records on, whichever way
// records came and went: the count the admission reads follows every record filed, expired,
// removed or cleared.
TEST_F(DlrSend, AdmissionCountsEveryTrackedRecord) {
  struct Row {
    const char *config;
    int records;  // tracked before the question
    int allowed;
    const char *why;
  } const rows[] = {
      {"DLRSSIZE_REJECT=3\n", 0, 1, "none tracked"},
      {"DLRSSIZE_REJECT=3\n", 2, 1, "one short of the limit"},
      {"DLRSSIZE_REJECT=3\n", 3, 0, "at the limit"},
      {"DLRSSIZE_REJECT=3\n", 4, 0, "past it"},
      {"DLRSSIZE=2\n", 2, 1, "the limit DLRSSIZE + 5000"},
      {"DLRSSIZE_REJECT=5\n", 4, 1, "one short of a larger limit"},
      {"DLRSSIZE_REJECT=0\n", 0, 0, "nothing admitted"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    settings(r.config);
    std::vector<dlr_t *> made;
    for (int i = 0; i < r.records; i++) made.push_back(record(std::to_string(900 + i), 1));
    EXPECT_EQ(dlr_allow_new(), r.allowed);
    if (r.records > 0) {
      // One record less: removed, or held and ended by its final report's release.
      dlr_t *last = made.back();
      if (r.records % 2) {
        dlr_remove(last);
      } else {
        dlr_t *d = dlr_extractbyid(last->id);
        ASSERT_EQ(d, last);
        EXPECT_EQ(dlr_keepifneeded(d, DORV_STATUS_DELIVERED), 0);
      }
      settings("DLRSSIZE_REJECT=" + std::to_string(r.records) + "\n");
      EXPECT_EQ(dlr_allow_new(), 1) << "one place free again";
      dlr_t *back = record("999", 1);
      EXPECT_EQ(dlr_allow_new(), 0) << "and taken again";
      dlr_remove(back);
    }
    dlr_cache_clear();
    settings("DLRSSIZE_REJECT=1\n");
    EXPECT_EQ(dlr_allow_new(), 1) << "nothing tracked after a clear";
  }
}

// The settings are read on every report without a lock while refreshes replace them: each copy
// is one configuration as a whole, never parts of two.
TEST_F(DlrSend, SettingsReadDuringRefreshesAreWholeConfigurations) {
  struct Whole {
    const char *lines;
    int reject, vp, status, error;
    long delay_usec;
  } const wholes[] = {
      {"DLRSSIZE_REJECT=7\nDLRVP=70\nDLR_DELAY=0.25\nDLR_EXPIRES_STATUS=3\nDLR_EXPIRES_ERROR=9\n",
       7, 70, 3, 9, 250000},
      {"DLRSSIZE_REJECT=8\nDLRVP=80\nDLR_DELAY=0.5\nDLR_EXPIRES_STATUS=4\nDLR_EXPIRES_ERROR=6\n", 8,
       80, 4, 6, 500000},
  };
  dynconf3_t *confs[2];
  for (int i = 0; i < 2; i++) {
    kyt::test::write_file(kytdir.file("server.cfg"), wholes[i].lines);
    confs[i] = dynconf3_new();
    ASSERT_NE(confs[i], nullptr);
  }
  dlr_refresh(confs[0]);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, seen[2] = {0, 0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      while (!done.load()) {
        dlr_settings_t s;
        dlr_settings(&s);
        int which = -1;
        for (int i = 0; i < 2; i++) {
          const Whole &w = wholes[i];
          if (s.dlrssize_reject == w.reject && s.dlrvp == w.vp && s.expires_status == w.status &&
              s.expires_error == w.error && s.delay.tv_sec == 0 &&
              s.delay.tv_usec == w.delay_usec) {
            which = i;
          }
        }
        if (which < 0) {
          torn++;
        } else {
          seen[which]++;
        }
      }
    });
  }
  for (int i = 0; i < 2000; i++) dlr_refresh(confs[i % 2]);
  done = true;
  for (std::thread &t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(seen[0].load() + seen[1].load(), 0);
  for (dynconf3_t *c : confs) dynconf3_discard(c);
}

// Expired records held past their expiry go an hour later; DLRSSIZE trims the oldest records that
// nobody holds, without a report, until fewer than DLRSSIZE remain.
TEST_F(DlrSend, AncientRecordsAndTrimming) {
  FakeClocks clocks(kStart);
  auto expired = [](const std::string &id, time_t expires, time_t at) {
    dlr_t *d = record(id, DLRVALUE_FINAL, DLR_FLAG_FINAL | DLR_FLAG_EXPIRED);
    kyt::MutexLock hold(dlr_busy_lock());
    d->expires = expires;
    d->expired = at;
    dlr_list_remove_locked(DLR_LIST_EXPIRES, d);
    dlr_list_remove_locked(DLR_LIST_TRIM, d);
    dlr_list_add_locked(DLR_LIST_EXPIRED, d);
  };
  expired("701", kStart - 3601, kStart - 3601);  // an hour past its expiry
  expired("703", kStart - 100, kStart - 3601);   // its report an hour old
  expired("704", kStart - 100, kStart - 100);    // recent
  expired("705", kStart - 7200, kStart - 7200);  // ancient, but held
  dlr_t *held = nullptr;
  {
    // Held the way a proxied session's report entry holds it.
    kyt::MutexLock hold(dlr_busy_lock());
    held = kyt::dlr::find_id_locked("705");
    dlr_hold_locked(held);
  }
  dlr_expire_lists();
  EXPECT_FALSE(tracked("701"));
  EXPECT_FALSE(tracked("703"));
  EXPECT_TRUE(tracked("704"));
  EXPECT_EQ(dlr_list_size(DLR_LIST_EXPIRED), 2) << "the held one is put back";
  dlr_release(held);
  dlr_expire_lists();
  EXPECT_FALSE(tracked("705"));
  EXPECT_EQ(drop_reports(), 0u) << "no report for any of them";
  dlr_cache_clear();

  settings("DLRSSIZE=2\n");
  for (const char *id : {"711", "712", "713"}) {
    dlr_t *d = record(id, DLRVALUE_FINAL);
    d->expires = kStart + 3600;
    dlr_cache(d);
    FakeClocks::advance(1);
  }
  dlr_expire_lists();
  EXPECT_FALSE(tracked("711"));
  EXPECT_FALSE(tracked("712"));
  EXPECT_TRUE(tracked("713")) << "trimming stops below DLRSSIZE";

  settings("DLRSSIZE=0\n");
  record("714", DLRVALUE_FINAL);
  dlr_t *busy = dlr_extractbyid("714");
  dlr_expire_lists();
  EXPECT_FALSE(tracked("713"));
  dlr_release(busy);
  EXPECT_TRUE(tracked("714")) << "a held record is passed over";
  EXPECT_EQ(dlr_list_size(DLR_LIST_TRIM), 1);
  EXPECT_EQ(drop_reports(), 0u);
}

// ---- The whole road on loopback ----

// A client (the test line peer) submits to the incoming connector "in" wanting a report; the
// outgoing connector "out" hands the message to the next hop (a scripted line peer centre), whose
// id and later receipt come back; the report travels back to the client after its hold-back. The
// route log runs on MariaDB; text ids are decimal or UUIDs.
class DlrRoad : public DlrSend, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    DlrSend::SetUp();
    if (HasFatalFailure()) return;
    xtime_set_clocks(nullptr, nullptr);  // the readers' deadlines must pass
    connector_set_timing(&kPatient);
    connector_set_idle_wait(20);
  }
  void TearDown() override {
    client.reset();
    connectors_clear();
    // A plug-in's worker runs until the plug-ins stop: left running, the wait below would wait
    // for it in vain.
    plugin_stop_all();
    plugin_shutdown();
    EXPECT_TRUE(kyt::test::eventually([&] { return ovkthread_running() == 0; }))
        << "every thread ended";
    ovkthread_joinzombies();
    for (connector_t *c : {road_in, road_out}) kyt::test::linedriver_uninstall(c);
    connector_init();
    centre.reset();
    connector_set_idle_wait(0);
    routelog_destroy();
    if (db) {
      db_destroy();
      db_clear_registrars();
      db.reset();
    }
    globalprofile_schema = -1;
    DlrSend::TearDown();
  }

  // The configuration, the route-log tables, the connectors with the line driver, their threads,
  // and a client logged in on "in". `out_extra` adds lines to "out".
  void start(int out_instances, const std::string &general, const std::string &user_extra = "",
             const std::string &out_extra = "", int dlr_in = DLRVALUE_FINAL) {
    const kyt::test::MariaDbAddress *server = nullptr;
    KYT_REQUIRE_MARIADB(server);
    db_mysql_register();
    db = std::make_unique<kyt::test::TestDatabase>(*server);
    for (const char *t : kyt::test::kRoutelogTables)
      ASSERT_TRUE(db->client().exec(t)) << db->client().error();
    globalprofile_schema = 47;
    centre = std::make_unique<kyt::test::LinePeer>(kyt::test::LinePeer::Role::kCentre);
    kyt::test::LinePeerRule accept;
    accept.id = "nh-1";
    centre->set_rule(Kind::kSubmit, accept);
    const int port = kyt::test::free_tcp_port();
    kyt::test::write_file(kytdir.file("users"), "alice s3cret " + user_extra + "\n");
    settings("TABLE_PREFIX=kyt_\nROUTELOGDB=1\nDBPROFILE=main\n" + general +
             "DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(server->port) +
             "\nDBNAME=" + db->name() + "\nUSERNAME=" + server->user +
             "\nPASSWORD=" + server->password + "\nINSTANCES=2\n>\n" +
             "CONNECTOR rin <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
             std::to_string(port) + "\nROUTE=rout\nDEFAULT_DLR_IN=" + std::to_string(dlr_in) +
             "\nUSERS=" + kytdir.file("users") + "\n>\n" +
             "CONNECTOR rout <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=" +
             std::to_string(out_instances) +
             "\nADDRESS=127.0.0.1:" + std::to_string(centre->port()) +
             "\nSTATIC=1\nPERSISTENT_INSTANCES=" + std::to_string(out_instances) +
             "\nUSERNAME=alice\nPASSWORD=s3cret\nDLR_SUPPORT=1\n" + out_extra + ">\n");
    ASSERT_EQ(db_createall(conf), 0);
    ASSERT_EQ(routelog_init(conf), 0);
    routelog_load();
    qe_seqno_shutdown();
    ASSERT_EQ(qe_seqno_init(conf, BACKEND_LEVELDB), 0);
    ASSERT_EQ(connector_createall(conf, 0, 0), 0);
    connector_conf_unpin();
    road_in = connector_getbyname("rin");
    road_out = connector_getbyname("rout");
    ASSERT_NE(road_in, nullptr);
    ASSERT_NE(road_out, nullptr);
    kyt::test::LineDriverOptions receive;
    receive.receive = true;
    kyt::test::linedriver_install(road_in, receive);
    kyt::test::linedriver_install(road_out);
    connector_start_threads();
    ASSERT_TRUE(centre->wait_connections(out_instances));
    kyt::test::eventually([&] {
      client = std::make_unique<kyt::test::LinePeer>(kyt::test::LinePeer::Role::kClient, port);
      if (!client->connected()) client.reset();
      return client != nullptr;
    });
    ASSERT_TRUE(client);
    const auto login = client->wait_answer(client->send_login("alice", "s3cret"));
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 0);
  }

  // Submits a message and waits until the next hop accepted it: the id the client was given.
  std::string submit() {
    const auto answer =
        client->wait_answer(client->send_submit("46701234567", "4670000000", "hello"));
    EXPECT_TRUE(answer);
    if (!answer) return "";
    EXPECT_EQ(answer->status, 0);
    EXPECT_TRUE(centre->wait_for(Kind::kSubmit));
    // The entry is finished once the next hop's answer was read: its id is recorded by then.
    EXPECT_TRUE(eventually([&] { return events("rout", " SEND OK") == 1; }));
    return answer->id;
  }

  // The route-log status of the message whose text id the client was given (its row's number when
  // the ids are UUIDs: the one row of a text message).
  std::string routelog_status() {
    return db->client().value("SELECT status FROM kyt_routelog WHERE msgtype=1");
  }

  std::unique_ptr<kyt::test::TestDatabase> db;
  std::unique_ptr<kyt::test::LinePeer> centre;
  std::unique_ptr<kyt::test::LinePeer> client;
  connector_t *road_in = nullptr;
  connector_t *road_out = nullptr;
};

// Copies of the entries waiting in a queue list (each entry once) with their due times.
struct Waiting {
  std::set<const QE *> seen;
  std::vector<std::pair<QE *, timeval>> copies;
  ~Waiting() {
    for (auto &c : copies) qe_free0(c.first);
  }
};
int copy_entry(void *item, void *arg) {
  auto qe = static_cast<QE *>(item);
  auto out = static_cast<Waiting *>(arg);
  if (out->seen.insert(qe).second) out->copies.push_back({qe_duplicate(qe), qe->holduntil});
  return 0;
}

// Decimal ids with the general DLR_DELAY; UUIDs with the user's own delay, which goes first.
TEST_P(DlrRoad, AReceiptTravelsBackToTheClient) {
  const bool uuid = GetParam();
  if (uuid) {
    start(1, "UUID=1\nDLR_DELAY=30\n", "DLR_DELAY=1.5");
  } else {
    start(1, "DLR_DELAY=1.5\n");
  }
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string id = submit();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(id.size() == 36, uuid) << id;
  EXPECT_EQ(routelog_status(), "10") << "relayed: the next hop reports";

  struct timespec before;
  xgetsystime2(&before);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_GE(centre->send_receipt("46701234567", "4670000000", "nh-1", DORV_STATUS_DELIVERED), 0);
  // The report waits in the client's queue for its hold-back.
  Waiting waiting;
  ASSERT_TRUE(eventually([&] {
    for (const char *user : {" ", "alice"}) {
      if (list_t *l = connector_getqueue_for(road_in, nullptr, 0, user, nullptr)) {
        list_foreach(l, copy_entry, &waiting);
      }
    }
    return !waiting.copies.empty();
  }));
  ASSERT_EQ(waiting.copies.size(), 1u);
  QE *report = waiting.copies[0].first;
  EXPECT_EQ(qe_option_getint(report, DORV_KEY_MSGTYPE, 0), DORV_MSGTYPE_DLR);
  EXPECT_EQ(qe_option_getint(report, DORV_KEY_STATUS, 0), DORV_STATUS_DELIVERED);
  EXPECT_EQ(text(report, DORV_KEY_CONNECTOR), "rout");
  EXPECT_EQ(text(report, DORV_KEY_MESSAGEIDIN), id) << "the id the client was given";
  EXPECT_EQ(text(report, DORV_KEY_ORIGID), id);
  EXPECT_EQ(text(report, DORV_KEY_DESTADDR), "46701234567");
  EXPECT_EQ(text(report, DORV_KEY_SOURCEADDR), "4670000000");
  EXPECT_EQ(text(report, DORV_KEY_ROUTEDLR), "rin");
  EXPECT_EQ(qe_option_getint(report, DORV_KEY_VP, 0), 3600);
  EXPECT_GT(qe_option_gettime(report, DORV_KEY_SUBMITTS, 0), 0);
  const timeval due = waiting.copies[0].second;
  const double hold =
      static_cast<double>(due.tv_sec - before.tv_sec) + (due.tv_usec - before.tv_nsec / 1000) / 1e6;
  EXPECT_GE(hold, 1.5) << "due after the hold-back from when the report was built";
  EXPECT_LT(hold, 4.5);

  const auto receipt = client->wait_for(Kind::kReceipt);
  ASSERT_TRUE(receipt);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_EQ(receipt->id, id);
  EXPECT_EQ(receipt->status, DORV_STATUS_DELIVERED);
  EXPECT_EQ(receipt->to, "46701234567");
  EXPECT_EQ(receipt->from, "4670000000");
  EXPECT_TRUE(eventually([&] { return routelog_status() == "1"; })) << "delivered";
}

// The next hop reports an intermediate and the final status of one message on two sessions at
// once: the final receipt arrives while the intermediate one still holds the record (its after_dlr
// plug-in takes its time), waits for the record and is matched too. Both reach the client.
class DlrSessions : public DlrRoad {};

TEST_F(DlrSessions, TwoReceiptsOfOneMessageOnTwoSessionsBothArrive) {
  static std::atomic<bool> inside{false};
  plugin_add_local(
      "slow", 1u << PLUGIN_AFTER_DLR,
      [](void *, pluginrequest_t *rq, pluginresponse_t *) {
        if (rq->function == PLUGIN_AFTER_DLR && rq->result == DORV_STATUS_INPROCESS) {
          inside = true;
          xpause(300);
        }
        return 0;
      },
      nullptr, 1);
  start(2, "DLR_DELAY=0.1\n", "", "PLUGIN=slow\n", DLRVALUE_FINAL | DLRVALUE_INTERMEDIATE);
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string id = submit();
  ASSERT_FALSE(id.empty());
  ASSERT_GE(centre->send_receipt("46701234567", "4670000000", "nh-1", DORV_STATUS_INPROCESS, 0), 0);
  ASSERT_TRUE(eventually([] { return inside.load(); }));
  ASSERT_GE(centre->send_receipt("46701234567", "4670000000", "nh-1", DORV_STATUS_DELIVERED, 1), 0);
  auto receipts = [&](int status) {
    int n = 0;
    for (const auto &l : client->lines()) {
      n += l.parsed && l.line.kind == Kind::kReceipt && l.line.id == id && l.line.status == status;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return receipts(DORV_STATUS_DELIVERED) == 1; }));
  EXPECT_EQ(receipts(DORV_STATUS_INPROCESS), 1);
  EXPECT_EQ(dlr_list_size(DLR_LIST_EXPIRES), 0) << "the final report ended the record";
}

INSTANTIATE_TEST_SUITE_P(Ids, DlrRoad, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Uuid" : "Decimal"; });

}  // namespace
