// The plug-in driver: database operations of a profile served by a plug-in's functions 20 to 25.
#include "plugin/db_plugin.h"

#include <cstdlib>
#include <string>

#include <kyt/dorvtype.h>
#include <kyt/memory.h>
#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "foundation/xstring.h"
#include "plugin/plugin.h"

namespace {

// The four connection strings of every request, copied under the profile's lock so a refresh
// cannot change them during the call.
struct Strings {
  std::string host, dbname, username, password, table;
  int port = 0;
  // Holds bare pointers into the strings above, so those must not change or move once listed. This
  // is also why the struct cannot be copied: a copy's list would point into the original.
  pbuf_t list;

  explicit Strings(dbprofile_t *p, const char *table_name = nullptr) {
    {
      kyt::MutexLock g(p->lock);
      host = p->host ? p->host : "";
      dbname = p->dbname ? p->dbname : "";
      username = p->username ? p->username : "";
      password = p->password ? p->password : "";
      // Text without leading digits gives port 0; "5432" gives 5432.
      port = static_cast<int>(std::strtol(vbuf_notnull(&p->port), nullptr, 10));
    }
    pbuf_init(&list, 5, 0, PBUF_NOFREE);
    // The order is the plug-in's contract: host, database, user name, password, at positions 0 to
    // 3.
    for (std::string *s : {&host, &dbname, &username, &password}) pbuf_append(&list, s->data());
    // A table becomes the fifth string. It is copied before its pointer is listed, and an empty
    // name still takes its place in the list.
    if (table_name) {
      table = table_name;
      pbuf_append(&list, table.data());
    }
  }
  ~Strings() { pbuf_destroy(&list); }
  Strings(const Strings &) = delete;
  Strings &operator=(const Strings &) = delete;
};

db_plugin_t *conn_of(DBH *dbh) { return static_cast<db_plugin_t *>(dbh->dbh); }

// Builds a request that borrows `strings`, which must therefore live until plugin_call returns.
// The port goes into value1; callers that need value1 for something else overwrite it afterwards.
// Without a connection record the handle is NULL.
pluginrequest_t *request(int function, DBH *dbh, Strings &strings) {
  pluginrequest_t *r = pluginrequest_create();
  r->function = function;
  r->handle = conn_of(dbh) ? conn_of(dbh)->handle : nullptr;
  r->strings = &strings.list;
  r->value1 = strings.port;
  return r;
}

// The plug-in is told first, while its handle is still known; then the record is freed whatever
// the plug-in answered, since its status is only logged. Calling it without a connection does
// nothing, so exec can call it freely before reconnecting.
void db_plugin_close(DBH *dbh) {
  db_plugin_t *c = conn_of(dbh);
  if (!c) return;
  dbprofile_t *p = dbh->profile;
  if (c->pluginconfig) {
    Strings strings(p);
    pluginresponse_t *resp = nullptr;
    const int rc = plugin_call(c->pluginconfig, request(PLUGIN_DB_CLOSE, dbh, strings), &resp);
    xlog(XLOG_DEBUG, "%s: close DB %s returned %d, status %d\n", __func__, p->name, rc,
         resp ? resp->result : -1);
    pluginresponse_free(resp);
  }
  ovk_free(c);
  dbh->dbh = nullptr;
}

int db_plugin_init(DBH *dbh) {
  dbprofile_t *p = dbh->profile;
  std::string plugin_name;
  {
    // Copied under the lock because a refresh may replace the profile's text while the plug-in is
    // being looked up.
    kyt::MutexLock g(p->lock);
    if (p->pluginname) plugin_name = p->pluginname;
  }
  if (plugin_name.empty()) {
    xlog(XLOG_ERROR, "%s: DB %s missing plugin name\n", __func__, p->name);
    return -1;
  }
  http_pluginconfig_t *config = plugin_find(plugin_name.c_str());
  if (!config) {
    xlog(XLOG_ERROR, "%s: DB %s can't find plugin %s\n", __func__, p->name, plugin_name.c_str());
    return -1;
  }
  Strings strings(p);
  xlog(XLOG_DEBUG, "%s: %s connecting to plugin %s\n", __func__, p->name, plugin_name.c_str());
  xlog(XLOG_DEBUG2, "%s: Connecting to %s@%s:%d, %s/%s\n", __func__, strings.username.c_str(),
       strings.host.c_str(), strings.port, strings.password.empty() ? "" : "***",
       strings.dbname.c_str());
  pluginrequest_t *req = request(PLUGIN_DB_INIT, dbh, strings);
  // A record left from an earlier connection would have put its old handle into the request;
  // opening starts without one.
  req->handle = nullptr;
  pluginresponse_t *resp = nullptr;
  const int rc = plugin_call(config, req, &resp);
  // plugin_call also returns 0 without a response, for example when the plug-in has no db_init, so
  // the response is tested rather than the return code.
  if (!resp) {
    xlog(XLOG_ERROR, "%s: could not call init function for DB profile %s, result=%d\n", __func__,
         p->name, rc);
    return -1;
  }
  if (resp->result != 0) {
    xlog(XLOG_ERROR, "%s: DB profile %s could not be opened, rc=%d, errno=%d, error=%s\n", __func__,
         p->name, resp->result, resp->errorcode, resp->errormessage ? resp->errormessage : "");
    pluginresponse_free(resp);
    return -1;
  }
  db_plugin_t *c = conn_of(dbh);
  // An existing record is reused, so calling this on an open handle replaces the plug-in handle
  // without a second allocation.
  if (!c) c = static_cast<db_plugin_t *>(ovk_calloc(1, sizeof(db_plugin_t)));
  c->pluginconfig = config;
  c->handle = resp->handle;
  dbh->dbh = c;
  // The plug-in reports the character set of its data in value1, 0 standing for ISO-8859-1. It is
  // kept on the profile, shared by all its connections, hence the atomic access; make_result
  // converts from it.
  const int cs = resp->value1 ? resp->value1 : CHARSET_LATIN1;
  if (__atomic_load_n(&p->charset, __ATOMIC_RELAXED) != cs) {
    __atomic_store_n(&p->charset, cs, __ATOMIC_RELAXED);
  }
  pluginresponse_free(resp);
  return 0;
}

// The response's rows as a result in `charcode`; the column names are taken over. Counts come
// from the lists themselves, never from the plug-in's numbers alone.
dbresult_t *make_result(DBH *dbh, pluginresponse_t *resp, int charcode) {
  dbresult_t *r = dbresult_create();
  r->lastid = resp->value3;
  // The name list changes owner: the result's own list is freed first, and data2 is cleared so
  // that pluginresponse_free does not free the names again.
  if (resp->data2) {
    pbuf_free(r->colnames);
    r->colnames = resp->data2;
    r->colnames->func_free = nullptr;  // ovk_free of each name
    resp->data2 = nullptr;
  }
  const int nrows = pbuf_size(resp->data);
  // A missing or negative field count falls back to the number of column names. With value2 0,
  // three rows and two names, the result is 3 by 2; with no rows it stays at 0 fields.
  int nfields = resp->value2 > 0 ? resp->value2 : 0;
  if (nfields == 0 && nrows > 0) nfields = pbuf_size(r->colnames);
  dbresult_setrows(r, nrows, nfields);
  const int from = __atomic_load_n(&dbh->profile->charset, __ATOMIC_RELAXED);
  for (int i = 0; i < nrows; i++) {
    auto row = static_cast<pbuf_t *>(pbuf_getat(resp->data, i));
    // The row's own length bounds the loop too, so a row shorter than nfields leaves its last
    // cells as dbresult_setrows made them.
    for (int j = 0; j < nfields && j < pbuf_size(row); j++) {
      auto v = static_cast<vbuf_t *>(pbuf_getat(row, j));
      // NULL and empty values get no buffer; their cells are not touched.
      if (!v || v->len == 0) continue;
      vbuf_t *out = vbuf_create(static_cast<int>(v->len) + 1, 0);
      xstrcharset2(v->ptr, static_cast<int>(v->len), from, charcode, out);
      r->rows[i][j] = out;
    }
  }
  return r;
}

// Runs one statement, connecting first if needed, and leaves the rows in dbh->dbresult. It returns
// plugin_call's code, or db_plugin_init's when no connection could be opened; in that case `err`
// is not written.
int db_plugin_exec(DBH *dbh, const vbuf_t *sql, int charcode, int *err) {
  dbprofile_t *p = dbh->profile;
  if (dbh->flags & DBH_FLAG_REOPEN) {
    // Cleared before closing, so the request to reopen is served once. The close leaves no record,
    // and the test below then connects anew.
    dbh->flags &= ~DBH_FLAG_REOPEN;
    db_plugin_close(dbh);
  }
  if (!conn_of(dbh) || !conn_of(dbh)->handle) {
    db_plugin_close(dbh);
    if (const int rc = db_plugin_init(dbh); rc != 0) return rc;
  }
  int rc = 0;
  pluginresponse_t *resp = nullptr;
  for (int attempt = 0; attempt < 2; attempt++) {
    // Built afresh for each attempt, so the second one carries the profile's values as they are by
    // then.
    Strings strings(p);
    pluginrequest_t *req = request(PLUGIN_DB_EXEC, dbh, strings);
    req->vbuf = const_cast<vbuf_t *>(sql);
    char room[64];
    const char *shown = db_shown_sql(dbh, sql, room, sizeof room);
    xlog(XLOG_DEBUG, "%s: %s run %s\n", __func__, p->name, shown);
    rc = plugin_call(conn_of(dbh)->pluginconfig, req, &resp);
    xlog(XLOG_DEBUG, "%s: %s exec `%s' returned %d, status %d, err %d: %s\n", __func__, p->name,
         shown, rc, resp ? resp->result : -1, resp ? resp->errorcode : 0,
         resp && resp->errormessage ? resp->errormessage : "");
    // -3: the plug-in lost its connection; one fresh connection gets the statement once more.
    if (rc != -3 || attempt > 0) break;
    // The next plugin_call sets resp to NULL at its start, so the first response has to be freed
    // here.
    pluginresponse_free(resp);
    resp = nullptr;
    db_plugin_close(dbh);
    if (const int irc = db_plugin_init(dbh); irc != 0) return irc;
  }
  // The plug-in's own status goes to `err`, the call's code to the caller. With rc 0 and status 5,
  // err becomes 5, the return value is 0 and a result is still made.
  if (err) *err = resp ? resp->result : rc;
  if (rc == 0 && resp) {
    // A plug-in may hand back a different handle with its answer; NULL keeps the present one.
    if (resp->handle) conn_of(dbh)->handle = resp->handle;
    dbh->dbresult = make_result(dbh, resp, charcode);
    xlog(XLOG_DEBUG, "%s: %s returned %d, status %d, %d rows with %d cols\n", __func__, p->name, rc,
         resp->result, dbh->dbresult->nrows, dbh->dbresult->nfields);
  }
  pluginresponse_free(resp);
  return rc;
}

void db_plugin_appendquoted(DBH *dbh, vbuf_t *out, const dorv_option_t *option, int valuetype) {
  db_plugin_t *c = conn_of(dbh);
  if (!c || !pluginconfig_have(c->pluginconfig, PLUGIN_DB_APPENDQUOTED)) {
    // A plug-in without its own quoting gets the generic one: an unquoted value is never sent.
    db_appendquoted_generic_option(out, option, valuetype);
    return;
  }
  Strings strings(dbh->profile);
  pluginrequest_t *req = request(PLUGIN_DB_APPENDQUOTED, dbh, strings);
  req->vbuf = out;
  req->option = option;
  // The value type takes the place of the port that request() put here.
  req->value1 = valuetype;
  // The quoted text arrives in `out` itself, so no response is asked for.
  plugin_call(c->pluginconfig, req, nullptr);
}

// Text goes to the plug-in as a string option in ISO-8859-1, the code of uncoded text.
void db_plugin_appendtext(DBH *dbh, vbuf_t *out, const char *text, int len, int charcode) {
  dorv_option_t option;
  // Text of unknown code is taken as ISO-8859-1 and passes byte for byte.
  if (charcode == CHARSET_LATIN1 || charcode == CHARSET_UNKNOWN) {
    dorv_option_init_string(&option, 0, text, len);
  } else {
    kyt::StackVbuf<256> latin1;
    xstrcharset2(text, len, charcode, CHARSET_LATIN1, latin1.get());
    dorv_option_init_string(&option, 0, latin1.data(), latin1.len());
  }
  db_plugin_appendquoted(dbh, out, &option, DORV_TYPE_STRING);
  dorv_option_clear(&option);
}

// Gives 1 when the plug-in was called and plugin_call returned 0. No connection, no such function
// and a failed call all give 0. `word` replaces the port in value1.
int db_plugin_appendsql(DBH *dbh, vbuf_t *out, int word) {
  db_plugin_t *c = conn_of(dbh);
  if (!c || !pluginconfig_have(c->pluginconfig, PLUGIN_DB_APPENDSQL)) return 0;
  Strings strings(dbh->profile);
  pluginrequest_t *req = request(PLUGIN_DB_APPENDSQL, dbh, strings);
  req->vbuf = out;
  req->value1 = word;
  return plugin_call(c->pluginconfig, req, nullptr) == 0 ? 1 : 0;
}

void db_plugin_appendid(DBH *dbh, vbuf_t *out, const char *table) {
  db_plugin_t *c = conn_of(dbh);
  // Done before the connection is tested, so it happens even when no plug-in can be asked.
  db_appendtablename(out, "");
  if (!c) return;
  // NULL becomes an empty name, so this request carries five strings in every case.
  Strings strings(dbh->profile, table ? table : "");
  pluginrequest_t *req = request(PLUGIN_DB_APPENDID, dbh, strings);
  req->vbuf = out;
  plugin_call(c->pluginconfig, req, nullptr);
}

}  // namespace

extern "C" {

// Only the function pointers are set; nothing connects yet. The connection is opened by func_init,
// or by the first func_exec that finds none.
void db_plugin_setfuncs(dbprofile_t *profile) {
  if (!profile) return;
  profile->func_init = db_plugin_init;
  profile->func_close = db_plugin_close;
  profile->func_exec = db_plugin_exec;
  profile->func_appendsql = db_plugin_appendsql;
  profile->func_appendid = db_plugin_appendid;
  profile->func_appendquoted = db_plugin_appendquoted;
  profile->func_appendtext = db_plugin_appendtext;
}

}  // extern "C"
