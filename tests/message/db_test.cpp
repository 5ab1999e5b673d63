// Database profiles and the MySQL driver against a real MariaDB server (support/mariadb.h).
#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <kyt/dorvtype.h>
#include "foundation/charset.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "message/db_mysql.h"
#include "message/dbprofile.h"
#include "plugin/plugin.h"
#include "support/faultproxy.h"
#include "support/hooks.h"
#include "support/logfixture.h"
#include "support/mariadb.h"
#include "support/tempdir.h"
#include "support/timing.h"

namespace {

using kyt::test::LogFixture;
using kyt::test::MariaDbAddress;
using kyt::test::MariaDbClient;
using kyt::test::TestDatabase;

// Short waits: the reopening loop gives up after 2 seconds instead of 15.
constexpr db_mysql_params_t kFast = {2000, 100, 60, 10, 2, 5, 5};

std::string str(const vbuf_t *v) { return v ? std::string(v->ptr, v->len) : "<none>"; }

foundation_settings_t levels(long level) {
  foundation_settings_t s;
  foundation_settings_init(&s);
  s.loglevel = level;
  return s;
}

// A DB section for the test's database on the fixture's server.
std::string section(const MariaDbAddress &a, const std::string &db,
                    const std::string &name = "main", const std::string &extra = "") {
  return "DB " + name + " <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(a.port) +
         "\nDBNAME=" + db + "\nUSERNAME=" + a.user + "\nPASSWORD=" + a.password + "\n" + extra +
         ">\n";
}

// The log manager writing into a private directory on the real clocks: the driver's waits and
// its panic limit are real time.
class RealTimeLog {
 public:
  RealTimeLog() {
    setenv("KYTLOGDIR", dir_.path().c_str(), 1);
    logserver_alloc();
  }
  ~RealTimeLog() {
    logserver_free();
    unsetenv("KYTLOGDIR");
  }
  RealTimeLog(const RealTimeLog &) = delete;
  RealTimeLog &operator=(const RealTimeLog &) = delete;
  void apply(const foundation_settings_t &s) {
    logserver_initvalues_from(&s);
    log_setlevels_from(&s, 0, 0);
    log_update_rotate_values_from(&s);
  }
  std::string path(const std::string &name) const { return dir_.file(name); }
  std::string content(const std::string &name) const { return kyt::test::read_file(path(name)); }

 private:
  kyt::test::TempDir dir_;
};

// The configuration store, the log manager and the driver registry of one test.
class Db : public ::testing::Test {
 protected:
  const MariaDbAddress *server = nullptr;
  kyt::test::TempDir dir;
  std::unique_ptr<RealTimeLog> log;
  dynconf3_t *conf = nullptr;
  bool created = false;

  void SetUp() override {
    KYT_REQUIRE_MARIADB(server);
    log = std::make_unique<RealTimeLog>();
    log->apply(levels(XLOG_DEBUG));
    setenv("KYTDIR", dir.path().c_str(), 1);
    dynconf3_init();
    db_mysql_set_params(&kFast);
    db_mysql_register();
  }
  void TearDown() override {
    if (created) db_destroy();
    dynconf3_discard(conf);
    dynconf3_destroy();
    db_clear_registrars();
    db_mysql_set_params(nullptr);
    db_mysql_set_fault(nullptr);
    unsetenv("KYTDIR");
    log.reset();
  }
  // Reads a store from `text` as server.cfg.
  dynconf3_t *store(const std::string &text) {
    kyt::test::write_file(dir.file("server.cfg"), text);
    return dynconf3_new();
  }
  // Loads `text` and creates the profiles; db_createall's result.
  int create(const std::string &text) {
    dynconf3_discard(conf);
    conf = store(text);
    if (!conf) return -9;
    created = true;
    return db_createall(conf);
  }
  std::vector<std::string> warnings_during(const std::function<void()> &f) {
    log_capture();
    f();
    return kyt::test::captured_texts();
  }
};

bool contains(const std::vector<std::string> &texts, const std::string &needle) {
  for (const std::string &t : texts) {
    if (t.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Runs SQL on a handle; its result (NULL on failure).
dbresult_t *run(DBH *h, const std::string &sql, int charcode = CHARSET_LATIN1) {
  kyt::Vbuf q(sql);
  return dbh_fetch_sql(h, q.get(), charcode);
}

std::string first_value(dbresult_t *r) {
  dbrow_t row = r ? dbresult_fetchrow(r) : nullptr;
  return row ? str(row[0]) : "<no row>";
}

// ---- Profiles ----

TEST_F(Db, SectionsMakeProfilesOrFailTheStart) {
  TestDatabase db(*server);
  // The plug-in subsystem has not given the database layer its driver.
  kyt::test::HooksRestored restored;
  db_set_plugin_driver(nullptr);
  struct Case {
    const char *why;
    std::string cfg;
    int rc;
    bool profile;
    const char *log;
  } cases[] = {
      {"INSTANCES 0 skips the section, no failure",
       section(*server, db.name(), "p", "INSTANCES=0\n"), 0, false, nullptr},
      {"a type no registrar knows fails the start", "DB p <\nTYPE=ORACLE\nHOST=127.0.0.1\n>\n", -1,
       false, "Unrecognized database type `ORACLE' for profile `p'"},
      {"an empty type fails the start", "DB p <\nTYPE=\nHOST=127.0.0.1\n>\n", -1, false,
       "Unrecognized database type `' for profile `p'"},
      {"a plug-in profile without the plug-in driver fails the start",
       "DB p <\nTYPE=MYSQL\nPLUGIN=fake\n>\n", -1, false, "No plug-in driver for profile `p'"},
      {"a table prefix that is no identifier fails the start",
       "TABLE_PREFIX=x;DROP\n" + section(*server, db.name(), "p"), -1, true,
       "TABLE_PREFIX `x;DROP'"},
      {"a usable section", section(*server, db.name(), "p"), 0, true, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> lines;
    int rc = 0;
    lines = warnings_during([&] { rc = create(c.cfg); });
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(db_findprofile("p") != nullptr, c.profile);
    if (c.log) {
      EXPECT_TRUE(contains(lines, c.log));
    }
    db_destroy();
  }
}

TEST_F(Db, ProfileServerFromAnAddressOrASocket) {
  TestDatabase db(*server);
  // Without HOST the first address gives host, port, user, password and database.
  ASSERT_EQ(create("DB a <\nTYPE=MYSQL\nADDRESS=mysql://u1:secret@db.example/orders\n>\n"
                   "DB b <\nTYPE=MYSQL\nADDRESS=mysql://" +
                   server->user + ":" + server->password +
                   "@127.0.0.1:" + std::to_string(server->port) + "/" + db.name() + "\n>\n" +
                   "DB s <\nTYPE=MYSQL\nHOST=192.0.2.1\nSOCKET=" + server->socket +
                   "\nUSERNAME=" + server->user + "\nPASSWORD=" + server->password + "\n>\n"),
            0);
  dbprofile_t *a = db_findprofile("a");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->host, "db.example");
  EXPECT_EQ(str(&a->port), "3306");
  EXPECT_STREQ(a->username, "u1");
  EXPECT_STREQ(a->password, "secret");
  EXPECT_STREQ(a->dbname, "orders");

  dbresult_t *r = db_fetch_sql(db_findprofile("b"), kyt::Vbuf("SELECT DATABASE()").get());
  EXPECT_EQ(first_value(r), db.name());
  dbresult_free(r);

  // With SOCKET the local socket serves, whatever the host says.
  r = db_fetch_sql(db_findprofile("s"), kyt::Vbuf("SELECT USER()").get());
  EXPECT_EQ(first_value(r), server->user + "@localhost");
  dbresult_free(r);
}

TEST_F(Db, ProfileWhosePoolNameIsTakenFailsItsSection) {
  TestDatabase db(*server);
  pool_t *squatter = pool_create("p", 1, nullptr, nullptr, PBUF_NOFREE);
  ASSERT_NE(squatter, nullptr);
  EXPECT_EQ(create(section(*server, db.name(), "p") + section(*server, db.name(), "q")), -1);
  EXPECT_EQ(db_findprofile("p"), nullptr);
  EXPECT_NE(db_findprofile("q"), nullptr) << "the other sections still get their profiles";
  pools_remove("p");
}

// ---- Statements and results ----

TEST_F(Db, StatementsReturnTextRowsAndInsertIds) {
  TestDatabase db(*server);
  ASSERT_EQ(create(section(*server, db.name())), 0);
  dbprofile_t *p = db_findprofile("main");
  ASSERT_NE(p, nullptr);
  DBH *h = dbh_fetch(p);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->state, DB_STATE_BOUND);
  dbresult_free(run(h,
                    "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20), "
                    "value VARCHAR(20))"));
  dbresult_t *ins = run(h, "INSERT INTO t (name, value) VALUES ('a', '1'), ('b', NULL), ('c', '')");
  ASSERT_NE(ins, nullptr);
  EXPECT_EQ(ins->lastid, 1);
  EXPECT_EQ(ins->nfields, 0);
  dbresult_free(ins);

  dbresult_t *r = run(h, "SELECT name, value FROM t ORDER BY id");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->err, 0);
  EXPECT_EQ(r->nrows, 3);
  EXPECT_EQ(r->nfields, 2);
  EXPECT_STREQ(dbresult_colname(r, 1), "value");
  std::vector<std::string> seen;
  while (dbrow_t row = dbresult_fetchrow(r)) seen.push_back(str(row[0]) + "=" + str(row[1]));
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=<none>", "c=<none>"}))
      << "SQL NULL and empty values both read as none";
  EXPECT_EQ(dbresult_fetchrow(r), nullptr) << "each row once, then none";
  dbresult_free(r);

  EXPECT_EQ(run(h, "SELECT nothing FROM nowhere"), nullptr);
  r = run(h, "SELECT COUNT(*) FROM t");
  EXPECT_EQ(first_value(r), "3") << "a failed statement leaves the handle usable";
  dbresult_free(r);
  EXPECT_EQ(run(h, ""), nullptr);
  dbh_release(h);
  EXPECT_EQ(db_run_sql(p, kyt::Vbuf("SELECT 1").get()), 0);
  EXPECT_EQ(db_run_sql(p, kyt::Vbuf("SELEC 1").get()), -1);
}

TEST_F(Db, ProfileRemovedWhileAHandleIsOutLastsUntilItComesBack) {
  TestDatabase db(*server);
  ASSERT_EQ(create(section(*server, db.name())), 0);
  DBH *h = dbh_fetch(db_findprofile("main"));
  ASSERT_NE(h, nullptr);
  db_destroy();  // as a shutdown does while a thread still holds a handle
  created = false;
  EXPECT_EQ(db_findprofile("main"), nullptr);
  EXPECT_STREQ(h->profile->name, "main");
  dbresult_t *r = run(h, "SELECT 7");
  EXPECT_EQ(first_value(r), "7") << "the handle works until it is given back";
  dbresult_free(r);
  dbh_release(h);  // the last handle frees the pool and the profile
}

TEST_F(Db, DatabaseLogHoldsStatementAndSummaryMaskingPasswords) {
  TestDatabase db(*server);
  ASSERT_EQ(create(section(*server, db.name())), 0);
  DBH *h = dbh_fetch(db_findprofile("main"));
  dbresult_free(run(h, "SELECT 'x' AS name, 1 AS value"));
  dbresult_free(run(h, "SELECT 's3cret' AS user_password"));
  dbh_release(h);
  const std::string text = log->content("db.main");
  const std::string summary =
      "result: {\n"
      " \"returncode\": \"0\",\n"
      " \"nrows\": \"1\",\n"
      " \"rows\": [\n"
      "  {\n"
      "   \"name\": \"x\",\n"
      "   \"value\": \"1\"\n"
      "  }\n"
      " ]\n"
      "}\n";
  EXPECT_NE(text.find("(main,0) SELECT 'x' AS name, 1 AS value\n"), std::string::npos) << text;
  EXPECT_NE(text.find("(main,0) " + summary), std::string::npos) << text;
  EXPECT_NE(text.find("\"user_password\": \"***\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"s3cret\""), std::string::npos) << "a password column's value";

  // At INFO statements and results stay out of the database log.
  log->apply(levels(XLOG_INFO));
  h = dbh_fetch(db_findprofile("main"));
  dbresult_free(run(h, "SELECT 'quiet'"));
  dbh_release(h);
  EXPECT_EQ(log->content("db.main").find("quiet"), std::string::npos);
}

TEST_F(Db, DatabaseLogsRotateWithTheGeneralFiles) {
  TestDatabase db(*server);
  log.reset();                              // a log manager on a wall clock the test sets instead
  LogFixture fake(1709596800 + 23 * 3600);  // 2024-03-05 23:00 UTC
  foundation_settings_t s = levels(XLOG_DEBUG);
  s.rotatelogs = "1d";
  fake.apply(s);
  ASSERT_EQ(create(section(*server, db.name())), 0);
  ASSERT_EQ(db_run_sql(db_findprofile("main"), kyt::Vbuf("SELECT 1").get()), 0);
  fake.set_time(1709596800 + 24 * 3600 + 1);
  xlog(XLOG_INFO, "t: next day\n");
  logserver_flush();
  EXPECT_TRUE(std::filesystem::exists(fake.path("db.main.20240305")));
  db_destroy();
  created = false;
}

// ---- The retry table ----

// Errors the server is made to answer, in turn, for statements that contain "/*fault*/".
std::deque<int> injected;
std::atomic<int> executions{0};
int inject(const char *sql) {
  if (!std::strstr(sql, "/*fault*/")) return 0;
  executions++;
  if (injected.empty()) return 0;
  const int e = injected.front();
  injected.pop_front();
  return e;
}

TEST_F(Db, ErrorsAreRepeatedByTheRetryTable) {
  TestDatabase db(*server);
  ASSERT_EQ(create(section(*server, db.name())), 0);
  db_mysql_set_fault(inject);
  struct Case {
    const char *why;
    std::deque<int> errors;
    int rc;
    int err;
    int executions;
  } cases[] = {
      {"1047 three times, then accepted", {1047, 1047, 1047}, 0, 0, 4},
      {"1047 more than 60 times fails", std::deque<int>(61, 1047), -1, 1047, 61},
      {"a deadlock is repeated once at once", {1213}, 0, 0, 2},
      {"a second deadlock fails", {1213, 1213}, -1, 1213, 2},
      {"a lost connection is reopened once", {2013}, 0, 0, 2},
      {"a killed connection is reopened once", {1927}, 0, 0, 2},
      {"lost again after reopening fails", {2006, 2006}, -1, 2006, 2},
      {"other errors are not repeated", {1146}, -1, 1146, 1},
  };
  DBH *h = dbh_fetch(db_findprofile("main"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    injected = c.errors;
    executions = 0;
    int err = -1;
    kyt::Vbuf sql("SELECT 42 /*fault*/");
    EXPECT_EQ(db_exec(h, sql.get(), CHARSET_LATIN1, &err), c.rc);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(executions.load(), c.executions);
    if (c.rc == 0) {
      ASSERT_NE(h->dbresult, nullptr);
      EXPECT_EQ(first_value(h->dbresult), "42");
    }
    dbresult_free_ptr(&h->dbresult);
  }
  dbh_release(h);
}

TEST_F(Db, DeadlockBetweenTwoTransactionsIsRepeatedOnce) {
  TestDatabase db(*server);
  ASSERT_TRUE(db.client().exec("CREATE TABLE t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB"));
  ASSERT_TRUE(db.client().exec("INSERT INTO t VALUES (1, 0), (2, 0)"));
  ASSERT_EQ(create(section(*server, db.name(), "main", "INSTANCES=2\n")), 0);
  dbprofile_t *p = db_findprofile("main");
  DBH *a = dbh_fetch(p), *b = dbh_fetch(p);
  for (DBH *h : {a, b}) dbresult_free(run(h, "SET SESSION innodb_lock_wait_timeout=10"));
  dbresult_free(run(a, "BEGIN"));
  dbresult_free(run(a, "UPDATE t SET v=v+1 WHERE id=1"));
  dbresult_free(run(b, "BEGIN"));
  dbresult_free(run(b, "UPDATE t SET v=v+10 WHERE id=2"));
  // Each crosses over to the other's row, then commits: one of them is chosen as the victim, its
  // transaction is rolled back, and its statement runs again once the other has committed.
  std::atomic<int> ok{0};
  auto cross = [&](DBH *h, const char *sql) {
    dbresult_t *r = run(h, sql);
    if (r) ok++;
    dbresult_free(r);
    dbresult_free(run(h, "COMMIT"));
  };
  std::thread ta(cross, a, "UPDATE t SET v=v+1 WHERE id=2");
  // The first crossing waits for the other's lock.
  ASSERT_TRUE(kyt::test::eventually([&] {
    return db.client().value(
               "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
               "WHERE INFO='UPDATE t SET v=v+1 WHERE id=2'") == "1";
  }));
  std::thread tb(cross, b, "UPDATE t SET v=v+10 WHERE id=1");
  ta.join();
  tb.join();
  dbh_release(a);
  dbh_release(b);
  EXPECT_EQ(ok.load(), 2) << "both statements succeed, the victim's on its second run";
  EXPECT_EQ(db.client().value("SELECT SUM(v) FROM t"), "12")
      << "the victim's first change was rolled back, its repeated statement applied once";
  EXPECT_NE(log->content("debug").find("Got a deadlock, retrying operation."), std::string::npos);
}

// ---- Losing the connection ----

std::string connection_id(DBH *h) {
  dbresult_t *r = run(h, "SELECT CONNECTION_ID()");
  std::string id = first_value(r);
  dbresult_free(r);
  return id;
}

TEST_F(Db, KilledConnectionIsReopenedAndTheStatementRun) {
  TestDatabase db(*server);
  ASSERT_EQ(create(section(*server, db.name())), 0);
  DBH *h = dbh_fetch(db_findprofile("main"));
  const std::string before = connection_id(h);
  ASSERT_TRUE(db.client().exec("KILL CONNECTION " + before));
  const std::string after = connection_id(h);
  dbh_release(h);
  EXPECT_NE(after, "<no row>");
  EXPECT_NE(after, before);
  EXPECT_NE(log->content("general").find("db_mysql_exec: Database reopened."), std::string::npos);
}

TEST_F(Db, ServerRestartUnderABoundHandle) {
  kyt::test::MariaDbServer own;
  if (const std::string why = own.start(); !why.empty()) {
    if (kyt::test::mariadb_running_in_ci()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  db_mysql_params_t patient = kFast;
  patient.panic_ms = 30000;
  db_mysql_set_params(&patient);
  const MariaDbAddress &a = own.address();
  ASSERT_EQ(create("DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(a.port) +
                   "\nUSERNAME=" + a.user + "\nPASSWORD=" + a.password + "\n>\n"),
            0);
  DBH *h = dbh_fetch(db_findprofile("main"));
  ASSERT_EQ(h->state, DB_STATE_BOUND);
  own.stop();
  // The server comes back while the handle keeps trying; the failed attempts have opened the
  // address's circuit breaker for 20 seconds, which must not keep the only server from being tried.
  std::thread back([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    own.restart();
  });
  dbresult_t *r = run(h, "SELECT 7");
  back.join();
  EXPECT_EQ(first_value(r), "7");
  dbresult_free(r);
  dbh_release(h);
}

TEST_F(Db, ConnectionThatCannotBeReopenedEndsTheProcess) {
  const std::string general = log->path("general");
  EXPECT_EXIT(
      {
        kyt::test::FaultProxy proxy(server->port);
        TestDatabase db(*server);
        MariaDbAddress via = *server;
        via.port = proxy.port();
        if (create(section(via, db.name())) != 0) exit(2);
        DBH *h = dbh_fetch(db_findprofile("main"));
        if (connection_id(h) == "<no row>") exit(3);
        proxy.sever();
        run(h, "SELECT 1");
        exit(0);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_NE(kyt::test::read_file(general).find("DB profile main can't be reopened. Panic exit."),
            std::string::npos);
}

// ---- Refresh ----

TEST_F(Db, PasswordChangedByRefreshReconnectsEveryHandle) {
  TestDatabase db(*server);
  const std::string user = "pw" + std::to_string(getpid());
  MariaDbClient &admin = db.client();
  ASSERT_TRUE(admin.exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'old-pw'"));
  ASSERT_TRUE(admin.exec("GRANT ALL ON `" + db.name() + "`.* TO '" + user + "'@'127.0.0.1'"));
  MariaDbAddress as_user = *server;
  as_user.user = user;
  as_user.password = "old-pw";
  ASSERT_EQ(create(section(as_user, db.name(), "main", "INSTANCES=2\n")), 0);
  dbprofile_t *p = db_findprofile("main");
  DBH *a = dbh_fetch(p), *b = dbh_fetch(p);
  const std::string id_a = connection_id(a), id_b = connection_id(b);
  dbh_release(a);

  ASSERT_TRUE(admin.exec("ALTER USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'new-pw'"));
  as_user.password = "new-pw";
  dynconf3_t *next = store(section(as_user, db.name(), "main", "INSTANCES=2\n") +
                           section(*server, db.name(), "added"));
  ASSERT_NE(next, nullptr);
  db_reloadall(next);
  dynconf3_discard(next);
  EXPECT_STREQ(p->password, "new-pw");
  EXPECT_EQ(db_run_sql(db_findprofile("added"), kyt::Vbuf("SELECT 1").get()), 0)
      << "a new section gets its profile";
  EXPECT_EQ(connection_id(b), id_b) << "a busy handle keeps its connection until it comes back";
  dbh_release(b);

  a = dbh_fetch(p);
  b = dbh_fetch(p);
  std::vector<std::string> now = {connection_id(a), connection_id(b)};
  dbh_release(a);
  dbh_release(b);
  for (const std::string &id : now) {
    EXPECT_NE(id, "<no row>");
    EXPECT_NE(id, id_a);
    EXPECT_NE(id, id_b);
  }
  // The server lets a closed connection go a moment after the client closed it.
  EXPECT_TRUE(kyt::test::eventually([&] {
    return admin.value("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID IN (" + id_a +
                       ", " + id_b + ")") == "0";
  })) << "the old connections are closed";
}

// Threads meet here: run under scripts/test --tsan.
TEST_F(Db, EightThreadsShareTwoHandlesAcrossRefreshes) {
  TestDatabase db(*server);
  ASSERT_TRUE(db.client().exec("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, who INT)"));
  log->apply(levels(XLOG_INFO));
  const std::string cfg = section(*server, db.name(), "main", "INSTANCES=2\n");
  ASSERT_EQ(create(cfg), 0);
  dbprofile_t *p = db_findprofile("main");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        DBH *h = dbh_fetch(p);
        kyt::StackVbuf<128> sql("INSERT INTO t (who) VALUES (");
        vbuf_appendint(sql.get(), t);
        sql.append(")");
        dbresult_t *r = dbh_fetch_sql(h, sql.get(), CHARSET_LATIN1);
        if (!r) failures++;
        dbresult_free(r);
        dbh_release(h);
      }
    });
  }
  for (int i = 0; i < 2; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    dynconf3_t *next = store(cfg);
    db_reloadall(next);
    dynconf3_discard(next);
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db.client().value("SELECT COUNT(*) FROM t"), "200");
  EXPECT_LE(pool_size(p->dbhs), 2);
}

// ---- Quoting ----

TEST(DbQuoting, OptionsByTypeWithoutADriver) {
  kyt::test::ScopedTz tz("UTC");
  dorv_option_t *deleted = dorv_option_create_int(16, 5);
  dorv_option_setdeleted(deleted, 1);
  struct Case {
    const char *why;
    dorv_option_t *option;
    int type;
    const char *literal;
  } cases[] = {
      {"a missing string is NULL", nullptr, DORV_TYPE_STRING, "NULL"},
      {"a missing number is 0", nullptr, DORV_TYPE_INT, "0"},
      {"a deleted option counts as missing", deleted, DORV_TYPE_INT, "0"},
      {"an integer in decimal", dorv_option_create_int(16, -42), DORV_TYPE_INT, "-42"},
      {"a 64-bit integer", dorv_option_create_int64(1, 9007199254740993LL), DORV_TYPE_INT64,
       "9007199254740993"},
      {"a time in local time", dorv_option_create_time(21, 1709640000), DORV_TYPE_TIME,
       "'2024-03-05 12:00:00'"},
      {"a time before 2000 keeps its century", dorv_option_create_time(21, 0), DORV_TYPE_TIME,
       "'1970-01-01 00:00:00'"},
      {"a quote is doubled, safe under NO_BACKSLASH_ESCAPES",
       dorv_option_create_string(16, "it's", -1), DORV_TYPE_STRING, "'it''s'"},
      {"a backslash is doubled", dorv_option_create_string(16, "a\\b\\", -1), DORV_TYPE_STRING,
       "'a\\\\b\\\\'"},
      {"a number option as text", dorv_option_create_int(16, 7), DORV_TYPE_STRING, "'7'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    kyt::Vbuf out;
    db_appendquoted(nullptr, out.get(), c.option, c.type);
    EXPECT_EQ(out.str(), c.literal);
    dorv_option_free(c.option);
  }
}

struct Value {
  const char *why;
  std::string text;
  int charcode;
};

std::vector<Value> hostile_values() {
  std::string high;
  for (int c = 0x80; c <= 0xFF; c++) high += static_cast<char>(c);
  return {
      {"a quote", "it's", CHARSET_LATIN1},
      {"a backslash", "a\\b", CHARSET_LATIN1},
      {"a backslash before a quote", "\\'", CHARSET_LATIN1},
      {"a trailing backslash", "x\\", CHARSET_LATIN1},
      {"an injection", "'); DROP TABLE q; -- ", CHARSET_LATIN1},
      {"a NUL byte", std::string("a\0b", 3), CHARSET_LATIN1},
      {"CR and LF", "a\r\nb", CHARSET_LATIN1},
      {"bytes 0x80 to 0xFF as Latin-1", high, CHARSET_LATIN1},
      {"Latin-1 text", "Gr\xFC\xDF\xE9", CHARSET_LATIN1},
      {"a 4-byte UTF-8 character", "smile \xF0\x9F\x98\x80", CHARSET_UTF8},
  };
}

TEST_F(Db, HostileValuesRoundTripUnderEverySqlMode) {
  TestDatabase db(*server);
  ASSERT_TRUE(db.client().exec("CREATE TABLE q (id INT AUTO_INCREMENT PRIMARY KEY, v TEXT)"));
  ASSERT_EQ(create(section(*server, db.name())), 0);
  dbprofile_t *p = db_findprofile("main");
  const db_func_appendtext_t driver = p->func_appendtext;
  DBH *h = dbh_fetch(p);
  for (const char *mode : {"", "NO_BACKSLASH_ESCAPES", "ANSI_QUOTES"}) {
    for (bool generic : {false, true}) {
      // Generic quoting is what a driver without its own quoting gets.
      p->func_appendtext = generic ? nullptr : driver;
      dbresult_free(run(h, std::string("SET SESSION sql_mode='") + mode + "'"));
      for (const Value &v : hostile_values()) {
        SCOPED_TRACE(std::string(v.why) + ", sql_mode '" + mode + "'" +
                     (generic ? ", generic quoting" : ", driver's quoting"));
        kyt::Vbuf sql("INSERT INTO q (v) VALUES (");
        db_appendstring3(h, sql.get(), v.text.data(), static_cast<int>(v.text.size()), v.charcode);
        sql.append(")");
        dbresult_t *ins = dbh_fetch_sql(h, sql.get(), CHARSET_LATIN1);
        ASSERT_NE(ins, nullptr) << sql.str();
        const std::string id = std::to_string(ins->lastid);
        dbresult_free(ins);
        dbresult_t *r = run(h, "SELECT v FROM q WHERE id=" + id, v.charcode);
        // Generic quoting follows the connection's mode as the driver reports it: the value
        // comes back as it was, under NO_BACKSLASH_ESCAPES too.
        EXPECT_EQ(first_value(r), v.text);
        dbresult_free(r);
      }
    }
  }
  p->func_appendtext = driver;
  // Options go through the same quoting.
  dbresult_free(run(h, "SET SESSION sql_mode=''"));
  for (const Value &v : hostile_values()) {
    if (v.charcode != CHARSET_LATIN1) continue;
    SCOPED_TRACE(std::string(v.why) + ", as an option");
    dorv_option_t option;
    dorv_option_init_string(&option, 16, v.text.data(), static_cast<int>(v.text.size()));
    kyt::Vbuf sql("SELECT ");
    db_appendquoted(h, sql.get(), &option, DORV_TYPE_STRING);
    dorv_option_clear(&option);
    dbresult_t *r = dbh_fetch_sql(h, sql.get(), CHARSET_LATIN1);
    EXPECT_EQ(first_value(r), v.text);
    dbresult_free(r);
  }
  dbh_release(h);
  EXPECT_EQ(db.client().value("SELECT COUNT(*) FROM q"),
            std::to_string(3 * 2 * hostile_values().size()))
      << "every value went into one row, the table is still there";
  // Stored as characters, not as bytes: the Latin-1 text is UTF-8 in the database.
  EXPECT_EQ(db.client().value("SELECT HEX(v) FROM q WHERE v LIKE 'Gr%' LIMIT 1"),
            "4772C3BCC39FC3A9");
  EXPECT_EQ(db.client().value("SELECT HEX(v) FROM q WHERE v LIKE 'smile%' LIMIT 1"),
            "736D696C6520F09F9880");
}

// ---- The plug-in driver ----

// A database plug-in served in this process: it runs the statements on the test's database
// through its own Connector/C connection and records what the driver sent.
struct FakePlugin {
  MariaDbClient *client;
  std::vector<std::string> strings;
  int port = 0;
  int inits = 0, closes = 0;
  int lose_next = 0;  // answer this many executions with -3 (connection lost)
  void *handle = reinterpret_cast<void *>(0x5eed);
};

int fake_plugin(void *state, pluginrequest_t *req, pluginresponse_t *resp) {
  auto f = static_cast<FakePlugin *>(state);
  switch (req->function) {
    case PLUGIN_DB_INIT:
      f->inits++;
      f->strings.clear();
      for (int i = 0; i < pbuf_size(req->strings); i++) {
        f->strings.emplace_back(static_cast<const char *>(pbuf_getat(req->strings, i)));
      }
      f->port = req->value1;
      resp->handle = f->handle;
      resp->value1 = CHARSET_UTF8;
      return 0;
    case PLUGIN_DB_CLOSE:
      f->closes++;
      return 0;
    case PLUGIN_DB_EXEC: {
      if (req->handle != f->handle) return resp->result = 99;
      if (f->lose_next > 0) {
        f->lose_next--;
        return -3;
      }
      MYSQL *c = f->client->handle();
      if (mysql_real_query(c, req->vbuf->ptr, req->vbuf->len) != 0) {
        resp->result = static_cast<int>(mysql_errno(c));
        resp->errormessage = strdup(mysql_error(c));
        return resp->result;
      }
      MYSQL_RES *rs = mysql_store_result(c);
      if (!rs) {
        resp->value3 = static_cast<int>(mysql_insert_id(c));
        return 0;
      }
      const unsigned n = mysql_num_fields(rs);
      resp->data = pbuf_create(4, 0, nullptr);
      resp->data2 = pbuf_create(4, 0, nullptr);
      MYSQL_FIELD *fields = mysql_fetch_fields(rs);
      for (unsigned j = 0; j < n; j++) pbuf_append(resp->data2, strdup(fields[j].name));
      while (MYSQL_ROW row = mysql_fetch_row(rs)) {
        unsigned long *lens = mysql_fetch_lengths(rs);
        pbuf_t *r = db_row_create();
        for (unsigned j = 0; j < n; j++) {
          pbuf_append(r, row[j] ? vbuf_createbuf2(row[j], static_cast<int>(lens[j])) : nullptr);
        }
        pbuf_append(resp->data, r);
      }
      resp->value1 = static_cast<int>(mysql_num_rows(rs));
      resp->value2 = static_cast<int>(n);
      mysql_free_result(rs);
      return 0;
    }
    case PLUGIN_DB_APPENDQUOTED: {
      // Its own quoting: the server's escaping on its own connection, marked so the test sees it.
      int len = 0;
      const char *text = dorv_option_get2(req->option, &len);
      std::string escaped(2 * static_cast<size_t>(len) + 1, '\0');
      escaped.resize(mysql_real_escape_string(f->client->handle(), escaped.data(), text, len));
      vbuf_append(req->vbuf, "/*fake*/'");
      vbuf_append2(req->vbuf, escaped.data(), static_cast<int>(escaped.size()));
      vbuf_append(req->vbuf, "'");
      return 0;
    }
    case PLUGIN_DB_APPENDSQL:
      if (req->value1 != DB_SQL_DATETIME) return 1;
      vbuf_append(req->vbuf, "DATETIME(6)");
      return 0;
    case PLUGIN_DB_APPENDID:
      vbuf_append(req->vbuf, static_cast<const char *>(pbuf_getat(req->strings, 4)));
      vbuf_append(req->vbuf, "_seq.nextval");
      return 0;
    default:
      return 0;
  }
}

TEST_F(Db, PluginDriverForwardsEveryOperation) {
  TestDatabase db(*server);
  ASSERT_TRUE(db.client().exec("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, v TEXT)"));
  FakePlugin fake;
  fake.client = &db.client();
  const uint64_t db_functions = 0x3FULL << PLUGIN_DB_INIT;
  plugin_add_local("fake", db_functions, fake_plugin, &fake, 1);
  ASSERT_EQ(create("TABLE_PREFIX=x_\nDB pp <\nTYPE=MYSQL\nPLUGIN=fake\nHOST=dbhost\nPORT=4406\n"
                   "DBNAME=shop\nUSERNAME=u\nPASSWORD=pw\n>\n"
                   "DB missing <\nTYPE=MYSQL\nPLUGIN=nowhere\n>\n"),
            0);
  dbprofile_t *p = db_findprofile("pp");
  DBH *h = dbh_fetch(p);
  ASSERT_EQ(h->state, DB_STATE_BOUND);
  EXPECT_EQ(fake.strings, (std::vector<std::string>{"dbhost", "shop", "u", "pw"}));
  EXPECT_EQ(fake.port, 4406);
  EXPECT_EQ(p->charset, CHARSET_UTF8) << "the plug-in's character code";

  dbresult_free(run(h, "INSERT INTO t (v) VALUES ('Gr\xC3\xBC\xC3\x9F')", CHARSET_UTF8));
  dbresult_t *r = run(h, "SELECT id, v FROM t");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->nrows, 1);
  EXPECT_STREQ(dbresult_colname(r, 1), "v");
  dbrow_t row = dbresult_fetchrow(r);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(str(row[1]), "Gr\xFC\xDF") << "converted to the requested ISO-8859-1";
  dbresult_free(r);

  fake.lose_next = 1;
  r = run(h, "SELECT COUNT(*) FROM t");
  EXPECT_EQ(first_value(r), "1") << "-3 reconnects once and sends the statement again";
  dbresult_free(r);
  EXPECT_EQ(fake.inits, 2);
  EXPECT_EQ(fake.closes, 1);
  fake.lose_next = 2;
  EXPECT_EQ(run(h, "SELECT 1"), nullptr) << "only once";
  EXPECT_EQ(fake.closes, 2);

  int err = 0;
  EXPECT_EQ(db_exec(h, kyt::Vbuf("SELECT * FROM nowhere").get(), CHARSET_LATIN1, &err), 1146);
  EXPECT_EQ(err, 1146);

  kyt::Vbuf sql;
  db_appendsql(h, sql.get(), DB_SQL_DATETIME);
  sql.append(" ");
  db_appendsql(h, sql.get(), DB_SQL_VARCHAR);
  sql.append(" ");
  db_appendid(h, sql.get(), "orders");
  EXPECT_EQ(sql.str(), "DATETIME(6) VARCHAR x_orders_seq.nextval");

  // Text is quoted by the plug-in, from ISO-8859-1 (the plug-in's mysql handle speaks utf8mb4).
  kyt::Vbuf insert("INSERT INTO t (v) VALUES (");
  db_appendstring(h, insert.get(), "it's \\ \xE9");
  insert.append(")");
  EXPECT_NE(insert.str().find("/*fake*/'it\\'s"), std::string::npos) << insert.str();
  dbh_release(h);

  DBH *m = dbh_fetch(db_findprofile("missing"));
  EXPECT_EQ(m->state, DB_STATE_ERROR);
  EXPECT_EQ(db_exec(m, kyt::Vbuf("SELECT 1").get(), CHARSET_LATIN1, nullptr), -1);
  dbh_release(m);
  db_destroy();
  created = false;
  EXPECT_EQ(fake.closes, 3) << "closing the pool closes the plug-in's connection";
  plugin_remove_local();
}

}  // namespace
