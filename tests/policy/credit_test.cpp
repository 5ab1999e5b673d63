// Charging and credits: amounts against Python's decimal arithmetic, settlements of credits-mode
// and balance-mode users read back from MariaDB columns (each written at once and batched), credit
// checks by mode and part count, the per-second cache, locked users, and charges kept across a
// failed flush. The code under test logs in with an account of the test's own, so the statements
// MariaDB counts for it (user statistics) are its alone.
#include "policy/credit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <kyt/amount.h>
#include <kyt/memory.h>
#include "connector/connectormerge.h"
#include "connector/connectorqueue.h"
#include "connector/connectorreceive.h"
#include "connector/connectortype.h"
#include "connector/connectorview.h"
#include "foundation/list.h"
#include "foundation/threadtype.h"
#include "foundation/vbuf.h"
#include "message/db_mysql.h"
#include "message/dbprofile.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "message/storesettings.h"
#include "policy/accesstype.h"
#include "policy/merge.h"
#include "policy/quorix-int.h"
#include "policy/quorix.h"
#include "policy/service.h"
#include "support/clocks.h"
#include "support/dbusers.h"
#include "support/httpstub.h"
#include "support/loopback.h"
#include "support/mariadb.h"
#include "support/qestore.h"
#include "support/sectionfixture.h"
#include "support/usertables.h"

namespace {

std::string text(const amount_t &a) {
  kyt::Vbuf b;
  vbuf_appendamount(b.get(), a);
  return b.str();
}

// Parsing: each text, its result and the canonical decimal (the values of Python's
// decimal.Decimal for the accepted ones).
TEST(Amount, ParseTable) {
  struct Row {
    const char *in;
    int rc;
    int i;
    int d;
  } rows[] = {
      {"12", 0, 12, 0},
      {"0.5", 0, 0, 500000000},
      {".25", 0, 0, 250000000},
      {"-0.5", 0, 0, -500000000},
      {"-2.25", 0, -2, -250000000},
      {"1.123456789", 0, 1, 123456789},
      {"0.1234567891", -1, 0, 0},  // ten digits: the fraction is refused
      {"7.1234567891", -1, 7, 0},
      {"2147483647", 0, INT_MAX, 0},
      {"-2147483648", 0, INT_MIN, 0},
      {"2147483648", -1, 0, 0},
      {"99999999999999999999999", -1, 0, 0},
      {"1; DROP TABLE kytuser", 0, 1, 0},
      {"abc", -1, 0, 0},
      {"", -1, 0, 0},
      {"-", -1, 0, 0},
  };
  for (const Row &r : rows) {
    amount_t a{9, 9};
    EXPECT_EQ(amount_parseptr(&a, r.in), r.rc) << r.in;
    EXPECT_EQ(a.i, r.i) << r.in;
    EXPECT_EQ(a.d, r.d) << r.in;
  }
  amount_t a{9, 9};
  EXPECT_EQ(amount_parseptr(&a, nullptr), 0);
  EXPECT_EQ(amount_cmp(&a, 0, 0), 0);
  EXPECT_EQ(amount_parse(&a, nullptr), 0);
}

// Sums and products as Python's decimal gives them; results beyond 32 whole bits fail and leave
// the sum as it was.
TEST(Amount, ArithmeticTable) {
  struct Sum {
    const char *a;
    const char *b;
    int rc;
    const char *out;
  } sums[] = {
      {"0.5", "0.25", 0, "0.75"},
      {"-0.5", "0.25", 0, "-0.25"},
      {"-2.25", "1", 0, "-1.25"},
      {"1.999999999", "0.000000001", 0, "2"},
      {"-2147483647.5", "-0.5", 0, "-2147483648"},
      {"2147483647", "1", -1, "2147483647"},
  };
  for (const Sum &s : sums) {
    amount_t a;
    amount_t b;
    ASSERT_EQ(amount_parseptr(&a, s.a), 0);
    ASSERT_EQ(amount_parseptr(&b, s.b), 0);
    EXPECT_EQ(amount_add(&a, &b), s.rc) << s.a << " + " << s.b;
    EXPECT_EQ(text(a), s.out) << s.a << " + " << s.b;
  }
  struct Product {
    const char *a;
    int factor;
    int rc;
    const char *out;
  } products[] = {
      {"0.0001", 3, 0, "0.0003"}, {"-0.5", 3, 0, "-1.5"},     {"0.05", 2, 0, "0.1"},
      {"2.5", -3, 0, "-7.5"},     {"1073741824", 2, -1, "0"}, {"5", 0, 0, "0"},
  };
  for (const Product &p : products) {
    amount_t a;
    amount_t out{1, 1};
    ASSERT_EQ(amount_parseptr(&a, p.a), 0);
    EXPECT_EQ(amount_multiply(&a, p.factor, &out), p.rc) << p.a << " * " << p.factor;
    EXPECT_EQ(text(out), p.out) << p.a << " * " << p.factor;
  }
  amount_t half{0, -500000000};
  amount_neg(&half);
  EXPECT_EQ(text(half), "0.5");
  EXPECT_EQ(amount_cmp(&half, 0, 400000000), 1);
  EXPECT_EQ(amount_cmp(&half, 1, 0), -1);
  EXPECT_EQ(amount_cmp(nullptr, 1, 0), 0);
}

// ---- Database users ----

using kyt::test::kAccessTable;
using kyt::test::kUserTable;

std::string default_charge = "0.0001";
void test_default_charge(char *out, size_t size) {
  snprintf(out, size, "%s", default_charge.c_str());
}
constexpr credit_settings_t kSettings = {test_default_charge, nullptr};

class Credits : public kyt::test::DbUsers {
 protected:
  Credits() {
    profile = "INSTANCES=2\nCREDIT_SERVICE=svc\n";
    own_account = true;
  }
  void SetUp() override {
    default_charge = "0.0001";
    credit_set_settings(&kSettings);
    DbUsers::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    user_ops_init(nullptr);
    sql("INSERT INTO kyt_kytuser SET username='cred', password='pw', creditssend=100");
    sql("INSERT INTO kyt_kytuser SET username='bal', password='pw', charge_balance=10");
    sql("INSERT INTO kyt_kytuseraccess SET userid=1, connector='*', ipstr='0.0.0.0', ipwidth=0");
    sql("INSERT INTO kyt_kytuseraccess SET userid=2, connector='*', ipstr='0.0.0.0', ipwidth=0");
  }
  void TearDown() override {
    if (opened) {
      for (connectorchild_t *kid : kids) connector_logout(kid);
      kids.clear();
      user_ops_shutdown();
    }
    credit_set_settings(nullptr);
    DbUsers::TearDown();
  }
  connectorchild_t *logged_in(const char *user) {
    connectorchild_t *kid = instance();
    EXPECT_EQ(accessuser_login(kid, user, "pw"), 0) << user;
    return kid;
  }
  std::string balance(const char *user) {
    return value(
        std::string("SELECT TRIM(TRAILING '.' FROM TRIM(TRAILING '0' FROM charge_balance)) "
                    "FROM kyt_kytuser WHERE username='") +
        user + "'");
  }
  std::string credits(const char *user) {
    return value(std::string("SELECT CONCAT(creditssend, ' ', creditssenddec) FROM kyt_kytuser "
                             "WHERE username='") +
                 user + "'");
  }

  long selects() { return statements().first; }
  long updates() { return statements().second; }
};

// A finished entry of `user` received on "in": `pdus` parts, `acked` of them acknowledged, merged
// from `merged` received parts (0: not merged), with CHARGE `charge` (NULL: none).
struct Sent {
  const char *user;
  int pdus;
  int acked;
  const char *charge;
  int merged;
  int type = DORV_MSGTYPE_NORMAL;
};

void settle(connectorchild_t *cc, const Sent &s) {
  QE *qe = qe_create();
  qe_option_replace(qe, DORV_KEY_CONNECTOR, "in");
  qe_option_replace(qe, DORV_KEY_USERNAME, s.user);
  qe_option_replaceint(qe, DORV_KEY_PDUSEQMAX, s.pdus);
  qe_option_replaceint(qe, DORV_KEY_MSGTYPE, s.type);
  if (s.charge) qe_option_replace(qe, DORV_KEY_CHARGE, s.charge);
  qe->npdusacked = static_cast<uint8_t>(s.acked);
  int dummy = 0;
  if (s.merged > 1) {
    qe_rare(qe)->merged_parts = pbuf_create(4, 4, [](void *) {});
    for (int i = 0; i < s.merged; i++) pbuf_append(qe_merged_parts(qe), &dummy);
  }
  access_chargemore(cc, qe);
  pbuf_free_ptr(&qe_rare(qe)->merged_parts);
  qe_free(qe);
}

// Receipt and settlement of both modes read back from the columns. Every row runs written at once
// and batched (written by the flush), with the same totals and fewer UPDATE statements.
TEST_F(Credits, ChargesReadBackFromTheColumns) {
  struct Row {
    const char *what;
    Sent sent;
    bool nochargefailed;
    const char *cred;  // creditssend and creditssenddec afterwards (credits user)
    const char *bal;   // charge_balance afterwards (balance user)
  } rows[] = {
      {"one part at charge 1", {nullptr, 1, 1, "1", 0}, false, "99 0", "9"},
      {"three parts at 0.5", {nullptr, 3, 3, "0.5", 0}, false, "98 500000000", "8.5"},
      {"one part at 0.25", {nullptr, 1, 1, "0.25", 0}, false, "99 750000000", "9.75"},
      {"two parts at 0.05", {nullptr, 2, 2, "0.05", 0}, false, "99 900000000", "9.9"},
      {"none acknowledged", {nullptr, 2, 0, "0.05", 0}, true, "100 0", "10"},
      {"default charge", {nullptr, 2, 2, nullptr, 0}, false, "99 999800000", "9.9998"},
      {"merged from three", {nullptr, 3, 3, nullptr, 3}, false, "99 999700000", "9.9997"},
      {"ten decimals", {nullptr, 1, 1, "0.1234567891", 0}, false, "99 999900000", "9.9999"},
      {"negative", {nullptr, 1, 1, "-1", 0}, false, "99 999900000", "9.9999"},
      {"injection", {nullptr, 1, 1, "1; DROP TABLE kytuser", 0}, false, "99 0", "9"},
  };
  connectorchild_t *cred = logged_in("cred");
  connectorchild_t *bal = logged_in("bal");
  long written[2] = {0, 0};  // UPDATE statements sent, unbatched and batched
  for (int batch = 0; batch < 2; batch++) {
    if (batch) connector_setflags(c, 2, CONNECTOR_FLAG3_BATCH_USER_UPDATES);
    for (const Row &r : rows) {
      SCOPED_TRACE(std::string(r.what) + (batch ? " (batched)" : ""));
      sql("UPDATE kyt_kytuser SET creditssend=100, creditssenddec=0, charge_balance=10 WHERE "
          "charge_balance IS NOT NULL OR username='cred'");
      sql("UPDATE kyt_kytuser SET charge_balance=NULL WHERE username='cred'");
      const long before = updates();
      if (r.nochargefailed) connector_setflags(c, 1, CONNECTOR_FLAG2_NOCHARGEFAILED);
      const int receipts = r.sent.merged > 1 ? r.sent.merged : 1;
      for (const char *user : {"cred", "bal"}) {
        for (int k = 0; k < receipts; k++) access_charge(user == std::string("cred") ? cred : bal);
        Sent s = r.sent;
        s.user = user;
        settle(user == std::string("cred") ? cred : bal, s);
      }
      if (batch) user_ops_flush(1);
      connector_clearflags(c, 1, CONNECTOR_FLAG2_NOCHARGEFAILED);
      EXPECT_EQ(credits("cred"), r.cred);
      EXPECT_EQ(balance("bal"), r.bal);
      EXPECT_EQ(user_ops_pending_bytes(), 0u);
      const long n = updates() - before;
      // The credits user's two columns and the balance user's one.
      if (batch) {
        EXPECT_LE(n, 3) << "one statement per user and column at most";
      }
      written[batch] += n;
    }
  }
  EXPECT_LT(written[1], written[0]) << "batching sends fewer statements";
  EXPECT_EQ(value("SELECT COUNT(*) FROM kyt_kytuser"), "2") << "the table is intact";
}

// A balance user submits the three parts of a message at CHARGE 0.5 to a MERGE_IN connector:
// each part pays a receipt charge as it is taken (a part whose copy is not stored, and so not
// taken, pays none here), and the merged message's settlement gives the three back and charges
// per part.
TEST_F(Credits, MergedPartsArePaidPerPart) {
  kyt::test::QeStore spool;
  ASSERT_TRUE(spool.opened());
  ASSERT_EQ(qe_seqno_init(store, BACKEND_LEVELDB), 0);
  connector_t *out = make("out");
  reconfigure(c, [&](connectorconf_t *) { connector_option_add(c, DORV_KEY_ROUTE, "out"); });
  connector_setflags(c, 2, CONNECTOR_FLAG3_MERGE_IN);
  connector_set_merge_expires(10);
  connectorchild_t *bal = logged_in("bal");
  connectorthread_t *ct = connectorthread_create(bal, CT_ROLE_READER);
  ct->connector_flags[2] = CONNECTOR_FLAG3_MERGE_IN;
  ASSERT_EQ(merge_in_init(), 0);
  struct Merging {
    connectorthread_t *ct;
    ~Merging() {
      merge_in_fail_store(0);
      merge_in_shutdown();
      ovkthread_joinzombies();  // the merging thread, ended by the shutdown
      merge_in_cleanup();
      connectorthread_free(ct);
      qe_seqno_shutdown();
    }
  } merging{ct};
  auto offer = [&](int seq) {
    QE *qe = connector_createqe(bal);
    qe_option_replace(qe, DORV_KEY_CONNECTOR, "in");
    qe_option_replace(qe, DORV_KEY_USERNAME, "bal");
    qe_option_replace(qe, DORV_KEY_CHARGE, "0.5");
    qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
    qe_option_add(qe, DORV_KEY_MESSAGE, "part");
    qe_option_addint(qe, DORV_KEY_CONCATSMSREF, 5);
    qe_option_addint(qe, DORV_KEY_CONCATSMSMAX, 3);
    qe_option_addint(qe, DORV_KEY_CONCATSMSSEQ, seq);
    kyt::Vbuf id;
    const int taken = merge_in_add(ct, qe, id.get());
    if (!taken) qe_free(qe);
    return taken;
  };
  merge_in_fail_store(1);
  EXPECT_EQ(offer(1), 0);
  EXPECT_EQ(balance("bal"), "10");
  for (int seq = 1; seq <= 3; seq++) EXPECT_EQ(offer(seq), 1) << seq;
  EXPECT_EQ(balance("bal"), "9.9997") << "a receipt charge per part, written at once";

  list_t *queue = connector_getqueue_for(out, nullptr, 0, nullptr, nullptr);
  auto merged = static_cast<QE *>(queue ? list_extractfirst(queue) : nullptr);
  ASSERT_NE(merged, nullptr) << "merged by the thread that took the last part";
  EXPECT_EQ(pbuf_size(qe_merged_parts(merged)), 3);
  // Sent as one PDU and acknowledged: the settlement still counts the three parts.
  qe_option_replaceint(merged, DORV_KEY_PDUSEQMAX, 1);
  merged->npdusacked = 1;
  access_chargemore(connector_createchild(out), merged);
  qe_free(merged);
  EXPECT_EQ(balance("bal"), "8.5");
}

// Five settlements at 0.5 of a credits user: the fraction carries into whole credits and stays
// below one credit.
TEST_F(Credits, FractionsCarryIntoWholeCredits) {
  connectorchild_t *cred = logged_in("cred");
  for (int i = 0; i < 5; i++) {
    access_charge(cred);
    settle(cred, {"cred", 1, 1, "0.5", 0});
  }
  EXPECT_EQ(credits("cred"), "97 500000000");
}

// Credit checks by mode and part count; a locked user is refused and its session asked to end;
// with CACHE_USER_READS the server sees one query per user and second.
TEST_F(Credits, CreditChecks) {
  connectorchild_t *cred = logged_in("cred");
  connectorchild_t *bal = logged_in("bal");
  struct Row {
    const char *set;
    int pdus;
    int cred;
    int bal;
  } rows[] = {
      {"creditssend=3, charge_balance=0.0003", 1, 0, 0},
      {"creditssend=3, charge_balance=0.0003", 3, 0, 0},
      {"creditssend=2, charge_balance=0.0002", 3, 16, 16},
      {"creditssend=0, charge_balance=0, allowpostpaid=1", 3, 0, 0},
      {"creditssend=0, charge_balance=-5, allowpostpaid=1, charge_balance_postpaid_limit=-4", 1, 0,
       16},
      {"creditssend=0, charge_balance=-3, allowpostpaid=1, charge_balance_postpaid_limit=-4", 1, 0,
       0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.set) + " pdus " + std::to_string(r.pdus));
    sql("UPDATE kyt_kytuser SET allowpostpaid=0, charge_balance_postpaid_limit=NULL");
    sql(std::string("UPDATE kyt_kytuser SET ") + r.set + " WHERE username='bal'");
    sql(std::string("UPDATE kyt_kytuser SET ") + r.set +
        ", charge_balance=NULL WHERE "
        "username='cred'");
    log.advance(1);
    EXPECT_EQ(access_checkcredit_for_pdus(cred, r.pdus, nullptr), r.cred);
    EXPECT_EQ(access_checkcredit_for_pdus(bal, r.pdus, nullptr), r.bal);
  }
  sql("UPDATE kyt_kytuser SET creditslookup=1, allowpostpaid=0");
  log.advance(1);
  EXPECT_EQ(access_checkcredit_for_pdus(cred, 1, "creditslookup"), 0);
  EXPECT_EQ(access_checkcredit_for_pdus(cred, 1, "creditslookup=1 or 1"), 16) << "no such column";

  // Expired.
  sql("UPDATE kyt_kytuser SET creditssend=5, expires_at='2000-01-01 00:00:00' WHERE "
      "username='cred'");
  log.advance(1);
  EXPECT_EQ(access_checkcredit_for_pdus(cred, 1, nullptr), 10);
  sql("UPDATE kyt_kytuser SET expires_at=NULL");

  // The per-second cache: the emptied account is seen only in the next second.
  // One query per user and second, counted by the server.
  connector_setflags(c, 2, CONNECTOR_FLAG3_CACHE_USER_READS);
  log.advance(1);
  const long asked = selects();
  EXPECT_EQ(access_checkcredit_for_pdus(cred, 1, nullptr), 0);
  access_checkcredit_for_pdus(bal, 1, nullptr);
  sql("UPDATE kyt_kytuser SET creditssend=0 WHERE username='cred'");
  EXPECT_EQ(access_checkcredit_for_pdus(cred, 1, nullptr), 0) << "same second: no query";
  access_checkcredit_for_pdus(bal, 1, nullptr);
  // The server counts a statement after it has answered it: the count is awaited.
  EXPECT_TRUE(kyt::test::eventually([&] { return selects() - asked >= 2; }));
  EXPECT_EQ(selects() - asked, 2);
  log.advance(1);
  EXPECT_EQ(access_checkcredit_for_pdus(cred, 1, nullptr), 16);
  EXPECT_TRUE(kyt::test::eventually([&] { return selects() - asked >= 3; }));
  EXPECT_EQ(selects() - asked, 3);
  connector_clearflags(c, 2, CONNECTOR_FLAG3_CACHE_USER_READS);

  // Locked: refused, and the session asked to close.
  sql("UPDATE kyt_kytuser SET creditssend=5, lockeduntil='2099-01-01 00:00:00' WHERE "
      "username='cred'");
  log.advance(1);
  EXPECT_EQ(access_checkcredit_for_pdus(cred, 1, nullptr), 10);
  kyt::MutexLock guard(cred->threadlock);
  EXPECT_TRUE(cred->flags & CC_FLAG_CLOSE_AFTER_REPLIES);
}

// A flush whose statement fails keeps the charge for the next one, which writes it once.
TEST_F(Credits, FailedFlushKeepsTheChargeForTheNext) {
  connector_setflags(c, 2, CONNECTOR_FLAG3_BATCH_USER_UPDATES);
  connectorchild_t *bal = logged_in("bal");
  access_charge(bal);
  access_charge(bal);
  sql("ALTER TABLE kyt_kytuser RENAME COLUMN charge_balance TO cb");
  user_ops_flush(1);
  sql("ALTER TABLE kyt_kytuser RENAME COLUMN cb TO charge_balance");
  EXPECT_EQ(balance("bal"), "10");
  access_charge(bal);
  user_ops_flush(1);
  EXPECT_EQ(balance("bal"), "9.9997");
  user_ops_flush(1);
  EXPECT_EQ(balance("bal"), "9.9997") << "written once";
  access_charge(bal);
  user_ops_shutdown();
  EXPECT_EQ(balance("bal"), "9.9996") << "a stop writes what is pending";
}

// The credit service takes the update as JSON that Python reads back; a refusal (500), a service
// that cannot be reached or one stopped leaves it to SQL; one that answers too late may have
// applied it, so SQL does not write it again and the update is logged.
TEST_F(Credits, CreditServiceAndItsFallBack) {
  kyt::test::HttpStub stub(
      {"--status", "/no/credits/update=500", "--delay", "/late/credits/update=3"});
  ASSERT_TRUE(stub.started());
  services_init();
  db_set_service_finder(service_find);
  service_set_timeouts(2000, 1500);  // the stub answers within 1.5 s even on a loaded machine
  connectorchild_t *bal = logged_in("bal");
  struct Row {
    const char *what;
    std::string url;
    const char *after;  // charge_balance after one charge
  } rows[] = {
      {"taken by the service", stub.url() + "/ok", "10"},
      {"refused: SQL", stub.url() + "/no", "9.9999"},
      {"unreachable: SQL", "http://127.0.0.1:" + std::to_string(kyt::test::free_tcp_port()),
       "9.9998"},
      {"late: not again", stub.url() + "/late", "9.9998"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(load(base + "SERVICE svc <\nURL=" + r.url + "\n>\n"));
    services_create_all(store);
    access_charge(bal);
    EXPECT_EQ(balance("bal"), r.after);
    EXPECT_EQ(user_ops_pending_bytes(), 0u);
  }
  const std::vector<kyt::test::StubRequest> taken = stub.requests("/ok/credits/update");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(taken[0].body_ok);
  EXPECT_EQ(taken[0].text("userid"), "i:2");
  EXPECT_EQ(taken[0].text("column"), "s:charge_balance");
  EXPECT_EQ(taken[0].text("adds"), "s:");
  EXPECT_EQ(taken[0].text("subs"), "s: + 0.0001");
  EXPECT_EQ(count("credit service `svc' gave no answer"), 1u);
  // A stopped service tries nothing: the update was not applied, so SQL writes it.
  services_stop_all();
  access_charge(bal);
  EXPECT_EQ(balance("bal"), "9.9997") << "stopped: SQL";
  EXPECT_EQ(count("credit service `svc' gave no answer"), 1u);
  services_cleanup();
  service_set_timeouts(0, 0);
  db_set_service_finder(nullptr);
}

constexpr const char *kCreditsTable =
    "CREATE TABLE kyt_kytuser_credits (id INT AUTO_INCREMENT PRIMARY KEY, nodeid INT, username "
    "VARCHAR(64), colname VARCHAR(32), p DECIMAL(30,9), n DECIMAL(30,9), UNIQUE KEY (nodeid, "
    "username, colname))";

// Replicated mode: balance charges become this node's counters, summed into the user table at
// the next flush; credits-mode columns stay plain SQL; counters from another node are written by
// the next flush and summed with ours; a node without the table or NODEID falls back with a
// warning.
TEST_F(Credits, ReplicatedCounters) {
  ASSERT_TRUE(load("NODEID=0\nUSE_KYTUSER_CREDIT=1\n" + base));
  user_ops_init(store);
  EXPECT_EQ(count("but NODEID is not. USE_KYTUSER_CREDIT is therefore disabled."), 1u);
  ASSERT_TRUE(load("NODEID=3\nUSE_KYTUSER_CREDIT=1\n" + base));
  globalprofile = db_findprofile("main");
  user_ops_init(store);
  EXPECT_EQ(count("the kytuser_credits table cannot be found"), 1u);
  ASSERT_TRUE(sql(kCreditsTable));
  user_ops_init(store);
  connector_setflags(c, 2, CONNECTOR_FLAG3_BATCH_USER_UPDATES);
  connectorchild_t *bal = logged_in("bal");
  connectorchild_t *cred = logged_in("cred");
  access_charge(bal);
  access_charge(bal);
  access_charge(cred);
  user_ops_flush(1);
  EXPECT_EQ(value("SELECT CONCAT(nodeid, ' ', username, ' ', colname, ' ', p + 0, ' ', n + 0) "
                  "FROM kyt_kytuser_credits"),
            "3 bal charge_balance 0.000000000 0.000200000");
  EXPECT_EQ(balance("bal"), "-0.0002") << "summed from the counters";
  EXPECT_EQ(credits("cred"), "99 0") << "plain SQL";

  // Another node's counter is summed in on the schedule: 2 seconds after the first summing
  // nothing yet, 3 seconds after it the sum.
  sql("INSERT INTO kyt_kytuser_credits SET nodeid=4, username='bal', colname='charge_balance', "
      "p=0, n=1");
  constexpr long long kSecond = kyt::test::FakeClocks::kSecond;
  log.advance_monotonic(2 * kSecond);
  user_ops_flush(1);
  EXPECT_EQ(balance("bal"), "-0.0002") << "not due yet";
  log.advance_monotonic(kSecond);
  user_ops_flush(1);
  EXPECT_EQ(balance("bal"), "-1.0002");
  user_ops_shutdown();
  globalprofile = nullptr;
}

// Two nodes of a cluster: this process's credit bookkeeping (node 3) and a second node's link
// (node 4) on loopback. Our charge reaches the other node's counters; the other node's charge
// comes back through the counter callback, is written by the next flush and summed, and both
// nodes end with the same balance. The link runs on the test's system clock, moved on while the
// test waits.
TEST_F(Credits, ReplicatedCountersTravelBetweenNodes) {
  ASSERT_TRUE(sql(kCreditsTable));
  const int port_a = kyt::test::free_tcp_port(), port_b = kyt::test::free_tcp_port();
  zq_set_timing(50, INT_MAX, INT_MAX, INT_MAX);
  quorix_t *b = zq_init(("127.0.0.1:" + std::to_string(port_b)).c_str(), 4, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(zq_contact(b, ("127.0.0.1:" + std::to_string(port_a)).c_str()), 0);
  ASSERT_TRUE(load("NODEID=3\nUSE_KYTUSER_CREDIT=1\nQUORIX_ME=127.0.0.1:" + std::to_string(port_a) +
                   "\nQUORIX_PEER=127.0.0.1:" + std::to_string(port_b) + "\n" + base));
  globalprofile = db_findprofile("main");
  user_ops_init(store);
  connectorchild_t *bal = logged_in("bal");
  access_charge(bal);
  access_charge(bal);
  constexpr long long kSecond = kyt::test::FakeClocks::kSecond;
  auto balance_of_b = [&] {
    double total = 0;
    for (uint32_t node : {3u, 4u}) {
      double p = 0, n = 0;
      if (zq_test_counter(b, "bal/charge_balance", node, &p, &n) == 0) total += p - n;
    }
    return total;
  };
  EXPECT_TRUE(kyt::test::eventually([&] {
    log.advance(1);
    log.advance_monotonic(3 * kSecond);
    user_ops_flush(1);
    return fabs(balance_of_b() + 0.0002) < 1e-9;
  })) << "our charge reaches the other node";
  const zq_counter_value_t charge = {"bal/charge_balance", 4, 0, 0, 1};
  zq_set_counter(b, &charge);
  EXPECT_TRUE(kyt::test::eventually([&] {
    log.advance(1);
    log.advance_monotonic(3 * kSecond);
    user_ops_flush(1);
    return balance("bal") == "-1.0002";
  })) << "the other node's charge is written and summed here";
  EXPECT_EQ(value("SELECT CONCAT(p + 0, ' ', n + 0) FROM kyt_kytuser_credits WHERE nodeid=4"),
            "0.000000000 1.000000000");
  EXPECT_NEAR(balance_of_b(), -1.0002, 1e-9) << "both nodes agree";
  user_ops_shutdown();
  zq_shutdown(&b);
  zq_set_timing(1000, 5000, 5000, 60000);
  globalprofile = nullptr;
}

// Eight sessions of one user charge at once while another thread flushes: every charge lands
// once, whether the flush, an early write of a long column or the last flush wrote it.
TEST_F(Credits, ThreadsChargeOneUserDuringFlushes) {
  connector_setflags(c, 2, CONNECTOR_FLAG3_BATCH_USER_UPDATES);
  std::vector<connectorchild_t *> sessions;
  for (int i = 0; i < 8; i++) sessions.push_back(logged_in("bal"));
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    while (!done.load()) user_ops_flush(1);
  });
  std::vector<std::thread> threads;
  for (connectorchild_t *cc : sessions) {
    threads.emplace_back([cc] {
      for (int k = 0; k < 200; k++) {
        access_charge(cc);
        settle(cc, {"bal", 2, 2, "0.05", 0});
      }
    });
  }
  for (std::thread &t : threads) t.join();
  done = true;
  flusher.join();
  user_ops_flush(1);
  // 1 600 messages of two parts at 0.05: 160.
  EXPECT_EQ(balance("bal"), "-150");
  EXPECT_EQ(user_ops_pending_bytes(), 0u);
}

int credits_off() { return 1; }
constexpr credit_settings_t kDisabled = {test_default_charge, credits_off};

// Reports, queries, deletes, raw entries and tunnelled reports are never charged; an HLR lookup
// charges one lookup only at schema versions above 44; DISABLE_CREDITS charges nothing.
TEST_F(Credits, WhatIsNeverCharged) {
  connectorchild_t *bal = logged_in("bal");
  for (int type :
       {DORV_MSGTYPE_DLR, DORV_MSGTYPE_QUERY, DORV_MSGTYPE_DELETE, DORV_MSGTYPE_QUERY_RESP,
        DORV_MSGTYPE_DELETE_RESP, DORV_MSGTYPE_MODIFY, DORV_MSGTYPE_RAW, DORV_MSGTYPE_TUNNEL_DLR}) {
    settle(bal, {"bal", 1, 1, "5", 0, type});
  }
  EXPECT_EQ(balance("bal"), "10");
  globalprofile_schema = 44;
  settle(bal, {"bal", 1, 1, nullptr, 0, DORV_MSGTYPE_HLR_LOOKUP});
  EXPECT_EQ(value("SELECT creditslookup FROM kyt_kytuser WHERE username='bal'"), "0");
  globalprofile_schema = 47;
  settle(bal, {"bal", 1, 1, nullptr, 0, DORV_MSGTYPE_HLR_LOOKUP});
  EXPECT_EQ(value("SELECT creditslookup FROM kyt_kytuser WHERE username='bal'"), "-1");
  EXPECT_EQ(balance("bal"), "10");

  credit_set_settings(&kDisabled);
  access_charge(bal);
  settle(bal, {"bal", 2, 2, "5", 0});
  EXPECT_EQ(balance("bal"), "10");
  sql("UPDATE kyt_kytuser SET charge_balance=0");
  log.advance(1);
  EXPECT_EQ(access_checkcredit_for_pdus(bal, 1, nullptr), 16) << "checks still run";
}

}  // namespace
