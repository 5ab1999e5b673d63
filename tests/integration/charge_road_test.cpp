// Charges through real connectors: line-protocol clients of database users send through an
// incoming line connector to an outgoing one whose scripted next hop acknowledges each message;
// the intake's charge and the settlement on the next hop's answer are read back from the users'
// rows, written at once and batched.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "connector/connectornext.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "message/db_mysql.h"
#include "message/dbprofile.h"
#include "policy/credit.h"
#include "support/linedriver.h"
#include "support/linepeer.h"
#include "support/lineserver.h"
#include "support/loopback.h"
#include "support/mariadb.h"
#include "support/usertables.h"

namespace {

using kyt::test::LinePeer;
using kyt::test::lineproto::Kind;

void quarter(char *out, size_t size) { snprintf(out, size, "0.25"); }
constexpr credit_settings_t kQuarter = {quarter, nullptr};

class ChargeRoad : public kyt::test::LineServer {
 protected:
  void SetUp() override {
    KYT_REQUIRE_MARIADB(server);
    LineServer::SetUp();
    connector_set_idle_wait(20);
    db_mysql_register();
    db = std::make_unique<kyt::test::TestDatabase>(*server);
    globalprofile_schema = 47;
    credit_set_settings(&kQuarter);
    for (const char *t : {kyt::test::kUserTable, kyt::test::kAccessTable}) {
      ASSERT_TRUE(db->client().exec(t)) << db->client().error();
    }
    ASSERT_TRUE(db->client().exec(
        "INSERT INTO kyt_kytuser (username, password, creditssend, charge_balance) VALUES "
        "('alice', 'pw', 100, NULL), ('bob', 'pw', 0, 10)"));
    ASSERT_TRUE(db->client().exec(
        "INSERT INTO kyt_kytuseraccess (userid, connector, ipstr, ipwidth) VALUES "
        "(1, '*', '0.0.0.0', 0), (2, '*', '0.0.0.0', 0)"));
    user_ops_init(nullptr);
    centre = std::make_unique<LinePeer>(LinePeer::Role::kCentre);
    const int port = kyt::test::free_tcp_port();
    load("TABLE_PREFIX=kyt_\nDB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" +
             std::to_string(server->port) + "\nDBNAME=" + db->name() + "\nUSERNAME=" +
             server->user + "\nPASSWORD=" + server->password + "\nINSTANCES=2\n>\n" +
             "CONNECTOR in <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
             std::to_string(port) + "\nUSERDB=main\nROUTE=out\n>\n" +
             "CONNECTOR out <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
             std::to_string(centre->port()) +
             "\nSTATIC=1\nPERSISTENT_INSTANCES=1\nUSERNAME=kyt\nPASSWORD=secret\n>\n",
         true);
    in = line("in", true);
    out = line("out");
    ASSERT_TRUE(in && out);
    connector_start_threads();
    ASSERT_TRUE(centre->wait_connections(1));
    for (const char *user : {"alice", "bob"}) {
      std::unique_ptr<LinePeer> &client = clients[user == std::string("bob")];
      kyt::test::eventually([&] {
        client = std::make_unique<LinePeer>(LinePeer::Role::kClient, port);
        if (!client->connected()) client.reset();
        return client != nullptr;
      });
      ASSERT_TRUE(client);
      const auto login = client->wait_answer(client->send_login(user, "pw"));
      ASSERT_TRUE(login && login->status == 0) << user;
    }
  }
  void TearDown() override {
    if (!server) return;
    for (auto &client : clients) client.reset();
    LineServer::TearDown();
    connector_set_idle_wait(0);
    kyt::test::end_database_users();
    db.reset();
  }
  // creditssend and creditssenddec of alice and charge_balance of bob (without trailing zeros).
  std::string accounts() {
    return db->client().value(
        "SELECT CONCAT(a.creditssend, ' ', a.creditssenddec, ' ', TRIM(TRAILING '.' FROM "
        "TRIM(TRAILING '0' FROM "
        "b.charge_balance))) FROM kyt_kytuser a, kyt_kytuser b WHERE a.username='alice' AND "
        "b.username='bob'");
  }

  const kyt::test::MariaDbAddress *server = nullptr;
  std::unique_ptr<kyt::test::TestDatabase> db;
  std::unique_ptr<LinePeer> clients[2];  // alice's, bob's
  connector_t *in = nullptr;
  connector_t *out = nullptr;
};

// alice and bob pay the default charge of 0.25 a message, alice in credits (the whole credit
// reserved at intake comes back at settlement, which takes the charge), bob from his balance; the
// next hop acknowledges every message. Written at once and batched, with the same totals.
TEST_F(ChargeRoad, AcknowledgedMessagesAreChargedOnce) {
  struct Row {
    int messages;       // sent by each user
    const char *after;  // alice's credits and bob's balance after them
  } rows[] = {{1, "99 750000000 9.75"}, {3, "99 250000000 9.25"}};
  int sent = 0;
  for (int batch = 0; batch < 2; batch++) {
    if (batch) connector_setflags(in, 2, CONNECTOR_FLAG3_BATCH_USER_UPDATES);
    for (const Row &r : rows) {
      SCOPED_TRACE(std::to_string(r.messages) + (batch ? " batched" : " at once"));
      ASSERT_TRUE(db->client().exec(
          "UPDATE kyt_kytuser SET creditssend=IF(username='alice', 100, 0), creditssenddec=0, "
          "charge_balance=IF(username='bob', 10, NULL)"));
      for (int k = 0; k < r.messages; k++) {
        for (auto &client : clients) {
          const auto answer =
              client->wait_answer(client->send_submit("4670000002", "4670000001", "hi"));
          ASSERT_TRUE(answer);
          EXPECT_EQ(answer->status, 0);
          sent++;
        }
      }
      ASSERT_TRUE(centre->wait_count(Kind::kSubmit, sent, 4000));
      EXPECT_TRUE(kyt::test::eventually([&] {
        if (batch) user_ops_flush(1);
        return accounts() == r.after;
      })) << accounts();
      if (batch) {
        user_ops_flush(1);
        EXPECT_EQ(accounts(), r.after) << "none twice";
      }
    }
  }
}

}  // namespace
