// Charging of database users against a private MariaDB server on loopback (started here, as the
// tests start theirs), with BATCH_USER_UPDATES on the connector:
//
//  - ChargeAndSettle: one iteration is a message's charge at receipt and its settlement after
//    sending (two parts at 0.05, balance mode), from 8 threads, over 1 or 1 000 users; thread 0
//    flushes the batch map every 1 000 iterations, as the once-a-second housekeeping would. The
//    counter "statements/s" is the rate of UPDATE statements MariaDB counted (Com_update).
//  - CachedCreditCheck: the credit check with CACHE_USER_READS, 8 threads over 1 000 users: one
//    query per user and second, the rest answered from the cache.
//  - BatchMapBytes: the batch map's pending characters after every one of 1 000 users has been
//    charged 100 times without a flush (bound: 1 024 characters per column and user before an
//    early write).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/threadtype.h"
#include "message/db_mysql.h"
#include "message/dbprofile.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/storesettings.h"
#include "policy/accesstype.h"
#include "policy/credit.h"
#include "support/mariadb.h"

namespace {

// Also the larger argument of BM_ChargeAndSettle, whose names table holds this many entries, so an
// argument above it would index past the end. Users are named from u1 while children are indexed
// from 0: kid(0) is logged in as "u1", kid(999) as "u1000".
constexpr int kUsers = 1000;

// Owns the server, the database profile, the connector and one logged-in child per user, shared by
// the benchmarks below. A step that fails in the constructor sets error_ and returns, leaving
// later members at their defaults, so each benchmark must check error() before it touches anything
// else.
class Setup {
 public:
  Setup() {
    char tmpl[] = "/tmp/kyt-credit-bench-XXXXXX";
    // mkdtemp overwrites the X characters in place, which is why the template is a writable array
    // and not a string literal.
    dir_ = mkdtemp(tmpl);
    setenv("KYTDIR", dir_.c_str(), 1);
    setenv("KYTLOGDIR", dir_.c_str(), 1);
    logserver_alloc();
    list_register_defaults();
    ovkthread_init();
    connector_init();
    dorv_init_options();
    if (const std::string why = server_.start(); !why.empty()) {
      error_ = "MariaDB server: " + why;
      return;
    }
    const auto &a = server_.address();
    admin_ = std::make_unique<kyt::test::MariaDbClient>(a);
    admin_->exec("CREATE DATABASE bench CHARACTER SET utf8mb4");
    admin_->exec(
        "CREATE TABLE bench.kytuser (userid INT AUTO_INCREMENT PRIMARY KEY, username VARCHAR(64) "
        "NOT NULL, password VARCHAR(64), md5password VARCHAR(64), crypt_password VARCHAR(255), "
        "creditssend INT DEFAULT 0, creditssenddec INT DEFAULT 0, creditslookup INT DEFAULT 0, "
        "charge_balance DECIMAL(20,9), allowpostpaid INT DEFAULT 0, "
        "charge_balance_postpaid_limit DECIMAL(20,9), usergroup VARCHAR(16), routing "
        "VARCHAR(255), clientconfig VARCHAR(255), charges VARCHAR(64), mode VARCHAR(8), "
        "cert_fingerprint VARCHAR(64), min_vp INT, max_vp INT, dlr_delay VARCHAR(16), expires_at "
        "DATETIME, satpoolcreate VARCHAR(64), route VARCHAR(64), routedlr VARCHAR(64), routesat "
        "VARCHAR(64), forcesourceaddr VARCHAR(32), throughput INT, maxsessions INT, idletimeout "
        "INT, lockeduntil VARCHAR(32), failedlogins INT DEFAULT 0, valid_sources VARCHAR(255), "
        "throttle VARCHAR(64), lastlogin DATETIME, lastfailedlogin DATETIME, lastipstr "
        "VARCHAR(64))");
    admin_->exec(
        "CREATE TABLE bench.kytuseraccess (userid INT, connector VARCHAR(64), ipaddress BIGINT, "
        "ipwidth INT, ipstr VARCHAR(64))");
    std::string users;
    std::string access;
    // The table is new, so AUTO_INCREMENT numbers the rows from 1 in insertion order. User "u7"
    // therefore gets userid 7, and the access rows can be written with the loop's number without
    // reading ids back.
    for (int i = 1; i <= kUsers; i++) {
      const std::string id = std::to_string(i);
      if (i > 1) {
        users += ',';
        access += ',';
      }
      users.append("('u").append(id).append("', 'pw', 1000000)");
      access.append("(").append(id).append(", '*', '0.0.0.0', 0)");
    }
    admin_->exec("INSERT INTO bench.kytuser (username, password, charge_balance) VALUES " + users);
    admin_->exec("INSERT INTO bench.kytuseraccess (userid, connector, ipstr, ipwidth) VALUES " +
                 access);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before dynconf3_new runs. INSTANCES equals the thread count of the multi-threaded
    // benchmarks.
    std::ofstream(dir_ + "/server.cfg") << "DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" << a.port
                                        << "\nDBNAME=bench\nUSERNAME=" << a.user
                                        << "\nPASSWORD=" << a.password << "\nINSTANCES=8\n>\n";
    dynconf3_init();
    db_mysql_register();
    conf_ = dynconf3_new();
    if (!conf_ || db_createall(conf_) != 0) {
      error_ = "database profile";
      return;
    }
    globalprofile_schema = 47;
    user_ops_init(nullptr);
    c_ = connector_create("in");
    c_->type = CONNECTOR_TYPE_INCOMING;
    connector_add(c_);
    connector_set_userdb(c_, "main");
    // The flag words are counted from 0, so word 2 goes with the CONNECTOR_FLAG3 constants.
    connector_setflags(c_, 2, CONNECTOR_FLAG3_BATCH_USER_UPDATES);
    for (int i = 1; i <= kUsers; i++) {
      connectorchild_t *cc = connector_createchild(c_);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      inet_pton(AF_INET, "10.0.0.1", &sa.sin_addr);
      ipaddr_set(&cc->remoteaddr, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
      // The old text is freed and replaced under one hold of userlock, so another holder of the
      // lock can't meet the freed pointer.
      mutex_lock(cc->userlock);
      ovk_free(cc->remoteip);
      cc->remoteip = xstrdup("10.0.0.1");
      mutex_unlock(cc->userlock);
      const std::string name = std::string("u").append(std::to_string(i));
      if (accessuser_login(cc, name.c_str(), "pw") != 0) {
        error_ = "login of " + name;
        return;
      }
      kids_.push_back(cc);
    }
  }
  ~Setup() {
    // Teardown runs against the order of construction: children log out while the connector and
    // database still exist, user operations shut down before db_destroy, and the admin client
    // closes before its server stops.
    for (connectorchild_t *kid : kids_) connector_logout(kid);
    user_ops_shutdown();
    connectors_clear();
    db_destroy();
    // Still null when the server did not start.
    if (conf_) dynconf3_discard(conf_);
    dynconf3_destroy();
    db_clear_registrars();
    logserver_free();
    admin_.reset();
    server_.stop();
    // With an error_code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string &error() const { return error_; }
  // The index wraps, so callers may count upwards without limit: kid(1003) is kid(3) with 1 000
  // children. An empty kids_ would mean a division by zero.
  connectorchild_t *kid(int i) const { return kids_[i % kids_.size()]; }
  connector_t *connector() const { return c_; }
  // Reads the server-wide total, not one session's, so callers take the difference of two
  // readings. The query is a SELECT and doesn't raise the count itself.
  long updates() {
    const std::string v = admin_->value(
        "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
        "VARIABLE_NAME='COM_UPDATE'");
    return v.empty() ? 0 : std::stol(v);
  }

 private:
  std::string dir_;
  std::string error_;
  kyt::test::MariaDbServer server_;
  std::unique_ptr<kyt::test::MariaDbClient> admin_;
  dynconf3_t *conf_ = nullptr;
  connector_t *c_ = nullptr;
  std::vector<connectorchild_t *> kids_;
};

// The first call builds the Setup; other threads arriving meanwhile wait for it. The benchmarks
// call it ahead of their loops, so this cost stays untimed. Destruction comes at program exit.
Setup &setup() {
  static Setup s;
  return s;
}

// The caller owns the entry and must free it with qe_free.
QE *sent_entry(const char *user) {
  QE *qe = qe_create();
  qe_option_replace(qe, DORV_KEY_CONNECTOR, "in");
  qe_option_replace(qe, DORV_KEY_USERNAME, user);
  qe_option_replaceint(qe, DORV_KEY_PDUSEQMAX, 2);
  qe_option_replace(qe, DORV_KEY_CHARGE, "0.05");
  return qe;
}

std::atomic<long> updates_at_start{0};

void BM_ChargeAndSettle(benchmark::State &state) {
  if (!setup().error().empty()) {
    state.SkipWithError(setup().error().c_str());
    return;
  }
  const int users = static_cast<int>(state.range(0));
  // Built once and outside the timed loop, so the iterations don't pay for formatting names. Entry
  // u belongs to kid(u).
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (int i = 1; i <= kUsers; i++) v.push_back(std::string("u").append(std::to_string(i)));
    return v;
  }();
  // Threads wait for each other at the start of the loop, so this flush and reading finish before
  // any charge of this run. Without the flush, charges left pending by an earlier run would be
  // counted here.
  if (state.thread_index() == 0) {
    user_ops_flush(0);
    updates_at_start = setup().updates();
  }
  long n = 0;
  for (auto _ : state) {
    // Eight threads step through the users in strides of 8. Thread 3 takes 3, 11, 19 up to 995,
    // then 1003 % 1000 = 3 again; as 8 divides 1 000, no two threads share a user. With one user,
    // all of them contend for kid(0).
    const int u = users == 1 ? 0 : static_cast<int>((n * 8 + state.thread_index()) % users);
    connectorchild_t *cc = setup().kid(u);
    access_charge(cc);
    QE *qe = sent_entry(names[u].c_str());
    access_chargemore(cc, qe);
    qe_free(qe);
    // This flush is inside the timed loop, so its cost is part of the result.
    if (++n % 1000 == 0 && state.thread_index() == 0) user_ops_flush(1);
  }
  // All threads have left the loop by now, so the flush writes the remaining charges of all eight
  // before the count is read. Only one thread sets the counter, because the library sums counters
  // over threads.
  if (state.thread_index() == 0) {
    user_ops_flush(0);
    state.counters["statements/s"] = benchmark::Counter(
        static_cast<double>(setup().updates() - updates_at_start), benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_ChargeAndSettle)->Arg(1)->Arg(kUsers)->Threads(8)->UseRealTime();

void BM_CachedCreditCheck(benchmark::State &state) {
  if (!setup().error().empty()) {
    state.SkipWithError(setup().error().c_str());
    return;
  }
  connector_setflags(setup().connector(), 2, CONNECTOR_FLAG3_CACHE_USER_READS);
  // Same stride as above, with kid() doing the wrapping.
  long n = state.thread_index();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        access_checkcredit_for_pdus(setup().kid(static_cast<int>(n)), 1, nullptr));
    n += 8;
  }
}
BENCHMARK(BM_CachedCreditCheck)->Threads(8)->UseRealTime();

void BM_BatchMapBytes(benchmark::State &state) {
  if (!setup().error().empty()) {
    state.SkipWithError(setup().error().c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    // Empties the map first, so that charges left by other benchmarks don't add to the size.
    user_ops_flush(0);
    for (int k = 0; k < 100; k++) {
      for (int u = 0; u < kUsers; u++) access_charge(setup().kid(u));
    }
    // Must be read before any flush, while the 100 x 1 000 = 100 000 charges of this pass are
    // behind it.
    bytes = user_ops_pending_bytes();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["bytes/user"] = static_cast<double>(bytes) / kUsers;
}
// One pass is enough, since the result is a size and not a time.
BENCHMARK(BM_BatchMapBytes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
