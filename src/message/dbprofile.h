/* Database profiles: the registry of driver types, the profiles made from the DB sections, their
 * handle pools, statement execution with the database log and the quoting that follows a live
 * connection's rules (see db.h for the model, the types and the threads). The server's own module:
 * the tools link a null twin of it. */
#ifndef KYT_MESSAGE_DBPROFILE_H
#define KYT_MESSAGE_DBPROFILE_H

#include "message/db.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dynconf3_s;
struct dorv_option_s;
struct service_s;

/* The text of `sql` for a log line, or a placeholder naming its length while the handle hides its
 * statements. Valid while `sql` and `room` live. */
const char *db_shown_sql(const DBH *dbh, const vbuf_t *sql, char *room, int roomsize);

/* Registry of driver types: filled at start-up, before the configuration is read and before any
 * thread uses a profile. Takes the registry's lock. */
void db_add_registrar(int type, const char *dbtype, db_registrar_t registrar);
void db_clear_registrars(void);
/* The driver of profiles with PLUGIN, which fills a profile's driver functions with the plug-in
 * driver's instead of its type's registrar: the plug-in subsystem's, registered by
 * kytd_register_hooks (server/hooks.h) at start, before db_createall. Without one (or with NULL) a
 * profile with PLUGIN is refused with an ERROR line. Atomic: any thread may register it again. */
void db_set_plugin_driver(db_registrar_t driver);

/* Profiles. db_createall reads TABLE_PREFIX (letters, digits and "_" only) and makes one profile
 * per DB section; -1 when a section (or the prefix) was refused, else 0. It also registers the
 * database logs for time rotation. db_reloadall updates existing profiles from their sections and
 * creates new ones (a refresh); profiles whose sections disappeared stay. db_destroy removes every
 * profile and the prefix; a profile whose handles are still out lasts until the last one is given
 * back with dbh_release. db_createall and db_destroy run at start-up and shutdown. */
int db_createall(struct dynconf3_s *configuration);
/* Takes each profile's lock, then (after releasing it) its pool's. */
void db_reloadall(struct dynconf3_s *configuration);
void db_destroy(void);
/* The profile of that name (exact), or NULL. Profiles live until db_destroy. Takes the profile
 * list's lock. */
dbprofile_t *db_findprofile(const char *name);
/* Calls func for every profile. Takes the profile list's lock; func runs under it and must not
 * look profiles up or create them. */
void db_foreachprofile(void (*func)(dbprofile_t *profile, void *arg), void *arg);
/* Applies func to every idle handle now and to each busy one when it comes back. Takes the
 * pool's lock; func runs under it and must not use the pool. */
void dbprofile_foreach_instance(dbprofile_t *profile, pbuf_func_foreach_t func, void *arg);
/* Takes and releases the profile's lock (NULL: nothing). */
void dbprofile_lock(dbprofile_t *profile);
void dbprofile_unlock(dbprofile_t *profile);
/* The external service named by CREDIT_SERVICE, or NULL (also before a finder is registered).
 * Takes the profile's lock. */
struct service_s *db_get_credit_service(dbprofile_t *profile);
/* How services are found by name: the service module's look-up, registered at start by
 * kytd_register_hooks (server/hooks.h). Any thread; NULL unregisters. */
typedef struct service_s *(*db_service_finder_t)(const char *name);
void db_set_service_finder(db_service_finder_t find);

/* Handles. dbh_fetch takes a handle (creating one below INSTANCES, else waiting for one to come
 * back); NULL only for a NULL profile or one without handles. The handle is the caller's until
 * dbh_release (NULL: nothing) gives it back; dbh_release_ptr also clears the variable. Both take
 * the pool's lock; creating a handle opens its connection under it. */
DBH *dbh_fetch(dbprofile_t *profile);
void dbh_release(DBH *dbh);
void dbh_release_ptr(DBH **pdbh);

/* Statements. dbh_fetch_sql runs `sql` (written in `charcode`) and returns its result, owned by
 * the caller, or NULL for no handle, empty SQL or a failed statement. dbh_run_sql does the same
 * in ISO-8859-1 and frees the result. db_fetch_sql2 and db_fetch_sql take and give back a handle
 * of the profile around it; db_run_sql returns 0 when the statement gave a result, else -1. */
dbresult_t *dbh_fetch_sql(DBH *dbh, const vbuf_t *sql, int charcode);
void dbh_run_sql(DBH *dbh, const vbuf_t *sql);
dbresult_t *db_fetch_sql2(dbprofile_t *profile, const vbuf_t *sql, int charcode);
dbresult_t *db_fetch_sql(dbprofile_t *profile, const vbuf_t *sql);
int db_run_sql(dbprofile_t *profile, const vbuf_t *sql);
/* The driver's execution with reopening, timing and the database log; 0 on success. *err (may be
 * NULL) gets the error code. The result, if any, waits in dbh->dbresult and is the caller's to
 * free (dbh_fetch_sql takes it); the next statement and dbh_release only forget it. */
int db_exec(DBH *dbh, const vbuf_t *sql, int charcode, int *err);

/* Building SQL. All append to `out` and accept a NULL handle (generic quoting then).
 * db_appendquoted: a DORV option's value as a literal of `valuetype` (dorv_type_t): a missing or
 * deleted option gives NULL for strings and 0 for the others; strings are ISO-8859-1.
 * db_appendstring2/db_appendstring: a text in ISO-8859-1 as a string literal (NULL text appends
 * nothing); db_appendstring3 the same for text in `charcode`.
 * db_appendsql: a database-specific word (DB_SQL_*). db_appendid: the driver's expression for a
 * table's generated id (the plug-in driver's only). db_appendtablename: TABLE_PREFIX and name.
 *
 * The MySQL driver quotes strings on the live connection (opening it when needed), after
 * converting them to its character set, by the server's current rules (NO_BACKSLASH_ESCAPES
 * included); numbers and times it leaves to the generic quoting. Without a driver function strings
 * are quoted generically: "'" doubled, and "\" preceded by "\" unless the driver says the
 * connection reads "\" as itself (the MySQL driver asks its connection's last reported status);
 * with no driver to ask (a NULL handle, a plug-in driver) it is doubled, which is safe under every
 * sql_mode but keeps a doubled backslash under NO_BACKSLASH_ESCAPES. */
void db_appendquoted(DBH *dbh, vbuf_t *out, const struct dorv_option_s *option, int valuetype);
void db_appendstring2(DBH *dbh, vbuf_t *out, const char *text, int len);
void db_appendstring(DBH *dbh, vbuf_t *out, const char *text);
void db_appendstring3(DBH *dbh, vbuf_t *out, const char *text, int len, int charcode);
void db_appendsql(DBH *dbh, vbuf_t *out, int word);
void db_appendid(DBH *dbh, vbuf_t *out, const char *table);
void db_appendtablename(vbuf_t *out, const char *name);

#ifdef __cplusplus
}

namespace kyt {

// A handle of a profile's pool for the length of a scope (dbh_fetch, dbh_release). With
// `hide_text` its statements and results stay out of the logs meanwhile (rows that carry
// passwords). get() is NULL only for a NULL profile.
class DbHandle {
 public:
  explicit DbHandle(dbprofile_t *profile, bool hide_text = false)
      : h_(dbh_fetch(profile)), hide_(hide_text && h_) {
    if (hide_) h_->hide_text = 1;
  }
  ~DbHandle() {
    if (hide_) h_->hide_text = 0;
    dbh_release(h_);
  }
  DbHandle(const DbHandle &) = delete;
  DbHandle &operator=(const DbHandle &) = delete;
  DBH *get() const { return h_; }

 private:
  DBH *h_;
  bool hide_;
};

}  // namespace kyt
#endif

#endif
