// The route log per message: the record of a routed entry (routelog_add) and one status change
// after sending (routelog_update, with SMSCID, ENDSECS and ENDMSECS set as a sent entry has them),
// from 1 and 8 threads. The entry (a typical submission, submission.h) is built and freed in the
// loop: each message has its own id.
//
//  - Local: the LevelDB status-info store in a temporary spool directory, trimmed to the default
//    100 000 records. Files go to the disk that holds the temporary directory ($TMPDIR, else /tmp).
//  - Sql: the routelog, messageoption and messagebody tables of a private MariaDB server on
//    loopback (started here as the tests start theirs; InnoDB syncs its log once a second,
//    innodb_flush_log_at_trx_commit=2), one profile of 8 handles. statements_per_msg counts the
//    statements the server was sent per message.
//
// items_per_second counts messages; allocs_per_iter is per message (the client library's
// included). LocalFourStates writes the four states an operator sees (queued, sent, answered,
// finished by the delivery report) to the status-info store; records_per_msg counts the status
// records its flusher wrote per message (the four states of a message mostly fall within one of
// its rounds). Entries carry the wall clock's start
// time, so the local store is trimmed to ROUTELOGSIZE once a second, as in kytd. EntryAlone builds,
// marks and frees the entry without the route log: the rest of the time per message is the route
// log's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "allocs.h"
#include "connector/routelog.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/xtime.h"
#include "message/db_mysql.h"
#include "message/dbprofile.h"
#include "message/dorv.h"
#include "message/qeinfo-db.h"
#include "message/queuetype.h"
#include "scratch.h"
#include "server/kytd.h"
#include "submission.h"
#include "support/mariadb.h"

namespace {

std::atomic<long> statements{0};
std::atomic<int64_t> next_id{1000000000000001};

int count_statement(const char *) {
  statements.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

[[maybe_unused]] const int said_where =
    kyt::bench::say_where("stores_on", "tmpfs (no disk is measured)");

class Setup {
 public:
  Setup() {
    std::string pattern = kyt::bench::temp_base() + "/kyt-routelog-bench-XXXXXX";
    dir_ = mkdtemp(pattern.data());
    spooldir = dir_.data();
    setenv("KYTDIR", dir_.c_str(), 1);
    setenv("KYTLOGDIR", dir_.c_str(), 1);
    logserver_alloc();
    dorv_init_options();
    dynconf3_init();
    db_mysql_register();
    qeinfo_db_setbackend(BACKEND_LEVELDB);
    local_ = read("");
    if (!local_ || routelog_init(local_) != 0) {
      error_ = "status-info store";
      return;
    }
    if (const std::string why = server_.start(); !why.empty()) {
      error_ = "MariaDB server: " + why;
      return;
    }
    const auto &a = server_.address();
    kyt::test::MariaDbClient admin(a);
    admin.exec("CREATE DATABASE bench CHARACTER SET utf8mb4");
    admin.exec(
        "CREATE TABLE bench.routelog (msgid BIGINT NOT NULL PRIMARY KEY, status INTEGER, "
        "sourceaddr VARCHAR(64), sourceaddrton INTEGER(1), sourceaddrnpi INTEGER(1), destaddr "
        "VARCHAR(64), destaddrton INTEGER(1), destaddrnpi INTEGER(1), dlrvalue INTEGER(1), "
        "username VARCHAR(20), msgtype INTEGER, charcode INTEGER, inconnector VARCHAR(64), "
        "outconnector VARCHAR(64), smscid VARCHAR(80), startsecs BIGINT, startmsecs INTEGER, "
        "starttime DATETIME, endsecs INTEGER, endmsecs INTEGER, endtime DATETIME, note "
        "VARCHAR(255), reason VARCHAR(64), npdus INTEGER DEFAULT 1, origid INTEGER, reasontext "
        "VARCHAR(255), lastdlrsecs INTEGER, lastdlrmsecs INTEGER, bufferedstatus INTEGER, "
        "charge NUMERIC(8,4), charge_cost NUMERIC(8,4), charge_reseller NUMERIC(8,4), "
        "charge_price_id INTEGER, charge_cost_price_id INTEGER, charge_reseller_price_id "
        "INTEGER, mcc SMALLINT, mnc SMALLINT, dlr_mcc SMALLINT, dlr_mnc SMALLINT, INDEX "
        "idx_routelog_starttime (starttime), INDEX idx_routelog_username (username))");
    admin.exec(
        "CREATE TABLE bench.messageoption (id BIGINT NOT NULL, optionkey INTEGER NOT NULL, data "
        "TEXT, INDEX idx_messageoption_key (optionkey), INDEX idx_messageoption_id (id))");
    admin.exec("CREATE TABLE bench.messagebody (id BIGINT NOT NULL PRIMARY KEY, data MEDIUMTEXT)");
    sql_ = read("ROUTELOGDB=1\nDBPROFILE=bench\nDB bench <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" +
                std::to_string(a.port) + "\nDBNAME=bench\nUSERNAME=" + a.user +
                "\nPASSWORD=" + a.password + "\nINSTANCES=8\n>\n");
    if (!sql_ || db_createall(sql_) != 0) error_ = "database profile";
    globalprofile_schema = 47;
  }
  ~Setup() {
    routelog_destroy();
    db_destroy();
    dynconf3_discard(local_);
    dynconf3_discard(sql_);
    dynconf3_destroy();
    db_clear_registrars();
    logserver_free();
    server_.stop();
    spooldir = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string &error() const { return error_; }
  dynconf3_t *local() const { return local_; }
  dynconf3_t *sql() const { return sql_; }

 private:
  dynconf3_t *read(const std::string &text) {
    std::ofstream(dir_ + "/server.cfg") << text;
    return dynconf3_new();
  }

  std::string dir_;
  std::string error_;
  kyt::test::MariaDbServer server_;
  dynconf3_t *local_ = nullptr;
  dynconf3_t *sql_ = nullptr;
};

Setup &setup() {
  static Setup s;
  return s;
}

void use_local(const benchmark::State &) {
  if (setup().error().empty()) routelog_refresh(setup().local());
}
void use_sql(const benchmark::State &) {
  if (setup().error().empty()) routelog_refresh(setup().sql());
  db_mysql_set_fault(count_statement);
}
void done(const benchmark::State &) { db_mysql_set_fault(nullptr); }

// A typical submission with its own id, as routing leaves it.
QE *make_entry() {
  QE *qe = qe_create();
  kyt::bench::fill_submission(qe);
  const int64_t id = next_id.fetch_add(1, std::memory_order_relaxed);
  char text[24];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(id));
  qe_set_id(qe, id, text);
  // Stamped as reception stamps it: the local route log trims once a second of this time.
  time_t secs = 0;
  long msecs = 0;
  xgettime(&secs, &msecs);
  qe_option_addtime(qe, DORV_KEY_STARTSECS, secs);
  qe_option_addint(qe, DORV_KEY_STARTMSECS, static_cast<int>(msecs));
  return qe;
}

// What sending adds before the status change.
void mark_sent(QE *qe) {
  qe_option_add(qe, DORV_KEY_SMSCID, "0a1b2c3d4e5f");
  qe_addendtime(qe);
}

// The entry alone, built, marked sent and freed as one_message does: what the route log adds is
// the rest.
void BM_EntryAlone(benchmark::State &state) {
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    QE *qe = make_entry();
    mark_sent(qe);
    qe_free0(qe);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntryAlone)->Name("EntryAlone")->Threads(1)->Threads(8)->UseRealTime();

void one_message() {
  QE *qe = make_entry();
  routelog_add(qe, DORV_STATUS_QUEUED, "smpp-out", 1, 1);
  mark_sent(qe);
  routelog_update(qe, DORV_STATUS_INPROCESS, "smpp-out", 1, 1);
  qe_free0(qe);
}

void BM_RouteLog(benchmark::State &state) {
  if (!setup().error().empty()) {
    state.SkipWithError(setup().error().c_str());
    return;
  }
  const long before = statements.load();
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) one_message();
  if (state.thread_index() == 0) {
    state.counters["statements_per_msg"] = benchmark::Counter(
        static_cast<double>(statements.load() - before), benchmark::Counter::kAvgIterations);
  }
  state.SetItemsProcessed(state.iterations());
}
// The four states an operator sees of a message, each written as the road writes it: queued
// (routelog_add when it is routed), sent (routelog_update when it goes out), answered
// (routelog_update as the response finishes it) and finished (routelog_updatestatus_id with its
// delivery report).
void four_states() {
  QE *qe = make_entry();
  routelog_add(qe, DORV_STATUS_QUEUED, "smpp-out", 1, 1);
  mark_sent(qe);
  routelog_update(qe, DORV_STATUS_INPROCESS, "smpp-out", 1, 1);
  routelog_update(qe, DORV_STATUS_RELAYED, "smpp-out", 1, 1);
  qeid_t id{};
  id.i = qe_id_i(qe);
  std::snprintf(id.s, sizeof id.s, "%s", qe_id_s(qe));
  qe_free0(qe);
  dlrinfo_t report{};
  report.status = DORV_STATUS_DELIVERED;
  report.bufferedstatus = -1;
  routelog_updatestatus_id(&id, &report);
}

void BM_FourStates(benchmark::State &state) {
  if (!setup().error().empty()) {
    state.SkipWithError(setup().error().c_str());
    return;
  }
  const int64_t before = qeinfo_leveldb_written();
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) four_states();
  }
  if (state.thread_index() == 0) {
    state.counters["records_per_msg"] = benchmark::Counter(
        static_cast<double>(qeinfo_leveldb_written() - before), benchmark::Counter::kAvgIterations);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FourStates)
    ->Name("LocalFourStates")
    ->Setup(use_local)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(2.0);

BENCHMARK(BM_RouteLog)
    ->Name("Local")
    ->Setup(use_local)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_RouteLog)
    ->Name("Sql")
    ->Setup(use_sql)
    ->Teardown(done)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
