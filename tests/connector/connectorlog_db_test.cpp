// The connectorlog and pdulog rows in a real MariaDB database (support/mariadb.h), read back
// through a connection of the test's own.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorlog.h"
#include "connector/connectorsplit.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/mutex.h"
#include "foundation/vbuf.h"
#include "message/db_mysql.h"
#include "message/dbprofile.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/storesettings.h"
#include "support/connectorfixture.h"
#include "support/mariadb.h"
#include "support/tempdir.h"

namespace {

using kyt::test::MariaDbAddress;
using kyt::test::TestDatabase;

// The fixture's clock as the event line prints it, with six digits of fraction. The DATETIME
// columns keep whole seconds, so the rows are compared with the shorter form.
const std::string kStamp = "2024-03-05 12:00:00.000000";

// How the server shows bytes that the connection's quoting took as ISO-8859-1: in UTF-8.
std::string latin1_as_utf8(const std::string &bytes) {
  std::string out;
  // The bytes are taken as unsigned: with a signed char, 0x80 and above would be negative and pass
  // the test for ASCII below.
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      // Two bytes carry the eight bits: the top two go into the lead byte, the low six into the
      // second. 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// One value with its two expected forms: a column of its own keeps the bytes as they are, while
// the reason column holds the event line, where control bytes and backslashes are escaped.
struct Hostile {
  const char *why;
  std::string text;
  std::string escaped;  // as the event line (and so the reason column) writes it
};

std::vector<Hostile> hostile_values() {
  std::string high;
  // The counter is an int because an unsigned char could never exceed 0xFF, and the loop would not
  // end.
  for (int c = 0x80; c <= 0xFF; c++) high += static_cast<char>(c);
  // The NUL value is built with an explicit length of 3, since a plain literal would stop after
  // the "a".
  return {
      {"a quote", "it's", "it's"},
      {"a double quote", "say \"hi\"", "say \"hi\""},
      {"a backslash before a quote", "\\'", "\\\\'"},
      {"an injection", "'); DROP TABLE connectorlog; -- ", "'); DROP TABLE connectorlog; -- "},
      {"a NUL byte", std::string("a\0b", 3), "a\\x00b"},
      {"CR and LF", "a\r\nb", "a\\x0d\\x0ab"},
      {"bytes 0x80 to 0xFF", high, high},
      {"a multi-byte text", "smile \xF0\x9F\x98\x80", "smile \xF0\x9F\x98\x80"},
  };
}

class ConnectorLogDb : public kyt::test::ConnectorFixture {
 protected:
  static void SetUpTestSuite() { dorv_init_options(); }

  void SetUp() override {
    // This stands before the base SetUp because TearDown returns at once when server is null:
    // without a server neither half of the base fixture may have run.
    KYT_REQUIRE_MARIADB(server);
    ConnectorFixture::SetUp();
    db = std::make_unique<TestDatabase>(*server);
    // The AUTO_INCREMENT logid records the order of insertion, which the tests use to read the
    // events back in sequence.
    ASSERT_TRUE(client().exec(
        "CREATE TABLE connectorlog (logid INT AUTO_INCREMENT PRIMARY KEY, aclentrywhoid INT, "
        "aclentrywhereid INT, connector TEXT, deltime INT, destaddr TEXT, destaddrton INT, "
        "destaddrnpi INT, endmsecs INT, endsecs INT, id BIGINT, imsi TEXT, instance INT, "
        "messagelen INT, messageidin TEXT, msgtype INT, origid BIGINT, pduseq INT, pduseqmax INT, "
        "qpriority INT, reason TEXT, remoteip TEXT, retcode INT, scts DATETIME, senderts INT, "
        "smscid TEXT, smscop INT, sourceaddr TEXT, sourceaddrton INT, sourceaddrnpi INT, "
        "startmsecs INT, startsecs INT, username TEXT, vlr TEXT)"))
        << client().error();
    ASSERT_TRUE(client().exec(
        "CREATE TABLE pdulog (id INT AUTO_INCREMENT PRIMARY KEY, created DATETIME, msecs INT, "
        "rw CHAR(1), connector TEXT, instance INT, operation TEXT, trn INT, status INT, "
        "pdu TEXT)"))
        << client().error();
    // KYTDIR names the temporary directory that receives server.cfg below. The file has to be
    // written before the configuration is loaded and db_createall() makes the profile from it.
    setenv("KYTDIR", dir.path().c_str(), 1);
    dynconf3_init();
    db_mysql_register();
    kyt::test::write_file(
        dir.file("server.cfg"),
        "DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(server->port) +
            "\nDBNAME=" + db->name() + "\nUSERNAME=" + server->user +
            "\nPASSWORD=" + server->password + "\nINSTANCES=1\n>\n");
    conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(db_createall(conf), 0);
    // Rows are stored through this global, so it must be set before a test logs its first event.
    globalprofile = db_findprofile("main");
    ASSERT_NE(globalprofile, nullptr);
    c = make("smsc1", CONNECTOR_TYPE_INCOMING);
    cc = connector_createchild(c);
    logdb_events(LOGDB_EVENTS_ALL);
  }
  void TearDown() override {
    // A null server means SetUp did not get past its first step, so there is nothing to take down.
    if (!server) return;
    // Cleared first, so that the global does not outlive the profile that db_destroy() takes down.
    // The test database goes last, after the profile that is connected to it.
    globalprofile = nullptr;
    ConnectorFixture::TearDown();
    db_destroy();
    dynconf3_discard(conf);
    dynconf3_destroy();
    db_clear_registrars();
    unsetenv("KYTDIR");
    db.reset();
  }

  kyt::test::MariaDbClient &client() { return db->client(); }

  void logdb_events(int32_t mask) {
    // The mask is changed on the configuration that begin returns, and takes effect for the
    // connector when it is published.
    connectorconf_t *cf = connector_conf_begin(c);
    cf->logdb_mask = mask;
    connector_conf_publish(c);
  }

  // The session's sql_mode on the profile's only handle.
  void sql_mode(const std::string &mode) {
    // INSTANCES=1 in server.cfg leaves a single handle, so the mode set here also governs the
    // statements that store the log rows. The handle must be released again, or the next row would
    // have none to use.
    DBH *h = dbh_fetch(globalprofile);
    kyt::Vbuf sql("SET SESSION sql_mode='" + mode + "'");
    dbresult_free(dbh_fetch_sql(h, sql.get(), 3));
    dbh_release(h);
  }

  // Stays null when no database server is available, which is also what TearDown goes by.
  const MariaDbAddress *server = nullptr;
  std::unique_ptr<TestDatabase> db;
  kyt::test::TempDir dir;
  dynconf3_t *conf = nullptr;
  connector_t *c = nullptr;
  connectorchild_t *cc = nullptr;
};

TEST_F(ConnectorLogDb, LogdbEventsChooseTheStoredEvents) {
  // Only the login and message groups are chosen, so of the 16 events logged below the 12 numbered
  // 2 to 13 reach the table.
  logdb_events(LOGDB_EVENTS_LOGIN | LOGDB_EVENTS_MESSAGE);
  for (int event = CONNECTOR_EVENT_CONNECT; event <= CONNECTOR_EVENT_DELETE; event++) {
    connector_log(XLOG_INFO, static_cast<connector_event_t>(event), cc,
                  logdata_create1(LOGDATA_OK, 0));
  }
  std::string stored;
  // The smscop column holds the event's number, and the order by logid shows the events as they
  // were logged.
  for (const auto &row : client().query("SELECT smscop FROM connectorlog ORDER BY logid")) {
    stored += row[0] + " ";
  }
  EXPECT_EQ(stored, "2 3 4 5 6 7 8 9 10 11 12 13 ");
  // Every event still has its line.
  EXPECT_EQ(log.lines("connector.smsc1").size(), 16u);
}

TEST_F(ConnectorLogDb, ARowHoldsTheEventAndTheEntryButNeverTheText) {
  {
    // remoteip is shared state of the instance and is replaced under its userlock. It is given a
    // heap copy, not the literal.
    kyt::MutexLock guard(cc->userlock);
    cc->remoteip = xstrdup("10.1.2.3");
  }
  QE *qe = qe_create();
  qe_option_add(qe, DORV_KEY_ID, "4242");
  qe_option_add(qe, DORV_KEY_SOURCEADDR, "111");
  qe_option_add(qe, DORV_KEY_DESTADDR, "222");
  qe_option_add(qe, DORV_KEY_USERNAME, "alice");
  // Option 133 is the number of units. With seqno 2 below it yields "pdu=2/2" in the reason and 2
  // in both pduseq and pduseqmax.
  qe_option_addint(qe, 133, 2);
  qe_option_add(qe, DORV_KEY_MESSAGE, "the secret text of 31 bytes...");
  qe_option_add(qe, DORV_KEY_NOTE, "not a column");
  qepdu_t pdu{};
  pdu.seqno = 2;
  pdu.qe = qe;
  // The flags are 0, without LOGDATA_OK, so the line says ERR. The code 13 fills retcode and also
  // opens the info text.
  connector_log_qepdu(cc, &pdu, logdata_create2(0, 13, "write failed"));
  qe_free0(qe);
  // There is no flush before this query: the test relies on the row being stored by the time the
  // log call returns.
  const auto rows = client().query(
      "SELECT instance, retcode, smscop, scts, connector, remoteip, reason, id, sourceaddr, "
      "destaddr, username, msgtype, pduseq, pduseqmax, messagelen, qpriority FROM connectorlog");
  ASSERT_EQ(rows.size(), 1u) << client().error();
  // msgtype 1 and qpriority 3 were not set above; a new entry carries them from qe_create().
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"0", "13", "4", "2024-03-05 12:00:00", "smsc1", "10.1.2.3",
                                      kStamp + " (0) SEND ERR (pdu=2/2,info=\"13 write failed\")",
                                      "4242", "111", "222", "alice", "1", "2", "2", "30", "3"}));
  // The text is nowhere in the row.
  const auto all = client().query("SELECT * FROM connectorlog");
  for (const std::string &value : all[0]) EXPECT_EQ(value.find("secret"), std::string::npos);
}

TEST_F(ConnectorLogDb, HostileValuesRoundTripUnderEverySqlMode) {
  // NO_BACKSLASH_ESCAPES makes a backslash an ordinary character, and ANSI_QUOTES makes a
  // double-quoted text a name. Quoting that fits the default mode alone would break under one of
  // them.
  for (const char *mode : {"", "NO_BACKSLASH_ESCAPES", "ANSI_QUOTES"}) {
    sql_mode(mode);
    for (const Hostile &v : hostile_values()) {
      SCOPED_TRACE(std::string(v.why) + ", sql_mode '" + mode + "'");
      // Each value starts from an empty table, so the single row read back must be its own.
      ASSERT_TRUE(client().exec("DELETE FROM connectorlog"));
      QE *qe = qe_create();
      // The length is passed along so that the bytes after a NUL are stored too. The reason below
      // is passed as a C text and ends there.
      qe_option_add2(qe, DORV_KEY_SOURCEADDR, v.text.data(), static_cast<int>(v.text.size()));
      qe_option_add2(qe, DORV_KEY_USERNAME, v.text.data(), static_cast<int>(v.text.size()));
      connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create2(0, 3, v.text.c_str()));
      qe_free0(qe);
      const auto rows = client().query("SELECT sourceaddr, username, reason FROM connectorlog");
      ASSERT_EQ(rows.size(), 1u) << client().error();
      EXPECT_EQ(rows[0][0], latin1_as_utf8(v.text));
      EXPECT_EQ(rows[0][1], latin1_as_utf8(v.text));
      // The reason is cut at a NUL, as a C text is.
      const std::string escaped = v.escaped.substr(0, v.escaped.find("\\x00"));
      EXPECT_EQ(rows[0][2],
                latin1_as_utf8(kStamp + " (0) RECEIVE ERR (info=\"3 " + escaped + "\")"));
    }
  }
  // The table still exists after the DROP TABLE text, and holds the row of the last value, which
  // nothing has deleted.
  EXPECT_EQ(client().value("SELECT COUNT(*) FROM connectorlog"), "1");
}

TEST_F(ConnectorLogDb, AFailingStatementLosesTheRowOnly) {
  // With the table gone each INSERT fails. Two events are logged to show that the first failure
  // neither stops the file line nor the event after it.
  ASSERT_TRUE(client().exec("DROP TABLE connectorlog"));
  connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(LOGDATA_OK, 0));
  connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(LOGDATA_OK, 0));
  logserver_flush();
  EXPECT_EQ(log.lines("connector.smsc1"),
            (std::vector<std::string>{kStamp + " (0) LOGIN OK", kStamp + " (0) LOGOUT OK"}));
}

TEST_F(ConnectorLogDb, PdulogRowsQuoteEveryValue) {
  // A name with both quote characters: under ANSI_QUOTES a double-quoted value is a name.
  connector_t *q = make("q'd\"x", CONNECTOR_TYPE_OUTGOING);
  connectorchild_t *qcc = connector_createchild(q);
  // PDU rows are asked for while the level stays at INFO and PDULOG is off, so the table is the
  // only destination.
  connector_setflags(q, 1, CONNECTOR_FLAG2_LOGPDUDB);
  connector_set_loglevels(q, XLOG_INFO, XLOG_INFO);
  // The microseconds are cut to milliseconds for the msecs column: 123456 is stored as 123.
  log.set_time(log.now(), 123456);
  for (const char *mode : {"", "NO_BACKSLASH_ESCAPES", "ANSI_QUOTES"}) {
    SCOPED_TRACE(mode);
    sql_mode(mode);
    ASSERT_TRUE(client().exec("DELETE FROM pdulog"));
    EXPECT_EQ(connector_logpdu(qcc), CONNECTOR_LOGPDU_DB);
    connector_logpdu_db(qcc, 1, 7, 0, "0x00000004 (submit_sm)", "destaddr:'\\\"");
    // A transaction number or status of -1 is stored as NULL, whereas a null PDU text is stored as
    // an empty string.
    connector_logpdu_db(qcc, 0, -1, -1, "op", nullptr);
    // A connection event goes into the operation column as a sentence, without the
    // "(name,instance)" prefix of the file, and has neither number nor status.
    connector_logpdu_connection(qcc, CONNECTOR_EVENT_DISCONNECT, 0, 0, "10.0.0.1", nullptr, "2775",
                                nullptr);
    const auto rows = client().query(
        "SELECT created, msecs, rw, connector, instance, operation, trn, status, pdu FROM pdulog "
        "ORDER BY id");
    ASSERT_EQ(rows.size(), 3u) << client().error();
    EXPECT_EQ(rows[0],
              (std::vector<std::string>{"2024-03-05 12:00:00", "123", "R", "q'd\"x", "0",
                                        "0x00000004 (submit_sm)", "7", "0", "destaddr:'\\\""}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"2024-03-05 12:00:00", "123", "W", "q'd\"x", "0",
                                                 "op", "NULL", "NULL", ""}));
    EXPECT_EQ(rows[2],
              (std::vector<std::string>{"2024-03-05 12:00:00", "123", "W", "q'd\"x", "0",
                                        "Disconnected from 10.0.0.1:2775", "NULL", "NULL", ""}));
  }
  // LOGLEVEL INFO without PDULOG: the connection line went to the table alone.
  logserver_flush();
  EXPECT_TRUE(log.lines("pdu.q'd\"x").empty());
}

}  // namespace
