// One intake for every protocol: the same submissions through an SMPP connector, by an
// independent client (the npm package `smpp`, tests/support/smpp-client.js), and through a DORV
// connector, by a client with its own frame codec (tests/support/dorvclient), are refused at the
// same step, each protocol answering with its own word, and accepted alike. Both connectors run
// their threads in process, with the same users and address rules, and route to a connector
// without instances, whose queue holds what was accepted. The credit check, the named throttles
// and the flood filter answer as each row scripts their stand-ins; a second table logs in users of
// the MariaDB server of the database tests and runs the real credit check and charge.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "connector/connectorconnect.h"
#include "connector/connectorqueue.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "foundation/vbuf.h"
#include "message/db_mysql.h"
#include "message/dbprofile.h"
#include "policy/credit.h"
#include "policy/throttling.h"
#include "support/dorvclient.h"
#include "support/hextext.h"
#include "support/loopback.h"
#include "support/mariadb.h"
#include "support/serverfixture.h"
#include "support/smpproad.h"
#include "support/usertables.h"

namespace {

using kyt::test::DorvClient;
using kyt::test::DorvFrame;

// DORV keywords and operations the test speaks.
constexpr int kId = 1;
constexpr int kSourceAddr = 2;
constexpr int kDestAddr = 8;
constexpr int kMessage = 16;
constexpr int kReasonText = 170;
constexpr int kSendMessage = 2;

// What the stand-ins answer for the row being run.
struct Stand {
  int credit = 0;
  int throttle = THROTTLING_PASS;
  int flood = 0;
};
// Set by the test's thread, read by the sessions' reader threads.
struct Answers {
  std::atomic<int> credit{0};
  std::atomic<int> throttle{THROTTLING_PASS};
  std::atomic<int> flood{0};
  void operator=(const Stand &s) {
    credit = s.credit;
    throttle = s.throttle;
    flood = s.flood;
  }
};
Answers stand;

int credit(connectorchild_t *, accessuser_t *, int, const char *) { return stand.credit; }
int throttle(const char *name, QE *, int, time_t, throttling_result_t *result) {
  const int answer = stand.throttle;
  if (name || answer == THROTTLING_PASS) return THROTTLING_PASS;
  vbuf_append(&result->status_info_text, "too fast");
  return answer;
}
int flood(connectorchild_t *, QE *, time_t) { return stand.flood; }

class Intake : public kyt::test::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    connector_set_timing(&kPatient);
    connector_set_gentleclose_wait(500);
    connector_set_idle_wait(20);
    access_set_credit_script(credit);
    throttling_set_script(throttle);
    flood_set_script(flood);
    stand = Stand{};
  }

  void TearDown() override {
    smpp.reset();
    dorv.reset();
    ServerFixture::TearDown();
    access_set_credit_script(nullptr);
    throttling_set_script(nullptr);
    flood_set_script(nullptr);
    connector_set_gentleclose_wait(0);
    connector_set_idle_wait(0);
  }

  // The incoming connector `name` of that protocol on `port`, with the rules both share; `users`
  // says where its users come from (a USERS or USERDB line).
  std::string incoming(const std::string &name, const std::string &protocol, int port,
                       const std::string &users) const {
    return "CONNECTOR " + name + " <\nPROTOCOL=" + protocol +
           "\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" + std::to_string(port) + "\n" +
           users +
           "\nROUTE=sink\nBLACKLIST=black\nWHITELIST=white\n"
           "VALID_DESTADDR_IN=^[0-9]*$\nREJECT_EMPTY=1\n>\n";
  }

  // Both connectors with their threads, listening; a client of each logged in as alice. `general`
  // goes before the connectors (its database profiles are made first).
  void start(const std::string &users = "USERS=users", const std::string &general = "") {
    kyt::test::write_file(kytdir.file("users"), "alice s3cret USER\n");
    // Sources beginning with 46 and every destination are welcome; 4666 and 4677 are not.
    kyt::test::write_file(kytdir.file("black"),
                          "4666\tREJECT\tsourceaddr\n4677\tREJECT\tdestaddr\n");
    kyt::test::write_file(kytdir.file("white"), "46*\tOK\tsourceaddr\n*\tOK\tdestaddr\n");
    smpp_port = kyt::test::free_tcp_port();
    dorv_port = kyt::test::free_tcp_port();
    load(
        general + incoming("smpp", "SMPP", smpp_port, users) +
            incoming("dorv", "DORV", dorv_port, users) +
            "CONNECTOR sink <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=0\nADDRESS=127.0.0.1:9\n>\n",
        !general.empty());
    sink = connector_getbyname("sink");
    ASSERT_NE(sink, nullptr);
    connector_start_threads();
    ASSERT_TRUE(listening(smpp_port));
    ASSERT_TRUE(listening(dorv_port));
    smpp = std::make_unique<kyt::test::SmppClient>(smpp_port, kytdir.file("client.out"));
    ASSERT_EQ(smpp->bind("c", "alice", "s3cret", "bind_transmitter"), 0) << smpp->output();
    dorv = std::make_unique<DorvClient>(dorv_port);
    const auto logon = dorv->logon("alice", "s3cret");
    ASSERT_TRUE(logon && logon->retcode() == 0);
  }

  int queued() { return connector_queuesize(sink, 0, 1); }

  // One message from each of the clients, SMPP's first, and their answers.
  struct Submitted {
    kyt::test::PduLine smpp;
    std::optional<DorvFrame> dorv;
  };
  static Submitted submit(kyt::test::SmppClient &smpp, DorvClient &dorv, const std::string &source,
                          const std::string &destination, const std::string &text) {
    Submitted out;
    out.smpp =
        smpp.request("c", "submit_sm",
                     R"({"source_addr":)" + kyt::test::json_text(source) +
                         R"(,"destination_addr":)" + kyt::test::json_text(destination) +
                         R"(,"short_message":{"hex":")" + kyt::test::hex_lower(text) + R"("}})");
    DorvFrame send{kSendMessage, {}};
    send.add(kSourceAddr, source).add(kDestAddr, destination);
    send.add(kMessage, kyt::test::dorv_hex(text));
    out.dorv = dorv.call(send);
    return out;
  }

  // The lines of the connector's event log and of the debug file (those naming the connector)
  // that hold `text`.
  size_t lines_of(const char *connector, const std::string &text) const {
    size_t n = events(connector, text);
    for (const std::string &l : lines_with(text)) n += l.find(connector) != std::string::npos;
    return n;
  }

  connector_t *sink = nullptr;
  int smpp_port = 0, dorv_port = 0;
  std::unique_ptr<kyt::test::SmppClient> smpp;
  std::unique_ptr<DorvClient> dorv;
};

TEST_F(Intake, EveryProtocolRefusesTheSameCaseAtTheSameStep) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Row {
    const char *why;
    Stand stand;
    std::string source, destination, text;
    int smpp_status;             // command_status of submit_sm_resp
    int dorv_retcode;            // RETCODE of SENDMESSAGE's answer
    const char *line = nullptr;  // the line each protocol's refusal writes (once per protocol)
  } rows[] = {
      {"accepted and routed to the sink's queue", {}, "4670000001", "4670000002", "hello", 0, 0},
      {"the user's credit is used up",
       {16},
       "4670000001",
       "4670000002",
       "hello",
       8,
       16,
       "RECEIVE ERR (info=\"16 alice\")"},
      {"a source on the black list",
       {},
       "4666",
       "4670000002",
       "hello",
       10,
       9,
       "REJECT ERR (info=\"3 4666"},
      {"a source outside the white list",
       {},
       "999",
       "4670000002",
       "hello",
       10,
       9,
       "REJECT ERR (info=\"3 999"},
      {"a destination on the black list",
       {},
       "4670000001",
       "4677",
       "hello",
       11,
       8,
       "REJECT ERR (info=\"3 4677"},
      {"a destination VALID_DESTADDR_IN refuses", {}, "4670000001", "46abc", "hello", 11, 8},
      {"no destination", {}, "4670000001", "", "hello", 11, 8},
      {"the flood filter", {0, THROTTLING_PASS, 8}, "4670000001", "4670000002", "hello", 20, 8},
      {"a named throttle (its text goes back over DORV)",
       {0, THROTTLING_REJECT},
       "4670000001",
       "4670000002",
       "hello",
       20,
       17},
      {"an empty text with REJECT_EMPTY",
       {},
       "4670000001",
       "4670000002",
       "",
       1,
       11,
       "rejecting empty message to 4670000002 on the way in"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    stand = r.stand;
    const size_t smpp_lines = r.line ? lines_of("smpp", r.line) : 0;
    const size_t dorv_lines = r.line ? lines_of("dorv", r.line) : 0;
    const int before = queued();

    const Submitted both = submit(*smpp, *dorv, r.source, r.destination, r.text);
    const kyt::test::PduLine &answer = both.smpp;
    ASSERT_EQ(answer.kind, "resp") << smpp->output();
    EXPECT_EQ(answer.num("status"), r.smpp_status);
    const std::optional<DorvFrame> &sent = both.dorv;
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->retcode(), r.dorv_retcode);

    const bool accepted = r.smpp_status == 0;
    EXPECT_EQ(queued() - before, accepted ? 2 : 0);
    if (accepted) {
      EXPECT_NE(answer.get("id"), "");
      EXPECT_NE(sent->get(kId), "");
    } else {
      EXPECT_FALSE(sent->has(kId));
    }
    EXPECT_EQ(sent->get(kReasonText), r.stand.throttle == THROTTLING_REJECT ? "too fast" : "");
    if (r.line) {
      // One line from each protocol's refusal.
      eventually([&] {
        return lines_of("smpp", r.line) > smpp_lines && lines_of("dorv", r.line) > dorv_lines;
      });
      EXPECT_EQ(lines_of("smpp", r.line), smpp_lines + 1) << r.line;
      EXPECT_EQ(lines_of("dorv", r.line), dorv_lines + 1) << r.line;
    }
  }
  stand = Stand{};
}

// Users from MariaDB and the real credit check, DEFAULT_CHARGE 0.25.
void quarter(char *out, size_t size) { snprintf(out, size, "0.25"); }
constexpr credit_settings_t kQuarter = {quarter, nullptr};

class IntakeDb : public Intake {
 protected:
  void SetUp() override {
    KYT_REQUIRE_MARIADB(server);
    Intake::SetUp();
    access_set_credit_script(nullptr);
    db_mysql_register();
    db = std::make_unique<kyt::test::TestDatabase>(*server);
    globalprofile_schema = 47;
    credit_set_settings(&kQuarter);
    ASSERT_TRUE(sql(kyt::test::kUserTable));
    ASSERT_TRUE(sql(kyt::test::kAccessTable));
    ASSERT_TRUE(sql("INSERT INTO kyt_kytuser SET username='alice', password='s3cret'"));
    ASSERT_TRUE(
        sql("INSERT INTO kyt_kytuser SET username='bob', password='s3cret', "
            "charge_balance=1"));
    ASSERT_TRUE(
        sql("INSERT INTO kyt_kytuseraccess (userid, connector, ipstr, ipwidth) VALUES "
            "(1, '*', '0.0.0.0', 0), (2, '*', '0.0.0.0', 0)"));
    user_ops_init(nullptr);
  }
  void TearDown() override {
    if (!server) return;
    Intake::TearDown();
    kyt::test::end_database_users();
    db.reset();
  }
  ::testing::AssertionResult sql(const std::string &s) {
    if (db->client().exec(s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << s << ": " << db->client().error();
  }
  // Both connectors taking their users from the database.
  void start_db() {
    start("USERDB=main", "TABLE_PREFIX=kyt_\nDB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" +
                             std::to_string(server->port) + "\nDBNAME=" + db->name() +
                             "\nUSERNAME=" + server->user + "\nPASSWORD=" + server->password +
                             "\nINSTANCES=2\n>\n");
  }
  // The user's creditssend and charge_balance (without trailing zeros; NULL when none).
  std::string account(const std::string &user) {
    return db->client().value(
        "SELECT CONCAT(creditssend, ' ', IFNULL(TRIM(TRAILING '.' FROM TRIM(TRAILING '0' FROM "
        "charge_balance)), 'NULL')) FROM kyt_kytuser WHERE username='" +
        user + "'");
  }

  const kyt::test::MariaDbAddress *server = nullptr;
  std::unique_ptr<kyt::test::TestDatabase> db;
};

// The first step of the intake asks the user's row: a user without credit is refused before any
// entry is made, SMPP answering a system error and DORV the credit code; an accepted message is
// charged at intake. alice pays in credits, bob from a balance at the default charge of 0.25; each
// row sends one message by each protocol and reads the user's row back.
TEST_F(IntakeDb, EveryProtocolRefusesAUserWithoutCredit) {
  ASSERT_NO_FATAL_FAILURE(start_db());
  kyt::test::SmppClient smpp_bob(smpp_port, kytdir.file("bob.out"));
  ASSERT_EQ(smpp_bob.bind("c", "bob", "s3cret", "bind_transmitter"), 0) << smpp_bob.output();
  DorvClient dorv_bob(dorv_port);
  const auto logon = dorv_bob.logon("bob", "s3cret");
  ASSERT_TRUE(logon && logon->retcode() == 0);
  struct Row {
    const char *why;
    const char *user;
    const char *set;  // the user's row before the two messages
    int smpp_status;
    int dorv_retcode;
    const char *after;  // creditssend and charge_balance after them
  } rows[] = {
      {"credits left for both", "alice", "creditssend=2", 0, 0, "0 NULL"},
      {"credits used up", "alice", "creditssend=0", 8, 16, "0 NULL"},
      {"credits for one message: the second protocol is refused", "alice", "creditssend=1", 0, 16,
       "0 NULL"},
      {"postpaid credits", "alice", "allowpostpaid=1", 0, 0, "-2 NULL"},
      {"expired with credits left", "alice", "creditssend=5, expires_at='2000-01-01 00:00:00'", 8,
       10, "5 NULL"},
      {"a balance for both", "bob", "charge_balance=0.5", 0, 0, "0 0"},
      {"a balance below the default charge", "bob", "charge_balance=0.2", 8, 16, "0 0.2"},
      {"postpaid above its limit", "bob",
       "charge_balance=-1, allowpostpaid=1, charge_balance_postpaid_limit=-2", 0, 0, "0 -1.5"},
      {"postpaid at its limit", "bob",
       "charge_balance=-2, allowpostpaid=1, charge_balance_postpaid_limit=-2", 8, 16, "0 -2"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    const bool alice = std::string(r.user) == "alice";
    EXPECT_TRUE(sql(
        "UPDATE kyt_kytuser SET creditssend=0, creditssenddec=0, allowpostpaid=0, "
        "charge_balance_postpaid_limit=NULL, expires_at=NULL, charge_balance=IF(username='bob', "
        "0, NULL)"));
    EXPECT_TRUE(
        sql(std::string("UPDATE kyt_kytuser SET ") + r.set + " WHERE username='" + r.user + "'"));
    const std::string refused =
        "RECEIVE ERR (info=\"" + std::to_string(r.dorv_retcode) + " " + r.user + "\")";
    const size_t smpp_lines = lines_of("smpp", refused);
    const size_t dorv_lines = lines_of("dorv", refused);
    const int before = queued();

    const Submitted both = alice ? submit(*smpp, *dorv, "4670000001", "4670000002", "hello")
                                 : submit(smpp_bob, dorv_bob, "4670000001", "4670000002", "hello");
    ASSERT_EQ(both.smpp.kind, "resp");
    EXPECT_EQ(both.smpp.num("status"), r.smpp_status);
    ASSERT_TRUE(both.dorv.has_value());
    EXPECT_EQ(both.dorv->retcode(), r.dorv_retcode);
    EXPECT_EQ(both.dorv->has(kId), r.dorv_retcode == 0);

    EXPECT_EQ(queued() - before, (r.smpp_status == 0) + (r.dorv_retcode == 0));
    EXPECT_TRUE(eventually([&] { return account(r.user) == r.after; })) << account(r.user);
    // One refusal line from each protocol that refused.
    eventually([&] {
      return lines_of("smpp", refused) - smpp_lines == (r.smpp_status != 0) &&
             lines_of("dorv", refused) - dorv_lines == (r.dorv_retcode != 0);
    });
    EXPECT_EQ(lines_of("smpp", refused) - smpp_lines, r.smpp_status != 0 ? 1u : 0u);
    EXPECT_EQ(lines_of("dorv", refused) - dorv_lines, r.dorv_retcode != 0 ? 1u : 0u);
  }
}

}  // namespace
