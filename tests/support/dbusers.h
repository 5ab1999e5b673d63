// Users held in a MariaDB database of the test's own: the user tables (usertables.h), the profile
// "main" and an incoming connector "in" whose users it holds, instances of "in" with a remote
// address, and SQL on the database. Skips the test when no MariaDB server can be had.
//
//   class MyTest : public kyt::test::DbUsers {
//     MyTest() { profile = "INSTANCES=1\n"; }
//     void SetUp() override {
//       DbUsers::SetUp();
//       if (IsSkipped() || HasFatalFailure()) return;
//       ...
//     }
//   };
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectortype.h"
#include "foundation/mutex.h"
#include "message/db_mysql.h"
#include "message/dbprofile.h"
#include "message/storesettings.h"
#include "policy/accesstype.h"
#include "support/mariadb.h"
#include "support/sectionfixture.h"
#include "support/usertables.h"

namespace kyt::test {

class DbUsers : public SectionFixture {
 protected:
  // The tables and the profile "main" with `profile` as more keys of its section (INSTANCES and
  // the like), then "in". With `own_account` the profile logs in with an account of the test's
  // own, whose statements MariaDB counts apart from other tests' (statements()); else with the
  // server's.
  void SetUp() override {
    KYT_REQUIRE_MARIADB(server);
    SectionFixture::SetUp();
    opened = true;
    db_mysql_register();
    db = std::make_unique<TestDatabase>(*server);
    globalprofile_schema = 47;
    ASSERT_TRUE(sql(kUserTable));
    ASSERT_TRUE(sql(kAccessTable));
    std::string login = server->user, password = server->password;
    if (own_account) {
      ASSERT_TRUE(sql("SET GLOBAL userstat=1"));
      ASSERT_TRUE(sql("CREATE USER '" + db->name() + "'@'%' IDENTIFIED BY 'pw'"));
      ASSERT_TRUE(sql("GRANT ALL ON " + db->name() + ".* TO '" + db->name() + "'@'%'"));
      account = login = db->name();
      password = "pw";
    }
    base = "TABLE_PREFIX=kyt_\nDB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" +
           std::to_string(server->port) + "\nDBNAME=" + db->name() + "\nUSERNAME=" + login +
           "\nPASSWORD=" + password + "\n" + profile + ">\n";
    ASSERT_TRUE(load(base));
    ASSERT_EQ(db_createall(store), 0);
    created = true;
    c = make("in", CONNECTOR_TYPE_INCOMING);
    connector_set_userdb(c, "main");
  }

  // Logs the instances out and closes what SetUp opened; a derived fixture ends its own
  // users of the profiles (the charges' writer, the periodic tasks) first.
  void TearDown() override {
    if (!opened) return;
    for (connectorchild_t *kid : kids) connector_logout(kid);
    SectionFixture::TearDown();
    if (created) db_destroy();
    db_clear_registrars();
    if (!account.empty()) db->client().exec("DROP USER IF EXISTS '" + account + "'@'%'");
    db.reset();
    globalprofile_schema = -1;
  }

  bool sql(const std::string &s) {
    const bool ok = db->client().exec(s);
    EXPECT_TRUE(ok) << s << ": " << db->client().error();
    return ok;
  }
  std::string value(const std::string &s) { return db->client().value(s); }

  // A user row that any connector admits from any address, unless `rows` says otherwise.
  void add_user(const std::string &name, const std::string &columns,
                const std::string &rows = "connector='*', ipstr='0.0.0.0', ipwidth=0") {
    sql("INSERT INTO kyt_kytuser SET username='" + name + "', " + columns);
    if (!rows.empty()) {
      sql("INSERT INTO kyt_kytuseraccess SET userid=(SELECT userid FROM kyt_kytuser WHERE "
          "username='" +
          name + "'), " + rows);
    }
  }

  // An instance of "in" whose peer is `ip`; logged out at the end.
  connectorchild_t *instance(const char *ip = "10.0.0.1") {
    connectorchild_t *kid = connector_createchild(c);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa.sin_addr);
    ipaddr_set(&kid->remoteaddr, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    kyt::MutexLock guard(kid->userlock);
    ovk_free(kid->remoteip);
    kid->remoteip = xstrdup(ip);
    kids.push_back(kid);
    return kid;
  }

  // The SELECT and UPDATE statements the code under test has sent so far (Com_select and
  // Com_update of its own account: `own_account`).
  std::pair<long, long> statements() {
    const auto rows = db->client().query(
        "SELECT SELECT_COMMANDS, UPDATE_COMMANDS FROM information_schema.USER_STATISTICS WHERE "
        "USER='" +
        account + "'");
    if (rows.empty()) return {0, 0};
    return {std::stol(rows[0][0]), std::stol(rows[0][1])};
  }

  std::string profile;       // set by the derived fixture's constructor
  bool own_account = false;  // likewise
  const MariaDbAddress *server = nullptr;
  std::unique_ptr<TestDatabase> db;
  std::string base;     // server.cfg as SetUp loaded it
  std::string account;  // the test's own account; empty: the server's
  bool opened = false;
  bool created = false;
  connector_t *c = nullptr;
  std::vector<connectorchild_t *> kids;
};

}  // namespace kyt::test
