// Delivery-report wait records: registration with what the user and the connectors give, the next
// hop's id, matching of incoming reports as a table of the cases that decide a match, the waits for
// records in use, unmatched and tunnelled reports, records surviving a killed process on both
// stores, and many threads registering and matching at once (each report handled exactly once,
// nothing left held).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorlists.h"
#include "connector/connectorqueue.h"
#include "connector/connectorreceive.h"
#include "connector/connectortype.h"
#include "connector/sessionuser.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/mutex.h"
#include "foundation/tree.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "message/tcdriver.h"
#include "plugin/plugin.h"
#include "policy/accesstype.h"
#include "policy/dlr-db.h"
#include "policy/dlrtype.h"
#include "server/kytd.h"
#include "support/connectorfixture.h"
#include "support/installation.h"
#include "support/process.h"
#include "support/qestore.h"
#include "support/queuestate.h"
#include "support/storefiles.h"
#include "support/tempdir.h"

namespace {

std::string text(const QE *qe, int key) {
  int len = 0;
  const char *t = qe_option_get2(qe, key, &len);
  return t ? std::string(t, static_cast<size_t>(len)) : "<none>";
}

std::string or_none(const char *t) { return t ? t : "<none>"; }

// An entry as the connector core registers it: its id, addresses and options.
QE *entry(int64_t id, const char *dest = "46701234567", const char *source = "4670000000") {
  QE *qe = qe_create_at(1700000000);
  qe_set_id(qe, id, std::to_string(id).c_str());
  if (dest) qe_option_add(qe, DORV_KEY_DESTADDR, dest);
  if (source) qe_option_add(qe, DORV_KEY_SOURCEADDR, source);
  return qe;
}

// A report as a driver hands it over.
dlrinfo_t *report(const char *keyword, int status = DORV_STATUS_DELIVERED) {
  dlrinfo_t *info = dlrinfo_create();
  if (keyword) vbuf_append(&info->keyword, keyword);
  info->status = status;
  return info;
}

class Dlr : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    kyt::test::open_installation(kytdir);
    ASSERT_NE(kyt::test::configure_installation(kytdir, conf, "IDWINDOW=10000\n"), nullptr);
    store = std::make_unique<kyt::test::QeStore>();
    ASSERT_TRUE(store->opened());
    ASSERT_EQ(qe_seqno_init(conf, BACKEND_LEVELDB), 0);
    persistfiles = 0;
    persistdlrs = 0;
    dlr_set_match_wait(50);
    in = make("in", CONNECTOR_TYPE_INCOMING);
    out = make("out");
    back = make("back");
    cc_in = connector_createchild(in);
    cc_out = connector_createchild(out);
  }

  void TearDown() override {
    ConnectorFixture::TearDown();
    dlr_set_match_wait(500);
    orphans_flush(0);
    dlr_cache_clear();
    qe_seqno_shutdown();
    store.reset();
    kyt::test::close_installation(conf);
    persistfiles = 1;
    persistdlrs = 1;
  }

  // Registers an entry received on `in` and returns its record's id.
  std::string registered(int64_t id, const char *keyword, const char *dest = "46701234567",
                         const char *source = "4670000000") {
    QE *qe = entry(id, dest, source);
    dlr_add(cc_in, qe, DLRVALUE_FINAL);
    if (keyword) dlr_update(cc_out, qe, keyword);
    qe_free0(qe);
    return std::to_string(id);
  }

  std::vector<QE *> queued(connector_t *c) { return kyt::test::queued_entries(c); }

  // The body of ManyThreadsEachReportOnce, on whatever store is open; `by_address`: the reports
  // name no next-hop id the connector looks at, only each message's own destination.
  void many_threads_each_report_once(bool by_address);

  kyt::test::TempDir kytdir;
  dynconf3_t *conf = nullptr;
  std::unique_ptr<kyt::test::QeStore> store;
  connector_t *in = nullptr, *out = nullptr, *back = nullptr;
  connectorchild_t *cc_in = nullptr, *cc_out = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Registration

TEST_F(Dlr, RegistrationTakesWhatTheEntryUserAndConnectorsGive) {
  accessuser_t *au = accessuser_create("alice", "x", 0);
  au->routedlr = xstrdup("alice-back");
  au->dlr_delay = {3, 250000};
  cc_in->au = au;
  cc_in->remoteip = xstrdup("192.0.2.9");
  kyt::connector::session_user_changed_locked(cc_in);
  connector_setflags(in, 2, CONNECTOR_FLAG3_DLR_TO_SAME_IP);
  reconfigure(in, [](connectorconf_t *cf) {
    dorv_option_addint(&cf->oh_default, DORV_KEY_DLREXPIRES, 600);
    dorv_option_add(&cf->oh_default, DORV_KEY_DLRADDRESS, "http://in.example/dlr");
    cf->dlr_expires_status = DORV_STATUS_FAILED;
  });
  QE *qe = entry(0);
  qe_set_id_text(qe, "u-77", 4);
  qe_option_add(qe, DORV_KEY_ORIGDESTADDR, "0701234567");
  qe_option_addint(qe, DORV_KEY_DESTADDRTON, 2);
  qe_option_addint(qe, DORV_KEY_SOURCEADDRNPI, 1);
  qe_option_add(qe, DORV_KEY_USERNAME, "alice");
  qe_option_add(qe, DORV_KEY_PLUGINARG, "p=1");
  qe_option_add(qe, DORV_KEY_MESSAGEIDIN, "m-in");
  qe_option_add(qe, DORV_KEY_IMSI, "240011234567890");
  qe_option_add(qe, DORV_KEY_ROUTEDLR, "entry-back");
  qe_option_add(qe, DORV_KEY_DLRPID, "65");
  qe_option_addint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_HLR_LOOKUP);
  const time_t before = xgetsecs2("test");
  dlr_t *d = dlr_add0(cc_in, qe, DLRVALUE_FINAL | DLRVALUE_FAKE | DLRVALUE_INTERMEDIATE);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->id, "u-77");
  EXPECT_EQ(d->numid, 0) << "no numeric id and a text id that is no number";
  EXPECT_EQ(d->status, DLRVALUE_FINAL | DLRVALUE_INTERMEDIATE) << "the fake bit becomes a flag";
  EXPECT_EQ(d->flags, DLR_FLAG_FAKE | DLR_FLAG_SAVE | DLR_FLAG_HLR | (DORV_STATUS_FAILED << 4));
  EXPECT_GE(d->created, before);
  EXPECT_EQ(d->expires, d->created + 600);
  EXPECT_EQ(kyt::view(d->destaddrin->address), "0701234567");
  EXPECT_EQ(d->destaddrin->ton, 2);
  EXPECT_EQ(d->sourceaddrin->npi, 1);
  EXPECT_STREQ(d->destaddr, "46701234567");
  EXPECT_STREQ(d->keywordin, "m-in");
  EXPECT_STREQ(d->route, "alice-back") << "the user's ROUTEDLR wins over the entry's";
  EXPECT_EQ(d->delay.tv_sec, 3);
  EXPECT_EQ(d->delay.tv_usec, 250000);
  EXPECT_STREQ(d->remoteip, "192.0.2.9");
  EXPECT_STREQ(d->connectorname, "in");
  EXPECT_STREQ(d->dlraddress, "http://in.example/dlr");
  EXPECT_STREQ(d->dlrpid, "65");
  EXPECT_STREQ(d->xusername, "alice");
  EXPECT_STREQ(d->pluginarg, "p=1");
  EXPECT_STREQ(dorv_oh_get(&d->options, DORV_KEY_IMSI), "240011234567890");
  EXPECT_EQ(d->busy, 1);
  EXPECT_EQ(dlr_extractbyid("u-77"), nullptr) << "held by the registrar";
  dlr_release(d);
  dlr_t *again = dlr_extractbyid("u-77");
  EXPECT_EQ(again, d);
  dlr_release(again);
  qe_free0(qe);

  // Without a user route the entry's ROUTEDLR; without a user delay DLR_DELAY; a merged
  // message's record reports through its parts and keeps no sender's id of its own.
  cc_in->au = nullptr;
  kyt::connector::session_user_changed_locked(cc_in);
  QE *merged = entry(5000000000LL);
  qe_option_add(merged, DORV_KEY_ROUTEDLR, "entry-back");
  qe_option_add(merged, DORV_KEY_PART_ID, "p1");
  qe_option_add(merged, DORV_KEY_PART_ID, "p2");
  qe_option_add(merged, DORV_KEY_PART_ID, "p3");
  dlr_t *m = dlr_add0(cc_in, merged, DLRVALUE_FINAL);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->numid, 5000000000LL);
  EXPECT_STREQ(m->route, "entry-back");
  EXPECT_EQ(m->delay.tv_sec, 1);
  EXPECT_EQ(pbuf_size(m->parts), 3);
  EXPECT_EQ(m->keywordin, nullptr);
  dlr_release(m);
  qe_free0(merged);
  cc_in->au = nullptr;
  accessuser_free(au);

  QE *nodest = entry(9, nullptr);
  EXPECT_EQ(dlr_add0(cc_in, nodest, 1), nullptr) << "no destination, no record";
  qe_free0(nodest);
}

TEST_F(Dlr, ReArmingSendingAndTheNextHopsId) {
  QE *qe = entry(42);
  qe_option_add(qe, DORV_KEY_CHARGE, "abc");
  qe_option_addint(qe, DORV_KEY_PDUSEQMAX, 3);
  dlr_add(cc_in, qe, DLRVALUE_FINAL);
  dlr_t *d = dlr_extractbyid("42");
  ASSERT_NE(d, nullptr);
  const time_t created = d->created, expires = d->expires;
  EXPECT_EQ(d->numid, 42);
  dlr_release(d);

  // Queued again after a reroute: the same record, re-armed with the new bits and addresses.
  qe_option_add(qe, DORV_KEY_DESTADDR, "46709999999");
  dlr_add(cc_in, qe, DLRVALUE_FINAL | DLRVALUE_INTERMEDIATE);
  EXPECT_EQ(dlr_list_size(DLR_LIST_EXPIRES), 1);
  d = dlr_extractbyid("42");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->created, created);
  EXPECT_EQ(d->expires, expires);
  EXPECT_EQ(d->status, DLRVALUE_FINAL | DLRVALUE_INTERMEDIATE);
  EXPECT_STREQ(d->destaddr, "46709999999");
  dlr_release(d);

  // Sent: with DLRMINMATCHLENGTH the addresses become those the next hop saw.
  reconfigure(out, [](connectorconf_t *cf) {
    cf->dlrminmatchlength = 6;
    cf->dlr_expires_status = DORV_STATUS_REJECTED;
  });
  EXPECT_EQ(dlr_setsubmitted_or_fake(cc_out, qe, "+4670000000", "0046709999999"), 0);
  d = dlr_extractbyid("42");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->sourceaddr, "+4670000000");
  EXPECT_STREQ(d->destaddr, "0046709999999");
  EXPECT_GT(d->submitted, 0);
  EXPECT_EQ(d->flags & DLR_FLAG_EXPIRY_STATUS, DORV_STATUS_REJECTED << 4);
  EXPECT_FALSE(d->flags & DLR_FLAG_FAKE);
  dlr_release(d);

  // The next hop's id: found by it from now on, the charge noted as parts*charge.
  dlr_update(cc_out, qe, "00abc");
  d = dlr_extractbyid("42");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->keyword, "00abc");
  EXPECT_STREQ(d->keyword_without_0, "abc");
  EXPECT_STREQ(dorv_oh_get(&d->options, DORV_KEY_ORIGINAL_CHARGE), "3*abc");
  dlr_release(d);
  // A new id moves it to the new bucket; the old finds nothing.
  qe_option_delete(qe, DORV_KEY_CHARGE);
  dlr_update(cc_out, qe, "def");
  dlrinfo_t *info = report(nullptr);
  vbuf_append(&info->destaddr, "0046709999999");  // DLRMINMATCHLENGTH compares destinations
  EXPECT_EQ(dlr_extract(cc_out, "abc", info), nullptr);
  d = dlr_extract(cc_out, "def", info);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(dorv_oh_get(&d->options, DORV_KEY_ORIGINAL_CHARGE), nullptr) << "no charge: removed";
  dlr_release(d);
  dlrinfo_free(info);

  // A sender that wanted no report: a fake record absorbs the next hop's.
  QE *quiet = entry(43);
  dlr_setsubmitted_or_fake(cc_out, quiet, nullptr, nullptr);
  d = dlr_extractbyid("43");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->flags & DLR_FLAG_FAKE);
  EXPECT_STREQ(d->connectorname, "out");
  dlr_release(d);
  // A modify entry is left alone.
  QE *modify = entry(44);
  qe_option_addint(modify, DORV_KEY_MSGTYPE, DORV_MSGTYPE_MODIFY);
  dlr_setsubmitted_or_fake(cc_out, modify, nullptr, nullptr);
  EXPECT_EQ(dlr_extractbyid("44"), nullptr);
  for (QE *q : {qe, quiet, modify}) qe_free0(q);
}

// ---------------------------------------------------------------------------------------------
// Matching

struct Candidate {
  int64_t id;
  const char *keyword;
  const char *dest;
  const char *source;
};

TEST_F(Dlr, MatchingTable) {
  struct Row {
    const char *why;
    std::vector<Candidate> records;
    const char *keyword;  // of the report
    const char *dest;
    const char *source;
    int minmatch;  // DLRMINMATCHLENGTH
    bool ignore_keyword;
    const char *want;            // the id matched, or nullptr
    const char *held = nullptr;  // a record in use meanwhile
  } rows[] = {
      {"a keyword of zeros only matches nothing",
       {{1, "000", nullptr, nullptr}},
       "000",
       nullptr,
       nullptr,
       0,
       false,
       nullptr},
      {"leading zeros are not compared: 000123 finds 123",
       {{1, "123", nullptr, nullptr}},
       "000123",
       nullptr,
       nullptr,
       0,
       false,
       "1"},
      {"... and 0123", {{1, "0123", nullptr, nullptr}}, "000123", nullptr, nullptr, 0, false, "1"},
      {"123 against 00123x: different texts, not a number",
       {{1, "00123x", nullptr, nullptr}},
       "123",
       nullptr,
       nullptr,
       0,
       false,
       nullptr},
      {"12a finds only 12a",
       {{1, "12", nullptr, nullptr}, {2, "12a", nullptr, nullptr}},
       "12a",
       nullptr,
       nullptr,
       0,
       false,
       "2"},
      {"two records in one bucket: the first registered wins",
       {{1, "k", nullptr, nullptr}, {2, "k", nullptr, nullptr}},
       "k",
       nullptr,
       nullptr,
       0,
       false,
       "1"},
      {"DLRMINMATCHLENGTH 6: equal destinations are perfect, wherever they stand",
       {{1, "k", "0046701234567", nullptr}, {2, "k", "46701234567", nullptr}},
       "k",
       "46701234567",
       nullptr,
       6,
       false,
       "2"},
      {"... with only a record sharing 11 characters, it is the best",
       {{1, "k", "0046701234567", nullptr}},
       "k",
       "46701234567",
       nullptr,
       6,
       false,
       "1"},
      {"... of two partial ones the longer ending",
       {{1, "k", "99991234567", nullptr}, {2, "k", "990701234567", nullptr}},
       "k",
       "46701234567",
       nullptr,
       6,
       false,
       "2"},
      {"... a record sharing only 5 is never chosen",
       {{1, "k", "99999934567", nullptr}},
       "k",
       "46701234567",
       nullptr,
       6,
       false,
       nullptr},
      {"... a report without destination matches no record",
       {{1, "k", "46701234567", nullptr}},
       "k",
       nullptr,
       nullptr,
       6,
       false,
       nullptr},
      {"DLRIGNOREKEYWORD: equal addresses are perfect, the keyword ignored",
       {{1, "x", "46701234567", "111"}, {2, "y", "46701234567", "4670000000"}},
       "zzz",
       "46701234567",
       "4670000000",
       4,
       true,
       "2"},
      {"... 4 trailing source and 3 trailing destination characters qualify",
       {{1, "x", "999567", "9990000"}},
       "zzz",
       "46701234567",
       "4670000000",
       4,
       true,
       "1"},
      {"... 3 and 3 do not",
       {{1, "x", "999567", "999000"}},
       "zzz",
       "46701234567",
       "4670000000",
       4,
       true,
       nullptr},
      {"... a record without keyword is not in the walk",
       {{1, nullptr, "46701234567", "4670000000"}},
       "zzz",
       "46701234567",
       "4670000000",
       4,
       true,
       nullptr},
      {"... the record at least as good on both addresses wins, wherever it stands",
       {{1, "a", "99991234567", "9990000"},
        {2, "b", "46701234560", "4670000000"},
        {3, "c", "90701234567", "4670000000"},
        {4, "d", "4670123456", "4670000000"},
        {5, "e", "11101234567", "4670000009"}},
       "zzz",
       "46701234567",
       "4670000000",
       4,
       true,
       "3"},
      {"... a held perfect record is passed over for the best of the rest",
       {{1, "a", "46701234567", "4670000000"}, {2, "b", "0046701234567", "4670000000"}},
       "zzz",
       "46701234567",
       "4670000000",
       4,
       true,
       "2",
       "1"},
      {"... equal addresses shorter than DLRMINMATCHLENGTH are still perfect",
       {{1, "a", "0123", "9"}, {2, "b", "123", "9"}},
       "zzz",
       "123",
       "9",
       6,
       true,
       "2"},
      {"... without DLRMINMATCHLENGTH any record with both addresses qualifies",
       {{1, "a", "111", "222"}},
       "zzz",
       "46701234567",
       "4670000000",
       0,
       true,
       "1"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    reconfigure(out, [&](connectorconf_t *cf) { cf->dlrminmatchlength = row.minmatch; });
    if (row.ignore_keyword) {
      connector_setflags(out, 0, CONNECTOR_FLAG_DLRIGNOREKEYWORD);
    } else {
      connector_clearflags(out, 0, CONNECTOR_FLAG_DLRIGNOREKEYWORD);
    }
    for (const Candidate &c : row.records) {
      QE *qe = entry(c.id, c.dest ? c.dest : "46701234567", c.source ? c.source : "4670000000");
      dlr_add(cc_in, qe, DLRVALUE_FINAL);
      if (c.keyword) dlr_update(cc_out, qe, c.keyword);
      if (!c.dest || !c.source) {
        // Records without an address: cleared after registration.
        dlr_t *d = dlr_extractbyid(std::to_string(c.id).c_str());
        if (!c.dest) dlr_set_address(d, DLR_ADDRESS_DEST, nullptr);
        if (!c.source) dlr_set_address(d, DLR_ADDRESS_SOURCE, nullptr);
        dlr_release(d);
      }
      qe_free0(qe);
    }
    dlr_t *held = row.held ? dlr_extractbyid(row.held) : nullptr;
    dlrinfo_t *info = report(row.keyword);
    if (row.dest) vbuf_append(&info->destaddr, row.dest);
    if (row.source) vbuf_append(&info->sourceaddr, row.source);
    dlr_t *d = dlr_extract(cc_out, row.keyword, info);
    dlr_release(held);
    EXPECT_EQ(d ? std::string(d->id) : "<none>", or_none(row.want));
    if (d) {
      // The winner stays findable by id only once it is given back.
      EXPECT_EQ(dlr_extractbyid(d->id), nullptr);
      dlr_release(d);
      dlr_t *again = dlr_extractbyid(row.want);
      EXPECT_NE(again, nullptr);
      dlr_release(again);
    }
    dlrinfo_free(info);
    dlr_cache_clear();
  }
}

// The address index files a record under its addresses: when sending changes them (the next hop
// saw them formatted), a report by addresses alone finds the record under the new ones among many
// others, and no longer under the old.
TEST_F(Dlr, AddressMatchFollowsAddressesChangedBySending) {
  reconfigure(out, [](connectorconf_t *cf) { cf->dlrminmatchlength = 6; });
  connector_setflags(out, 0, CONNECTOR_FLAG_DLRIGNOREKEYWORD);
  std::vector<QE *> entries;
  for (int i = 0; i < 100; i++) {
    const std::string dest = (i < 10 ? "467010000" : "46701000") + std::to_string(i);
    QE *qe = entry(100 + i, dest.c_str());
    dlr_add(cc_in, qe, DLRVALUE_FINAL);
    dlr_update(cc_out, qe, ("k" + std::to_string(i)).c_str());
    entries.push_back(qe);
  }
  dlr_setsubmitted_or_fake(cc_out, entries[7], "+4670000000", "0099912345678");
  for (const auto &[dest, source, want] : {std::tuple{"0099912345678", "+4670000000", "107"},
                                           std::tuple{"99912345678", "4670000000", "107"},
                                           std::tuple{"4670100007", "4670000000", "<none>"},
                                           std::tuple{"4670100008", "4670000000", "108"}}) {
    SCOPED_TRACE(dest);
    dlrinfo_t *info = report(nullptr);
    vbuf_append(&info->destaddr, dest);
    vbuf_append(&info->sourceaddr, source);
    dlr_t *d = dlr_extract(cc_out, "x", info);
    EXPECT_EQ(d ? std::string(d->id) : "<none>", want);
    dlr_release(d);
    dlrinfo_free(info);
  }
  for (QE *qe : entries) qe_free0(qe);
}

// A record in use is not taken twice: the second report of two records of one bucket gets the
// other one; a report whose only candidate is held waits for its release (a first report still
// being handed on) and then gets it; one that waits in vain goes unmatched after the wait.
// A client bound to an INCOMING connector may send receipts: only for what was delivered to it,
// whether the receipt finds its record by the keyword or (DLRIGNOREKEYWORD) by the addresses alone.
TEST_F(Dlr, ClientsReceiptsMatchOnlyWhatWasSentToThem) {
  connectorchild_t *bob = connector_createchild(in);
  connectorchild_t *alice = connector_createchild(in);
  connector_set_username(bob, "bob");
  connector_set_username(alice, "alice");
  connector_t *other = make("other", CONNECTOR_TYPE_INCOMING);
  connectorchild_t *bob_elsewhere = connector_createchild(other);
  connector_set_username(bob_elsewhere, "bob");
  QE *qe = entry(51);
  dlr_add(cc_in, qe, DLRVALUE_FINAL);
  dlr_update(bob, qe, "mo-1");  // delivered to bob's session, which answered with id mo-1
  dlrinfo_t *info = report(nullptr);
  struct Row {
    connectorchild_t *cc;
    bool matches;
    const char *why;
  } rows[] = {
      {alice, false, "another user's receipt on the same connector is forged"},
      {bob_elsewhere, false, "the same user on another connector"},
      {cc_out, true, "an SMSC on an OUTGOING connector is not checked"},
      {bob, true, "the session it went to"},
  };
  for (const bool by_addresses : {false, true}) {
    SCOPED_TRACE(by_addresses ? "by the addresses alone" : "by the keyword");
    for (connector_t *c : {in, other, out}) {
      if (by_addresses) {
        connector_setflags(c, 0, CONNECTOR_FLAG_DLRIGNOREKEYWORD);
      } else {
        connector_clearflags(c, 0, CONNECTOR_FLAG_DLRIGNOREKEYWORD);
      }
    }
    if (by_addresses) {
      vbuf_append(&info->destaddr, "46701234567");
      vbuf_append(&info->sourceaddr, "4670000000");
    }
    for (const Row &row : rows) {
      dlr_t *d = dlr_extract(row.cc, by_addresses ? "other-id" : "mo-1", info);
      EXPECT_EQ(d != nullptr, row.matches) << row.why;
      if (d) dlr_release(d);
    }
  }
  dlr_t *d = dlr_extractbyid("51");
  ASSERT_NE(d, nullptr);
  QE *sent = dlr_createqe(in, d, DORV_STATUS_DELIVERED);
  EXPECT_EQ(qe_option_get(sent, DORV_KEY_OUTCONNECTOR), nullptr) << "the note stays in the record";
  qe_free0(sent);
  dlr_release(d);
  dlrinfo_free(info);
  qe_free0(qe);
}

TEST_F(Dlr, HeldRecordsStayInTheirBucketAndReportsWaitForThem) {
  registered(1, "k");
  registered(2, "k");
  dlrinfo_t *info = report("k");
  dlr_t *first = dlr_extract(cc_out, "k", info);
  dlr_t *second = dlr_extract(cc_out, "k", info);
  ASSERT_TRUE(first && second);
  EXPECT_STREQ(first->id, "1");
  EXPECT_STREQ(second->id, "2");
  dlr_release(second);

  // Only held candidates: the match waits until the record comes back.
  dlr_set_match_wait(kyt::test::kDeadlineMs);
  std::atomic<bool> released{false}, took_two{false};
  const pid_t matching = kyt::test::thread_id();
  std::thread holder([&] {
    // Given back once the match below waits for it.
    kyt::test::eventually([&] { return took_two && kyt::test::thread_sleeps(matching); });
    released = true;
    dlr_keepifneeded(first, DORV_STATUS_INPROCESS);  // an intermediate report: kept, indexed again
  });
  dlr_t *two = dlr_extract(cc_out, "k", info);  // "2" is free: no wait
  took_two = true;
  ASSERT_NE(two, nullptr);
  dlr_t *waited = dlr_extract(cc_out, "k", info);
  EXPECT_TRUE(released) << "the second match waited for the release";
  ASSERT_NE(waited, nullptr);
  EXPECT_STREQ(waited->id, "1");
  holder.join();

  // Both held: the wait runs out and the report goes unmatched.
  dlr_set_match_wait(30);
  EXPECT_EQ(dlr_extract(cc_out, "k", info), nullptr);
  dlr_release(waited);
  dlr_release(two);
  for (const char *id : {"1", "2"}) {
    dlr_t *d = dlr_extractbyid(id);
    EXPECT_NE(d, nullptr) << id << " is free again";
    dlr_release(d);
  }
  dlrinfo_free(info);
  // Nothing waits when nothing qualifies at all.
  dlr_set_match_wait(5000);
  dlrinfo_t *none = report("unknown");
  EXPECT_EQ(dlr_extract(cc_out, "unknown", none), nullptr);
  dlrinfo_free(none);
}

// The only hold of a record with nothing to write or remove ends without busy_lock; a match
// waiting for the record is woken by such a release all the same, and a removal asked for while
// the record is held still happens at its release.
TEST_F(Dlr, AReleaseWithNothingToDoTakesNoLockButWakesWaitersAndLeavesNoRemovalUndone) {
  registered(1, "k");
  dlr_t *d = dlr_extractbyid("1");
  ASSERT_NE(d, nullptr);
  std::atomic<bool> done{false};
  std::thread releaser;
  {
    kyt::MutexLock hold(dlr_busy_lock());
    releaser = std::thread([&] {
      dlr_release(d);
      done = true;
    });
    EXPECT_TRUE(kyt::test::eventually([&] { return done.load(); }))
        << "the release ended while another thread held busy_lock";
  }
  releaser.join();

  d = dlr_extractbyid("1");
  ASSERT_NE(d, nullptr) << "free again";
  // Longer than the test waits: only the release can end the match's wait in time.
  dlr_set_match_wait(2 * kyt::test::kDeadlineMs);
  dlrinfo_t *info = report("k");
  std::atomic<pid_t> matching{0};
  std::atomic<dlr_t *> found{nullptr};
  std::thread matcher([&] {
    matching = kyt::test::thread_id();
    found = dlr_extract(cc_out, "k", info);
  });
  EXPECT_TRUE(kyt::test::eventually(
      [&] { return matching.load() != 0 && kyt::test::thread_sleeps(matching.load()); }));
  dlr_release(d);
  EXPECT_TRUE(kyt::test::eventually([&] { return found.load() != nullptr; }))
      << "the waiting match was woken by the release";
  matcher.join();
  ASSERT_EQ(found.load(), d);

  dlr_remove(d);  // held by the caller: removed at its release
  EXPECT_EQ(dlr_list_size(DLR_LIST_EXPIRES), 1);
  dlr_release(d);
  EXPECT_EQ(dlr_extractbyid("1"), nullptr);
  EXPECT_EQ(dlr_list_size(DLR_LIST_EXPIRES), 0);
  dlrinfo_free(info);
}

// The whole hand-over: an id strip that does not fit, a part id, an unmatched report's entry
// received as built, a matched one's discarded, the record ended by a final status, the error code
// read in hexadecimal and mapped, DLR_FAILOVER to a connector that exists and one that does not.
TEST_F(Dlr, ExtractAndSend) {
  // DLR_IDSTRIP 3 with "abc": refused, nothing matched.
  registered(1, "abc");
  reconfigure(out, [](connectorconf_t *cf) { cf->dlr_idstrip = 3; });
  EXPECT_EQ(dlr_extract_and_send(cc_out, nullptr, nullptr, report("abc"), nullptr), 0);
  EXPECT_EQ(count("can't strip 3 bytes from message id `abc' with length 3"), 1u);
  // "xyzabc" loses its first three and matches.
  EXPECT_EQ(dlr_extract_and_send(cc_out, nullptr, nullptr, report("xyzabc"), nullptr), 1);
  EXPECT_EQ(dlr_extractbyid("1"), nullptr) << "a delivered report ends the record";
  EXPECT_EQ(dlr_list_size(DLR_LIST_EXPIRES), 0);
  reconfigure(out, [](connectorconf_t *cf) { cf->dlr_idstrip = 0; });

  // A part id finds its record whatever the keyword says; an intermediate status keeps it.
  registered(2, "kw2");
  dlrinfo_t *part = report("other", DORV_STATUS_INPROCESS);
  vbuf_append(&part->part_id, "2");
  part->sdate = 1700000100;
  part->ddate = 1700000200;
  EXPECT_EQ(dlr_extract_and_send(cc_out, nullptr, nullptr, part, nullptr), 1);
  dlr_t *d = dlr_extractbyid("2");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->submitted, 1700000100);
  EXPECT_EQ(d->donets, 1700000200);
  dlr_release(d);

  // Neither keyword nor part id: discarded with its entry.
  dlrinfo_t *bare = report(nullptr);
  bare->qe = connector_createqe(cc_out);
  EXPECT_EQ(dlr_extract_and_send(cc_out, nullptr, nullptr, bare, nullptr), 0);
  EXPECT_TRUE(queued(back).empty());

  // Unmatched: the driver's entry travels as received; matched: it is discarded.
  for (const char *kw : {"nobody", "kw2"}) {
    dlrinfo_t *info = report(kw);
    info->qe = connector_createqe(cc_out);
    qe_option_addint(info->qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_DLR);
    qe_option_add(info->qe, DORV_KEY_ROUTE, "back");
    qe_option_add(info->qe, DORV_KEY_DESTADDR, "4670000000");
    qe_option_add(info->qe, DORV_KEY_MESSAGE, kw);
    dlr_extract_and_send(cc_out, "4670000000", "46701234567", info, nullptr);
  }
  std::vector<QE *> travelled = queued(back);
  ASSERT_EQ(travelled.size(), 1u);
  EXPECT_EQ(text(travelled[0], DORV_KEY_MESSAGE), "nobody");
  EXPECT_EQ(dlr_extractbyid("2"), nullptr) << "kw2 matched and its delivered report ended it";

  // DLR_FAILOVER: an unmatched report is tunnelled to the connector, with its mapped code.
  connector_t *fail = make("fail");
  (void)fail;
  kyt::test::write_file(kytdir.file("codes.map"), "11 42\n");
  reconfigure(out, [&](connectorconf_t *cf) {
    cf->dlr_failover = xstrdup("fail");
    auto map = map_create(MAP_INT);
    map_read(map, kytdir.file("codes.map").c_str());
    cf->errorcode_map = map;
  });
  connector_setflags(out, 1, CONNECTOR_FLAG2_DLR_ERR_HEX);
  dlrinfo_t *lost = report("lost-1", DORV_STATUS_FAILED);
  vbuf_append(&lost->err, "000");
  vbuf_append(&lost->infotext, "0B");
  lost->qe = connector_createqe(cc_out);
  EXPECT_EQ(dlr_extract_and_send(cc_out, "4670000000", "46701234567", lost, nullptr), 1);
  std::vector<QE *> tunnelled = queued(fail);
  ASSERT_EQ(tunnelled.size(), 1u);
  EXPECT_EQ(qe_option_getint(tunnelled[0], DORV_KEY_MSGTYPE, 0), DORV_MSGTYPE_TUNNEL_DLR);
  EXPECT_EQ(text(tunnelled[0], DORV_KEY_MESSAGEIDIN), "lost-1");
  EXPECT_EQ(text(tunnelled[0], DORV_KEY_SOURCEADDR), "4670000000");
  EXPECT_EQ(text(tunnelled[0], DORV_KEY_DESTADDR), "46701234567");
  EXPECT_EQ(qe_option_getint(tunnelled[0], DORV_KEY_BUFFEREDSTATUS, 0), 42)
      << "\"000\" on a failure reads the information text, 0B in hexadecimal is 11, mapped to 42";
  EXPECT_EQ(queued(back).size(), 1u) << "the driver's entry does not travel as well";

  reconfigure(out, [&](connectorconf_t *cf) { cf->dlr_failover = xstrdup("gone"); });
  EXPECT_EQ(dlr_extract_and_send(cc_out, nullptr, nullptr, report("lost-2"), nullptr), 0);
  EXPECT_EQ(count("can't find failover connector `gone'"), 1u);
  EXPECT_EQ(queued(fail).size(), 1u);
}

// The lists order by the full 64-bit times, then by id: times 2^31 seconds and more apart (a large
// DLREXPIRES) keep their order.
TEST_F(Dlr, ListsOrderBy64BitTimesThenIds) {
  const int64_t far = int64_t{1} << 32;
  const struct {
    const char *id;
    time_t expires;
  } records[] = {{"b", 1000 + far}, {"c", 1000}, {"a", 1000}, {"d", 1000 + (far >> 1) + 7}};
  for (const auto &r : records) {
    dlr_t *d = dlr_create();
    d->id = xstrdup(r.id);
    d->created = 1000;
    d->expires = r.expires;
    dlr_cache(d);
  }
  std::string order;
  {
    kyt::MutexLock hold(dlr_busy_lock());
    while (dlr_t *d = dlr_list_take_first_locked(DLR_LIST_EXPIRES)) order += d->id;
  }
  EXPECT_EQ(order, "acdb");
  EXPECT_EQ(dlr_list_size(DLR_LIST_TRIM), 4);
  dlr_t *first = nullptr;
  {
    kyt::MutexLock hold(dlr_busy_lock());
    first = dlr_list_first_locked(DLR_LIST_TRIM);
  }
  EXPECT_STREQ(first->id, "a") << "equal creation times: by id";
}

// The before_dlr plug-ins see the report before it is matched; what they fill in (MCC, MNC, MSC,
// IMSI) comes back, the report is then matched as it came.
TEST_F(Dlr, BeforeDlrPluginsSeeTheReportBeforeItIsMatched) {
  registered(1, "k1");
  static std::atomic<int> calls{0};
  static std::string seen;
  calls = 0;
  seen.clear();
  plugin_add_local(
      "watcher", 1u << PLUGIN_BEFORE_DLR,
      [](void *, pluginrequest_t *rq, pluginresponse_t *) {
        calls++;
        seen.assign(rq->dlrinfo->keyword.ptr, rq->dlrinfo->keyword.len);
        vbuf_append(&rq->dlrinfo->mcc, "240");
        return 0;
      },
      nullptr, 1);
  reconfigure(out, [](connectorconf_t *cf) {
    cf->plugins = pbuf_create(1, 0, pluginusage_xfree);
    pbuf_append(cf->plugins, pluginusage_create(plugin_find("watcher"), nullptr));
  });
  EXPECT_EQ(dlr_extract_and_send(cc_out, nullptr, nullptr, report("k1"), nullptr), 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, "k1");
  EXPECT_EQ(dlr_extractbyid("1"), nullptr) << "matched and ended";
  plugin_remove_local();
}

// Peer texts are quoted with their control characters escaped.
TEST_F(Dlr, LogLinesEscapeControlCharacters) {
  kyt::Vbuf out;
  EXPECT_STREQ(dlr_logtext(out.get(), "a\nb\x1b\\c\x7f"), "a\\x0ab\\x1b\\x5cc\\x7f");
  reconfigure(this->out, [](connectorconf_t *cf) { cf->dlr_idstrip = 5; });
  dlr_extract_and_send(cc_out, nullptr, nullptr, report("ab\ncd"), nullptr);
  EXPECT_EQ(count("message id `ab\\x0acd' with length 5"), 1u);
}

// ---------------------------------------------------------------------------------------------
// Records surviving a killed process

class DlrRestart : public Dlr, public ::testing::WithParamInterface<backend_t> {};

// The child registers the message and, by stage, marks it sent, takes the next hop's id or stops
// cleanly, then is killed: whatever the releases, saves and the stop wrote must be enough.
void killed_child(const std::string &role) {
  std::istringstream words(role);
  std::string dir, stage;
  int backend = 0;
  words >> dir >> backend >> stage;
  spooldir = xstrdup(dir.c_str());
  dlr_db_setbackend(static_cast<backend_t>(backend));
  persistdlrs = 1;
  if (dlr_init() != 0) _exit(3);
  QE *qe = entry(7001);
  dlr_add(nullptr, qe, DLRVALUE_FINAL);
  if (stage != "registration") dlr_setsubmitted_or_fake(nullptr, qe, nullptr, nullptr);
  if (stage == "response") dlr_update(nullptr, qe, "next-7001");
  if (stage == "stopped") dlr_shutdown();
  raise(SIGKILL);
}

TEST_P(DlrRestart, KilledAfterEachStepOfTheRoad) {
  if (const char *role = kyt::test::test_child_role()) {
    killed_child(role);
    return;
  }
  const backend_t b = GetParam();
  struct Stage {
    const char *name;
    bool keyword_back;  // the next hop's id came back
    bool sent_back;     // the sending time came back; "sent" leaves it open
  };
  for (const Stage &stage : {Stage{"registration", false, false}, Stage{"sent", false, false},
                             Stage{"response", true, true}, Stage{"stopped", false, true}}) {
    SCOPED_TRACE(stage.name);
    kyt::test::TempDir spool;
    kyt::test::run_test_child(spool.path() + " " + std::to_string(b) + " " + stage.name, 20000);
    char *saved = spooldir;
    spooldir = xstrdup(spool.path().c_str());
    dlr_db_setbackend(b);
    ASSERT_EQ(dlr_init(), 0);
    ASSERT_EQ(dlr_import(1), 0) << "the start-up's load";
    dlr_t *d = dlr_extractbyid("7001");
    ASSERT_NE(d, nullptr) << "the record is back";
    EXPECT_EQ(d->numid, 7001);
    EXPECT_EQ(or_none(d->keyword), stage.keyword_back ? "next-7001" : "<none>");
    if (stage.sent_back) {
      EXPECT_NE(d->submitted, 0) << "the sending time was written";
    } else if (std::string(stage.name) == "registration") {
      EXPECT_EQ(d->submitted, 0);
    }
    dlr_release(d);
    if (!stage.keyword_back) {
      // The stored entry is sent again after the restart and answered.
      QE *qe = entry(7001);
      dlr_setsubmitted_or_fake(cc_out, qe, nullptr, nullptr);
      dlr_update(cc_out, qe, "next-7001");
      qe_free0(qe);
    }
    // A later receipt matches; its final status deletes the stored key.
    EXPECT_EQ(dlr_extract_and_send(cc_out, nullptr, nullptr, report("next-7001"), nullptr), 1);
    EXPECT_EQ(dlr_list_size(DLR_LIST_EXPIRES), 0);
    dlr_shutdown();
    const kyt::test::Records left = b == BACKEND_TC
                                        ? kyt::test::tc_records(spool.file("dlr.hdb"))
                                        : kyt::test::ldb_records(spool.file("leveldb/dlr"));
    EXPECT_TRUE(left.empty()) << left.size() << " stored records left";
    ovk_free(spooldir);
    spooldir = saved;
  }
  dlr_db_setbackend(BACKEND_TC);
}

INSTANTIATE_TEST_SUITE_P(Stores, DlrRestart, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) { return kyt::test::backend_name(info.param); });

// ---------------------------------------------------------------------------------------------
// Threads

void Dlr::many_threads_each_report_once(bool by_address) {
  constexpr int kRegistrars = 4, kMatchers = 8, kPerRegistrar = 300;
  constexpr int kMessages = kRegistrars * kPerRegistrar;
  if (by_address) {
    reconfigure(out, [](connectorconf_t *cf) { cf->dlrminmatchlength = 8; });
    connector_setflags(out, 0, CONNECTOR_FLAG_DLRIGNOREKEYWORD);
  }
  auto dest_of = [](int64_t id) { return "46709" + std::to_string(100000 + id); };
  dlr_set_match_wait(2000);
  std::atomic<int> next_to_match{0}, registered_count{0}, finals{0}, intermediates{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int r = 0; r < kRegistrars; r++) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < kPerRegistrar; i++) {
        const int64_t id = 1 + r * kPerRegistrar + i;
        QE *qe = entry(id, dest_of(id).c_str());
        dlr_add(cc_in, qe, DLRVALUE_FINAL | DLRVALUE_INTERMEDIATE);
        dlr_setsubmitted_or_fake(cc_out, qe, nullptr, nullptr);
        dlr_update(cc_out, qe, ("kw" + std::to_string(id)).c_str());
        qe_free0(qe);
        registered_count++;
      }
    });
  }
  for (int m = 0; m < kMatchers; m++) {
    threads.emplace_back([&] {
      for (;;) {
        const int n = next_to_match++;
        if (n >= kMessages) return;
        while (registered_count.load() <= n) std::this_thread::yield();
        // Ids are registered in four interleaved runs; any registered one will do, and each
        // matcher takes a distinct one.
        const int64_t id = 1 + (n % kRegistrars) * kPerRegistrar + n / kRegistrars;
        const std::string kw = "kw" + std::to_string(id);
        // Wait for its id to be set (its registrar may be behind).
        for (;;) {
          dlr_t *d = dlr_extractbyid(std::to_string(id).c_str());
          const bool ready = d && d->keyword;
          dlr_release(d);
          if (ready) break;
          std::this_thread::yield();
        }
        const std::string dest = dest_of(id);
        const char *source = by_address ? "4670000000" : nullptr;
        const char *to = by_address ? dest.c_str() : nullptr;
        const char *named = by_address ? "1" : kw.c_str();
        intermediates +=
            dlr_extract_and_send(cc_out, source, to, report(named, DORV_STATUS_INPROCESS), nullptr);
        finals +=
            dlr_extract_and_send(cc_out, source, to, report(named, DORV_STATUS_DELIVERED), nullptr);
      }
    });
  }
  std::thread housekeeping([&] {
    while (!done) {
      dlr_checkexpire();
      // A match by addresses never waits for a held record: there the walks' holds would make
      // reports go unmatched as they should.
      if (by_address) {
        xpause(10);
        continue;
      }
      std::vector<dlr_t *> aside;
      {
        kyt::MutexLock hold(dlr_busy_lock());
        for (int l : {DLR_LIST_TRIM, DLR_LIST_EXPIRES}) {
          dlr_t *d = dlr_list_take_first_locked(l);
          if (!d) continue;
          dlr_hold_locked(d);
          aside.push_back(d);
          dlr_list_add_locked(l, d);
        }
      }
      for (dlr_t *d : aside) dlr_release(d);
      xpause(10);
    }
  });
  for (std::thread &t : threads) t.join();
  done = true;
  housekeeping.join();
  EXPECT_EQ(intermediates.load(), kMessages);
  EXPECT_EQ(finals.load(), kMessages);
  EXPECT_EQ(dlr_list_size(DLR_LIST_EXPIRES), 0);
  EXPECT_EQ(dlr_list_size(DLR_LIST_TRIM), 0);
  int left = 0;
  dlr_cache_foreach([](dlr_t *, void *arg) { ++*static_cast<int *>(arg); }, &left);
  EXPECT_EQ(left, 0);
}

// 4 threads register messages, mark them sent and give them the next hop's id, 8 threads match
// reports for them (an intermediate one, then the final one), and a housekeeping thread walks the
// lists every 10 ms as expiry and trimming do: every final report is handled exactly once, every
// record ends, nothing is left held or indexed. Once in memory only and once on LevelDB with
// PERSISTDLRS, where the walks' holds meet the releases that leave their write to a later save,
// and no stored record may be left.
TEST_F(Dlr, ManyThreadsEachReportOnce) {
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "LevelDB" : "memory");
    kyt::test::TempDir spool;
    char *saved = spooldir;
    if (stored) {
      spooldir = xstrdup(spool.path().c_str());
      dlr_db_setbackend(BACKEND_LEVELDB);
      ASSERT_EQ(dlr_init(), 0);
      persistdlrs = 1;
    }
    many_threads_each_report_once(false);
    if (stored) {
      dlr_shutdown();
      persistdlrs = 0;
      dlr_db_setbackend(BACKEND_TC);
      const kyt::test::Records left = kyt::test::ldb_records(spool.file("leveldb/dlr"));
      EXPECT_TRUE(left.empty()) << left.size() << " stored records left";
      ovk_free(spooldir);
      spooldir = saved;
    }
  }
}

// The same with every report matched by its addresses alone (DLRIGNOREKEYWORD, each message its
// own destination): the matches walk the address index while records are filed into it and taken
// out of it.
TEST_F(Dlr, ManyThreadsEachReportOnceByAddress) { many_threads_each_report_once(true); }

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Cancels and modifications

// A record as a query sees it: the sender's id, the next hop's, the addresses as routed and as
// received.
dlr_t *query_record(const char *id, const char *keywordin, const char *keyword,
                    const char *dest = "4670222", const char *destin = "004670222",
                    const char *source = "4670111") {
  dlr_t *d = dlr_create();
  d->id = id ? xstrdup(id) : nullptr;
  d->keywordin = keywordin ? xstrdup(keywordin) : nullptr;
  d->keyword = keyword ? xstrdup(keyword) : nullptr;
  d->destaddr = dest ? xstrdup(dest) : nullptr;
  d->sourceaddr = source ? xstrdup(source) : nullptr;
  if (destin) vbuf_append(&d->destaddrin->address, destin);
  return d;
}

TEST(DlrQuery, RecordTestTable) {
  struct Row {
    const char *why;
    const char *keywordin, *keyword, *dest;  // of the record (id "100", source "4670111")
    const char *q_source, *q_dest, *q_keyword;
    const char *incoming, *outgoing;  // the answer, NULL: no match
  } rows[] = {
      {"an empty query matches, with the sender's id or the next hop's", "s-1", "N1", "4670222",
       nullptr, nullptr, nullptr, "s-1", "N1"},
      {"the destination as received", "s-1", "N1", "4670222", nullptr, "004670222", nullptr, "s-1",
       "N1"},
      {"the destination as routed", "s-1", "N1", "4670222", nullptr, "4670222", nullptr, "s-1",
       "N1"},
      {"a destination that is neither", "s-1", "N1", "4670222", nullptr, "4670999", nullptr,
       nullptr, nullptr},
      {"a record without destination passes any", "s-1", "N1", nullptr, nullptr, "4670999", nullptr,
       "s-1", "N1"},
      {"another source", "s-1", "N1", "4670222", "4670999", nullptr, nullptr, nullptr, nullptr},
      {"the same source", "s-1", "N1", "4670222", "4670111", nullptr, "s-1", "s-1", "N1"},
      {"the sender's id before the next hop's", "s-1", "N1", "4670222", nullptr, nullptr, "N1",
       nullptr, nullptr},
      {"the sender's id before the record's own", "s-1", "N1", "4670222", nullptr, nullptr, "100",
       nullptr, nullptr},
      {"without sender's id the next hop's is it", nullptr, "N1", "4670222", nullptr, nullptr, "N1",
       "N1", "N1"},
      {"without either the record's own", nullptr, nullptr, "4670222", nullptr, nullptr, "100",
       "100", "100"},
      {"not yet sent: outgoing answers with the sender's id", "s-1", nullptr, "4670222", nullptr,
       nullptr, "s-1", "s-1", "s-1"},
  };
  for (const Row &r : rows) {
    dlr_t *d = query_record("100", r.keywordin, r.keyword, r.dest);
    const dlr_query_t q{r.q_source, r.q_dest, r.q_keyword, nullptr, nullptr, nullptr, nullptr};
    for (int outgoing : {0, 1}) {
      const char *want = outgoing ? r.outgoing : r.incoming;
      const char *got = dlr_matching_keyword(&q, d, outgoing);
      EXPECT_EQ(or_none(got), or_none(want)) << r.why << ", outgoing " << outgoing;
    }
    dlr_free(d);
  }
}

// One cancel by the sender's id, as a protocol driver runs it: the lists it gives, freed after
// the answer.
struct Cancel {
  pbuf_t *result = nullptr, *forwarded = nullptr;
  Cancel(connectorchild_t *cc, const char *keyword, const char *source = nullptr,
         const char *dest = nullptr) {
    result = dlr_delete_qe(cc, source, dest, keyword, &forwarded);
  }
  ~Cancel() {
    pbuf_free(result);
    pbuf_free(forwarded);
  }
  const dlr_messageinfo_t *item(pbuf_t *list, int i) const {
    return static_cast<const dlr_messageinfo_t *>(pbuf_getat(list, i));
  }
};

TEST_F(Dlr, CancelDeletesQueuedForwardsSentAndDropsFakes) {
  reconfigure(in, [](connectorconf_t *cf) { cf->route = vbuf_createbuf("back"); });
  // 1 still queued on `out`; 2 sent, the next hop's id N2; 3 sent without a wish: a fake record.
  QE *queued_one = entry(1);
  qe_option_addint(queued_one, DORV_KEY_DLR, DLRVALUE_FINAL);
  dlr_add(cc_in, queued_one, DLRVALUE_FINAL);
  connector_addqe(out, queued_one);
  registered(2, "N2", "4670222", "4670111");
  QE *fake = entry(3, "4670333", "4670111");
  dlr_setsubmitted_or_fake(cc_out, fake, nullptr, nullptr);
  dlr_update(cc_out, fake, "N3");
  qe_free0(fake);

  {
    Cancel c(cc_in, "1");
    ASSERT_EQ(pbuf_size(c.result), 1);
    EXPECT_EQ(c.forwarded, nullptr);
    const dlr_messageinfo_t *m = c.item(c.result, 0);
    EXPECT_EQ(or_none(m->id), "1");
    EXPECT_TRUE(m->flags & DLR_MESSAGEINFO_DELETE_QUEUED);
    ASSERT_NE(m->dlr, nullptr);
    EXPECT_TRUE(m->dlr->flags & DLR_FLAG_DELETED);
    EXPECT_EQ(queued(out).size(), 1u) << "deleted only once the result is freed";
  }
  EXPECT_TRUE(queued(out).empty()) << "the queued message is gone";
  EXPECT_EQ(dlr_extractbyid("1"), nullptr) << "its deleted report ended the record";
  EXPECT_EQ(count("looking for qe 1"), 1u);

  {
    Cancel c(cc_in, "2", "4670111", "4670222");
    EXPECT_EQ(c.result, nullptr);
    ASSERT_EQ(pbuf_size(c.forwarded), 1);
    const dlr_messageinfo_t *m = c.item(c.forwarded, 0);
    EXPECT_EQ(or_none(m->keyword), "N2");
    EXPECT_EQ(or_none(m->destaddr), "4670222");
    EXPECT_NE(m->dlr, nullptr) << "the record waits for the next hop's report, held meanwhile";
    EXPECT_EQ(dlr_extractbyid("2"), nullptr);
    dlr_forward_cancel(cc_in, c.forwarded, 1, 1);
  }
  dlr_t *two = dlr_extractbyid("2");
  EXPECT_NE(two, nullptr) << "still waiting for the next hop's report";
  dlr_release(two);
  std::vector<QE *> requests = queued(back);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(qe_option_getint(requests[0], DORV_KEY_MSGTYPE, 0), DORV_MSGTYPE_DELETE);
  EXPECT_EQ(text(requests[0], DORV_KEY_MESSAGEID), "N2");
  EXPECT_EQ(text(requests[0], DORV_KEY_DESTADDR), "4670222");
  EXPECT_EQ(text(requests[0], DORV_KEY_SOURCEADDR), "4670111");
  EXPECT_EQ(qe_option_getint(requests[0], DORV_KEY_SOURCEADDRTON, -1), 1);

  {
    Cancel c(cc_in, "3");
    ASSERT_EQ(pbuf_size(c.forwarded), 1);
    EXPECT_EQ(or_none(c.item(c.forwarded, 0)->keyword), "N3");
    EXPECT_EQ(c.item(c.forwarded, 0)->dlr, nullptr);
  }
  EXPECT_EQ(dlr_extractbyid("3"), nullptr) << "the fake record is gone";

  Cancel none(cc_in, "no-such-id");
  EXPECT_EQ(none.result, nullptr);
  EXPECT_EQ(none.forwarded, nullptr);
}

// A cancel that comes while a receipt holds the record waits for it; once the wait runs out the
// record is skipped. A message cancelled while being sent gets its delete request, queued on the
// connector that sent it, as soon as the next hop names its id.
TEST_F(Dlr, CancelWaitsForHeldRecordsAndForwardsLateCancels) {
  QE *qe = entry(5);
  dlr_add(cc_in, qe, DLRVALUE_FINAL);
  dlr_t *held = dlr_extractbyid("5");
  ASSERT_NE(held, nullptr);
  dlr_set_match_wait(30);
  {
    Cancel c(cc_in, "5");
    EXPECT_EQ(c.result, nullptr) << "the wait ran out";
  }
  dlr_set_match_wait(kyt::test::kDeadlineMs);
  const pid_t cancelling = kyt::test::thread_id();
  std::thread holder([&] {
    kyt::test::eventually([&] { return kyt::test::thread_sleeps(cancelling); });
    dlr_release(held);
  });
  {
    Cancel c(cc_in, "5");
    ASSERT_EQ(pbuf_size(c.result), 1) << "found once the receipt let go";
    holder.join();
    // The message was on its way: nothing queued to delete, the next hop answers afterwards.
  }
  dlr_update(cc_out, qe, "N5");
  std::vector<QE *> requests = queued(out);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(qe_option_getint(requests[0], DORV_KEY_MSGTYPE, 0), DORV_MSGTYPE_DELETE);
  EXPECT_EQ(text(requests[0], DORV_KEY_MESSAGEID), "N5");
  EXPECT_EQ(count("dlr 5 already dead, forward cancel for id `N5'"), 1u);
  qe_free0(qe);
}

TEST_F(Dlr, ModifyTable) {
  struct Row {
    int value;
    bool held_by_other;
    bool remains;
    bool fake;
    const char *why;
  } rows[] = {
      {0, true, false, false, "no report wanted: the record ends once its holder lets go"},
      {0, false, false, false, "no report wanted, nobody holds it: ends at once"},
      {DLRVALUE_FINAL | DLRVALUE_FAKE, false, true, true, "fake"},
      {DLRVALUE_FINAL, false, true, false, "real again"},
  };
  int64_t id = 10;
  for (const Row &r : rows) {
    const std::string sid = registered(++id, nullptr);
    dlr_t *d = dlr_extractbyid(sid.c_str());
    ASSERT_NE(d, nullptr);
    if (!r.fake) d->flags |= DLR_FLAG_FAKE;  // so that clearing shows
    if (!r.held_by_other) dlr_release(d);
    dlr_modify(cc_in, nullptr, nullptr, sid.c_str(), r.value);
    if (r.held_by_other) {
      EXPECT_EQ(dlr_list_size(DLR_LIST_EXPIRES), 1) << r.why << ": there while held";
      dlr_release(d);
    }
    dlr_t *after = dlr_extractbyid(sid.c_str());
    EXPECT_EQ(after != nullptr, r.remains) << r.why;
    if (after) {
      EXPECT_EQ((after->flags & DLR_FLAG_FAKE) != 0, r.fake) << r.why;
      dlr_remove(after);
      dlr_release(after);
    }
  }
  EXPECT_EQ(count("found 1 matching dlr's"), 4u);
}

TEST_F(Dlr, ModifyStatusTable) {
  struct Row {
    int current, wanted;
    bool record;  // after
    bool fake;
    int dlr;  // the entry's DLR after
  } rows[] = {
      {1, 3, true, false, 1},   // both wish a report, neither a fake one: nothing changes
      {0, 1, true, false, 1},   // a record is made
      {1, 0, false, false, 0},  // the record goes
      {1, 5, true, true, 5},    // the record becomes fake
  };
  int64_t id = 40;
  for (const Row &r : rows) {
    QE *qe = entry(++id);
    if (r.current) {
      qe_option_addint(qe, DORV_KEY_DLR, r.current);
      dlr_add(cc_in, qe, r.current);
    }
    dlr_modify_status(cc_in, qe, r.wanted);
    const std::string why = std::to_string(r.current) + " to " + std::to_string(r.wanted);
    EXPECT_EQ(qe_option_getint(qe, DORV_KEY_DLR, 0), r.dlr) << why;
    dlr_t *d = dlr_extractbyqe(qe);
    EXPECT_EQ(d != nullptr, r.record) << why;
    if (d) {
      EXPECT_EQ((d->flags & DLR_FLAG_FAKE) != 0, r.fake) << why;
      dlr_remove(d);
      dlr_release(d);
    }
    qe_free0(qe);
  }
}

// Every message of the logged-in user that has left gets a delete request; queued ones and
// other users' are left alone.
TEST_F(Dlr, DeleteForUserAsksTheNextHopForEachSentMessage) {
  reconfigure(in, [](connectorconf_t *cf) { cf->route = vbuf_createbuf("back"); });
  struct Message {
    int64_t id;
    const char *user;
    const char *keyword;
  } messages[] = {
      {61, "alice", "N61"}, {62, "alice", nullptr}, {63, "bob", "N63"}, {64, "alice", "N64"}};
  for (const Message &m : messages) {
    QE *qe = entry(m.id);
    qe_option_add(qe, DORV_KEY_USERNAME, m.user);
    dlr_add(cc_in, qe, DLRVALUE_FINAL);
    if (m.keyword) dlr_update(cc_out, qe, m.keyword);
    qe_free0(qe);
  }
  connectorthread_t ct{};
  ct.cc = cc_in;
  dlr_delete_for_user(&ct);
  EXPECT_TRUE(queued(back).empty()) << "a session without user deletes nothing";

  accessuser_t *au = accessuser_create("alice", "x", 0);
  cc_in->au = au;
  cc_in->username = xstrdup("alice");
  kyt::connector::session_user_changed_locked(cc_in);
  dlr_delete_for_user(&ct);
  cc_in->au = nullptr;
  kyt::connector::session_user_changed_locked(cc_in);
  accessuser_free(au);
  std::set<std::string> asked;
  for (QE *qe : queued(back)) {
    EXPECT_EQ(qe_option_getint(qe, DORV_KEY_MSGTYPE, 0), DORV_MSGTYPE_DELETE);
    asked.insert(text(qe, DORV_KEY_MESSAGEID));
  }
  EXPECT_EQ(asked, (std::set<std::string>{"N61", "N64"}));
  EXPECT_EQ(count("deleting messages for user `alice'"), 1u);
}

}  // namespace

namespace {

// Cancels race the next hop's answers and receipts on the same records: each message is sent
// (its id arrives), reported on, and cancelled, by three threads at once. Whatever the order,
// every record ends held by nobody, a cancel's lists hold what they say, and a message cancelled
// before its id arrived gets its delete request.
TEST_F(Dlr, CancelsRaceAnswersAndReceipts) {
  reconfigure(out, [](connectorconf_t *cf) { cf->route = vbuf_createbuf("back"); });
  reconfigure(in, [](connectorconf_t *cf) { cf->route = vbuf_createbuf("back"); });
  dlr_set_match_wait(20);
#if defined(__SANITIZE_THREAD__)
  constexpr int kMessages = 60;
#else
  constexpr int kMessages = 200;
#endif
  std::vector<QE *> entries;
  for (int i = 0; i < kMessages; i++) {
    entries.push_back(entry(9000 + i));
    dlr_add(cc_in, entries.back(), DLRVALUE_FINAL);
  }
  connectorchild_t *cc_report = connector_createchild(out);
  std::atomic<int> cancelled{0};
  std::thread sender([&] {
    for (int i = 0; i < kMessages; i++) {
      dlr_setsubmitted_or_fake(cc_out, entries[i], nullptr, nullptr);
      dlr_update(cc_out, entries[i], ("R" + std::to_string(i)).c_str());
    }
  });
  std::thread reporter([&] {
    for (int i = 0; i < kMessages; i++) {
      const std::string kw = "R" + std::to_string(i);
      dlr_extract_and_send(
          cc_report, nullptr, nullptr,
          report(kw.c_str(), i % 2 ? DORV_STATUS_INPROCESS : DORV_STATUS_DELIVERED), nullptr);
    }
  });
  std::thread canceller([&] {
    for (int i = 0; i < kMessages; i++) {
      pbuf_t *forwarded = nullptr;
      pbuf_t *result =
          dlr_delete_qe(cc_in, nullptr, nullptr, std::to_string(9000 + i).c_str(), &forwarded);
      cancelled += pbuf_size(result) + pbuf_size(forwarded);
      for (int k = 0; k < pbuf_size(forwarded); k++) {
        auto m = static_cast<const dlr_messageinfo_t *>(pbuf_getat(forwarded, k));
        if (!m->keyword || m->keyword[0] != 'R') ADD_FAILURE() << "forwarded without next-hop id";
      }
      dlr_forward_cancel(cc_in, forwarded, -1, -1);
      pbuf_free(result);
      pbuf_free(forwarded);
    }
  });
  sender.join();
  reporter.join();
  canceller.join();
  EXPECT_LE(cancelled.load(), kMessages);
  int held = 0;
  dlr_cache_foreach([](dlr_t *d, void *arg) { *static_cast<int *>(arg) += d->busy; }, &held);
  EXPECT_EQ(held, 0) << "every hold was given back";
  for (QE *qe : entries) qe_free0(qe);
}

}  // namespace
