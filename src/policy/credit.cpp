// Charging and credits of database users (credit.h): the credit check, the charge at receipt and
// the settlement after sending, the batch of pending balance updates and its writing as SQL, to a
// credit service or as per-node counters that are summed back into the user table.
//
// Pending updates are SQL expression fragments built only from amounts this module formatted
// itself (amount_t), so no text from a message, a plug-in or the configuration reaches a
// statement as it was written. Column names come from user_column_t alone.
#include "policy/credit.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <kyt/amount.h>
#include <kyt/memory.h>
#include "connector/connectorcontrol.h"
#include "connector/connectortype.h"
#include "foundation/charset.h"
#include "foundation/dynconf3.h"
#include "foundation/escape.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/ssl.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dbprofile.h"
#include "message/dorv.h"
#include "message/nodeid.h"
#include "message/queuetype.h"
#include "message/storesettings.h"
#include "policy/filter.h"
#include "policy/quorix.h"
#include "policy/service.h"

namespace {

// Indexed by the COL_ constants, so the order must follow theirs. It is also the list of permitted
// names: a column name passed in by a caller reaches a statement only after it has been found
// here.
constexpr const char *kColumnNames[COL_COUNT] = {"creditslookup", "creditssend", "creditssenddec",
                                                 "charge_balance"};
// The two buffers of one column together may grow to this before everything is written at once.
constexpr size_t kEarlyWrite = 1024;
constexpr int kConnectionLost = 2013;  // CR_SERVER_LOST: the statement may have been applied

// Only the pointer is stored and it is read without a lock, so the structure must stay valid as
// long as charging can run. Null selects the built-in behaviour: charging enabled and a default
// charge of 0.0001.
std::atomic<const credit_settings_t *> settings{nullptr};
// A script set here replaces the whole built-in credit check or settlement, not just a part of it.
std::atomic<access_credit_script_t> credit_script{nullptr};
std::atomic<access_chargemore_script_t> chargemore_script{nullptr};

// The hook writes into a zeroed buffer, so a hook that writes nothing yields the empty text, which
// default_charge reports as "no default".
std::string default_charge_text() {
  const credit_settings_t *s = settings.load();
  if (!s || !s->default_charge) return "0.0001";
  char text[64] = "";
  s->default_charge(text, sizeof text);
  return text;
}

bool credits_disabled() {
  // Without settings or without the hook, charging is enabled.
  const credit_settings_t *s = settings.load();
  return s && s->disabled && s->disabled() != 0;
}

std::string format(const amount_t &a) {
  kyt::Vbuf b;
  vbuf_appendamount(b.get(), a);
  return b.str();
}

// DEFAULT_CHARGE as an amount; false when empty (the refresh has refused any other bad text).
bool default_charge(amount_t *out) {
  const std::string text = default_charge_text();
  if (text.empty()) return false;
  // The comparison looks at the whole units first and the billionths next, so -0.5, held as 0 and
  // -500000000, is refused as well. On false *out may already have been written and must not be
  // used.
  return amount_parseptr(out, text.c_str()) == 0 && amount_cmp(out, 0, 0) >= 0;
}

/* ---- The batch map (user_ops_lock) ---- */

struct UserOps {
  // Pending text of one user under one profile, with a slot per column. Each slot is a chain of
  // fragments that start with " + ", such as " + 1 + 1", so fragments are joined without a
  // separator and the chain can follow a column name or stand alone as an expression.
  std::string username;
  std::string adds[COL_COUNT];
  std::string subs[COL_COUNT];
};

// One column of one user on its way from the map to the database; each becomes a single service
// request or a single statement. It is a copy, so writing it needs no lock.
struct SqlUpdate {
  std::string profile;  // the profile's name: profiles live until the process ends
  int userid = 0;
  std::string username;
  int column = 0;
  std::string adds;
  std::string subs;
};

// Guards user_ops, keyed by profile name and user id. take_pending takes user_info_lock while
// holding this one, so code that holds user_info_lock must not take this lock.
std::mutex user_ops_lock;
std::map<std::pair<std::string, int>, UserOps> user_ops;

/* ---- Replicated mode ---- */

struct ReplicationInfo {
  // Summing schedule for one user and column. An empty username marks a record that operator[] has
  // just created.
  std::string username;
  std::string colname;
  time_t replicate_after = 0;  // monotonic second of the next summing
  // Seconds to wait between two summings; it grows while nothing new is reported and goes back to
  // 2 when the record is marked.
  int delta = 1;
  int flags = 0;  // bit 0: summing wanted at the next flush
  // The highest totals read so far from this node's own row. Only growth beyond them is announced
  // to the other nodes.
  double p = 0;
  double n = 0;
};

// A counter that grew on another node, handed from the link's thread to the next flush.
struct CounterUpdate {
  // p is the total ever added and n the total ever taken on that node. They are absolute totals
  // and not increments, so receiving the same report twice does no harm.
  std::string username;
  std::string colname;
  uint32_t nodeid = 0;
  double p = 0;
  double n = 0;
};

// Guards user_info. summarize_all holds it across its database statements, so marking a user may
// have to wait for a summing pass.
std::mutex user_info_lock;
std::map<std::pair<std::string, std::string>, ReplicationInfo> user_info;
std::mutex handoff_lock;  // a leaf: the link's thread takes it under its own locks
std::vector<CounterUpdate> handoff;

// Set by user_ops_init and reset by user_ops_shutdown; the flush reads both without a lock.
// Per-node rows are written only with the mode on and a node id other than 0.
std::atomic<bool> replicated{false};
std::atomic<int> node_id{0};
// Null when no Quorix link runs. Counters are then still written and summed through the table,
// just not announced.
quorix_t *zq = nullptr;

bool replicated_column(int column) {
  // These two columns are the ones user_sum_into_kytuser recomputes from the per-node rows. The
  // other columns are updated directly in the user table even in replicated mode.
  return column == COL_CREDITSLOOKUP || column == COL_CHARGE_BALANCE;
}

// Needs user_info_lock held. Creates the record on first use.
void mark_locked(const std::string &user, const std::string &column) {
  ReplicationInfo &r = user_info[{user, column}];
  if (r.username.empty()) {
    r.username = user;
    r.colname = column;
  }
  // The flag makes the next summing pass handle the record whatever its replicate_after says, and
  // the delta of 2 restarts the growing intervals from their shortest.
  r.flags |= 1;
  r.delta = 2;
}

void user_needs_summing(const std::string &user, const std::string &column) {
  std::lock_guard<std::mutex> guard(user_info_lock);
  mark_locked(user, column);
}

/* ---- Statements ---- */

// Runs one statement on the handle: 0, or the error code (-1 without handle).
int run(DBH *h, const vbuf_t *sql) {
  if (!h) return -1;
  int err = 0;
  const int rc = db_exec(h, sql, CHARSET_LATIN1, &err);
  // Whatever result the statement left on the handle is dropped here, whether it succeeded or
  // failed.
  dbresult_free_ptr(&h->dbresult);
  // A failure without an error code becomes -1, so 0 always means success and kConnectionLost can
  // be told apart from other failures.
  return rc == 0 ? 0 : (err ? err : -1);
}

dbresult_t *query(DBH *h, const vbuf_t *sql) {
  // The result belongs to the caller, who frees it with dbresult_free.
  return h ? dbh_fetch_sql(h, sql, CHARSET_LATIN1) : nullptr;
}

// The outcome of writing one update.
enum class Written { kDone, kAgain, kLost };

// Builds one of two statements: a relative update of the user's row, or an increment of this
// node's own counters. Neither reads the balance first, so updates from several processes add up
// instead of overwriting each other.
void append_update_sql(DBH *h, vbuf_t *sql, const SqlUpdate &u, dbprofile_t *profile) {
  const char *col = kColumnNames[u.column];
  const int node = node_id.load();
  // The counter table is used only for the global profile, in replicated mode, with a node id and
  // for a replicated column. If one of these is missing, the user table is changed directly.
  if (profile != globalprofile || !replicated.load() || node == 0 || !replicated_column(u.column)) {
    kyt::append(sql, "UPDATE ");
    db_appendtablename(sql, "kytuser");
    kyt::append(sql, " SET ");
    kyt::append(sql, col);
    kyt::append(sql, " = ");
    kyt::append(sql, col);
    // The text is empty or starts with " + ", so it can follow the column name as it stands.
    kyt::append(sql, u.adds);
    // The parentheses make the minus apply to the whole chain: 5 - ( + 1 + 2 ) is 2, while 5 - + 1
    // + 2 would be 6.
    if (!u.subs.empty()) {
      kyt::append(sql, " - (");
      kyt::append(sql, u.subs);
      kyt::append(sql, " )");
    }
    kyt::append(sql, " WHERE userid=");
    db_appendquoted_int64(sql, u.userid);
    return;
  }
  // Each node changes only its own row, adding to p what was credited and to n what was charged,
  // so nodes never compete for one balance. The first write inserts the sums as starting totals;
  // later ones add to them, which relies on a unique key over node, user and column.
  kyt::append(sql, "INSERT INTO ");
  db_appendtablename(sql, "kytuser_credits");
  kyt::append(sql, " (nodeid, username, colname, p, n) VALUES (");
  db_appendquoted_int64(sql, node);
  kyt::append(sql, ", ");
  db_appendstring(h, sql, u.username.c_str());
  kyt::append(sql, ", ");
  db_appendstring(h, sql, col);
  kyt::append(sql, ",");
  // A missing side is inserted as 0. A chain such as " + 1 + 1" is a valid value because its first
  // plus is a sign.
  kyt::append(sql, u.adds.empty() ? " 0" : u.adds);
  kyt::append(sql, ",");
  kyt::append(sql, u.subs.empty() ? " 0" : u.subs);
  kyt::append(sql, ") ON DUPLICATE KEY UPDATE ");
  if (!u.adds.empty()) {
    kyt::append(sql, "p = p");
    kyt::append(sql, u.adds);
  }
  // take_pending skips a column with neither text, so at least one assignment always follows
  // UPDATE.
  if (!u.adds.empty() && !u.subs.empty()) kyt::append(sql, ", ");
  if (!u.subs.empty()) {
    kyt::append(sql, "n = n");
    kyt::append(sql, u.subs);
  }
}

// The credit service's part: kDone when it took the update, kLost when it may have applied it
// without answering in time, kAgain when it surely did not (SQL then writes it).
Written to_credit_service(dbprofile_t *profile, const SqlUpdate &u) {
  service_t *service = db_get_credit_service(profile);
  // Without a service the answer is kAgain, which sends the caller on to SQL.
  if (!service) return Written::kAgain;
  kyt::Vbuf body;
  kyt::append(body.get(), "{ \"userid\": ");
  vbuf_appendint0(body.get(), u.userid, -1);
  // The null value stands for the column name, taken from kColumnNames. The body then reads like {
  // "userid": 7, "column": "charge_balance", "adds": " + 1", "subs": " + 2" }.
  const std::pair<const char *, const std::string *> members[] = {
      {"column", nullptr}, {"adds", &u.adds}, {"subs", &u.subs}};
  for (const auto &[name, value] : members) {
    kyt::append(body.get(), ", \"");
    kyt::append(body.get(), name);
    kyt::append(body.get(), "\": \"");
    const std::string text = value ? *value : kColumnNames[u.column];
    vbuf_append_json(body.get(), text.data(), static_cast<int>(text.size()));
    kyt::append(body.get(), "\"");
  }
  kyt::append(body.get(), " }");
  const int rc =
      service_perform(service, nullptr, "/credits/update", nullptr, body.c_str(), nullptr);
  if (rc == 0) return Written::kDone;
  // Refused with a status, never connected, or no alternative tried (a stopped service): nothing
  // was applied.
  if (rc < 0 || rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_RESOLVE_HOST ||
      rc == CURLE_COULDNT_CONNECT || rc == CURLE_SSL_CONNECT_ERROR || !service_last_tried()) {
    return Written::kAgain;
  }
  // Any other result, such as a timeout, leaves open whether the service applied the update. The
  // amounts are relative, so writing them again through SQL could charge the user twice; the log
  // line keeps what is needed to correct it by hand.
  xlog(XLOG_ERROR,
       "%s: credit service `%s' gave no answer (%d) to the update of user %d column %s adds `%s' "
       "subs `%s'; it is not written again\n",
       "sql_update_flush", kyt::view(&service->name).data(), rc, u.userid, kColumnNames[u.column],
       u.adds.c_str(), u.subs.c_str());
  return Written::kLost;
}

// Tries the credit service first and falls back to SQL only when the service surely applied
// nothing. kAgain makes write_pending queue the update again; kDone and kLost both end it.
Written sql_update_flush(const SqlUpdate &u) {
  dbprofile_t *profile = db_findprofile(u.profile.c_str());
  if (!profile) {
    xlog(XLOG_WARNING, "%s: Can't find dbqueue `%s'!\n", __func__, u.profile.c_str());
    // kLost drops the update; kAgain would bring it back at every flush for as long as the profile
    // is unknown.
    return Written::kLost;
  }
  const Written service = to_credit_service(profile, u);
  if (service != Written::kAgain) return service;
  kyt::DbHandle h(profile);
  if (!h.get()) return Written::kAgain;
  kyt::Vbuf sql;
  append_update_sql(h.get(), sql.get(), u, profile);
  const int err = run(h.get(), sql.get());
  if (err == 0) return Written::kDone;
  // The server may have executed the statement before the connection broke, and repeating a
  // relative update would count it twice.
  if (err == kConnectionLost) {
    xlog(XLOG_ERROR, "%s: connection lost during `%s'; the update is not written again\n", __func__,
         sql.c_str());
    return Written::kLost;
  }
  return Written::kAgain;
}

// Puts failed updates back in front of what was queued since.
void requeue(const std::vector<SqlUpdate> &failed) {
  if (failed.empty()) return;
  std::lock_guard<std::mutex> guard(user_ops_lock);
  for (const SqlUpdate &u : failed) {
    UserOps &ops = user_ops[{u.profile, u.userid}];
    if (ops.username.empty()) ops.username = u.username;
    // Chains can be joined in either order because both start with " + "; the older text goes
    // first.
    ops.adds[u.column] = u.adds + ops.adds[u.column];
    ops.subs[u.column] = u.subs + ops.subs[u.column];
  }
}

// Phase 1 of a flush: takes every pending text out of the map.
std::vector<SqlUpdate> take_pending() {
  std::vector<SqlUpdate> out;
  std::lock_guard<std::mutex> guard(user_ops_lock);
  // The map holds profile names and not pointers, so the global profile is recognized by its name.
  const std::string global = globalprofile && globalprofile->name ? globalprofile->name : "";
  for (auto &[key, ops] : user_ops) {
    for (int col = 0; col < COL_COUNT; col++) {
      if (ops.adds[col].empty() && ops.subs[col].empty()) continue;
      SqlUpdate u;
      u.profile = key.first;
      u.userid = key.second;
      u.username = ops.username;
      u.column = col;
      // Swapping leaves empty text in the map entry, which itself stays. Charges that arrive while
      // this text is being written start a new chain and go out with the next write.
      u.adds.swap(ops.adds[col]);
      u.subs.swap(ops.subs[col]);
      if (replicated.load() && key.first == global && replicated_column(col)) {
        // Marked before the update is written. If the write fails, the text returns to the map and
        // the next take marks the user again.
        user_needs_summing(ops.username, kColumnNames[col]);
      }
      out.push_back(std::move(u));
    }
  }
  return out;
}

// Database and service work runs without user_ops_lock, so charging goes on meanwhile. Two threads
// may run this at once: each takes different text out of the map, so no update is written twice.
void write_pending() {
  std::vector<SqlUpdate> updates = take_pending();
  if (updates.empty()) return;
  xlog(XLOG_DEBUG2, "%s: flush %d sql operation%s\n", "user_ops_flush",
       static_cast<int>(updates.size()), updates.size() == 1 ? "" : "s");
  std::vector<SqlUpdate> failed;
  for (SqlUpdate &u : updates) {
    if (sql_update_flush(u) == Written::kAgain) failed.push_back(std::move(u));
  }
  requeue(failed);
}

void user_add_op(dbprofile_t *profile, const accessuser_t *au, int column, const std::string &adds,
                 const std::string &subs) {
  // Without a named profile or a user there is no key to file the update under, and it is ignored.
  // The column is not checked and must be below COL_COUNT.
  if (!profile || !profile->name || !au) return;
  bool early = false;
  {
    std::lock_guard<std::mutex> guard(user_ops_lock);
    UserOps &ops = user_ops[{profile->name, au->userid}];
    if (ops.username.empty() && au->user) ops.username = au->user;
    ops.adds[column] += adds;
    ops.subs[column] += subs;
    // A single credit " + 1" takes 4 bytes, so the 257th one pending in a column brings it to 1028
    // bytes and triggers a write.
    early = ops.adds[column].size() + ops.subs[column].size() > kEarlyWrite;
  }
  // Only after the block has released user_ops_lock, because write_pending takes the same
  // non-recursive mutex.
  if (early) write_pending();
}

/* ---- Summing (replicated mode) ---- */

double number(dbrow_t row, int i) { return row && row[i] && row[i]->ptr ? atof(row[i]->ptr) : 0.0; }

// Sets the user's columns to the total over all nodes. With rows of p 10, n 3 and p 0, n 2 the
// balance becomes 5. SUM over no rows is NULL, and COALESCE then keeps the current value. The
// result is absolute, so running it again changes nothing by itself.
void user_sum_into_kytuser(DBH *h, const std::string &user) {
  kyt::Vbuf sql;
  kyt::append(sql.get(), "UPDATE ");
  db_appendtablename(sql.get(), "kytuser");
  kyt::append(sql.get(), " e SET e.charge_balance = COALESCE((SELECT SUM(ec.p) - SUM(ec.n) FROM ");
  db_appendtablename(sql.get(), "kytuser_credits");
  kyt::append(sql.get(),
              " ec WHERE ec.username = e.username AND ec.colname = 'charge_balance'), "
              "e.charge_balance)");
  // creditslookup is touched only above schema 44, the same bound that accessuser_charge_lookup
  // applies.
  if (globalprofile_schema > 44) {
    kyt::append(sql.get(), ", e.creditslookup = COALESCE((SELECT SUM(ec2.p) - SUM(ec2.n) FROM ");
    db_appendtablename(sql.get(), "kytuser_credits");
    kyt::append(sql.get(),
                " ec2 WHERE ec2.username = e.username AND ec2.colname = 'creditslookup'), "
                "e.creditslookup)");
  }
  kyt::append(sql.get(), " WHERE e.username = ");
  db_appendstring(h, sql.get(), user.c_str());
  run(h, sql.get());
}

// REQUIRES: user_info_lock held.
void user_info_reload(DBH *h, ReplicationInfo &r) {
  // Reads this node's own row back and announces it to the other nodes when it has grown since the
  // last look.
  const int node = node_id.load();
  kyt::Vbuf sql;
  kyt::append(sql.get(), "SELECT p, n FROM ");
  db_appendtablename(sql.get(), "kytuser_credits");
  kyt::append(sql.get(), " WHERE username =");
  db_appendstring(h, sql.get(), r.username.c_str());
  kyt::append(sql.get(), " AND nodeid = ");
  db_appendquoted_int64(sql.get(), node);
  kyt::append(sql.get(), " AND colname = ");
  db_appendstring(h, sql.get(), r.colname.c_str());
  dbresult_t *result = query(h, sql.get());
  dbrow_t row = result ? dbresult_fetchrow(result) : nullptr;
  if (row) {
    const double p = number(row, 0);
    const double n = number(row, 1);
    xlog(XLOG_DEBUG2,
         "%s: nodeid %d username `%s' colname `%s' p %.4lf db_p %.4lf n %.4lf db_n %.4lf\n",
         "user_info_reload", node, r.username.c_str(), r.colname.c_str(), r.p, p, r.n, n);
    // Growth of either total is enough to announce both.
    if (p > r.p || n > r.n) {
      xlog(XLOG_DEBUG2, "%s: got updated values\n", "user_info_reload");
      // user_counter_cb on the receiving node splits the name at the slash again.
      const std::string name = r.username + "/" + r.colname;
      const zq_counter_value_t value = {name.c_str(), static_cast<uint32_t>(node), 0, p, n};
      if (zq) zq_set_counter(zq, &value);
      // Raised one by one, so that neither remembered total ever goes down.
      if (p > r.p) r.p = p;
      if (n > r.n) r.n = n;
    }
  }
  dbresult_free(result);
}

// Writes the counters other nodes reported since the last flush, then marks them for summing.
void write_handoff(DBH *h) {
  std::vector<CounterUpdate> updates;
  {
    // The lock covers only the swap, so the link's thread never waits for the database statements
    // below.
    std::lock_guard<std::mutex> guard(handoff_lock);
    updates.swap(handoff);
  }
  // Writes the row of the reporting node, not this node's own.
  for (const CounterUpdate &c : updates) {
    char p[64];
    char n[64];
    snprintf(p, sizeof p, "%.4lf", c.p);
    snprintf(n, sizeof n, "%.4lf", c.n);
    kyt::Vbuf sql;
    kyt::append(sql.get(), "INSERT INTO ");
    db_appendtablename(sql.get(), "kytuser_credits");
    kyt::append(sql.get(), " (nodeid, username, colname, p, n) VALUES (");
    db_appendquoted_int64(sql.get(), c.nodeid);
    kyt::append(sql.get(), ", ");
    db_appendstring(h, sql.get(), c.username.c_str());
    kyt::append(sql.get(), ", ");
    db_appendstring(h, sql.get(), c.colname.c_str());
    kyt::append(sql.get(), ", ");
    kyt::append(sql.get(), p);
    kyt::append(sql.get(), ", ");
    kyt::append(sql.get(), n);
    // The larger total wins, so repeated or late reports are harmless: with 12 stored, a report of
    // 10 leaves 12. COALESCE is needed because GREATEST gives NULL as soon as one argument is
    // NULL.
    kyt::append(sql.get(), ") ON DUPLICATE KEY UPDATE p = GREATEST(COALESCE(p, 0), ");
    kyt::append(sql.get(), p);
    kyt::append(sql.get(), "), n = GREATEST(COALESCE(n, 0), ");
    kyt::append(sql.get(), n);
    kyt::append(sql.get(), ")");
    if (run(h, sql.get()) != 0) {
      // Kept for the next flush: a counter only grows, so writing it late loses nothing.
      std::lock_guard<std::mutex> guard(handoff_lock);
      handoff.push_back(c);
      continue;
    }
    // The row changed, so the user's sum is out of date. summarize_all goes through the records
    // after this function, and the mark takes effect in the same flush.
    user_needs_summing(c.username, c.colname);
  }
}

void summarize_all() {
  kyt::DbHandle h(globalprofile);
  if (!h.get()) return;
  // Must come before user_info_lock is taken: write_handoff marks users through
  // user_needs_summing, which takes that lock itself.
  write_handoff(h.get());
  std::lock_guard<std::mutex> guard(user_info_lock);
  const time_t now = get_timing_secs(nullptr);
  for (auto &[key, r] : user_info) {
    // A marked record is summed at once and keeps the delta of 2 that marking gave it.
    if (r.flags & 1) {
      r.flags &= ~1;
    } else {
      // Unmarked records are summed too when their time has come, at ever longer intervals.
      if (r.replicate_after >= now) continue;
      // After a mark the waits run 2, 4, 8 and so on to 2048 seconds. The next doubling gives
      // 4096, over the limit, and is replaced by 3600 less a random part under 300, which spreads
      // the later summings of different records. From then on every doubling exceeds the limit, so
      // the wait stays in that region.
      r.delta *= 2;
      if (r.delta > 3598)
        r.delta = 3600 - static_cast<int>(static_cast<int64_t>(ssl_random()) % 300);
    }
    r.replicate_after = now + r.delta;
    user_sum_into_kytuser(h.get(), r.username);
    user_info_reload(h.get(), r);
  }
}

// Runs on the link's thread, so it only checks the report and queues it; the database work is left
// to write_handoff.
void user_counter_cb(quorix_t *, const zq_counter_value_t *value) {
  if (!value || !value->name) return;
  xlog(XLOG_DEBUG, "%s: Quorix update: key %s nodeid %d p %.4lf n %.4lf\n", "user_counter_cb",
       value->name, static_cast<int>(value->nodeid), value->p, value->n);
  // Totals start at 0 and only grow, so a negative one cannot be valid. NaN and infinity have to
  // go as well, since p and n are later printed into a statement as numbers.
  if (!isfinite(value->p) || !isfinite(value->n) || value->p < 0 || value->n < 0) {
    xlog(XLOG_WARNING, "%s: refused counter %s from node %d\n", "user_counter_cb", value->name,
         static_cast<int>(value->nodeid));
    return;
  }
  CounterUpdate c;
  // The name is "user/column"; a name without a slash is a user name and means charge_balance.
  const char *slash = strchr(value->name, '/');
  c.username = slash ? std::string(value->name, slash) : value->name;
  c.colname = slash ? slash + 1 : "charge_balance";
  // Only the two replicated columns get through, so no rows under other column names enter the
  // table.
  if (c.colname != kColumnNames[COL_CHARGE_BALANCE] &&
      c.colname != kColumnNames[COL_CREDITSLOOKUP]) {
    xlog(XLOG_WARNING, "%s: refused counter %s from node %d\n", "user_counter_cb", value->name,
         static_cast<int>(value->nodeid));
    return;
  }
  c.nodeid = value->nodeid;
  c.p = value->p;
  c.n = value->n;
  std::lock_guard<std::mutex> guard(handoff_lock);
  handoff.push_back(std::move(c));
}

/* ---- Charges ---- */

bool batched(connector_t *c) {
  // With the flag set, updates stay in the map until user_ops_flush or the size limit writes them;
  // otherwise each charge is written right away. No connector counts as not batched.
  return c && (connector_getflags(c, 2) & CONNECTOR_FLAG3_BATCH_USER_UPDATES) != 0;
}

dbprofile_t *holder_profile(connector_t *c, bool warn) {
  if (!c) return nullptr;
  const char *name = accessuserholder_dbname(c->auh);
  // A user holder without a database name is a normal setup and gives no warning; a name that
  // leads to no profile is what the warning is for.
  if (!name) return nullptr;
  dbprofile_t *profile = accessuserholder_dbprofile(c->auh);
  if (!profile && warn) xlog(XLOG_WARNING, "%s: Can't find dbqueue `%s'!\n", "access_charge", name);
  return profile;
}

// REQUIRES: the user's lock held (the fields read are fixed or guarded by it).
void accessuser_subtract_default(dbprofile_t *profile, const accessuser_t *au) {
  // A user with both flags pays in credits only. The credit check and the settlement test the
  // flags in the same order and have to agree with this.
  if (au->flags & ACCESSUSER_FLAG_CREDITS) {
    user_add_op(profile, au, COL_CREDITSSEND, "", " + 1");
  } else if (au->flags & ACCESSUSER_FLAG_BALANCE) {
    amount_t charge;
    // The reservation for one received message: the default charge, or 1 without a usable default.
    // find_payer works out the amount to give back by the same rule, so the two must change
    // together.
    user_add_op(profile, au, COL_CHARGE_BALANCE, "",
                " + " + (default_charge(&charge) ? format(charge) : std::string("1")));
  }
}

// A charge text as an amount: a positive or zero decimal, else a WARNING naming the source.
bool usable_charge(const char *text, const char *source, const QE *qe, amount_t *out) {
  // An absent or empty text is not worth a warning; the caller goes on to its next source.
  if (!text || !*text) return false;
  if (amount_parseptr(out, text) == 0 && amount_cmp(out, 0, 0) >= 0) return true;
  xlog(XLOG_WARNING, "%s: unusable charge `%s' from %s for message `%s'\n", "accessuser_adjust",
       text, source, qe_id_s(const_cast<QE *>(qe)));
  return false;
}

// The first usable source decides: the message's own CHARGE, the charge list, the default charge,
// and finally 1. An unusable text is logged and passed over, so it never makes a message free.
amount_t charge_per_pdu(QE *qe, filterlist_t *charges) {
  amount_t charge;
  if (usable_charge(qe_option_get(qe, DORV_KEY_CHARGE), "CHARGE", qe, &charge)) return charge;
  if (charges) {
    kyt::Vbuf result;
    if (filterlist_match(charges, qe, result.get()) &&
        usable_charge(result.c_str(), "the charge list", qe, &charge)) {
      return charge;
    }
  }
  if (default_charge(&charge)) return charge;
  return {1, 0};
}

// Runs immediately and bypasses the pending map, because a settlement in credits changes two
// columns that must move together in one statement.
void access_update_user(dbprofile_t *profile, const std::string &set, int userid) {
  kyt::DbHandle h(profile);
  if (!h.get()) return;
  kyt::Vbuf sql;
  kyt::append(sql.get(), "UPDATE ");
  db_appendtablename(sql.get(), "kytuser");
  kyt::append(sql.get(), " SET ");
  kyt::append(sql.get(), set);
  kyt::append(sql.get(), " WHERE userid=");
  db_appendquoted_int64(sql.get(), userid);
  run(h.get(), sql.get());
}

// Credits mode: D = count x charge - reserved credits is taken from the balance in one statement
// that carries whole billions of `creditssenddec` into `creditssend`, so the fraction column stays
// within 0 to 999 999 999 however many settlements pass.
void accessuser_build_adjust_credits_sql(dbprofile_t *profile, int userid, const amount_t &total,
                                         int reserved) {
  // A positive difference is still owed and a negative one is given back.
  amount_t d = total;
  amount_t back = {-reserved, 0};
  if (amount_add(&d, &back) != 0) {
    xlog(XLOG_ERROR, "%s: charge of user %d out of range; nothing applied\n", __func__, userid);
    return;
  }
  // The message cost exactly what was reserved, for example one pdu at a charge of 1.
  if (d.i == 0 && d.d == 0) return;
  // Both parts carry the same sign, so the sum is exact, and with 32-bit whole units it fits 64
  // bits. The sign is turned because the value is added to the user's credits.
  const long long billionths = -(static_cast<long long>(d.i) * 1000000000LL + d.d);
  const std::string dec = "(COALESCE(creditssenddec, 0) + (" + std::to_string(billionths) + "))";
  // FLOOR rounds down and not towards zero, which keeps the remainder from going negative. For 1.5
  // credits owed and a stored fraction of 0, dec is -1500000000 and the carry -2: creditssend
  // drops by 2 and the fraction becomes 500000000, together -1.5.
  const std::string carry = "FLOOR(" + dec + " / 1000000000)";
  // creditssend has to be assigned first. MySQL evaluates the assignments of a single-table UPDATE
  // from left to right, so after a change of creditssenddec the carry would be computed from the
  // new fraction.
  access_update_user(profile,
                     "creditssend = creditssend + " + carry + ", creditssenddec = " + dec + " - " +
                         carry + " * 1000000000",
                     userid);
}

struct Payer {
  // Holds its own copy of the user name, freed by the destructor, so a Payer must not be copied.
  accessuser_t info{};
  connector_t *connector = nullptr;  // whose BATCH_USER_UPDATES counts
  dbprofile_t *profile = nullptr;
  // What was taken per received part at receipt; it stays zero for a payer who reserved nothing.
  amount_t reserved{0, 0};
  int reserved_credits = 0;
  bool found = false;
  ~Payer() { ovk_free(info.user); }
};

// Looks for the payer in two places. First comes the user who submitted the message, named by its
// CONNECTOR and USERNAME options, with a reservation to settle. Otherwise it is the user logged in
// on the sending connection, who reserved nothing.
void find_payer(connectorchild_t *cc, QE *qe, Payer *payer) {
  const char *received_on = qe_option_get(qe, DORV_KEY_CONNECTOR);
  const char *username = qe_option_get(qe, DORV_KEY_USERNAME);
  connector_t *from = received_on ? connector_getbyname(received_on) : nullptr;
  if (from && username && *username && holder_profile(from, false)) {
    // The user lookup wants a connection, so a temporary one that carries only the connector
    // stands in for it.
    connectorchild_t on_from{};
    on_from.connector = from;
    if (accessuser_getau_info(&on_from, username, &payer->info) == 0) {
      xlog(XLOG_DEBUG2, "%s: updating charges for user `%s' after sending MT `%s'\n",
           "access_chargemore", username, qe_id_s(qe));
      payer->connector = from;
      payer->profile = holder_profile(from, false);
      amount_t charge;
      payer->reserved = default_charge(&charge) ? charge : amount_t{1, 0};
      payer->reserved_credits = 1;
      payer->found = true;
      return;
    }
  }
  connector_t *c = cc ? cc->connector : nullptr;
  const char *charge = qe_option_get(qe, DORV_KEY_CHARGE);
  // This user pays only when the message itself carries a charge.
  if (c && holder_profile(c, false) && charge && *charge && cc->userlock) {
    // The connection's userlock comes before the user's own lock, the same order as in
    // access_charge.
    kyt::MutexLock guard(cc->userlock);
    if (cc->au) {
      kyt::MutexLock user_guard(cc->au->lock);
      payer->info.userid = cc->au->userid;
      payer->info.flags = cc->au->flags;
      // The name is copied because the user may leave the connection once the locks are released.
      payer->info.user = xstrdup(cc->au->user);
      payer->connector = c;
      payer->profile = holder_profile(c, false);
      payer->found = true;
    }
  }
}

bool never_charged(int type) {
  // The range test depends on the numbering of the constants: a type placed between QUERY and
  // MODIFY becomes free of charge too.
  return type == DORV_MSGTYPE_DLR || (type >= DORV_MSGTYPE_QUERY && type <= DORV_MSGTYPE_MODIFY) ||
         type == DORV_MSGTYPE_RAW || type == DORV_MSGTYPE_TUNNEL_DLR;
}

// Replaces the reservation by the real price. With 0.0001 reserved, a charge of 0.05 and 3 pdus, a
// balance user gets 0.0001 back and pays 0.15. Credits go to the database at once, balances
// through the pending map.
void accessuser_adjust(Payer &payer, QE *qe, filterlist_t *charges, int count, int merged) {
  const amount_t charge = charge_per_pdu(qe, charges);
  const std::string charge_text = format(charge);
  xlog(XLOG_DEBUG, "%s: correct charge for message `%s' with %d pdus is %s (per pdu)\n",
       "accessuser_adjust", qe_id_s(qe), count, charge_text.c_str());
  amount_t total;
  // Fails when the whole units leave 32 bits, as 1000000 times 3000 does. Nothing is written then,
  // so the reservation stands as the charge.
  if (amount_multiply(&charge, count, &total) != 0) {
    xlog(XLOG_ERROR, "%s: charge of %d pdus at %s out of range for message `%s'; nothing applied\n",
         "accessuser_adjust", count, charge_text.c_str(), qe_id_s(qe));
    return;
  }
  const accessuser_t &au = payer.info;
  if (au.flags & ACCESSUSER_FLAG_CREDITS) {
    accessuser_build_adjust_credits_sql(payer.profile, au.userid, total,
                                        payer.reserved_credits * merged);
    return;
  }
  if (!(au.flags & ACCESSUSER_FLAG_BALANCE)) return;
  amount_t reserved;
  // Each merged part was charged separately at receipt, so the reservation is returned once per
  // part.
  if (amount_multiply(&payer.reserved, merged, &reserved) != 0) {
    xlog(XLOG_ERROR, "%s: reservation of %d parts out of range for message `%s'; nothing applied\n",
         "accessuser_adjust", merged, qe_id_s(qe));
    return;
  }
  // Zero amounts give empty text, which keeps useless updates out of the map. With a count of 0
  // only the reservation is returned.
  const std::string adds = amount_cmp(&reserved, 0, 0) != 0 ? " + " + format(reserved) : "";
  const std::string subs = count != 0 ? " + " + format(total) : "";
  if (adds.empty() && subs.empty()) return;
  user_add_op(payer.profile, &au, COL_CHARGE_BALANCE, adds, subs);
}

}  // namespace

extern "C" {

void credit_set_settings(const credit_settings_t *s) { settings.store(s); }

void access_set_credit_script(access_credit_script_t script) { credit_script.store(script); }

void access_set_chargemore_script(access_chargemore_script_t script) {
  chargemore_script.store(script);
}

// Takes the reservation when a message is received, before its real price is known;
// access_chargemore settles the difference after sending.
void access_charge(struct connectorchild_s *cc) {
  if (credits_disabled() || !cc || !cc->userlock) return;
  dbprofile_t *profile = holder_profile(cc->connector, true);
  if (!profile) return;
  {
    kyt::MutexLock guard(cc->userlock);
    accessuser_t *au = cc->au;
    if (!au) return;
    kyt::MutexLock user_guard(au->lock);
    // A user without flags has neither credits nor a balance to charge.
    if (au->flags == 0) return;
    xlog(XLOG_DEBUG, "%s: subtracting charges from user `%s' with flags 0x%02x and %d sessions\n",
         __func__, au->user, au->flags, au->sessions);
    accessuser_subtract_default(profile, au);
  }
  // Outside the block, so that this write runs with neither the connection's nor the user's lock
  // held.
  if (!batched(cc->connector)) write_pending();
}

void access_chargemore(struct connectorchild_s *cc, QE *qe) {
  // An installed script takes over completely, even when credits are disabled.
  if (access_chargemore_script_t s = chargemore_script.load()) {
    s(cc, qe);
    return;
  }
  if (credits_disabled() || !qe) return;
  const int type = qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL);
  if (never_charged(type)) return;
  Payer payer;
  find_payer(cc, qe, &payer);
  if (!payer.found || !payer.profile) {
    xlog(XLOG_DEBUG2, "%s: no extra charge for message `%s'\n", __func__, qe_id_s(qe));
    return;
  }
  const bool batch = batched(payer.connector);
  // A lookup costs one unit of creditslookup and has no price per pdu. The called function also
  // does the unbatched write, hence the return.
  if (type == DORV_MSGTYPE_HLR_LOOKUP) {
    accessuser_charge_lookup(payer.profile, &payer.info, batch);
    return;
  }
  int count = qe_option_getint(qe, DORV_KEY_PDUSEQMAX, 0);
  xlog(XLOG_DEBUG2, "%s: message `%s' has %d pdus %d acked %d nacked\n", __func__, qe_id_s(qe),
       count, qe->npdusacked, qe->npdusnaked);
  connector_t *sending = cc ? cc->connector : nullptr;
  // With this flag on the sending connector only acknowledged pdus are paid for; if none was, the
  // reservation goes back in full.
  if (sending && (connector_getflags(sending, 1) & CONNECTOR_FLAG2_NOCHARGEFAILED)) {
    count = qe->npdusacked;
  }
  // Parts received one by one and sent as one message each had their own reservation. If 3 parts
  // merge into a message of 2 pdus, 3 reservations are returned and 3 pdus charged.
  const int parts = pbuf_size(qe_merged_parts(qe));
  const int merged = parts > 1 ? parts : 1;
  if (parts > 1 && count < parts) count = parts;
  // The user's own charge list goes before that of the sending connector.
  filterlist_t *charges = payer.info.charges;
  if (!charges && sending) {
    const connectorconf_t *cf = connector_conf(sending);
    if (cf) charges = cf->charges;
  }
  accessuser_adjust(payer, qe, charges, count, merged);
  if (!batch) write_pending();
}

int access_checkcredit_for_au(struct connectorchild_s *cc, accessuser_t *au, int pdus,
                              const char *column) {
  // The script's answer is final; nothing below runs.
  if (access_credit_script_t s = credit_script.load()) return s(cc, au, pdus, column);
  if (!au) return ACCESS_OK;
  std::string q;
  if (column && *column) {
    bool known = false;
    // The name goes into the SQL condition unquoted, so only the known columns are accepted.
    for (const char *name : kColumnNames) known = known || strcmp(name, column) == 0;
    if (!known) {
      xlog(XLOG_WARNING, "%s: unknown credit column `%s'\n", __func__, column);
      return ACCESS_INVALID_CREDITS;
    }
    q = std::string(column) + " >= 1";
  } else if (au->flags & ACCESSUSER_FLAG_CREDITS) {
    // The conditions are evaluated by the database against the stored row, not against values held
    // in memory.
    q = "allowpostpaid or creditssend >= " + std::to_string(pdus);
  } else if (au->flags & ACCESSUSER_FLAG_BALANCE) {
    // A postpaid user may go below zero down to the limit, or without bound when the limit is
    // NULL. Others need the full price: 3 pdus at 0.0001 require a balance of 0.0003.
    q = "(allowpostpaid and (charge_balance_postpaid_limit is null or charge_balance > "
        "charge_balance_postpaid_limit)) or charge_balance >= ";
    amount_t charge;
    amount_t total;
    if (!default_charge(&charge)) {
      // Without a usable default the price is 1 per pdu, matching the reservation in
      // accessuser_subtract_default.
      q += std::to_string(pdus);
    } else if (amount_multiply(&charge, pdus, &total) == 0) {
      q += format(total);
    } else {
      // A price too large to represent is refused, since no condition can be formed for it.
      return ACCESS_INVALID_CREDITS;
    }
    q += " AS cansend";
  }
  xlog(XLOG_DEBUG, "%s: Checking for credits for %d pdus, user flags is 0x%02x\n", __func__, pdus,
       au->flags);
  if (!cc || !cc->connector || !holder_profile(cc->connector, false)) return ACCESS_OK;
  const time_t now = xgetsecs2(__func__);
  int rc;
  bool locked = false;
  // The connector's flag lock is taken before the user's, never under it: a configuration pass
  // holds the flag lock while it takes the user holder's, and a logout takes the user's lock
  // under the holder's.
  const bool cached = connector_getflags(cc->connector, 2) & CONNECTOR_FLAG3_CACHE_USER_READS;
  {
    kyt::MutexLock guard(au->lock);
    // With CACHE_USER_READS a user is queried at most once per second across all sessions; further
    // checks in that second pass without a query.
    if (cached && au->credit_check_at == now) {
      return ACCESS_OK;
    }
    // Stamped before the query starts, so other sessions do not wait for its outcome.
    au->credit_check_at = now;
  }
  // The caller's session pins the user; the query runs without its lock so that the user's other
  // sessions are not held up behind the database.
  rc = accessuser_reload_unlocked(cc, au, q.c_str());
  {
    kyt::MutexLock guard(au->lock);
    // lockeduntil is read after the reload and again under the user's lock. A locked user is
    // denied even when the credits suffice.
    locked = rc == ACCESS_OK && now < au->lockeduntil;
    if (locked) rc = ACCESS_DENIED;
  }
  // Set after the user's lock is released, so the connection closes once its replies are out.
  if (locked) cc_setflags(cc, CC_FLAG_CLOSE_AFTER_REPLIES);
  if (rc != ACCESS_OK) xlog(XLOG_DEBUG2, "%s: access_check_locked returned %d\n", __func__, rc);
  return rc;
}

void accessuser_charge_lookup(struct dbprofile_s *profile, accessuser_t *au, int batched_) {
  if (!profile || !au || globalprofile_schema <= 44) return;
  user_add_op(profile, au, COL_CREDITSLOOKUP, "", " + 1");
  if (!batched_) write_pending();
}

void access_get_charge_balance(struct connectorchild_s *cc, vbuf_t *result, const char *column,
                               const char *user) {
  if (!result) return;
  vbuf_init(result);
  dbprofile_t *profile = cc ? holder_profile(cc->connector, false) : nullptr;
  if (profile) kytuser_get_balance(cc, profile, result, column, user);
}

void kytuser_get_balance(struct connectorchild_s *cc, struct dbprofile_s *profile, vbuf_t *result,
                         const char *column, const char *user) {
  if (!profile || !result) return;
  int userid = 0;
  if (!user) {
    if (!cc || !cc->userlock) return;
    // The user id is copied inside this block so that the query below runs without the lock.
    kyt::MutexLock guard(cc->userlock);
    if (!cc->au) return;
    // When no column is named, only users with a balance get an answer; a named column is read for
    // any user.
    if (!column && !(cc->au->flags & ACCESSUSER_FLAG_BALANCE)) return;
    userid = cc->au->userid;
  }
  const char *col = kColumnNames[COL_CHARGE_BALANCE];
  if (column && *column) {
    col = nullptr;
    for (const char *name : kColumnNames) {
      if (strcmp(name, column) == 0) col = name;
    }
    // An unknown column leaves the result untouched, as do a missing handle, a missing row and a
    // NULL value.
    if (!col) return;
  }
  kyt::DbHandle h(profile);
  if (!h.get()) return;
  kyt::Vbuf sql;
  kyt::append(sql.get(), "SELECT ");
  kyt::append(sql.get(), col);
  kyt::append(sql.get(), " from ");
  db_appendtablename(sql.get(), "kytuser");
  if (user) {
    kyt::append(sql.get(), " WHERE username = ");
    db_appendstring(h.get(), sql.get(), user);
  } else {
    kyt::append(sql.get(), " WHERE userid = ");
    db_appendquoted_int64(sql.get(), userid);
  }
  dbresult_t *r = query(h.get(), sql.get());
  dbrow_t row = r ? dbresult_fetchrow(r) : nullptr;
  if (row && row[0]) vbuf_append2(result, row[0]->ptr, static_cast<int>(row[0]->len));
  dbresult_free(r);
}

/* ---- Bookkeeping ---- */

static int verify_kytuser_credits(void) {
  kyt::DbHandle h(globalprofile);
  kyt::Vbuf sql;
  kyt::append(sql.get(), "DESCRIBE ");
  db_appendtablename(sql.get(), "kytuser_credits");
  dbresult_t *r = query(h.get(), sql.get());
  if (!r) {
    xlog(XLOG_WARNING,
         "%s: USE_KYTUSER_CREDIT is set, but the kytuser_credits table cannot be "
         "found.\n",
         __func__);
    return -1;
  }
  // All names are collected first, so every missing column is reported and not just the first.
  std::vector<std::string> names;
  while (dbrow_t row = dbresult_fetchrow(r)) {
    if (row[0]) names.emplace_back(kyt::view(row[0]));
  }
  dbresult_free(r);
  int rc = 0;
  for (const char *want : {"id", "nodeid", "username", "colname", "p", "n"}) {
    bool found = false;
    for (const std::string &name : names) found = found || name == want;
    if (!found) {
      xlog(XLOG_WARNING, "%s: the kytuser_credits table is missing the %s column\n", __func__,
           want);
      rc = -1;
    }
  }
  return rc;
}

static void mark_all_users(void) {
  kyt::DbHandle h(globalprofile);
  kyt::Vbuf sql;
  kyt::append(sql.get(), "SELECT username, colname FROM ");
  db_appendtablename(sql.get(), "kytuser_credits");
  // Grouping yields each user and column once, however many nodes have a row for it.
  kyt::append(sql.get(), " GROUP BY 1, 2");
  dbresult_t *r = query(h.get(), sql.get());
  if (!r) return;
  std::lock_guard<std::mutex> guard(user_info_lock);
  while (dbrow_t row = dbresult_fetchrow(r)) {
    if (row[0] && row[1])
      mark_locked(std::string(kyt::view(row[0])), std::string(kyt::view(row[1])));
  }
  dbresult_free(r);
}

// Chooses between direct and replicated updates and then starts the Quorix link. The order
// matters: the node id must be known before the mode is switched on, and the mode before the
// existing users are marked.
void user_ops_init(struct dynconf3_s *conf) {
  const int node = conf ? get_nodeid(conf) : 0;
  node_id.store(node);
  bool use = conf && dynconf3_get_long_value(conf, CONF_USE_KYTUSER_CREDIT, 0) > 0;
  // Rows are told apart by node id, so without one this node has no row of its own to write.
  if (node == 0) {
    if (use) {
      xlog(XLOG_WARNING,
           "%s: USE_KYTUSER_CREDIT is set, but NODEID is not. USE_KYTUSER_CREDIT is "
           "therefore disabled.\n",
           __func__);
    }
    replicated.store(false);
    return;
  }
  // Checked before the mode is switched on; with an incomplete table, charges keep going directly
  // to the user table.
  if (use && verify_kytuser_credits() != 0) {
    replicated.store(false);
    return;
  }
  replicated.store(use);
  vbuf_t *me = nullptr;
  dynconf3_get_string_value(conf, CONF_QUORIX_ME, &me);
  if (me && me->len > 0) {
    vbuf_t *listen = nullptr;
    dynconf3_get_string_value(conf, CONF_QUORIX_LISTEN, &listen);
    zq = zq_init(me->ptr, static_cast<uint32_t>(node),
                 listen && listen->len ? listen->ptr : nullptr);
    vbuf_destroy(listen);
    if (zq) {
      // Registered before the peers are contacted, so it is in place when their first counters
      // arrive.
      zq_set_counter_cb(zq, user_counter_cb);
      // Every QUORIX_PEER line is a peer, not only the first.
      pbuf_t *values = pbuf_create(4, 0, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
      dynconf3_append_pbuf(conf, CONF_QUORIX_PEER, CONF_TYPE_STRING, values);
      int peers = 0;
      for (int i = 0; i < pbuf_size(values); i++) {
        const auto *peer = static_cast<const vbuf_t *>(pbuf_getat(values, i));
        if (peer && vbuf_length(peer) && zq_contact(zq, vbuf_notnull(peer)) == 0) peers++;
      }
      pbuf_free(values);
      xlog(XLOG_DEBUG2, "%s: found %d peers\n", __func__, peers);
      // Users with rows from earlier runs are summed and announced by the next flush, not only
      // those charged from now on.
      if (replicated.load()) mark_all_users();
    } else {
      xlog(XLOG_ERROR, "%s: QUORIX_ME is set, but Quorix cannot be started\n", __func__);
    }
  }
  vbuf_destroy(me);
}

void user_ops_flush(int summarize) {
  // Written first, so that the sums computed next already include these charges.
  write_pending();
  if (summarize && replicated.load()) summarize_all();
}

void user_ops_reload(void) {
  if (replicated.load()) mark_all_users();
}

void user_ops_shutdown(void) {
  // Pending charges are written before they are dropped: a stop must not lose them.
  write_pending();
  {
    std::lock_guard<std::mutex> guard(user_ops_lock);
    user_ops.clear();
  }
  {
    std::lock_guard<std::mutex> guard(user_info_lock);
    user_info.clear();
  }
  {
    std::lock_guard<std::mutex> guard(handoff_lock);
    handoff.clear();
  }
  if (zq) zq_shutdown(&zq);
  // Reset only at the end, because the write at the top needs the mode and the node id to choose
  // between the counter rows and the user table.
  replicated.store(false);
  node_id.store(0);
}

size_t user_ops_pending_bytes(void) {
  std::lock_guard<std::mutex> guard(user_ops_lock);
  size_t bytes = 0;
  for (const auto &[key, ops] : user_ops) {
    // Counts only text still in the map; updates that a running flush has taken out are not
    // included.
    for (int col = 0; col < COL_COUNT; col++) bytes += ops.adds[col].size() + ops.subs[col].size();
  }
  return bytes;
}

}  // extern "C"
