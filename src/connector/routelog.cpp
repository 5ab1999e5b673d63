// The route log: its settings, the status-info store in the local mode, and the statements of the
// routelog, messageoption and messagebody tables in the SQL mode.
#include "connector/routelog.h"

#include <atomic>
#include <bitset>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <kyt/memory.h>
#include "foundation/charset.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/strutil.h"
#include "foundation/vbuf.h"
#include "foundation/xstring.h"
#include "foundation/xtime.h"
#include "message/dbprofile.h"
#include "message/dorv.h"
#include "message/qeinfo-db.h"
#include "message/queuetype.h"
#include "message/storesettings.h"

namespace {

// Records the route and status of messages in one of two back-ends, chosen by sqlmode, and does
// nothing while logsize is 0 or less. Entries come in through routelog_add, which passes those
// already recorded to routelog_update. In SQL mode both walk the entry's options, collect
// statement fragments in a routelog_lists_t, mark the options saved and then run the statements.
// Delivery reports and lookups first complete the id with ids_of. The shared settings are set by
// read_settings and corrected by check_prerequisites, so routelog_init must run before
// routelog_load.
constexpr int kDefaultSize = 100000;
// ROUTELOGDB sets this size: it only marks the route log as on.
constexpr int kSqlSize = 100;
// The schema version from which MCC, MNC, DLR_MCC and DLR_MNC have columns.
constexpr int kSchemaMccColumns = 40;

// Settings. Writers read them without a lock; init, refresh, load and destroy change them from
// the main thread.
std::atomic<int> logsize{kDefaultSize};
std::atomic<int> configured_size{kDefaultSize};  // ROUTELOGSIZE as read: the local fallback's
std::atomic<bool> sqlmode{false};
std::atomic<dbprofile_t *> profile{nullptr};
bool local_open = false;  // the route log opened the status-info store

// Ties an option key to its routelog column. The type tells db_appendquoted how to write the value
// and is also what routelog_valuetype reports.
struct Column {
  int key;
  const char *name;
  dorv_type_t type;
};

// The keywords with a routelog column. USERNAME and XUSERNAME (one column, the later wins) and
// MESSAGEIDIN (whose text could never fill origid) are not written from this table.
constexpr Column kColumns[] = {
    {DORV_KEY_SOURCEADDR, "sourceaddr", DORV_TYPE_STRING},
    {DORV_KEY_SOURCEADDRTON, "sourceaddrton", DORV_TYPE_STRING},
    {DORV_KEY_SOURCEADDRNPI, "sourceaddrnpi", DORV_TYPE_STRING},
    {DORV_KEY_DESTADDR, "destaddr", DORV_TYPE_STRING},
    {DORV_KEY_DESTADDRTON, "destaddrton", DORV_TYPE_STRING},
    {DORV_KEY_DESTADDRNPI, "destaddrnpi", DORV_TYPE_STRING},
    {DORV_KEY_DLR, "dlrvalue", DORV_TYPE_INT},
    {DORV_KEY_MSGTYPE, "msgtype", DORV_TYPE_INT},
    {DORV_KEY_CHARCODE, "charcode", DORV_TYPE_INT},
    {DORV_KEY_CONNECTOR, "inconnector", DORV_TYPE_STRING},
    {DORV_KEY_OUTCONNECTOR, "outconnector", DORV_TYPE_STRING},
    {DORV_KEY_SMSCID, "smscid", DORV_TYPE_STRING},
    {DORV_KEY_STARTSECS, "starttime", DORV_TYPE_TIME},
    {DORV_KEY_STARTMSECS, "startmsecs", DORV_TYPE_INT},
    {DORV_KEY_ENDSECS, "endtime", DORV_TYPE_TIME},
    {DORV_KEY_ENDMSECS, "endmsecs", DORV_TYPE_INT},
    {DORV_KEY_NOTE, "note", DORV_TYPE_STRING},
    {DORV_KEY_REASON, "reason", DORV_TYPE_STRING},
    {DORV_KEY_PDUSEQMAX, "npdus", DORV_TYPE_INT},
    {DORV_KEY_ORIGID, "origid", DORV_TYPE_INT},
    {DORV_KEY_REASONTEXT, "reasontext", DORV_TYPE_STRING},
    {DORV_KEY_LASTDLRSECS, "lastdlrsecs", DORV_TYPE_INT64},
    {DORV_KEY_LASTDLRMSECS, "lastdlrmsecs", DORV_TYPE_INT},
    {DORV_KEY_BUFFEREDSTATUS, "bufferedstatus", DORV_TYPE_INT},
    {DORV_KEY_CHARGE, "charge", DORV_TYPE_STRING},
    {DORV_KEY_CHARGE_COST, "charge_cost", DORV_TYPE_STRING},
    {DORV_KEY_CHARGE_PRICE_ID, "charge_price_id", DORV_TYPE_INT},
    {DORV_KEY_CHARGE_COST_PRICE_ID, "charge_cost_price_id", DORV_TYPE_INT},
    {DORV_KEY_CHARGE_RESELLER, "charge_reseller", DORV_TYPE_STRING},
    {DORV_KEY_CHARGE_RESELLER_PRICE_ID, "charge_reseller_price_id", DORV_TYPE_INT},
    {DORV_KEY_MCC, "mcc", DORV_TYPE_INT},
    {DORV_KEY_MNC, "mnc", DORV_TYPE_INT},
    {DORV_KEY_DLR_MCC, "dlr_mcc", DORV_TYPE_INT},
    {DORV_KEY_DLR_MNC, "dlr_mnc", DORV_TYPE_INT},
};

// Size of the columns bitset. A key with a column must stay below it, because
// routelog_lists_handle_option writes no column for a larger one.
constexpr int kMaxKey = 256;

// Finds the column whatever the schema version. Writers must ask writer_column instead, or an
// older database would be sent columns it lacks.
const Column *column_of(int key) {
  for (const Column &c : kColumns) {
    if (c.key == key) return &c;
  }
  return nullptr;
}

bool mcc_key(int key) {
  return key == DORV_KEY_MCC || key == DORV_KEY_MNC || key == DORV_KEY_DLR_MCC ||
         key == DORV_KEY_DLR_MNC;
}

// The column a writer fills for the key, or NULL: messageoption then.
const Column *writer_column(int key) {
  // With schema 39 an MCC option becomes a messageoption row; with 40, or with a negative value,
  // it fills the mcc column.
  if (mcc_key(key)) {
    const int schema = globalprofile_schema;
    // An unread schema (no check ran) counts as the current one.
    if (schema >= 0 && schema < kSchemaMccColumns) return nullptr;
  }
  return column_of(key);
}

// Values printed in hexadecimal in messageoption.
bool hex_key(int key) {
  return key == DORV_KEY_UDH || key == DORV_KEY_HEADER || key == DORV_KEY_SMPP_PDU_HEADER ||
         key == DORV_KEY_SMPP_PDU_BODY || key == DORV_KEY_ORIGINAL_UDH;
}

// Keywords that never get a messageoption row: the bookkeeping, the body, and secrets.
bool no_option_row(int key) {
  // An option refused here is still marked saved by routelog_lists_handle_option. The body needs
  // no case, since that function sends it to handle_body before getting this far.
  switch (key) {
    case DORV_KEY_MESSAGE_NOT_PERSISTED:
    case DORV_KEY_PASSWORD:
    case DORV_KEY_NEWPASSWORD:
    case DORV_KEY_AUTHCODE:
      return true;
    default:
      return false;
  }
}

bool live(const dorv_option_t *o) { return !dorv_option_isdeleted(o); }

void append_table(vbuf_t *sql, const char *verb, const char *table) {
  vbuf_append(sql, verb);
  db_appendtablename(sql, table);
}

// The value of `status` in an update: 9 and above keep a final status already stored.
void routelog_new_status_value(vbuf_t *out, int status) {
  // Statuses up to QUEUED are written as a plain number and replace whatever the row holds, a
  // final status included.
  if (status >= 0 && status <= DORV_STATUS_QUEUED) {
    vbuf_appendint(out, status);
    return;
  }
  // The database decides, from the value in the row when the update runs. With status 9, a stored
  // 2 stays 2, while a stored 8 becomes 9.
  vbuf_append(out, "CASE WHEN status<8 THEN status ELSE ");
  vbuf_appendint(out, status);
  vbuf_append(out, " END");
}

// One SQL write being built.
struct routelog_lists_t {
  // 1 only during the second pass of routelog_update_db, the one over the deleted options. It
  // turns option rows into delete keys and the body statement into a DELETE.
  int deleted = 0;
  int enable_messagebody = 0;
  int enable_messageoption = 0;
  // Chooses between the insert fragments and update_sql in add_column, so it must be set before
  // the first column is added.
  int for_update = 0;
  int got_destaddr = 0;
  QE *qe = nullptr;
  DBH *dbh = nullptr;
  std::vector<kyt::Vbuf> update_externals;  // one S6 each
  kyt::StackVbuf<64> username;
  // S1 and S4 insert and update the routelog row. S2, S5 and S6 insert, delete and update
  // messageoption rows, S3 inserts the body, and S7 and S8 change or remove it.
  kyt::StackVbuf<512> insert_sql;           // ", column" of S1
  kyt::StackVbuf<512> body_sql;             // S3, S7 or S8
  kyt::StackVbuf<512> insert_external_sql;  // the rows of S2
  kyt::StackVbuf<1024> insert_sql_values;   // ", value" of S1
  kyt::StackVbuf<1024> update_sql;          // ", column=value" of S4
  kyt::StackVbuf<64> delete_sql_values;     // the keys of S5
  int64_t id = 0;
  bool login = false;
  bool reloaded = false;  // handed back by a store: its option rows are written afresh
  // Custom options share one key: a change to one of them rewrites the rows of all of them.
  bool rewrite_custom = false;
  bool got_username = false;
  std::bitset<kMaxKey> columns;  // columns already in the statement: each once
};

// Each fragment starts with a comma, because the finished statements put the status first. An
// update with sourceaddr and note gives "status=5, sourceaddr=..., note=...", and an insert keeps
// names and values in two lists that must grow together.
void add_column(routelog_lists_t *l, const char *name, const dorv_option_t *o, int type) {
  if (l->for_update) {
    vbuf_append(l->update_sql.get(), ", ");
    vbuf_append(l->update_sql.get(), name);
    vbuf_appendbyte(l->update_sql.get(), '=');
    db_appendquoted(l->dbh, l->update_sql.get(), o, type);
  } else {
    vbuf_append(l->insert_sql.get(), ", ");
    vbuf_append(l->insert_sql.get(), name);
    vbuf_append(l->insert_sql_values.get(), ", ");
    db_appendquoted(l->dbh, l->insert_sql_values.get(), o, type);
  }
}

// A text column with this value, quoted by the connection.
void add_column_text(routelog_lists_t *l, const char *name, std::string_view text) {
  // A temporary option carries the text, so that it takes the same quoting path as the message's
  // own options. Key 0 will do because add_column gets the column name separately.
  dorv_option_t o;
  dorv_option_init_string(&o, 0, text.data(), static_cast<int>(text.size()));
  add_column(l, name, &o, DORV_TYPE_STRING);
  dorv_option_clear(&o);
}

// The seconds beside a date-time column: what a reader gets back exactly, whatever the server's
// time zone.
void add_seconds(routelog_lists_t *l, const char *name, const dorv_option_t *o) {
  dorv_option_t secs;
  dorv_option_init_with_key(&secs, o->key);
  // For a deleted option the temporary one gets no number, so the old seconds are not written
  // again beside the changed date-time column.
  if (live(o)) dorv_option_setint64(&secs, static_cast<int64_t>(dorv_option_gettime(o, 0)));
  add_column(l, name, &secs, DORV_TYPE_INT64);
  dorv_option_clear(&secs);
}

// The value in hexadecimal between quotes: binary values and bodies.
void append_hex(vbuf_t *out, const dorv_option_t *o) {
  vbuf_appendbyte(out, '\'');
  dorv_option_print(o, out, DORV_FLAG_HEX);
  vbuf_appendbyte(out, '\'');
}

// The text branch passes the length on with the pointer, and a missing text becomes an empty
// string of length 0 or whatever length the option reported.
void append_value_data(routelog_lists_t *l, vbuf_t *out, const dorv_option_t *o) {
  if (hex_key(o->key)) {
    append_hex(out, o);
    return;
  }
  int len = 0;
  const char *text = dorv_option_get2(o, &len);
  db_appendstring2(l->dbh, out, text ? text : "", len);
}

void add_option_row(routelog_lists_t *l, const dorv_option_t *o) {
  vbuf_t *rows = l->insert_external_sql.get();
  // Rows pile up into one multi-row INSERT, as in "(7, 30, 'a'),(7, 31, 'b')". The comma goes in
  // only when a row is already there.
  if (rows->len) vbuf_appendbyte(rows, ',');
  vbuf_appendbyte(rows, '(');
  vbuf_appendint64(rows, l->id);
  vbuf_append(rows, ", ");
  vbuf_appendint(rows, o->key);
  vbuf_append(rows, ", ");
  append_value_data(l, rows, o);
  vbuf_appendbyte(rows, ')');
}

// Builds the list inside IN (...) of S5, for example "30, 31". An empty list means that S5 is not
// run at all.
void add_delete_key(routelog_lists_t *l, int key) {
  if (!l->delete_sql_values.empty()) l->delete_sql_values.append(", ");
  vbuf_appendint(l->delete_sql_values.get(), key);
}

// Messageoption rows of one option.
void routelog_update_options(routelog_lists_t *l, const dorv_option_t *o) {
  // Covers every option without a routelog column. Nothing is written when the target has message
  // options switched off, for a login entry, or for a refused key.
  if (!l->enable_messageoption || l->login || no_option_row(o->key)) return;
  // This test comes before the one for deleted, so removing one custom option also rewrites the
  // rest. A row is found by id and key alone, and with a shared key an UPDATE would hit all the
  // custom rows.
  if (l->for_update && o->key == DORV_CUSTOM_OPTION) {
    l->rewrite_custom = true;
    return;
  }
  if (l->deleted) {
    add_delete_key(l, o->key);
    return;
  }
  // UPDATED means that a row with this key should already exist, so it is changed in place. Other
  // states that get here add a row to S2.
  if (o->state == DORV_STATE_UPDATED) {
    kyt::Vbuf s6;
    append_table(s6.get(), "UPDATE ", "messageoption");
    s6.append(" SET data=");
    append_value_data(l, s6.get(), o);
    s6.append(" WHERE optionkey=");
    vbuf_appendint(s6.get(), o->key);
    s6.append(" AND id=");
    vbuf_appendint64(s6.get(), l->id);
    l->update_externals.push_back(std::move(s6));
    return;
  }
  add_option_row(l, o);
}

void add_custom_row(dorv_option_t *o, void *arg) {
  add_option_row(static_cast<routelog_lists_t *>(arg), o);
}

// Builds at most one body statement. With bodies switched off for the target, the option is still
// marked saved by the caller.
void handle_body(routelog_lists_t *l, const dorv_option_t *o) {
  if (!l->enable_messagebody) return;
  vbuf_t *sql = l->body_sql.get();
  vbuf_init(sql);
  if (l->deleted) {
    append_table(sql, "DELETE FROM ", "messagebody");
  } else if (!l->for_update) {
    int len = 0;
    dorv_option_get2(o, &len);
    // An empty body leaves body_sql empty, and run skips empty statements, so no messagebody row
    // is made.
    if (len == 0) return;
    append_table(sql, "INSERT INTO ", "messagebody");
    vbuf_append(sql, " (id, data) VALUES (");
    vbuf_appendint64(sql, l->id);
    vbuf_append(sql, ", ");
    append_hex(sql, o);
    vbuf_appendbyte(sql, ')');
    return;
  } else {
    append_table(sql, "UPDATE ", "messagebody");
    vbuf_append(sql, " SET data=");
    append_hex(sql, o);
  }
  vbuf_append(sql, " WHERE id=");
  vbuf_appendint64(sql, l->id);
}

// Called once per option, in three settings: the insert, the live pass of an update and its
// deleted pass. It sends the option to the body, the username, a column or an option row, then
// marks it saved so that the next update leaves it out.
void routelog_lists_handle_option(dorv_option_t *o, void *arg) {
  auto l = static_cast<routelog_lists_t *>(arg);
  if (o->key <= 0) return;
  if (!l->deleted) {
    // Unchanged since the last write. This is what keeps an update down to the options that
    // changed.
    if (o->state == DORV_STATE_SAVED) return;
  } else if (!l->for_update || o->state == DORV_STATE_NEW) {
    return;
  }
  const int key = o->key;
  // The id is already the key of every row and the status comes in as an argument, so neither is
  // written from the option. These three return early and keep their state.
  if (key == DORV_KEY_ID || key == DORV_KEY_REMOTEIP || key == DORV_KEY_STATUS) return;
  if (key == DORV_KEY_DESTADDR) l->got_destaddr = 1;
  if (key == DORV_KEY_MESSAGE) {
    handle_body(l, o);
  } else if (key == DORV_KEY_USERNAME || key == DORV_KEY_XUSERNAME) {
    int len = 0;
    const char *name = dorv_option_get2(o, &len);
    // The name is only remembered here and added once after the walk, so USERNAME and XUSERNAME
    // can't name the same column twice. A deleted or empty name leaves the stored one as it is.
    if (!l->deleted && name && len > 0) {
      l->username.clear();
      l->username.append(std::string_view(name, static_cast<size_t>(len)));
      l->got_username = true;
    }
  } else if (const Column *c = writer_column(key)) {
    // The first writer of a column wins. If DESTADDR was deleted and set again, the live pass
    // writes the new value and the deleted pass then finds the bit set and leaves it alone.
    if (key < kMaxKey && !l->columns.test(static_cast<size_t>(key))) {
      l->columns.set(static_cast<size_t>(key));
      add_column(l, c->name, o, c->type);
      // starttime and endtime go in as date-times, and find_db prefers the plain seconds stored
      // beside them.
      if (key == DORV_KEY_STARTSECS) add_seconds(l, "startsecs", o);
      if (key == DORV_KEY_ENDSECS) add_seconds(l, "endsecs", o);
    }
  } else {
    routelog_update_options(l, o);
  }
  dorv_option_setstate(o, DORV_STATE_SAVED);
}

void run(DBH *dbh, const vbuf_t *sql) {
  if (sql->len) dbh_run_sql(dbh, sql);
}

// Shared last step of insert and update. In an update it must follow the deletes on messageoption,
// or they would remove the rows that S2 has just added.
void run_options_and_body(routelog_lists_t *l) {
  if (!l->insert_external_sql.empty()) {
    kyt::Vbuf s2;
    append_table(s2.get(), "INSERT INTO ", "messageoption");
    s2.append(" (id, optionkey, data) VALUES ");
    s2.append(l->insert_external_sql.view());
    run(l->dbh, s2.get());
  }
  for (const kyt::Vbuf &s6 : l->update_externals) run(l->dbh, s6.get());
  run(l->dbh, l->body_sql.get());
}

// An option past NEW: the route log (or a store) has written the entry.
bool past_new(QE *qe) { return qe_any_option_past_new(qe) != 0; }

// Sets what both writers share and must run before the options are walked, since the walk reads
// the switches, the login mark and the columns bitset.
void prepare(routelog_lists_t *l, QE *qe, DBH *dbh, const char *target, int body, int options) {
  l->qe = qe;
  l->dbh = dbh;
  l->id = qe_id_i(qe);
  l->enable_messagebody = body;
  l->enable_messageoption = options;
  l->login = qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL) == DORV_MSGTYPE_LOGIN;
  // The routing target names the outgoing connector: an OUTCONNECTOR option does not override it.
  if (target) l->columns.set(DORV_KEY_OUTCONNECTOR);
}

// Builds the row and its side rows from a single walk over the options. Without a database handle
// it returns before the walk, so the options keep their states.
void routelog_add_db(QE *qe, int status, const char *target, int body, int options) {
  kyt::DbHandle h(profile.load());
  if (!h.get()) return;
  routelog_lists_t l;
  prepare(&l, qe, h.get(), target, body, options);
  qe_foreach_option2(qe, routelog_lists_handle_option, &l, 0);
  // No CHARCODE option was met, so the column is set to 0 here. The walk has to come first, as it
  // sets the bit tested.
  if (!l.columns.test(DORV_KEY_CHARCODE)) {
    dorv_option_t zero;
    dorv_option_init_int(&zero, DORV_KEY_CHARCODE, 0);
    add_column(&l, "charcode", &zero, DORV_TYPE_INT);
    dorv_option_clear(&zero);
  }
  if (l.got_username) add_column_text(&l, "username", l.username.view());
  // An insert always names destaddr, with an empty text when the entry has none. The update has no
  // such default, so a stored address is not wiped.
  if (!l.got_destaddr) add_column_text(&l, "destaddr", "");
  if (target) add_column_text(&l, "outconnector", target);
  kyt::StackVbuf<2048> s1;
  append_table(s1.get(), "INSERT INTO ", "routelog");
  s1.append(" (msgid, status");
  s1.append(l.insert_sql.view());
  s1.append(") VALUES (");
  vbuf_appendint64(s1.get(), l.id);
  s1.append(", ");
  vbuf_appendint(s1.get(), status);
  s1.append(l.insert_sql_values.view());
  s1.append(")");
  run(h.get(), s1.get());
  run_options_and_body(&l);
}

// Walks the live options first and the deleted ones second, then runs S4, the deletes, and last
// the inserts and option updates. With one of three custom options changed, S5 removes all three
// rows and S2 writes the current ones back.
void routelog_update_db(QE *qe, int status, const char *target, int body, int options) {
  kyt::DbHandle h(profile.load());
  if (!h.get()) return;
  routelog_lists_t l;
  prepare(&l, qe, h.get(), target, body, options);
  l.for_update = 1;
  // A store gives its entries back with every option NEW: what the row holds is not known, so
  // every column is written again and the option rows replaced.
  l.reloaded = (qe->flags & QE_FLAGS_STORED) && !past_new(qe);
  if (target) add_column_text(&l, "outconnector", target);
  qe_foreach_option2(qe, routelog_lists_handle_option, &l, 0);
  // In this pass a live value already written wins for a column. For an option row the key joins
  // S5, which runs before S2, so a value set again after the deletion survives.
  l.deleted = 1;
  qe_foreach_option2(qe, routelog_lists_handle_option, &l, 1);
  l.deleted = 0;
  if (l.rewrite_custom) {
    // A reloaded entry loses all its option rows below anyway, so the custom key needs no delete
    // of its own.
    if (!l.reloaded) add_delete_key(&l, DORV_CUSTOM_OPTION);
    qe_foreach_keyed_option(qe, DORV_CUSTOM_OPTION, add_custom_row, &l);
  }
  if (l.got_username) add_column_text(&l, "username", l.username.view());
  kyt::StackVbuf<2048> s4;
  append_table(s4.get(), "UPDATE ", "routelog");
  s4.append(" SET status=");
  routelog_new_status_value(s4.get(), status);
  s4.append(l.update_sql.view());
  s4.append(" WHERE msgid=");
  vbuf_appendint64(s4.get(), l.id);
  run(h.get(), s4.get());
  if (!l.delete_sql_values.empty()) {
    kyt::Vbuf s5;
    append_table(s5.get(), "DELETE FROM ", "messageoption");
    s5.append(" WHERE id=");
    vbuf_appendint64(s5.get(), l.id);
    s5.append(" AND optionkey IN (");
    s5.append(l.delete_sql_values.view());
    s5.append(")");
    run(h.get(), s5.get());
  }
  // The rows are cleared only when new ones may be written. With message options off, or for a
  // login entry, S2 would stay empty and the stored rows are left alone.
  if (l.reloaded && l.enable_messageoption && !l.login) {
    kyt::Vbuf all;
    append_table(all.get(), "DELETE FROM ", "messageoption");
    all.append(" WHERE id=");
    vbuf_appendint64(all.get(), l.id);
    run(h.get(), all.get());
  }
  run_options_and_body(&l);
}

// Ids of 0 or less mean that no number is known. They are refused here so that no statement is
// built around them.
bool sql_id_ok(int64_t id, const char *what) {
  if (id > 0) return true;
  xlog(XLOG_DEBUG, "%s: no numeric message id, nothing written\n", what);
  return false;
}

// The local store is handed only the entry and its status; target and the two switches matter to
// the SQL mode alone.
void update_entry(QE *qe, int status, const char *target, int body, int options) {
  if (sqlmode.load(std::memory_order_relaxed)) {
    if (!sql_id_ok(qe_id_i(qe), "routelog_update")) return;
    routelog_update_db(qe, status, target, body, options);
  } else {
    qeinfo_db_update(qe, status);
  }
}

// A decimal id: its number, else 0 (a UUID, or nothing).
int64_t parse_id(const char *text) {
  if (!text || !*text) return 0;
  char *end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text, &end, 10);
  // strtoll accepts leading blanks and signs, so the first character must be a digit as well. "42"
  // gives 42, while "+42", " 42", "42a", "0" and a number too large for the type all give 0.
  if (errno != 0 || *end != '\0' || n <= 0 || !(text[0] >= '0' && text[0] <= '9')) return 0;
  return static_cast<int64_t>(n);
}

// Both forms of an id: the number from the text when not given, the text from the number.
struct Ids {
  int64_t i = 0;
  char s[QE_ID_SIZE] = "";
};

// A number given by the caller wins over the text. Number 42 with no text gives "42", text "42"
// with number 0 gives 42, and a UUID with number 0 keeps 0, which the SQL mode then refuses.
Ids ids_of(const qeid_t *id) {
  Ids out;
  xstrcopy(out.s, sizeof out.s, id->s);
  out.i = id->i > 0 ? id->i : parse_id(id->s);
  // to_chars writes no terminator. It returns the end of the digits, where the zero goes, and the
  // last byte of the buffer is held back to leave room for it.
  if (!out.s[0] && out.i > 0) *std::to_chars(out.s, out.s + sizeof out.s - 1, out.i).ptr = '\0';
  return out;
}

// Writes a report without an entry at hand, so no options are read or marked. The local store
// takes only the status; the SQL row also gets the time of this call as the time of the last
// report.
void updatestatus(const Ids &id, const dlrinfo_t *dlr) {
  if (logsize.load(std::memory_order_relaxed) <= 0) return;
  if (!sqlmode.load(std::memory_order_relaxed)) {
    if (id.s[0]) qeinfo_db_set_status(id.s, dlr->status);
    return;
  }
  if (!sql_id_ok(id.i, "routelog_updatestatus")) return;
  kyt::DbHandle h(profile.load());
  if (!h.get()) return;
  time_t secs = 0;
  long msecs = 0;
  xgettime(&secs, &msecs);
  kyt::StackVbuf<512> s9;
  append_table(s9.get(), "UPDATE ", "routelog");
  s9.append(" SET status=");
  routelog_new_status_value(s9.get(), dlr->status);
  s9.append(", lastdlrsecs=");
  vbuf_appendint64(s9.get(), static_cast<int64_t>(secs));
  s9.append(", lastdlrmsecs=");
  vbuf_appendint(s9.get(), static_cast<int>(msecs));
  // A negative value means that the report says nothing about it, so the stored column stays. 0 is
  // a real value and is written, unlike npdus, where 0 counts as not given.
  if (dlr->bufferedstatus >= 0) {
    s9.append(", bufferedstatus=");
    vbuf_appendint(s9.get(), dlr->bufferedstatus);
  }
  if (dlr->npdus > 0) {
    s9.append(", npdus=");
    vbuf_appendint(s9.get(), dlr->npdus);
  }
  // The end time is the same clock reading as the last report time. It goes in both as a date-time
  // and as seconds, like the columns written from an entry.
  if (dlr->status == DORV_STATUS_ORPHANED) {
    s9.append(", endtime=");
    db_appendquoted_time(s9.get(), secs);
    s9.append(", endsecs=");
    vbuf_appendint64(s9.get(), static_cast<int64_t>(secs));
    s9.append(", endmsecs=");
    vbuf_appendint(s9.get(), static_cast<int>(msecs));
  }
  s9.append(" WHERE msgid=");
  vbuf_appendint64(s9.get(), id.i);
  run(h.get(), s9.get());
}

// Columns of S10 in order.
enum S10 {
  kMsgid,
  kStartsecs,
  kStartmsecs,
  kEndsecs,
  kEndmsecs,
  kStatus,
  kUsername,
  kSourceaddr,
  kDestaddr,
  kReason,
  kNote,
  kSmscid,
  kInconnector,
  kOutconnector,
  kReasontext,
  kNpdus,
  kMsgtype,
  kOrigid,
  kStarttime,
  kEndtime,
  kLastdlrsecs,
  kCharcode,
  kS10Columns
};

// The cell must not be null, so callers test it first. Reading stops at the first character that
// is not part of the number: "17.000" gives 17.
int64_t number(const vbuf_t *v) { return std::strtoll(v->ptr, nullptr, 10); }

routelogentry_t *find_db(const Ids &id) {
  if (id.i <= 0) return nullptr;
  kyt::DbHandle h(profile.load());
  if (!h.get()) return nullptr;
  kyt::StackVbuf<512> s10(
      "SELECT msgid, startsecs, startmsecs, endsecs, endmsecs, status, username, sourceaddr, "
      "destaddr, reason, note, smscid, inconnector, outconnector, reasontext, npdus, msgtype, "
      "origid, unix_timestamp(starttime), unix_timestamp(endtime), lastdlrsecs, charcode FROM ");
  db_appendtablename(s10.get(), "routelog");
  s10.append(" WHERE msgid=");
  vbuf_appendint64(s10.get(), id.i);
  dbresult_t *r = dbh_fetch_sql(h.get(), s10.get(), CHARSET_LATIN1);
  // A result with fewer columns than the enum is treated as no record, since indexing its row
  // would run past the end.
  dbrow_t row = r && r->nfields >= kS10Columns ? dbresult_fetchrow(r) : nullptr;
  if (!row) {
    dbresult_free(r);
    return nullptr;
  }
  routelogentry_t *e = rle_create(id.s);
  dorv_oh_t *oh = &e->oh;
  // Takes the stored seconds when there are any, else the converted date-time. With both cells
  // null no option is added, so a missing time stays apart from time 0.
  auto time_of = [&](int exact, int datetime, int key) {
    if (row[exact]) {
      dorv_option_addtime(oh, key, static_cast<time_t>(number(row[exact])));
    } else if (row[datetime]) {
      dorv_option_addtime(oh, key, static_cast<time_t>(number(row[datetime])));
    }
  };
  auto integer = [&](int col, int key) {
    if (row[col]) dorv_option_addint(oh, key, static_cast<int>(number(row[col])));
  };
  auto text = [&](int col, int key) {
    if (row[col]) dorv_option_addbuf(oh, key, row[col]);
  };
  time_of(kStartsecs, kStarttime, DORV_KEY_STARTSECS);
  integer(kStartmsecs, DORV_KEY_STARTMSECS);
  time_of(kEndsecs, kEndtime, DORV_KEY_ENDSECS);
  integer(kEndmsecs, DORV_KEY_ENDMSECS);
  integer(kStatus, DORV_KEY_STATUS);
  text(kUsername, DORV_KEY_USERNAME);
  text(kSourceaddr, DORV_KEY_SOURCEADDR);
  text(kDestaddr, DORV_KEY_DESTADDR);
  text(kReason, DORV_KEY_REASON);
  text(kNote, DORV_KEY_NOTE);
  text(kSmscid, DORV_KEY_SMSCID);
  text(kInconnector, DORV_KEY_CONNECTOR);
  text(kOutconnector, DORV_KEY_OUTCONNECTOR);
  text(kReasontext, DORV_KEY_REASONTEXT);
  integer(kNpdus, DORV_KEY_PDUSEQMAX);
  integer(kMsgtype, DORV_KEY_MSGTYPE);
  integer(kOrigid, DORV_KEY_ORIGID);
  if (row[kLastdlrsecs]) {
    dorv_option_addtime(oh, DORV_KEY_LASTDLRSECS, static_cast<time_t>(number(row[kLastdlrsecs])));
  }
  integer(kCharcode, DORV_KEY_CHARCODE);
  // Adding options leaves them looking like changes; this marks the loaded ones as matching the
  // database.
  dorv_oh_saved(oh);
  xlog(XLOG_DEBUG, "%s: loaded routelogentry %s, username %s, status %s\n", "routelog_find", e->id,
       row[kUsername] ? row[kUsername]->ptr : "", row[kStatus] ? row[kStatus]->ptr : "");
  // The log line above still reads the row's cells, so the result is freed only after it.
  dbresult_free(r);
  return e;
}

// A known id always yields a status option, but a username only when it is not empty. The lookup
// structure is destroyed on both outcomes, as the entry is a separate allocation.
routelogentry_t *find_local(const char *id) {
  if (!id || !*id) return nullptr;
  qeinfo_t qi;
  qeinfo_init(&qi);
  routelogentry_t *e = nullptr;
  if (qeinfo_db_find(id, &qi)) {
    e = rle_create(id);
    dorv_option_addint(&e->oh, DORV_KEY_STATUS, qi.status);
    if (qi.username.len > 0) dorv_option_addbuf(&e->oh, DORV_KEY_USERNAME, &qi.username);
  }
  qeinfo_destroy(&qi);
  return e;
}

routelogentry_t *find(const Ids &id) {
  return sqlmode.load(std::memory_order_relaxed) ? find_db(id) : find_local(id.s);
}

// Does nothing when the store is already open, so each open is matched by one shutdown. After a
// failure local_open stays false and a later refresh tries again.
int open_local() {
  if (local_open) return 0;
  const int r = qeinfo_db_init();
  if (r == 0) local_open = true;
  return r;
}

// Reads the settings; whether the SQL mode is asked for.
bool read_settings(dynconf3_t *conf) {
  const long size = dynconf3_get_long_value(conf, CONF_ROUTELOGSIZE, kDefaultSize);
  const bool db = dynconf3_get_long_value(conf, CONF_ROUTELOGDB, 0) > 0;
  configured_size.store(static_cast<int>(size));
  vbuf_t *name = nullptr;
  dynconf3_get_string_value(conf, CONF_DBPROFILE, &name);
  profile.store(vbuf_length(name) ? db_findprofile(name->ptr) : nullptr);
  vbuf_destroy(name);
  // With ROUTELOGDB on, the size is 100 even if ROUTELOGSIZE is 0. The configured value waits in
  // configured_size and takes effect only when fall_back_to_local restores it.
  logsize.store(db ? kSqlSize : static_cast<int>(size));
  sqlmode.store(db);
  return db;
}

// Restores the configured size, so a ROUTELOGSIZE of 0 now switches the route log off. The result
// of opening the store is not passed on.
void fall_back_to_local() {
  sqlmode.store(false);
  logsize.store(configured_size.load());
  open_local();
}

// The SQL mode needs a profile that hands out a working handle; without one the route log goes on
// in the status-info store.
void check_prerequisites(const char *caller) {
  if (!sqlmode.load()) return;
  dbprofile_t *p = profile.load();
  if (!p) {
    xlog(XLOG_ERROR, "%s: Can't use ROUTELOGDB without DBPROFILE\n", caller);
    fall_back_to_local();
    return;
  }
  // A handle whose connection could not be opened serves nothing either.
  DBH *h = dbh_fetch(p);
  const bool usable = h && h->state == DB_STATE_BOUND;
  dbh_release(h);
  if (!usable) {
    xlog(XLOG_ERROR, "%s: Can't find handler for the global database queue, ROUTELOGDB ignored!\n",
         caller);
    fall_back_to_local();
  }
}

}  // namespace

extern "C" {

// The entry owns its own copy of the id, so the caller's text may go away.
routelogentry_t *rle_create(const char *id) {
  auto e = static_cast<routelogentry_t *>(ovk_calloc(1, sizeof(routelogentry_t)));
  e->id = xstrdup(id ? id : "");
  dorv_oh_init(&e->oh, 15);
  return e;
}

void routelogentry_free(routelogentry_t *entry) {
  if (!entry) return;
  dorv_oh_destroy(&entry->oh);
  ovk_free(entry->id);
  ovk_free(entry);
}

int routelog_init(dynconf3_t *configuration) {
  // The SQL mode returns 0 with nothing verified yet; that check is left to routelog_load.
  if (read_settings(configuration)) return 0;
  return open_local();
}

// A change to the SQL mode does not close an open status-info store. It stays open until
// routelog_destroy, ready for a later fallback.
void routelog_refresh(dynconf3_t *configuration) {
  if (read_settings(configuration)) {
    check_prerequisites(__func__);
  } else {
    open_local();
  }
}

void routelog_load(void) { check_prerequisites(__func__); }

void routelog_destroy(void) {
  if (local_open) qeinfo_db_shutdown();
  local_open = false;
}

void routelog_add(QE *qe, int status, const char *target, int enable_messagebody,
                  int enable_messageoption) {
  if (!qe || logsize.load(std::memory_order_relaxed) <= 0) return;
  // Written before: options past NEW, or a store gave the entry back (with every option NEW).
  if ((qe->flags & QE_FLAGS_STORED) || past_new(qe)) {
    routelog_update(qe, status, target, enable_messagebody, enable_messageoption);
    return;
  }
  const int type = qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL);
  if (type == DORV_MSGTYPE_QUERY_RESP || type == DORV_MSGTYPE_TUNNEL_DLR) return;
  xlog(XLOG_DEBUG, "%s: id=%s status=%d\n", __func__, qe_id_s(qe), status);
  if (sqlmode.load(std::memory_order_relaxed)) {
    if (sql_id_ok(qe_id_i(qe), __func__)) {
      routelog_add_db(qe, status, target, enable_messagebody, enable_messageoption);
    }
    return;
  }
  qeinfo_db_update(qe, status);
  // Done by a thread of the store: the entry's road does not wait for the oldest records to go.
  qeinfo_db_trim_later(static_cast<unsigned>(logsize.load(std::memory_order_relaxed)),
                       qe_option_gettime(qe, DORV_KEY_STARTSECS, 0));
}

// Also reached from routelog_add for entries recorded earlier, so the switch and merged-part tests
// here cover that road too.
void routelog_update(QE *qe, int status, const char *target, int enable_messagebody,
                     int enable_messageoption) {
  if (!qe || logsize.load(std::memory_order_relaxed) <= 0) return;
  if (qe->flags & QE_FLAG_MERGED_PART) return;
  update_entry(qe, status, target, enable_messagebody, enable_messageoption);
}

void routelog_updatestatus(const char *id, const dlrinfo_t *dlr) {
  if (!id || !dlr) return;
  // The number is left at 0, so ids_of derives it from the text.
  qeid_t both{};
  xstrcopy(both.s, sizeof both.s, id);
  updatestatus(ids_of(&both), dlr);
}

void routelog_updatestatus_id(const qeid_t *id, const dlrinfo_t *dlr) {
  if (!id || !dlr) return;
  updatestatus(ids_of(id), dlr);
}

routelogentry_t *routelog_find(const char *id) {
  if (!id) return nullptr;
  qeid_t both{};
  xstrcopy(both.s, sizeof both.s, id);
  return find(ids_of(&both));
}

routelogentry_t *routelog_find_id(const qeid_t *id) { return id ? find(ids_of(id)) : nullptr; }

// Names the column for readers and does not look at the schema version. The three keys tested by
// hand are missing from kColumns because the writers don't fill their columns from it.
const char *routelog_colname(int key) {
  if (key == DORV_KEY_USERNAME || key == DORV_KEY_XUSERNAME) return "username";
  if (key == DORV_KEY_MESSAGEIDIN) return "origid";
  const Column *c = column_of(key);
  return c ? c->name : nullptr;
}

// Must treat the same three keys specially as routelog_colname, or a column name and its type
// would disagree.
int routelog_valuetype(int key) {
  if (key == DORV_KEY_USERNAME || key == DORV_KEY_XUSERNAME) return DORV_TYPE_STRING;
  if (key == DORV_KEY_MESSAGEIDIN) return DORV_TYPE_INT;
  const Column *c = column_of(key);
  return c ? c->type : DORV_TYPE_NONE;
}

}  // extern "C"
