// Failure back-off per destination: the settings, the check of failed_addresses and its three
// statements.
#include "connector/failure.h"

#include <strings.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "foundation/charset.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/logrotate.h"
#include "foundation/vbuf.h"
#include "message/dbprofile.h"

namespace {

// Keeps one row per failing destination in a database table and blocks the destination for a
// growing time once failures reach a configured limit. failure_init validates the profile, the
// table and the pause, then publishes them in the atomics below, which the other two entry points
// read without a lock. failure_update turns each report into one statement, so counting and delay
// arithmetic happen inside the server and no row is read back first. failure_blocked only compares
// the stored block end with the server's clock. No state about a destination is held in memory, so
// failure_init must have succeeded before the other two do anything.
constexpr const char *kTable = "failed_addresses";
constexpr long long kDefaultPause = 86400;
// next_delay is an INTEGER UNSIGNED: a longer pause could not be stored.
constexpr long long kMaxPause = 4294967295LL;
// The largest count before the table was checked, and for a column type not in the table.
constexpr unsigned long long kDefaultLargest = 127;

std::atomic<bool> on{false};
std::atomic<long> fail_max{0};
std::atomic<long long> pause_secs{kDefaultPause};
// Upper bound for the stored count, taken from the real column type, so that adding 1 never
// produces a value the column cannot hold.
std::atomic<unsigned long long> largest{kDefaultLargest};
std::atomic<dbprofile_t *> profile{nullptr};

struct CountType {
  const char *type;
  unsigned long long largest;
};

// The column types of failure_count, as servers describe them with and without a display width.
constexpr CountType kCountTypes[] = {
    {"tinyint(3) unsigned", 255},
    {"tinyint unsigned", 255},
    {"smallint(6)", 32767},
    {"smallint", 32767},
    {"smallint(5) unsigned", 65535},
    {"smallint unsigned", 65535},
    {"mediumint(9)", 8388607},
    {"mediumint", 8388607},
    {"mediumint(8) unsigned", 16777215},
    {"mediumint unsigned", 16777215},
    {"int(11)", 2147483647},
    {"int", 2147483647},
    {"int(10) unsigned", 4294967295ULL},
    {"int unsigned", 4294967295ULL},
};

// The whole type text must match, ignoring case. The length is compared first because the view
// need not end in a zero byte, and so that "int" does not match the start of "int(11)".
unsigned long long largest_of(std::string_view type) {
  for (const CountType &t : kCountTypes) {
    if (type.size() == std::strlen(t.type) && strncasecmp(type.data(), t.type, type.size()) == 0) {
      return t.largest;
    }
  }
  // 127 is the top of a signed TINYINT, so "tinyint(4)" gets its exact limit here, and wider
  // integer types get one that fits.
  return kDefaultLargest;
}

void append_definition(vbuf_t *out) {
  vbuf_append(out, "CREATE TABLE ");
  db_appendtablename(out, kTable);
  vbuf_append(out, " (\n  id INTEGER NOT NULL AUTO_INCREMENT,\n  destaddr ");
  db_appendsql(nullptr, out, DB_SQL_VARCHAR);
  vbuf_append(out,
              " (255) NOT NULL,\n  failure_count TINYINT UNSIGNED NOT NULL DEFAULT 1,\n"
              "  next_delay INTEGER UNSIGNED NOT NULL DEFAULT 900,\n  retry_after ");
  db_appendsql(nullptr, out, DB_SQL_DATETIME);
  // The unique key is what turns the INSERT of failure_update into an update on a repeated
  // failure. That INSERT names neither failure_count nor next_delay, so a new row relies on the
  // defaults 1 and 900 above.
  vbuf_append(out, " NOT NULL,\n  PRIMARY KEY (id),\n  UNIQUE KEY unique_");
  db_appendtablename(out, kTable);
  vbuf_append(out, "_destaddr (destaddr)\n);");
}

// The table's name and definition for the two ERROR lines of the check.
struct Definition {
  kyt::Vbuf table;
  kyt::Vbuf sql;
  Definition() {
    db_appendtablename(table.get(), kTable);
    append_definition(sql.get());
  }
};

int column_index(const dbresult_t *r, const char *name, int fallback) {
  for (int i = 0; i < r->nfields; i++) {
    const char *c = dbresult_colname(r, i);
    if (c && strcasecmp(c, name) == 0) return i;
  }
  return fallback;
}

bool is_field(const vbuf_t *v, const char *name) {
  return v && v->len == std::strlen(name) && strncasecmp(v->ptr, name, v->len) == 0;
}

// Checks that the table has the four columns; the largest count of its failure_count column into
// *count. false after logging why not.
bool failure_verify_db(dbprofile_t *p, unsigned long long *count) {
  kyt::StackVbuf<128> sql;
  db_appendsql(nullptr, sql.get(), DB_SQL_DESCRIBE);
  sql.append(" ");
  db_appendtablename(sql.get(), kTable);
  dbresult_t *r = db_fetch_sql(p, sql.get());
  if (!r) {
    const Definition d;
    xlog(XLOG_ERROR,
         "The option FAIL_DESTADDR_MAX is set, but the database table %s is missing. This table "
         "can be created using the SQL below.\n%s\n",
         d.table.c_str(), d.sql.c_str());
    return false;
  }
  // Without a "Field" heading the first column is taken as the name. Without a "Type" heading the
  // index is -1, and the count limit stays at its default.
  const int field = column_index(r, "Field", 0);
  const int type = column_index(r, "Type", -1);
  bool destaddr = false, failure_count = false, next_delay = false, retry_after = false;
  while (dbrow_t row = dbresult_fetchrow(r)) {
    const vbuf_t *name = field < r->nfields ? row[field] : nullptr;
    if (is_field(name, "destaddr")) {
      destaddr = true;
    } else if (is_field(name, "failure_count")) {
      failure_count = true;
      const vbuf_t *t = type >= 0 ? row[type] : nullptr;
      *count = t ? largest_of(kyt::view(t)) : kDefaultLargest;
    } else if (is_field(name, "next_delay")) {
      next_delay = true;
    } else if (is_field(name, "retry_after")) {
      retry_after = true;
    }
  }
  // The rows belong to the result, so everything needed from them has been reduced to flags and a
  // number before this point.
  dbresult_free(r);
  if (destaddr && failure_count && next_delay && retry_after) return true;
  const Definition d;
  xlog(XLOG_ERROR,
       "The database table %s used by the FAIL_DESTADDR_MAX option exists, but does not have all "
       "the necessary columns. Please recreate it using the SQL below.\n%s\n",
       d.table.c_str(), d.sql.c_str());
  return false;
}

// FAIL_DESTADDR_MAX_PAUSE in seconds: a number with an optional time unit, else the default.
long long failure_init_pause(dynconf3_t *conf) {
  vbuf_t *value = nullptr;
  dynconf3_get_string_value(conf, CONF_FAIL_DESTADDR_MAX_PAUSE, &value);
  const std::string_view text = kyt::view(value);
  long long pause = kDefaultPause;
  if (!text.empty()) {
    size_t digits = 0;
    long long n = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      // Stops growing once past the maximum, so n stays below 42949672960 however long the number
      // is. Further digits are still counted, which keeps the position of the unit right.
      if (n <= kMaxPause) n = n * 10 + (text[digits] - '0');
      digits++;
    }
    const size_t rest = text.size() - digits;
    const char unit = rest == 1 ? text[digits] : 0;
    if (digits == 0 || rest > 1 || (rest == 1 && !std::strchr("smhdwSMHDW", unit))) {
      xlog(XLOG_ERROR,
           "%s: The FAIL_DESTADDR_MAX_PAUSE value should be either a number or a number followed "
           "by a time unit (s, m, h, d, w)\n",
           "failure_init_pause");
    } else {
      const long long factor = unit ? dynconf_time_unit(unit) : 1;
      // Dividing the limit instead of multiplying first avoids overflow. With a factor of 604800
      // the limit is 7101, so 8000 is cut to 4294967295, while 2 gives 1209600.
      pause = n > kMaxPause / factor ? kMaxPause : n * factor;
    }
  }
  vbuf_destroy(value);
  return pause;
}

dbprofile_t *configured_profile(dynconf3_t *conf) {
  vbuf_t *name = nullptr;
  dynconf3_get_string_value(conf, CONF_DBPROFILE, &name);
  dbprofile_t *p = vbuf_length(name) ? db_findprofile(name->ptr) : nullptr;
  vbuf_destroy(name);
  return p;
}

// TRIM('address'), quoted by the connection.
void append_trimmed(DBH *dbh, vbuf_t *sql, const char *address, int len) {
  // The server does the trimming, in writes and lookups alike, so " 123 " and "123" reach the same
  // row. All statements must go through here, or a stored address would not be found again.
  vbuf_append(sql, "TRIM(");
  db_appendstring2(dbh, sql, address, len);
  vbuf_appendbyte(sql, ')');
}

}  // namespace

extern "C" {

int failure_init(dynconf3_t *configuration) {
  const long max = dynconf3_get_long_value(configuration, CONF_FAIL_DESTADDR_MAX, 0);
  if (max <= 0) {
    on.store(false);
    return 0;
  }
  dbprofile_t *p = configured_profile(configuration);
  if (!p) {
    xlog(XLOG_ERROR, "The FAIL_DESTADDR_MAX option requires DBPROFILE to be set.\n");
    on.store(false);
    return -1;
  }
  unsigned long long count = kDefaultLargest;
  // The checks run before any setting is stored. During a refresh the previous settings stay in
  // use until the stores below, and a failed check only switches the feature off.
  if (!failure_verify_db(p, &count)) {
    on.store(false);
    return -1;
  }
  const long long pause = failure_init_pause(configuration);
  kyt::StackVbuf<128> shown;
  // The cast loses nothing, as failure_init_pause never returns more than 4294967295.
  vbuf_append_human_delta_time(shown.get(), static_cast<unsigned>(pause));
  xlog(XLOG_INFO, "%s: Will pause failed addresses for a maximum of %s\n", __func__, shown.c_str());
  profile.store(p);
  fail_max.store(max);
  pause_secs.store(pause);
  largest.store(count);
  on.store(true);
  return 0;
}

void failure_update(const char *destaddr, int is_ok) {
  if (!on.load(std::memory_order_relaxed) || !destaddr || !*destaddr) return;
  kyt::DbHandle h(profile.load());
  if (!h.get()) return;
  const int len = static_cast<int>(std::strlen(destaddr));
  kyt::StackVbuf<1024> sql;
  if (is_ok) {
    // Deleting the row resets count and delay together: the next failure starts again from the
    // column defaults.
    sql.append("DELETE FROM ");
    db_appendtablename(sql.get(), kTable);
    sql.append(" WHERE `destaddr` = ");
    append_trimmed(h.get(), sql.get(), destaddr, len);
    dbh_run_sql(h.get(), sql.get());
    return;
  }
  // Every expression reads the row as it was (failure_count is assigned last, and the raised
  // count is computed where it is needed), so the result is the same whether the server assigns
  // left to right or all at once (SIMULTANEOUS_ASSIGNMENT).
  kyt::StackVbuf<64> raised("LEAST(`failure_count` + 1, ");
  vbuf_appendint64(raised.get(), static_cast<int64_t>(largest.load()));
  raised.append(")");
  kyt::StackVbuf<32> max;
  vbuf_appendint64(max.get(), fail_max.load());
  sql.append("INSERT INTO ");
  db_appendtablename(sql.get(), kTable);
  sql.append(" (`destaddr`, `retry_after`) VALUES (");
  append_trimmed(h.get(), sql.get(), destaddr, len);
  // A first failure stores the current time, which does not block. With a maximum of 3, the second
  // failure only raises the count; the third blocks for 900 seconds and sets the delay to 1800,
  // the fourth uses 1800 and sets 3600. GREATEST keeps a late report from shortening a block that
  // already runs longer.
  sql.append(", NOW()) ON DUPLICATE KEY UPDATE `retry_after` = CASE WHEN ");
  sql.append(raised.view());
  sql.append(" < ");
  sql.append(max.view());
  sql.append(
      " THEN NOW() ELSE GREATEST(`retry_after`, DATE_ADD(NOW(), INTERVAL `next_delay` SECOND)) "
      "END, `next_delay` = CASE WHEN ");
  sql.append(raised.view());
  sql.append(" < ");
  sql.append(max.view());
  // With the default pause the delay goes 900, 1800 and so on to 57600; doubling that would give
  // 115200, so it becomes 86400 and stays there.
  sql.append(" THEN `next_delay` ELSE LEAST(`next_delay` * 2, ");
  vbuf_appendint64(sql.get(), pause_secs.load());
  sql.append(") END, `failure_count` = ");
  sql.append(raised.view());
  dbh_run_sql(h.get(), sql.get());
}

// Answers 0 whenever the state can't be determined, be it no handle, a failed query or no row, so
// database trouble lets messages through instead of refusing them.
int failure_blocked(const vbuf_t *destaddr) {
  if (!on.load(std::memory_order_relaxed) || !destaddr || destaddr->len == 0) return 0;
  kyt::DbHandle h(profile.load());
  if (!h.get()) return 0;
  kyt::StackVbuf<256> sql("SELECT `retry_after` > NOW() FROM ");
  db_appendtablename(sql.get(), kTable);
  sql.append(" WHERE `destaddr` = ");
  append_trimmed(h.get(), sql.get(), destaddr->ptr, static_cast<int>(destaddr->len));
  dbresult_t *r = dbh_fetch_sql(h.get(), sql.get(), CHARSET_LATIN1);
  dbrow_t row = r && r->nfields > 0 ? dbresult_fetchrow(r) : nullptr;
  // The comparison arrives as the text "1" or "0". It must be read before the result is freed,
  // since the row points into it.
  const bool blocked = row && row[0] && std::strtol(row[0]->ptr, nullptr, 10) > 0;
  dbresult_free(r);
  return blocked ? 1 : 0;
}

}  // extern "C"
