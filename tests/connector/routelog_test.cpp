// The route log on the status-info store and on the SQL tables of a real MariaDB server
// (support/mariadb.h), and the failure back-off on failed_addresses. Rows are read back through a
// connection of the test's own; time on the server moves with SET timestamp on the profile's one
// pooled connection.
#include "connector/routelog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/failure.h"
#include "foundation/charset.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "message/db_mysql.h"
#include "message/dbprofile.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/qeinfo-db.h"
#include "message/queuetype.h"
#include "message/storage.h"
#include "server/kytd.h"
#include "support/logfixture.h"
#include "support/mariadb.h"
#include "support/tempdir.h"

namespace {

using kyt::test::MariaDbAddress;
using kyt::test::TestDatabase;
using Rows = std::vector<std::vector<std::string>>;

// An id beyond the 32-bit range, so a number cut to an int anywhere on the way to the BIGINT
// columns would miss its row. Tests that need several entries count up from it.
constexpr int64_t kId = 7000000000000001;
// A fixed start time, so that stored seconds and block ends can be compared with exact values.
// Entries that must differ in age, and the back-off tests, add seconds to it.
constexpr time_t kStart = 1709640000;

// The log manager on the real clocks (the database driver waits in real time), every level
// admitted.
class Log {
 public:
  // The variable is set before the log server starts, so the log files land in this object's own
  // directory, where general() looks for them.
  Log() {
    setenv("KYTLOGDIR", dir_.path().c_str(), 1);
    logserver_alloc();
    foundation_settings_t s;
    foundation_settings_init(&s);
    s.loglevel = XLOG_DEBUG2;
    logserver_initvalues_from(&s);
    log_setlevels_from(&s, 0, 0);
  }
  // The body runs before the member dir_ is destroyed, so the log server is shut down while its
  // directory still exists.
  ~Log() {
    logserver_free();
    unsetenv("KYTLOGDIR");
  }
  // A copy would free the one process-wide log server a second time, so copying is ruled out.
  Log(const Log &) = delete;
  Log &operator=(const Log &) = delete;
  // Reads the file afresh on each call, so the text grows with what has been logged since the
  // fixture was set up.
  std::string general() const { return kyt::test::read_file(dir_.file("general")); }

 private:
  kyt::test::TempDir dir_;
};

// Looks for the needle anywhere inside a text, so callers can pass just the stable part of a log
// line.
bool contains(const std::vector<std::string> &texts, const std::string &needle) {
  for (const std::string &t : texts) {
    if (t.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string text_of(const routelogentry_t *e, int key) {
  int len = 0;
  const char *t = e ? dorv_oh_get2(&e->oh, key, &len) : nullptr;
  return t ? std::string(t, static_cast<size_t>(len)) : "<none>";
}

// The bytes as the server keeps them: Latin-1 text in utf8mb4.
std::string utf8_of_latin1(const std::string &bytes) {
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up do not turn negative and pass the
  // ASCII test.
  for (const unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Two bytes carry the upper two and the lower six bits: 0xE9 becomes C3 (C0 | 3) and A9 (80
      // | 29). The bytes E2 82 AC count as three separate characters here and give C3 A2, C2 82,
      // C2 AC.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The configuration directory, the keyword table and the status-info store of a test.
class Base : public ::testing::Test {
 protected:
  // Held by pointer so that TearDown can end the log at a chosen point, after the other parts have
  // shut down and may still have logged.
  std::unique_ptr<Log> log;
  // Serves as configuration directory (KYTDIR) and as spool directory at once.
  kyt::test::TempDir dir;
  // The settings read last, owned by the fixture. A pointer to them goes stale with the next
  // configure().
  dynconf3_t *conf = nullptr;

  // The log comes first so that the steps after it can already write to it. KYTDIR has to name the
  // directory before any settings are read, as dynconf3_new() takes no path. The string in
  // spooldir is allocated because TearDown frees it.
  void SetUp() override {
    log = std::make_unique<Log>();
    setenv("KYTDIR", dir.path().c_str(), 1);
    spooldir = xstrdup(dir.path().c_str());
    dorv_init_options();
    dynconf3_init();
    qeinfo_db_setbackend(BACKEND_LEVELDB);
  }
  // The route log stops before the settings it was started with are discarded. The globals
  // (spooldir, the schema number, the store backend, the environment) are put back because the
  // tests of one process share them; conf needs no reset, as gtest builds a new fixture object for
  // each test.
  void TearDown() override {
    routelog_destroy();
    dynconf3_discard(conf);
    dynconf3_destroy();
    qeinfo_db_setbackend(BACKEND_TC);
    ovk_free(spooldir);
    spooldir = nullptr;
    globalprofile_schema = -1;
    unsetenv("KYTDIR");
    log.reset();
  }
  // Replaces server.cfg as a whole, so a setting from an earlier call does not linger unless the
  // new text repeats it. The result may be null, and callers check it.
  dynconf3_t *configure(const std::string &text) {
    dynconf3_discard(conf);
    kyt::test::write_file(dir.file("server.cfg"), text);
    conf = dynconf3_new();
    return conf;
  }
};

// A routed entry: its ids, addresses, user, start time and body.
QE *entry(int64_t id, const char *text_id = nullptr) {
  QE *qe = qe_create();
  // Without a text id the decimal form of the number is used, so entry(11) can be found as "11".
  // The UUID test passes a text that has no such link to the number.
  const std::string t = text_id ? text_id : std::to_string(id);
  qe_set_id(qe, id, t.c_str());
  qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000001");
  qe_option_add(qe, DORV_KEY_DESTADDR, "4670000002");
  qe_option_add(qe, DORV_KEY_USERNAME, "alice");
  qe_option_add(qe, DORV_KEY_CONNECTOR, "in");
  qe_option_addtime(qe, DORV_KEY_STARTSECS, kStart);
  // The SQL tests find this text in the body table as 68656C6C6F, the hexadecimal form of its five
  // bytes.
  qe_option_add(qe, DORV_KEY_MESSAGE, "hello");
  // The caller owns the entry and releases it with qe_free0.
  return qe;
}

// Returns -1 both when the entry is not found and when it has no status, which lets the tests
// write "not logged" or "trimmed away" as a plain number.
int local_status(const std::string &id) {
  routelogentry_t *e = routelog_find(id.c_str());
  const int s = e ? dorv_oh_getint(&e->oh, DORV_KEY_STATUS, -1) : -1;
  routelogentry_free(e);
  return s;
}

// ---- The local mode ----

using LocalRouteLog = Base;

// With size 0 each of the three write paths (add, update, report) is tried, since one of them
// alone could still create a record.
TEST_F(LocalRouteLog, SizeZeroWritesNothing) {
  ASSERT_NE(configure("ROUTELOGSIZE=0\n"), nullptr);
  ASSERT_EQ(routelog_init(conf), 0);
  QE *qe = entry(11);
  routelog_add(qe, DORV_STATUS_QUEUED, "out", 1, 1);
  routelog_update(qe, DORV_STATUS_FAILED, "out", 1, 1);
  dlrinfo_t *dlr = dlrinfo_create();
  dlr->status = DORV_STATUS_DELIVERED;
  routelog_updatestatus("11", dlr);
  dlrinfo_free(dlr);
  qeinfo_t qi;
  qeinfo_init(&qi);
  // Asks the store directly as well. A routelog_find that gave up early because of the size 0
  // would otherwise hide a record that had been written.
  EXPECT_EQ(qeinfo_db_find("11", &qi), 0);
  qeinfo_destroy(&qi);
  EXPECT_EQ(routelog_find("11"), nullptr);
  qe_free0(qe);
}

TEST_F(LocalRouteLog, AddUpdateReportFindAndTrim) {
  ASSERT_NE(configure("ROUTELOGSIZE=3\n"), nullptr);
  ASSERT_EQ(routelog_init(conf), 0);
  // Five entries a second apart: the trim after each add keeps the three newest.
  std::vector<QE *> all;
  // The ids 101 to 105 start at kStart+1 to kStart+5. With size 3, adding 104 pushes out 101 and
  // adding 105 pushes out 102.
  for (int i = 1; i <= 5; i++) {
    QE *qe = entry(100 + i);
    // entry() gives the same start second to all entries, which would leave the trim without a
    // clear oldest one.
    qe_option_replacetime(qe, DORV_KEY_STARTSECS, kStart + i);
    routelog_add(qe, DORV_STATUS_QUEUED, "out", 1, 1);
    all.push_back(qe);
  }
  EXPECT_EQ(local_status("101"), -1);
  EXPECT_EQ(local_status("102"), -1);
  EXPECT_EQ(local_status("103"), DORV_STATUS_QUEUED);
  // A status change, then a report.
  qe_option_add(all[4], DORV_KEY_XUSERNAME, "bob");
  // The entry in all[4] is 105, the newest, so the trim has not touched it.
  routelog_update(all[4], DORV_STATUS_INPROCESS, "out", 1, 1);
  EXPECT_EQ(local_status("105"), DORV_STATUS_INPROCESS);
  dlrinfo_t *dlr = dlrinfo_create();
  dlr->status = DORV_STATUS_DELIVERED;
  routelog_updatestatus("105", dlr);
  dlrinfo_free(dlr);
  routelogentry_t *e = routelog_find("105");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->id, "105");
  EXPECT_EQ(dorv_oh_getint(&e->oh, DORV_KEY_STATUS, -1), DORV_STATUS_DELIVERED);
  EXPECT_EQ(text_of(e, DORV_KEY_USERNAME), "bob");  // XUSERNAME before USERNAME
  routelogentry_free(e);
  // A merged part and a query response are not logged; the numeric form finds by the text.
  QE *part = entry(200);
  // The flag alone marks the part. The update below would otherwise be expected to leave a record
  // under the id 200.
  part->flags |= QE_FLAG_MERGED_PART;
  routelog_update(part, DORV_STATUS_FAILED, nullptr, 0, 0);
  QE *resp = entry(201);
  qe_option_addint(resp, DORV_KEY_MSGTYPE, DORV_MSGTYPE_QUERY_RESP);
  routelog_add(resp, DORV_STATUS_QUEUED, nullptr, 0, 0);
  EXPECT_EQ(local_status("200"), -1);
  EXPECT_EQ(local_status("201"), -1);
  // Only the number is filled in and the text stays empty, so the lookup has to derive "104" from
  // the number.
  qeid_t id{};
  id.i = 104;
  routelogentry_t *by_number = routelog_find_id(&id);
  ASSERT_NE(by_number, nullptr);
  EXPECT_STREQ(by_number->id, "104");
  routelogentry_free(by_number);
  for (QE *qe : all) qe_free0(qe);
  qe_free0(part);
  qe_free0(resp);
}

// ---- The SQL tables ----

const char *kRoutelog =
    "CREATE TABLE kyt_routelog (msgid BIGINT NOT NULL PRIMARY KEY, status INTEGER, sourceaddr "
    "VARCHAR(64), sourceaddrton INTEGER(1), sourceaddrnpi INTEGER(1), destaddr VARCHAR(64), "
    "destaddrton INTEGER(1), destaddrnpi INTEGER(1), dlrvalue INTEGER(1), username VARCHAR(20), "
    "msgtype INTEGER, charcode INTEGER, inconnector VARCHAR(64), outconnector VARCHAR(64), "
    "smscid VARCHAR(80), startsecs BIGINT, startmsecs INTEGER, starttime DATETIME, endsecs "
    "INTEGER, endmsecs INTEGER, endtime DATETIME, note VARCHAR(255), reason VARCHAR(64), npdus "
    "INTEGER DEFAULT 1, origid INTEGER DEFAULT NULL, reasontext VARCHAR(255), lastdlrsecs "
    "INTEGER, lastdlrmsecs INTEGER, bufferedstatus INTEGER, charge NUMERIC(8,4), charge_cost "
    "NUMERIC(8,4), charge_reseller NUMERIC(8,4), charge_price_id INTEGER NULL, "
    "charge_cost_price_id INTEGER NULL, charge_reseller_price_id INTEGER NULL, mcc SMALLINT, mnc "
    "SMALLINT, dlr_mcc SMALLINT, dlr_mnc SMALLINT)";
// No unique key covers id and optionkey, because several custom options of one message share a
// key. The server therefore does not reject a doubled option row, and tests that care must count
// rows.
const char *kMessageoption =
    "CREATE TABLE kyt_messageoption (id BIGINT NOT NULL, optionkey INTEGER NOT NULL, data TEXT, "
    "INDEX idx_messageoption_key (optionkey), INDEX idx_messageoption_id (id))";
// One body for each message id. The text is stored in hexadecimal, two characters for a byte.
const char *kMessagebody =
    "CREATE TABLE kyt_messagebody (id BIGINT NOT NULL PRIMARY KEY, data MEDIUMTEXT)";

// A database of the test's own with the three tables (prefix kyt_), a DB section with one handle
// and the route log in SQL mode.
class Sql : public Base {
 protected:
  // Stays null when SetUp ends at the server check; TearDown takes that as the sign that nothing
  // else was set up.
  const MariaDbAddress *server = nullptr;
  std::unique_ptr<TestDatabase> db;
  // Set once the creation of the profiles has been tried, so TearDown knows whether there is
  // something to destroy.
  bool created = false;

  // The server check stands before everything else, so that without a server no global state has
  // been changed yet. The schema number is set after Base::SetUp, and Base::TearDown puts it back
  // to -1.
  void SetUp() override {
    KYT_REQUIRE_MARIADB(server);
    Base::SetUp();
    db_mysql_register();
    db = std::make_unique<TestDatabase>(*server);
    globalprofile_schema = 47;
  }
  // The order matters: the route log stops while its profile still exists, then the profiles go
  // before the database they connect to, and the base with the settings and the log comes last. A
  // test that loops over cases has already called db_destroy itself, so the call here may be a
  // repeated one.
  void TearDown() override {
    if (!server) return;
    routelog_destroy();
    // Empty settings followed by failure_init switch off a back-off left running by the test. Its
    // state is global and would otherwise reach into the next test.
    configure("");
    failure_init(conf);
    if (created) db_destroy();
    db_clear_registrars();
    db.reset();
    Base::TearDown();
  }
  // Port 0 stands for the port of the real server; a test passes another one to get a profile that
  // cannot connect. INSTANCES=1 is what lets on_pool() change the session that the code under test
  // will use, since there is no second connection it could pick.
  std::string section(int port = 0) const {
    return "DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" +
           std::to_string(port ? port : server->port) + "\nDBNAME=" + db->name() +
           "\nUSERNAME=" + server->user + "\nPASSWORD=" + server->password + "\nINSTANCES=1\n>\n";
  }
  // Reads `general` with the section and creates the profiles.
  bool start(const std::string &general, int port = 0) {
    // The general settings go before the DB section, and the prefix matches the kyt_ in the table
    // definitions of this file.
    if (!configure("TABLE_PREFIX=kyt_\n" + general + section(port))) return false;
    // Set before the call, so that a creation that fails halfway is still cleaned up.
    created = true;
    return db_createall(conf) == 0;
  }
  // The tables are created before the route log is loaded. Settings passed in extra follow
  // ROUTELOGDB and DBPROFILE. False means that some step failed, and callers assert on it.
  bool start_routelog(const std::string &extra = "") {
    if (!start("ROUTELOGDB=1\nDBPROFILE=main\n" + extra)) return false;
    for (const char *t : {kRoutelog, kMessageoption, kMessagebody}) {
      if (!client().exec(t)) return false;
    }
    if (routelog_init(conf) != 0) return false;
    routelog_load();
    return true;
  }
  kyt::test::MariaDbClient &client() { return db->client(); }
  // Runs a statement on the profile's one connection (its session settings stay).
  void on_pool(const std::string &sql) {
    // Takes the only handle of the profile. It has to be given back before the route log or the
    // back-off needs it.
    DBH *h = dbh_fetch(db_findprofile("main"));
    ASSERT_NE(h, nullptr);
    kyt::Vbuf q(sql);
    dbresult_t *r = dbh_fetch_sql(h, q.get(), CHARSET_LATIN1);
    // EXPECT rather than ASSERT: after a failed statement the function must still reach the
    // release below, or the single handle would stay taken.
    EXPECT_NE(r, nullptr) << sql << "\n" << log->general();
    dbresult_free(r);
    dbh_release(h);
  }
  // Reads through the test's own connection, so time zone, sql_mode and timestamp set with
  // on_pool() do not colour the result.
  Rows rows(const std::string &sql) { return client().query(sql); }
  std::string value(const std::string &sql) { return client().value(sql); }
  // key -> data of the entry's option rows.
  std::map<int, std::string> options(int64_t id) {
    // The map keeps one value for a key, so two rows with the same key look like one here. Tests
    // that must rule out doubled rows use COUNT(*) beside it.
    std::map<int, std::string> out;
    for (const auto &r : rows("SELECT optionkey, data FROM kyt_messageoption WHERE id=" +
                              std::to_string(id) + " ORDER BY optionkey")) {
      out[std::stoi(r[0])] = r[1];
    }
    return out;
  }
  // Tells a missing row ("<no row>") from an SQL NULL, which the client hands over as the text
  // "NULL".
  std::string column(int64_t id, const std::string &name) {
    const Rows r = rows("SELECT " + name + " FROM kyt_routelog WHERE msgid=" + std::to_string(id));
    return r.empty() ? "<no row>" : r[0][0];
  }
  std::string body(int64_t id) {
    const Rows r = rows("SELECT data FROM kyt_messagebody WHERE id=" + std::to_string(id));
    return r.empty() ? "<no row>" : r[0][0];
  }
};

using SqlRouteLog = Sql;

TEST_F(SqlRouteLog, InsertWritesColumnsOptionsAndBody) {
  ASSERT_TRUE(start_routelog());
  QE *qe = entry(kId);
  qe_option_add(qe, DORV_KEY_XUSERNAME, "bob");  // the later user name wins
  qe_option_addint(qe, DORV_KEY_SOURCEADDRTON, 1);
  qe_option_addint(qe, DORV_KEY_DLR, 1);
  qe_option_addint(qe, DORV_KEY_STARTMSECS, 125);
  qe_option_add(qe, DORV_KEY_NOTE, "first");
  qe_option_add(qe, DORV_KEY_OUTCONNECTOR, "stale");  // the target wins
  qe_option_addint(qe, DORV_KEY_MCC, 240);
  qe_option_add(qe, DORV_KEY_DESTSUBADDRESS, "d1");
  qe_option_add(qe, DORV_KEY_SOURCESUBADDRESS, "s1");
  // Six raw bytes including a zero, so the header has to be handled by length; the option row is
  // expected to hold them as twelve hexadecimal digits.
  const unsigned char udh[] = {0x05, 0x00, 0x03, 0xAB, 0x02, 0x01};
  qe_update_udh(qe, udh, nullptr, sizeof udh, 0);
  // These three secrets are set only to show that they do not reach the option table. The
  // comparison of the whole map below would fail on any extra row.
  qe_option_add(qe, DORV_KEY_PASSWORD, "secret");
  qe_option_add(qe, DORV_KEY_NEWPASSWORD, "secret2");
  qe_option_add(qe, DORV_KEY_AUTHCODE, "1234");
  qe_option_add(qe, DORV_KEY_REMOTEIP, "192.0.2.1");
  routelog_add(qe, DORV_STATUS_QUEUED, "out", 1, 1);

  // UNIX_TIMESTAMP(starttime) = startsecs is worked out by the server, so the test does not depend
  // on the server's time zone. It yields "1" when the date-time and the seconds name the same
  // instant.
  const Rows r = rows(
      "SELECT status, sourceaddr, sourceaddrton, destaddr, dlrvalue, username, msgtype, charcode, "
      "inconnector, outconnector, startsecs, startmsecs, note, mcc, UNIX_TIMESTAMP(starttime) = "
      "startsecs, endsecs FROM kyt_routelog");
  ASSERT_EQ(r.size(), 1u);
  // The 8 is DORV_STATUS_QUEUED. Message type 1 and character code 0 were not set on the entry, so
  // they are the values the insert fills in by itself.
  const std::vector<std::string> want = {
      "8",  "4670000001", "1",          "4670000002", "1",     "bob", "1", "0",
      "in", "out",        "1709640000", "125",        "first", "240", "1", "NULL"};
  EXPECT_EQ(r[0], want);
  // Options without a column, the UDH in hexadecimal; no secret, id, status, user or body row.
  const std::map<int, std::string> want_options = {{DORV_KEY_SOURCESUBADDRESS, "s1"},
                                                   {DORV_KEY_DESTSUBADDRESS, "d1"},
                                                   {DORV_KEY_UDH, "050003AB0201"},
                                                   {DORV_KEY_QPRIORITY, "3"}};
  EXPECT_EQ(options(kId), want_options);
  EXPECT_EQ(body(kId), "68656C6C6F");
  qe_free0(qe);
}

TEST_F(SqlRouteLog, UpdateWritesWhatChanged) {
  ASSERT_TRUE(start_routelog());
  QE *qe = entry(kId);
  qe_option_add(qe, DORV_KEY_NOTE, "first");
  qe_option_add(qe, DORV_KEY_DESTSUBADDRESS, "d1");
  qe_option_add(qe, DORV_KEY_SOURCESUBADDRESS, "s1");
  routelog_add(qe, DORV_STATUS_QUEUED, "out", 1, 1);
  // Changed (S6), new (S2) and deleted (S5) options, a deleted column, a changed body (S7).
  qe_option_replace(qe, DORV_KEY_DESTSUBADDRESS, "d2");
  qe_option_add(qe, DORV_KEY_SERVICETYPE, "WAP");
  qe_option_delete(qe, DORV_KEY_SOURCESUBADDRESS);
  qe_option_delete(qe, DORV_KEY_NOTE);
  qe_option_add(qe, DORV_KEY_SMSCID, "abc123");
  qe_option_replace(qe, DORV_KEY_MESSAGE, "bye");
  // One update has to carry all the changes above. The expectations cover both sides: what changed
  // is written, and what did not, such as the user name, stays.
  routelog_update(qe, DORV_STATUS_INPROCESS, "out2", 1, 1);
  EXPECT_EQ(column(kId, "status"), "2");
  // Deleting the option has to clear the column; leaving it out of the statement would keep
  // "first".
  EXPECT_EQ(column(kId, "note"), "NULL");
  EXPECT_EQ(column(kId, "smscid"), "abc123");
  EXPECT_EQ(column(kId, "outconnector"), "out2");
  EXPECT_EQ(column(kId, "username"), "alice");
  const std::map<int, std::string> want = {
      {DORV_KEY_DESTSUBADDRESS, "d2"}, {DORV_KEY_SERVICETYPE, "WAP"}, {DORV_KEY_QPRIORITY, "3"}};
  EXPECT_EQ(options(kId), want);
  // The hexadecimal form of "bye". The row is replaced, not extended.
  EXPECT_EQ(body(kId), "627965");
  // The body deleted (S8); a routelog_add of the written entry is an update.
  qe_option_delete(qe, DORV_KEY_MESSAGE);
  // A second insert would fail on the primary key msgid, so the status 3 and the row count of 1
  // together show that an update took place.
  routelog_add(qe, DORV_STATUS_FAILED, nullptr, 1, 1);
  EXPECT_EQ(body(kId), "<no row>");
  EXPECT_EQ(column(kId, "status"), "3");
  EXPECT_EQ(value("SELECT COUNT(*) FROM kyt_routelog"), "1");
  qe_free0(qe);
}

void change_first_custom(dorv_option_t *o, void *arg) {
  // The callback is run for each option with the custom key; the flag behind arg makes it change
  // the first and leave the rest alone. The literal is split after \x01 because a hex escape
  // swallows all hex digits that follow, and "a9" would become part of the number. The new value
  // is three bytes: the name length 1, the name "a" and the value "9".
  auto done = static_cast<bool *>(arg);
  if (!*done)
    dorv_option_setstring(o,
                          "\x01"
                          "a9",
                          3);
  *done = true;
}

TEST_F(SqlRouteLog, CustomOptionsKeepTheirOwnRows) {
  ASSERT_TRUE(start_routelog());
  QE *qe = entry(kId);
  // Two options with the same key and the same message id. Only the stored data tells their rows
  // apart.
  qe_option_add_custom(qe, "a", 1, "1", 1);
  qe_option_add_custom(qe, "b", 1, "2", 1);
  routelog_add(qe, DORV_STATUS_QUEUED, "out", 1, 1);
  // One of the two changes: the other's row stays as it was.
  bool done = false;
  qe_foreach_keyed_option(qe, DORV_CUSTOM_OPTION, change_first_custom, &done);
  // An update that picked the row by id and key alone would overwrite both rows with "a9".
  routelog_update(qe, DORV_STATUS_INPROCESS, nullptr, 1, 1);
  const Rows want = {{"\x01"
                      "a9"},
                     {"\x01"
                      "b2"}};
  EXPECT_EQ(rows("SELECT data FROM kyt_messageoption WHERE optionkey=199 ORDER BY data"), want);
  qe_free0(qe);
}

TEST_F(SqlRouteLog, ReportUpdatesKeepAFinalStatus) {
  ASSERT_TRUE(start_routelog());
  QE *qe = entry(kId);
  routelog_add(qe, DORV_STATUS_QUEUED, "out", 1, 1);
  // Taken from the server's clock; the comparisons below allow one second of slack.
  const long long before = std::stoll(value("SELECT UNIX_TIMESTAMP()"));
  dlrinfo_t *dlr = dlrinfo_create();
  dlr->status = DORV_STATUS_DELIVERED;
  // Values of 0 or more are written to their columns; the -1 used further down means that the
  // report has nothing to say about them, and the columns keep 2 and 3.
  dlr->bufferedstatus = 2;
  dlr->npdus = 3;
  routelog_updatestatus(std::to_string(kId).c_str(), dlr);
  EXPECT_EQ(column(kId, "status"), "1");
  EXPECT_EQ(column(kId, "bufferedstatus"), "2");
  EXPECT_EQ(column(kId, "npdus"), "3");
  EXPECT_GE(std::stoll(column(kId, "lastdlrsecs")), before - 1);
  // A delivered report touches the lastdlr columns only. The end columns stay empty until the
  // report with status 9.
  EXPECT_EQ(column(kId, "endsecs"), "NULL");
  // Status 9 writes the end columns and keeps the final 1; no buffered status, no part count.
  dlr->status = DORV_STATUS_ORPHANED;
  dlr->bufferedstatus = -1;
  dlr->npdus = -1;
  routelog_updatestatus(std::to_string(kId).c_str(), dlr);
  EXPECT_EQ(column(kId, "status"), "1");
  EXPECT_EQ(column(kId, "bufferedstatus"), "2");
  EXPECT_EQ(column(kId, "npdus"), "3");
  EXPECT_GE(std::stoll(column(kId, "endsecs")), before - 1);
  EXPECT_NE(column(kId, "endtime"), "NULL");
  EXPECT_NE(column(kId, "endmsecs"), "NULL");
  // The same holds for entry updates: 9 after a final status keeps it, 8 does not stay.
  routelog_update(qe, DORV_STATUS_ORPHANED, nullptr, 1, 1);
  EXPECT_EQ(column(kId, "status"), "1");
  // Status 8 is not final and replaces the 1. The row then no longer holds a final status, so the
  // following 9 is stored, while the same 9 was held back two calls earlier.
  routelog_update(qe, DORV_STATUS_QUEUED, nullptr, 1, 1);
  routelog_update(qe, DORV_STATUS_ORPHANED, nullptr, 1, 1);
  EXPECT_EQ(column(kId, "status"), "9");
  dlrinfo_free(dlr);
  qe_free0(qe);
}

TEST_F(SqlRouteLog, FindGivesEachColumnAsItsKeyword) {
  ASSERT_TRUE(start_routelog());
  QE *qe = entry(kId);
  qe_option_addint(qe, DORV_KEY_STARTMSECS, 125);
  qe_option_add(qe, DORV_KEY_NOTE, "n");
  qe_option_addint(qe, DORV_KEY_REASON, 17);
  qe_option_add(qe, DORV_KEY_REASONTEXT, "why");
  qe_option_add(qe, DORV_KEY_SMSCID, "smsc-1");
  qe_option_addint(qe, DORV_KEY_ORIGID, 99);
  qe_option_addint(qe, DORV_KEY_CHARCODE, 3);
  qe_option_addint(qe, DORV_KEY_MSGTYPE, 2);
  routelog_add(qe, DORV_STATUS_QUEUED, "out", 1, 1);
  qe_option_replacetime(qe, DORV_KEY_ENDSECS, kStart + 60);
  qe_option_replaceint(qe, DORV_KEY_ENDMSECS, 250);
  qe_option_replaceint(qe, DORV_KEY_PDUSEQMAX, 2);
  routelog_update(qe, DORV_STATUS_DELIVERED, nullptr, 1, 1);
  dlrinfo_t *dlr = dlrinfo_create();
  dlr->status = DORV_STATUS_DELIVERED;
  routelog_updatestatus(std::to_string(kId).c_str(), dlr);
  dlrinfo_free(dlr);
  // The time of the report is not chosen by the test, so the expected value is read from the
  // table.
  const time_t lastdlr = static_cast<time_t>(std::stoll(column(kId, "lastdlrsecs")));
  // The stored seconds come back whatever the connection's time zone makes of the date-times.
  on_pool("SET time_zone = '+05:00'");
  routelogentry_t *e = routelog_find(std::to_string(kId).c_str());
  ASSERT_NE(e, nullptr);
  // A start time rebuilt from the DATETIME column would be read in the zone +05:00 and come out
  // shifted by hours unless that were also the zone it was written in.
  EXPECT_EQ(dorv_oh_gettime(&e->oh, DORV_KEY_STARTSECS, 0), kStart);
  EXPECT_EQ(dorv_oh_getint(&e->oh, DORV_KEY_STARTMSECS, 0), 125);
  EXPECT_EQ(dorv_oh_gettime(&e->oh, DORV_KEY_ENDSECS, 0), kStart + 60);
  EXPECT_EQ(dorv_oh_getint(&e->oh, DORV_KEY_ENDMSECS, 0), 250);
  EXPECT_EQ(dorv_oh_getint(&e->oh, DORV_KEY_STATUS, 0), DORV_STATUS_DELIVERED);
  EXPECT_EQ(dorv_oh_getint(&e->oh, DORV_KEY_PDUSEQMAX, 0), 2);
  EXPECT_EQ(dorv_oh_getint(&e->oh, DORV_KEY_MSGTYPE, 0), 2);
  EXPECT_EQ(dorv_oh_getint(&e->oh, DORV_KEY_ORIGID, 0), 99);
  EXPECT_EQ(dorv_oh_getint(&e->oh, DORV_KEY_CHARCODE, 0), 3);
  EXPECT_EQ(dorv_oh_gettime(&e->oh, DORV_KEY_LASTDLRSECS, 0), lastdlr);
  const std::map<int, std::string> texts = {{DORV_KEY_USERNAME, "alice"},
                                            {DORV_KEY_SOURCEADDR, "4670000001"},
                                            {DORV_KEY_DESTADDR, "4670000002"},
                                            {DORV_KEY_REASON, "17"},
                                            {DORV_KEY_NOTE, "n"},
                                            {DORV_KEY_SMSCID, "smsc-1"},
                                            {DORV_KEY_CONNECTOR, "in"},
                                            {DORV_KEY_OUTCONNECTOR, "out"},
                                            {DORV_KEY_REASONTEXT, "why"}};
  for (const auto &[key, text] : texts) EXPECT_EQ(text_of(e, key), text) << key;
  // Options read from the table have to count as already saved, not as changes that wait to be
  // written.
  for (int i = 0; i < e->oh.noptions; i++) EXPECT_EQ(e->oh.options[i]->state, DORV_STATE_SAVED);
  routelogentry_free(e);
  // Without the stored seconds the date-time stands in (read in the connection's zone).
  client().exec("UPDATE kyt_routelog SET startsecs=NULL");
  // Back to the zone in which the row was written. Only then does the date-time column lead to
  // exactly kStart again.
  on_pool("SET time_zone = @@global.time_zone");
  e = routelog_find(std::to_string(kId).c_str());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(dorv_oh_gettime(&e->oh, DORV_KEY_STARTSECS, 0), kStart);
  routelogentry_free(e);
  EXPECT_EQ(routelog_find("7000000000000999"), nullptr);
  qe_free0(qe);
}

TEST_F(SqlRouteLog, EmptyBodyLoginsAndSchema39) {
  ASSERT_TRUE(start_routelog());
  QE *empty = entry(kId);
  qe_option_delete(empty, DORV_KEY_MESSAGE);
  qe_option_add(empty, DORV_KEY_DESTSUBADDRESS, "d1");
  routelog_add(empty, DORV_STATUS_QUEUED, "out", 1, 1);
  // A message without text leaves no row at all rather than an empty one, and its options are
  // written all the same.
  EXPECT_EQ(body(kId), "<no row>");
  EXPECT_EQ(options(kId).count(DORV_KEY_DESTSUBADDRESS), 1u);
  // A login writes its row, no option row at all.
  QE *login = entry(kId + 1);
  qe_option_addint(login, DORV_KEY_MSGTYPE, DORV_MSGTYPE_LOGIN);
  qe_option_add(login, DORV_KEY_PASSWORD, "secret");
  qe_option_add(login, DORV_KEY_DESTSUBADDRESS, "d1");
  routelog_add(login, DORV_STATUS_QUEUED, "out", 1, 1);
  qe_option_replace(login, DORV_KEY_DESTSUBADDRESS, "d2");
  routelog_update(login, DORV_STATUS_DELIVERED, nullptr, 1, 1);
  // 18 is the value of DORV_MSGTYPE_LOGIN.
  EXPECT_EQ(column(kId + 1, "msgtype"), "18");
  EXPECT_TRUE(options(kId + 1).empty());
  // Searches the data of all option rows, whatever key they have, so a password stored under an
  // unexpected key would also be found.
  EXPECT_EQ(value("SELECT COUNT(*) FROM kyt_messageoption WHERE data LIKE '%secret%'"), "0");
  // Option rows and body only when the target connector asks for them.
  QE *plain = entry(kId + 2);
  qe_option_add(plain, DORV_KEY_DESTSUBADDRESS, "d1");
  // The last two arguments ask for the option rows and for the body. With both at 0 only the row
  // in the main table is written.
  routelog_add(plain, DORV_STATUS_QUEUED, "out", 0, 0);
  EXPECT_TRUE(options(kId + 2).empty());
  EXPECT_EQ(body(kId + 2), "<no row>");
  // Schema 39 has no MCC column: the value goes to messageoption.
  globalprofile_schema = 39;
  QE *old = entry(kId + 3);
  qe_option_addint(old, DORV_KEY_MCC, 240);
  routelog_add(old, DORV_STATUS_QUEUED, "out", 1, 1);
  EXPECT_EQ(options(kId + 3)[DORV_KEY_MCC], "240");
  // The test table does have an mcc column. Its NULL shows that the choice follows the schema
  // number and not the real table.
  EXPECT_EQ(column(kId + 3, "mcc"), "NULL");
  for (QE *qe : {empty, login, plain, old}) qe_free0(qe);
}

// Callback for the loader. It passes the entry out through arg, and the test then owns it and
// frees it.
int keep_loaded(QE *qe, const char *, void *arg) {
  *static_cast<QE **>(arg) = qe;
  return 0;
}

TEST_F(SqlRouteLog, AnEntryFromTheStoreIsUpdated) {
  ASSERT_TRUE(start_routelog());
  QE *qe = entry(kId);
  qe_option_add(qe, DORV_KEY_DESTSUBADDRESS, "d1");
  routelog_add(qe, DORV_STATUS_QUEUED, "out", 1, 1);
  // The record a store keeps, loaded again as after a restart.
  kyt::Vbuf record("out");
  vbuf_appendbyte(record.get(), '\0');
  storage_pack_qe(record.get(), qe);
  const std::string key = std::to_string(kId);
  QE *loaded = nullptr;
  // The key is the text id as plain bytes with a length. The start time and the stored flag are
  // passed beside the record.
  ASSERT_EQ(qe_db_add_from_data(key.data(), static_cast<int>(key.size()), record.data(),
                                record.len(), kStart, keep_loaded, &loaded, QE_FLAG_STORED_LEVELDB),
            0);
  ASSERT_NE(loaded, nullptr);
  qe_option_replace(loaded, DORV_KEY_DESTSUBADDRESS, "d2");
  // The loaded entry has to know that its rows already exist. If it took itself for new, the
  // insert would hit the primary key, or the option row would be doubled.
  routelog_add(loaded, DORV_STATUS_QUEUED, "again", 1, 1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM kyt_routelog"), "1");
  EXPECT_EQ(column(kId, "outconnector"), "again");
  // The count is needed because options() would show a doubled row as a single one.
  EXPECT_EQ(value("SELECT COUNT(*) FROM kyt_messageoption WHERE optionkey=" +
                  std::to_string(DORV_KEY_DESTSUBADDRESS)),
            "1");
  EXPECT_EQ(options(kId)[DORV_KEY_DESTSUBADDRESS], "d2");
  EXPECT_EQ(value("SELECT COUNT(*) FROM kyt_messagebody"), "1");
  qe_free0(loaded);
  qe_free0(qe);
}

TEST_F(SqlRouteLog, UuidIdsGoThroughTheNumber) {
  ASSERT_TRUE(start_routelog());
  const char *uuid = "6f1c2a52-90a1-4e3f-9a7e-3b0e1d7f0c11";
  // The number kId keys the three tables, while the text id holds only the UUID. None of the
  // tables has a column for it.
  QE *qe = entry(kId, uuid);
  qe_option_add(qe, DORV_KEY_DESTSUBADDRESS, "d1");
  routelog_add(qe, DORV_STATUS_QUEUED, "out", 1, 1);
  qe_option_replace(qe, DORV_KEY_DESTSUBADDRESS, "d2");
  routelog_update(qe, DORV_STATUS_INPROCESS, nullptr, 1, 1);
  EXPECT_EQ(column(kId, "status"), "2");
  EXPECT_EQ(options(kId)[DORV_KEY_DESTSUBADDRESS], "d2");
  EXPECT_EQ(body(kId), "68656C6C6F");
  dlrinfo_t *dlr = dlrinfo_create();
  dlr->status = DORV_STATUS_DELIVERED;
  routelog_updatestatus(uuid, dlr);  // no number in the text: nothing
  EXPECT_EQ(column(kId, "status"), "2");
  // Both halves of the id are set: the number finds the row, and the text is what the result is
  // labelled with.
  qeid_t id{};
  id.i = kId;
  std::snprintf(id.s, sizeof id.s, "%s", uuid);
  routelog_updatestatus_id(&id, dlr);
  EXPECT_EQ(column(kId, "status"), "1");
  dlrinfo_free(dlr);
  // The text alone leads nowhere, for the same reason as in the report above: no number can be
  // taken from it.
  EXPECT_EQ(routelog_find(uuid), nullptr);
  routelogentry_t *e = routelog_find_id(&id);
  ASSERT_NE(e, nullptr);
  // The row holds only the number, so this text must come from the id passed in.
  EXPECT_STREQ(e->id, uuid);
  EXPECT_EQ(dorv_oh_getint(&e->oh, DORV_KEY_STATUS, 0), DORV_STATUS_DELIVERED);
  routelogentry_free(e);
  qe_free0(qe);
}

TEST_F(SqlRouteLog, HostileValuesRoundTripUnderEitherQuotingMode) {
  ASSERT_TRUE(start_routelog());
  // Quote, backslash, double quote, NUL, line break and bytes above 0x7F in one value. The NUL is
  // added as a char because a string literal would end there. The value has 17 bytes, which fits
  // the narrowest text column, username with 20 characters.
  const std::string hostile = std::string("a'b\\c\"d") + '\0' + "e\r\nf\xE9\xFF" + "\xE2\x82\xAC";
  // With NO_BACKSLASH_ESCAPES a backslash is an ordinary character, so escaping with backslashes
  // would change the value or let the quote end the string. Doubled quotes work in both modes,
  // doubled backslashes only in the first.
  struct Mode {
    const char *why;
    const char *sql_mode;
  } modes[] = {
      {"the server's default sql_mode", "SET SESSION sql_mode = @@global.sql_mode"},
      {"backslashes are plain characters",
       "SET SESSION sql_mode = CONCAT(@@global.sql_mode, ',NO_BACKSLASH_ESCAPES')"},
  };
  const int text_keys[] = {DORV_KEY_SOURCEADDR, DORV_KEY_DESTADDR,   DORV_KEY_USERNAME,
                           DORV_KEY_CONNECTOR,  DORV_KEY_SMSCID,     DORV_KEY_NOTE,
                           DORV_KEY_REASON,     DORV_KEY_REASONTEXT, DORV_KEY_OUTCONNECTOR};
  // Each mode writes under an id of its own, so the second pass inserts again, and the final count
  // is 2.
  int64_t id = kId;
  for (const Mode &m : modes) {
    SCOPED_TRACE(m.why);
    // The mode is changed on the pooled connection after the route log has been loaded, so the
    // quoting has to suit the session as it is at the time of the statement.
    on_pool(m.sql_mode);
    QE *qe = entry(id);
    for (int key : text_keys) {
      qe_option_replace2(qe, key, hostile.data(), static_cast<int>(hostile.size()));
    }
    qe_option_add2(qe, DORV_KEY_DESTSUBADDRESS, hostile.data(), static_cast<int>(hostile.size()));
    qe_option_replace2(qe, DORV_KEY_MESSAGE, hostile.data(), static_cast<int>(hostile.size()));
    // Without a target the OUTCONNECTOR option set above is stored. A named target would replace
    // it and leave that column untested.
    routelog_add(qe, DORV_STATUS_QUEUED, nullptr, 1, 1);
    routelogentry_t *e = routelog_find(std::to_string(id).c_str());
    ASSERT_NE(e, nullptr);
    for (int key : text_keys) EXPECT_EQ(text_of(e, key), hostile) << key;
    routelogentry_free(e);
    // The test's connection shows the stored characters in UTF-8, while the entry read back
    // through the route log gives the original Latin-1 bytes.
    EXPECT_EQ(options(id)[DORV_KEY_DESTSUBADDRESS], utf8_of_latin1(hostile));
    kyt::Vbuf hex;
    vbuf_appendhex2(hex.get(), hostile.data(), static_cast<int>(hostile.size()));
    // The body avoids quoting and character sets altogether, since only hexadecimal digits reach
    // the statement.
    EXPECT_EQ(body(id), hex.str());
    // An update with the values changed again.
    const std::string changed = hostile + "'";
    qe_option_replace2(qe, DORV_KEY_NOTE, changed.data(), static_cast<int>(changed.size()));
    qe_option_replace2(qe, DORV_KEY_DESTSUBADDRESS, changed.data(),
                       static_cast<int>(changed.size()));
    routelog_update(qe, DORV_STATUS_DELIVERED, nullptr, 1, 1);
    e = routelog_find(std::to_string(id).c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(text_of(e, DORV_KEY_NOTE), changed);
    routelogentry_free(e);
    EXPECT_EQ(options(id)[DORV_KEY_DESTSUBADDRESS], utf8_of_latin1(changed));
    qe_free0(qe);
    id++;
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM kyt_routelog"), "2");
}

TEST_F(SqlRouteLog, LoadFallsBackToTheStatusInfoStore) {
  // In each case the start of the profiles succeeds, and the trouble shows only when the route log
  // is loaded.
  struct Case {
    const char *why;
    std::string general;
    int port;  // 0: the fixture's server
    const char *error;
  } cases[] = {
      {"no DBPROFILE", "ROUTELOGDB=1\n", 0,
       "routelog_load: Can't use ROUTELOGDB without DBPROFILE"},
      {"DBPROFILE names no profile", "ROUTELOGDB=1\nDBPROFILE=other\n", 0,
       "routelog_load: Can't use ROUTELOGDB without DBPROFILE"},
      {"the profile's server cannot be reached", "ROUTELOGDB=1\nDBPROFILE=main\n", 1,
       "routelog_load: Can't find handler for the global database queue, ROUTELOGDB ignored!"},
  };
  int64_t id = kId;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    // Port 1 leads to a server that does not answer. The profile is still created without an
    // error, and the missing handle is noticed by routelog_load.
    ASSERT_TRUE(start(c.general, c.port));
    ASSERT_EQ(routelog_init(conf), 0);
    // Capturing starts right before the load, so messages from the set-up are not searched.
    log_capture();
    routelog_load();
    EXPECT_TRUE(contains(kyt::test::captured_texts(), c.error));
    // The route log goes on in the status-info store, at the default size.
    QE *qe = entry(id);
    // No route log table exists in this test, so the status found next can only come from the
    // status-info store.
    routelog_add(qe, DORV_STATUS_QUEUED, "out", 1, 1);
    EXPECT_EQ(local_status(std::to_string(id)), DORV_STATUS_QUEUED);
    qe_free0(qe);
    // The route log and the profiles are both taken down, so the next case starts with its own
    // settings and port.
    routelog_destroy();
    db_destroy();
    id++;
  }
}

TEST_F(SqlRouteLog, ThreadsWriteWhileTheSettingsAreRead) {
  ASSERT_TRUE(start_routelog());
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; i++) {
        // Blocks of 1000 ids for each thread, of which 25 are used, so no two threads write the
        // same row.
        QE *qe = entry(kId + t * 1000 + i);
        qe_option_add(qe, DORV_KEY_DESTSUBADDRESS, "d1");
        routelog_add(qe, DORV_STATUS_QUEUED, "out", 1, 1);
        qe_option_replace(qe, DORV_KEY_DESTSUBADDRESS, "d2");
        routelog_update(qe, DORV_STATUS_DELIVERED, nullptr, 1, 1);
        // The result is not checked; the call mixes reads into the writes on the one connection
        // that all threads share.
        routelogentry_t *e = routelog_find(std::to_string(qe_id_i(qe)).c_str());
        routelogentry_free(e);
        qe_free0(qe);
      }
    });
  }
  // The settings are read again while the writers run. A refresh that dropped the SQL mode for a
  // moment would leave rows missing in the counts.
  for (int i = 0; i < 10; i++) routelog_refresh(conf);
  for (std::thread &t : threads) t.join();
  // 4 threads with 25 entries each make 100 rows, all delivered. The second count shows that each
  // "d1" was replaced by "d2".
  EXPECT_EQ(value("SELECT COUNT(*) FROM kyt_routelog WHERE status=1"),
            std::to_string(kThreads * kEach));
  EXPECT_EQ(value("SELECT COUNT(*) FROM kyt_messageoption WHERE data='d2'"),
            std::to_string(kThreads * kEach));
}

// ---- Failure back-off ----

class Backoff : public Sql {
 protected:
  // The time last set on the pooled connection. row() needs it because the test's own connection
  // runs on the real clock.
  time_t now = kStart;

  bool start_backoff(const std::string &extra, bool table = true) {
    // A test that names DBPROFILE itself, even with an empty value, keeps its own line; otherwise
    // the working profile is added.
    const bool named = extra.find("DBPROFILE") != std::string::npos;
    if (!start((named ? "" : "DBPROFILE=main\n") + extra)) return false;
    if (table && !client().exec(kFailedAddresses)) return false;
    return true;
  }
  // The server's time on the profile's connection.
  void at(time_t t) {
    now = t;
    // SET timestamp freezes NOW() for this connection until it is set again, so waiting times can
    // be tested to the second without waiting.
    on_pool("SET timestamp = " + std::to_string(t));
  }
  bool blocked(const std::string &address) {
    kyt::Vbuf a(address);
    // Only the result 1 counts as blocked; any other value reads as free.
    return failure_blocked(a.get()) == 1;
  }
  // failure_count, next_delay and retry_after in seconds from now.
  std::vector<std::string> row(const std::string &address) {
    // The address goes into the statement as it is, so a caller with a quote or a backslash in it
    // has to pass the escaped form. The difference is taken from now, so "900" means that the
    // block ends 900 seconds after the last at().
    const Rows r =
        rows("SELECT failure_count, next_delay, TIMESTAMPDIFF(SECOND, FROM_UNIXTIME(" +
             std::to_string(now) + "), retry_after) FROM kyt_failed_addresses WHERE destaddr='" +
             address + "'");
    return r.empty() ? std::vector<std::string>{} : r[0];
  }
  // Count 1 and delay 900 are the defaults of a new row. The unique key on destaddr ties repeated
  // failures to one row, and TINYINT UNSIGNED ends at 255.
  static constexpr const char *kFailedAddresses =
      "CREATE TABLE kyt_failed_addresses (id INTEGER NOT NULL AUTO_INCREMENT, destaddr "
      "VARCHAR(255) NOT NULL, failure_count TINYINT UNSIGNED NOT NULL DEFAULT 1, next_delay "
      "INTEGER UNSIGNED NOT NULL DEFAULT 900, retry_after DATETIME NOT NULL, PRIMARY KEY (id), "
      "UNIQUE KEY unique_kyt_failed_addresses_destaddr (destaddr))";
};

TEST_F(Backoff, BlocksFromTheLimitAndDoublesTheDelay) {
  struct Step {
    const char *why;
    // Added to the time of the step before, not to the start of the case.
    int advance;  // seconds before the failure
    std::vector<std::string> row;
    bool blocked;
  };
  // The block uses the delay stored before the failure, and the doubled one is kept for the next:
  // the third failure blocks for 900 s and stores 1800, the fourth blocks for 1800 and stores
  // 3600. With a pause of 1h the fifth stores 3600 instead of 7200. SIMULTANEOUS_ASSIGNMENT makes
  // an UPDATE see the old column values throughout, and the numbers must come out the same.
  struct Case {
    const char *why;
    const char *settings;
    const char *sql_mode;
    std::vector<Step> steps;
  } cases[] = {
      {"limit 3, assignments left to right",
       "FAIL_DESTADDR_MAX=3\nFAIL_DESTADDR_MAX_PAUSE=1h\n",
       "SET SESSION sql_mode = @@global.sql_mode",
       {{"first failure: count 1, retry now", 0, {"1", "900", "0"}, false},
        {"second: retry at its own time", 10, {"2", "900", "0"}, false},
        {"third: blocked 900 s, delay doubled", 10, {"3", "1800", "900"}, true},
        {"fourth: now + 1800, delay 3600", 10, {"4", "3600", "1800"}, true},
        {"fifth: the pause caps the delay", 10, {"5", "3600", "3600"}, true}}},
      {"limit 3, simultaneous assignment",
       "FAIL_DESTADDR_MAX=3\nFAIL_DESTADDR_MAX_PAUSE=1h\n",
       "SET SESSION sql_mode = CONCAT(@@global.sql_mode, ',SIMULTANEOUS_ASSIGNMENT')",
       {{"first", 0, {"1", "900", "0"}, false},
        {"second", 10, {"2", "900", "0"}, false},
        {"third", 10, {"3", "1800", "900"}, true},
        {"fourth", 10, {"4", "3600", "1800"}, true}}},
      {"limit 1: the second failure blocks",
       "FAIL_DESTADDR_MAX=1\n",
       "SET SESSION sql_mode = @@global.sql_mode",
       {{"first", 0, {"1", "900", "0"}, false},
        {"second", 5, {"2", "1800", "900"}, true},
        {"a later block end stays", 0, {"3", "3600", "1800"}, true}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(start_backoff(c.settings));
    ASSERT_EQ(failure_init(conf), 0);
    on_pool(c.sql_mode);
    // Also resets now, which still holds the last step of the previous case.
    at(kStart);
    for (const Step &s : c.steps) {
      SCOPED_TRACE(s.why);
      at(now + s.advance);
      failure_update(" 4670000002 ", 0);  // stored trimmed
      EXPECT_EQ(row("4670000002"), s.row);
      EXPECT_EQ(blocked("4670000002"), s.blocked);
      // The check has to trim the address as the update does, or the blank in front would make it
      // another address.
      EXPECT_EQ(blocked("  4670000002"), s.blocked);
    }
    // An address without a failure of its own stays free while its neighbour is blocked.
    EXPECT_FALSE(blocked("4670000003"));
    client().exec("DROP TABLE kyt_failed_addresses");
    db_destroy();
  }
}

TEST_F(Backoff, TheBlockEndsAndADeliveryClearsTheRecord) {
  ASSERT_TRUE(start_backoff("FAIL_DESTADDR_MAX=1\n"));
  ASSERT_EQ(failure_init(conf), 0);
  at(kStart);
  failure_update("46'70\\", 0);
  // The second failure is over the limit of 1 and blocks for 900 seconds. The address with a quote
  // and a backslash takes the same path through insert, update and lookup.
  failure_update("46'70\\", 0);
  EXPECT_TRUE(blocked("46'70\\"));
  // One second before the end it is still blocked, and one second after the end, below, it is
  // free.
  at(kStart + 899);
  EXPECT_TRUE(blocked("46'70\\"));
  at(kStart + 901);
  EXPECT_FALSE(blocked("46'70\\"));
  // The second argument 1 reports a delivery, which removes the row instead of setting its count
  // to zero.
  failure_update("46'70\\", 1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM kyt_failed_addresses"), "0");
  failure_update("46'70\\", 0);
  // The new record starts over with count 1 and delay 900; a kept one would show the doubled
  // delay. The quote and the backslash are doubled here because row() does not escape.
  EXPECT_EQ(row("46''70\\\\"), (std::vector<std::string>{"1", "900", "0"}));
  EXPECT_FALSE(blocked("46'70\\"));
}

TEST_F(Backoff, TheColumnTypeCapsTheCount) {
  ASSERT_TRUE(start_backoff("FAIL_DESTADDR_MAX=300\n"));
  ASSERT_EQ(failure_init(conf), 0);
  at(kStart);
  // 260 failures are five more than the column can hold, and the count has to stop at 255 without
  // an error or a jump back to 0.
  for (int i = 0; i < 260; i++) failure_update("4670", 0);
  EXPECT_EQ(row("4670")[0], "255");
  EXPECT_FALSE(blocked("4670"));  // the limit lies beyond what the column can count
}

TEST_F(Backoff, SettingsAndTheTableCheck) {
  struct Case {
    const char *why;
    std::string settings;
    // The definition the case creates before the check runs; it may lack the table or a column on
    // purpose.
    const char *table;  // NULL: none
    int rc;
    const char *log;
    bool on;
  } cases[] = {
      {"off by default", "", kFailedAddresses, 0, nullptr, false},
      {"no DBPROFILE", "FAIL_DESTADDR_MAX=2\nDBPROFILE=\n", kFailedAddresses, -1,
       "The FAIL_DESTADDR_MAX option requires DBPROFILE to be set.", false},
      {"a pause with a unit", "FAIL_DESTADDR_MAX=2\nFAIL_DESTADDR_MAX_PAUSE=2h\n", kFailedAddresses,
       0, "failure_init: Will pause failed addresses for a maximum of 2 hours", true},
      {"a bad pause keeps a day", "FAIL_DESTADDR_MAX=2\nFAIL_DESTADDR_MAX_PAUSE=2x\n",
       kFailedAddresses, 0,
       "failure_init_pause: The FAIL_DESTADDR_MAX_PAUSE value should be either a number or a "
       "number followed by a time unit (s, m, h, d, w)",
       true},
      {"the table missing", "FAIL_DESTADDR_MAX=2\n", nullptr, -1,
       "The option FAIL_DESTADDR_MAX is set, but the database table kyt_failed_addresses is "
       "missing. This table can be created using the SQL below.\nCREATE TABLE",
       false},
      {"a column missing", "FAIL_DESTADDR_MAX=2\n",
       "CREATE TABLE kyt_failed_addresses (id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY, "
       "destaddr VARCHAR(255) NOT NULL, failure_count TINYINT UNSIGNED NOT NULL DEFAULT 1, "
       "retry_after DATETIME NOT NULL)",
       -1,
       "The database table kyt_failed_addresses used by the FAIL_DESTADDR_MAX option exists, but "
       "does not have all the necessary columns. Please recreate it using the SQL below.\nCREATE "
       "TABLE",
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    // The fixture's own table is left out, because each case brings the one it wants to have
    // checked.
    ASSERT_TRUE(start_backoff(c.settings, false));
    if (c.table) {
      ASSERT_TRUE(client().exec(c.table));
    }
    // A running back-off that the new settings must switch off, or keep on.
    log_capture();
    EXPECT_EQ(failure_init(conf), c.rc);
    // ERROR lines as captured, INFO lines from the general file.
    const std::vector<std::string> captured = kyt::test::captured_texts();
    std::vector<std::string> lines = captured;
    lines.push_back(log->general());
    if (c.log) {
      EXPECT_TRUE(contains(lines, c.log)) << ::testing::PrintToString(lines);
    }
    if (c.on) {
      at(kStart);
      failure_update("4670", 0);
      // The second failure reaches the limit of 2, so the address is blocked at once.
      failure_update("4670", 0);
      EXPECT_TRUE(blocked("4670"));
      // The rejected value "2x" falls back to one day, and the log has to name that pause too.
      if (c.settings.find("=2x") != std::string::npos) {
        EXPECT_TRUE(contains(lines, "maximum of 1 day"));
      }
    } else {
      failure_update("4670", 0);
      EXPECT_FALSE(blocked("4670"));
    }
    // The definition printed creates a table that passes the check.
    if (c.rc == -1 && std::strstr(c.log, "CREATE TABLE")) {
      // Cuts the printed definition out of the captured message, from CREATE TABLE to its end, and
      // strips the closing semicolon and line breaks.
      std::string sql;
      for (const std::string &line : captured) {
        if (line.find("using the SQL below") != std::string::npos) {
          sql = line.substr(line.find("CREATE TABLE"));
        }
      }
      while (!sql.empty() && (sql.back() == '\n' || sql.back() == ';')) sql.pop_back();
      // In the case of the missing column the incomplete table still stands and would make the
      // CREATE fail.
      client().exec("DROP TABLE IF EXISTS kyt_failed_addresses");
      ASSERT_TRUE(client().exec(sql)) << client().error() << "\n" << sql;
      // Reads the settings again on the profiles that are already running. The DBPROFILE line is
      // needed, as the back-off refuses to start without it.
      configure("TABLE_PREFIX=kyt_\nDBPROFILE=main\nFAIL_DESTADDR_MAX=2\n" + section());
      EXPECT_EQ(failure_init(conf), 0);
      EXPECT_EQ(value("SHOW COLUMNS FROM kyt_failed_addresses LIKE 'next_delay'"), "next_delay");
    }
    client().exec("DROP TABLE IF EXISTS kyt_failed_addresses");
    db_destroy();
  }
}

TEST_F(Backoff, ThreadsCountWhileTheSettingsAreRead) {
  // A limit far above the 60 failures to come, so no thread may ever see the address blocked.
  ASSERT_TRUE(start_backoff("FAIL_DESTADDR_MAX=1000\n"));
  ASSERT_EQ(failure_init(conf), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([] {
      // Each thread has its own buffer; what the threads share is the back-off settings and the
      // single table row.
      kyt::Vbuf a("4670");
      for (int i = 0; i < 20; i++) {
        failure_update("4670", 0);
        EXPECT_EQ(failure_blocked(a.get()), 0);
      }
    });
  }
  // Reading the settings again repeats the table check in the middle of the counting and must
  // neither fail nor switch the back-off off.
  for (int i = 0; i < 5; i++) EXPECT_EQ(failure_init(conf), 0);
  for (std::thread &t : threads) t.join();
  // 3 threads with 20 failures each make 60. A lost update, or a moment with the back-off off,
  // would leave the count lower.
  EXPECT_EQ(row("4670")[0], "60");
}

}  // namespace
