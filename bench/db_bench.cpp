// Statements per second through one database profile (8 handles) from 1 and 8 threads, against a
// private MariaDB server on loopback (started here, as the tests start theirs; InnoDB writes its
// log at each commit but syncs it once a second, innodb_flush_log_at_trx_commit=2):
//
//  - InsertRouteLog: a route-log-sized INSERT of 18 values, 9 of them texts quoted on the live
//    connection (the Latin-1 conversion and the server's escaping included), as the connector
//    core writes one per message.
//  - SelectByKey: a SELECT of one row by its primary key, the result copied into a dbresult_t.
//
// Each runs with the general log level at INFO (statements stay out of the database log) and at
// DEBUG2 (every statement and result summary written to db.bench, and the general debug lines).
// One iteration is one statement: handle fetched from the pool, SQL built, run, result freed,
// handle given back. Allocations per statement include the client library's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "allocs.h"
#include "foundation/charset.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "message/db_mysql.h"
#include "message/dbprofile.h"
#include "support/mariadb.h"

namespace {

constexpr int kRows = 10000;

class Setup {
 public:
  Setup() {
    char tmpl[] = "/tmp/kyt-db-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("KYTDIR", dir_.c_str(), 1);
    setenv("KYTLOGDIR", dir_.c_str(), 1);
    logserver_alloc();
    log_enable_flushlogs();
    if (const std::string why = server_.start(); !why.empty()) {
      error_ = "MariaDB server: " + why;
      return;
    }
    const auto &a = server_.address();
    kyt::test::MariaDbClient admin(a);
    admin.exec("CREATE DATABASE bench CHARACTER SET utf8mb4");
    admin.exec(
        "CREATE TABLE bench.routelog (logid BIGINT AUTO_INCREMENT PRIMARY KEY, id BIGINT, "
        "connector VARCHAR(64), outconnector VARCHAR(64), sourceaddr VARCHAR(32), destaddr "
        "VARCHAR(32), ton INT, npi INT, msgtype INT, status INT, dlr INT, vp INT, charcode INT, "
        "startsecs INT, startmsecs INT, username VARCHAR(64), remoteip VARCHAR(46), smscid "
        "VARCHAR(64), message TEXT)");
    admin.exec("CREATE TABLE bench.users (id INT PRIMARY KEY, name VARCHAR(64), credits BIGINT)");
    std::string rows;
    for (int i = 0; i < kRows; i++) {
      rows += (i ? "," : "") + std::string("(") + std::to_string(i) + ", 'user" +
              std::to_string(i) + "', " + std::to_string(i * 10) + ")";
    }
    admin.exec("INSERT INTO bench.users VALUES " + rows);
    std::ofstream(dir_ + "/server.cfg") << "DB bench <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" << a.port
                                        << "\nDBNAME=bench\nUSERNAME=" << a.user
                                        << "\nPASSWORD=" << a.password << "\nINSTANCES=8\n>\n";
    dynconf3_init();
    db_mysql_register();
    conf_ = dynconf3_new();
    if (!conf_ || db_createall(conf_) != 0) error_ = "database profile";
    profile_ = db_findprofile("bench");
  }
  ~Setup() {
    db_destroy();
    dynconf3_discard(conf_);
    dynconf3_destroy();
    db_clear_registrars();
    logserver_free();
    server_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string &error() const { return error_; }
  dbprofile_t *profile() const { return profile_; }
  void set_level(long level) {
    foundation_settings_t s;
    foundation_settings_init(&s);
    s.loglevel = level;
    s.rotatelogs = "64m:2";
    logserver_initvalues_from(&s);
    log_setlevels_from(&s, 0, 0);
    log_update_rotate_values_from(&s);
    log_enable_flushlogs();
  }

 private:
  std::string dir_;
  std::string error_;
  kyt::test::MariaDbServer server_;
  dynconf3_t *conf_ = nullptr;
  dbprofile_t *profile_ = nullptr;
};

Setup &setup() {
  static Setup s;
  return s;
}

bool ready(benchmark::State &state) {
  if (!setup().error().empty()) {
    state.SkipWithError(setup().error().c_str());
    return false;
  }
  if (state.thread_index() == 0) setup().set_level(state.range(0));
  return true;
}

const char *level_name(long level) { return level == XLOG_INFO ? "INFO" : "DEBUG2"; }

void BM_InsertRouteLog(benchmark::State &state) {
  if (!ready(state)) return;
  dbprofile_t *p = setup().profile();
  const std::string text =
      "Your verification code is 482913. It expires in 10 minutes. Do not share it with "
      "anyone, our staff will never ask for it. Caf\xE9 d\xE9j\xE0 vu.";
  long n = 0;
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    DBH *h = dbh_fetch(p);
    kyt::StackVbuf<1024> sql;
    sql.append(
        "INSERT INTO routelog (id, connector, outconnector, sourceaddr, destaddr, ton, "
        "npi, msgtype, status, dlr, vp, charcode, startsecs, startmsecs, username, "
        "remoteip, smscid, message) VALUES (");
    vbuf_appendint64(sql.get(), 1000000 + n);
    for (const char *t : {"smpp-in-1", "smpp-out-2", "4915112345678", "4917698765432"}) {
      sql.append(", ");
      db_appendstring(h, sql.get(), t);
    }
    sql.append(", 1, 1, 1, 8, 1, 86400, 3, 1709640000, 125, ");
    db_appendstring(h, sql.get(), "customer-'quote'");
    sql.append(", ");
    db_appendstring(h, sql.get(), "192.0.2.17");
    sql.append(", ");
    db_appendstring(h, sql.get(), "a1b2c3d4e5");
    sql.append(", ");
    db_appendstring2(h, sql.get(), text.data(), static_cast<int>(text.size()));
    sql.append(")");
    dbresult_t *r = dbh_fetch_sql(h, sql.get(), CHARSET_LATIN1);
    if (!r) state.SkipWithError("INSERT failed");
    dbresult_free(r);
    dbh_release(h);
    n++;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(level_name(state.range(0)));
}
BENCHMARK(BM_InsertRouteLog)
    ->Arg(XLOG_INFO)
    ->Arg(XLOG_DEBUG2)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(2.0);

void BM_SelectByKey(benchmark::State &state) {
  if (!ready(state)) return;
  dbprofile_t *p = setup().profile();
  long n = state.thread_index() * 997;
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    DBH *h = dbh_fetch(p);
    kyt::StackVbuf<128> sql("SELECT name, credits FROM users WHERE id=");
    vbuf_appendint(sql.get(), n++ % kRows);
    dbresult_t *r = dbh_fetch_sql(h, sql.get(), CHARSET_LATIN1);
    dbrow_t row = r ? dbresult_fetchrow(r) : nullptr;
    if (!row) state.SkipWithError("SELECT failed");
    benchmark::DoNotOptimize(row);
    dbresult_free(r);
    dbh_release(h);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(level_name(state.range(0)));
}
BENCHMARK(BM_SelectByKey)
    ->Arg(XLOG_INFO)
    ->Arg(XLOG_DEBUG2)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
