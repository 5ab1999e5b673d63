/* SQL databases: named profiles (one per DB section of the configuration), each with a pool of
 * connection handles (DBH) and a driver: the built-in MySQL/MariaDB driver, registered under the
 * type name "MYSQL" (db_mysql.h), or a plug-in that serves the profile's database functions
 * (db_set_plugin_driver).
 *
 * A caller takes a handle from its profile's pool (dbh_fetch), builds SQL with the quoting helpers
 * (which quote by the live connection's rules), runs it (dbh_fetch_sql, db_exec), reads the text
 * rows of the result (dbresult_fetchrow) and gives the handle back (dbh_release). Every statement
 * and the summary of its result go, at DEBUG, to the profile's database log ("db." and the
 * profile's name), with the values of columns named like "password" masked.
 *
 * Character codes (charset.h): SQL text is passed with the code it is written in; text other than
 * ISO-8859-1 is converted to the profile's code before it is sent. Quoted values are converted to
 * the connection's code when they are quoted, so an SQL text written in ISO-8859-1 holds its
 * literals in the connection's code already. Result values are converted from the profile's code
 * to the code the caller asks for.
 *
 * Threads: a handle is used by one thread at a time (the pool hands it to one fetcher); profiles,
 * the profile list and the registry may be used from any thread. Lock order: a pool's lock, then a
 * handle's lock, then its profile's lock; the profile list's lock is a leaf. */
#ifndef KYT_MESSAGE_DB_H
#define KYT_MESSAGE_DB_H

#include <stdint.h>
#include <time.h>

#include <kyt/pbuf.h>
#include <kyt/vbuftype.h>
#include "foundation/mutex.h"
#include "foundation/pool.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dynconf3_s;
struct dorv_option_s;
struct service_s;

typedef enum db_type_e { DB_TYPE_MYSQL = 0, DB_TYPE_MONGODB = 1 } db_type_t;

typedef enum db_state_e {
  DB_STATE_CLOSED = 0,
  DB_STATE_BOUND = 1, /* the driver's connection is open */
  DB_STATE_ERROR = 2  /* opening failed: db_exec opens it again before the next statement */
} db_state_t;

/* Words of db_appendsql. */
#define DB_SQL_DESCRIBE 1
#define DB_SQL_DATETIME 2
#define DB_SQL_VARCHAR 3

/* Bit of DBH.flags: close and reopen the connection before its next use. */
#define DBH_FLAG_REOPEN 0x1

struct dbprofile_s;
struct dbresult_s;

/* One connection of a profile. */
typedef struct DBH {
  struct dbprofile_s *profile;
  int instance; /* the pool's size when the handle was made: 0, 1, ... */
  int flags;    /* DBH_FLAG_REOPEN; set through the pool (dbprofile_foreach_instance) */
  db_state_t state;
  void *dbh;                   /* the driver's connection: a MYSQL handle, or a db_plugin_t */
  struct dbresult_s *dbresult; /* result of the last statement, until the caller takes it */
  mutex_t *lock;               /* held by the MySQL driver while it uses the connection */
  time_t opened_at;            /* monotonic second of the last successful reopen */
  /* Set by the thread holding the handle while its statements or results carry secrets (the
   * configuration import and export): log lines then give a statement's length only and leave
   * results out. */
  int hide_text;
} DBH;

/* The text of `sql` for a log line, or a placeholder naming its length while the handle hides its
 * statements. Valid while `sql` and `room` live. */
const char *db_shown_sql(const DBH *dbh, const vbuf_t *sql, char *room, int roomsize);

/* One row of a result: nfields value buffers, NULL for SQL NULL and for empty values. */
typedef vbuf_t **dbrow_t;

/* A result set; the caller owns it and frees it with dbresult_free. */
typedef struct dbresult_s {
  int64_t lastid; /* insert id of a statement without result columns */
  int currow;     /* next row of dbresult_fetchrow */
  int err;        /* the execution's error code: 0, or the server's error number */
  int nfields;
  int nrows;
  dbrow_t *rows;    /* nrows rows */
  pbuf_t *colnames; /* owned column-name texts (char *) */
  void *rs;         /* the driver's result while rows are copied */
} dbresult_t;

/* Driver functions. Each gets a handle of the profile; none is called with NULL. func_init and
 * func_close run inside the pool's creator and destructor too, under the pool's lock; func_init
 * takes the profile's lock while it reads the connection fields. The MySQL driver's exec and text
 * quoting take the handle's lock for the use of the connection. */
typedef int (*db_func_init_t)(DBH *dbh);
typedef void (*db_func_close_t)(DBH *dbh);
/* Runs one statement written in `charcode`; stores a result in dbh->dbresult when the statement
 * succeeded. *err gets the error code (0 on success). 0 on success, else -1 (or the plug-in's
 * call result). */
typedef int (*db_func_exec_t)(DBH *dbh, const vbuf_t *sql, int charcode, int *err);
/* Appends the option's value as a literal of type `valuetype` (dorv_type_t). */
typedef void (*db_func_appendquoted_t)(DBH *dbh, vbuf_t *out, const struct dorv_option_s *option,
                                       int valuetype);
/* Appends text given in `charcode` as a quoted string literal. */
typedef void (*db_func_appendtext_t)(DBH *dbh, vbuf_t *out, const char *text, int len,
                                     int charcode);
/* 1 when the driver appended the word. */
typedef int (*db_func_appendsql_t)(DBH *dbh, vbuf_t *out, int word);
typedef void (*db_func_appendid_t)(DBH *dbh, vbuf_t *out, const char *table);

/* One DB section. The texts are owned; `lock` guards them, `addresses` and `port` while they are
 * read or rewritten (opening a connection, a refresh). The driver functions are set once, at
 * creation. */
typedef struct dbprofile_s {
  db_type_t type;
  int instances; /* INSTANCES: the pool's maximum at creation; a refresh only records it */
  int charset;   /* code of the database's text: 32 once the MySQL driver connected */
  int write_concern;
  int schema_version;
  char *dbtype;     /* TYPE as written */
  char *name;       /* the section name; also the pool's name */
  char *host;       /* HOST, or the host last connected to */
  char *dbname;     /* DBNAME */
  char *username;   /* USERNAME */
  char *password;   /* PASSWORD: never logged */
  char *socket;     /* SOCKET: a local socket path */
  char *pluginname; /* PLUGIN */
  char *replicaname;
  mutex_t *lock;
  pbuf_t addresses; /* owned url_t: HOST and PORT first (when HOST is given), then each ADDRESS */
  vbuf_t port;      /* PORT as written, "3306" by default */
  pool_t *dbhs;     /* the handles */
  db_func_init_t func_init;
  db_func_appendquoted_t func_appendquoted;
  db_func_appendsql_t func_appendsql;
  db_func_appendid_t func_appendid;
  db_func_close_t func_close;
  db_func_exec_t func_exec;
  char *credit_service_name;            /* CREDIT_SERVICE */
  db_func_appendtext_t func_appendtext; /* strings; NULL: the generic quoting */
  /* One for the registry's hold plus one per live handle: a handle still out when the profile is
   * removed (a shutdown under running threads) keeps the profile until it comes back. */
  int refs;
} dbprofile_t;

/* Fills a profile's driver functions; called with NULL when the registrar list is freed.
 * Takes nothing; runs before the profile is shared. */
typedef void (*db_registrar_t)(dbprofile_t *profile);

typedef struct db_registrar_entry_s {
  int type;
  char *dbtype;
  db_registrar_t registrar;
} db_registrar_entry_t;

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
/* The external service named by CREDIT_SERVICE, or NULL. Takes the profile's lock. */
struct service_s *db_get_credit_service(dbprofile_t *profile);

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
 * are quoted generically: "'" doubled and "\" preceded by "\", which is safe under every sql_mode
 * but keeps a doubled backslash under NO_BACKSLASH_ESCAPES. */
void db_appendquoted(DBH *dbh, vbuf_t *out, const struct dorv_option_s *option, int valuetype);
void db_appendstring2(DBH *dbh, vbuf_t *out, const char *text, int len);
void db_appendstring(DBH *dbh, vbuf_t *out, const char *text);
void db_appendstring3(DBH *dbh, vbuf_t *out, const char *text, int len, int charcode);
void db_appendsql(DBH *dbh, vbuf_t *out, int word);
void db_appendid(DBH *dbh, vbuf_t *out, const char *table);
void db_appendtablename(vbuf_t *out, const char *name);
/* Generic quoting of an integer, a time (local, 'YYYY-MM-DD hh:mm:ss') and a byte string. */
void db_appendquoted_int64(vbuf_t *out, int64_t value);
void db_appendquoted_time(vbuf_t *out, time_t t);
void db_appendquoted_generic(vbuf_t *out, const char *text, int len);
/* Generic quoting of a present option's value by `valuetype` (strings as they are). */
void db_appendquoted_generic_option(vbuf_t *out, const struct dorv_option_s *option, int valuetype);

/* Results (db.cpp: no profile needed). dbresult_create: an empty result. dbresult_free frees the
 * rows, values and column names (NULL: nothing); dbresult_free_ptr also clears the variable.
 * dbresult_fetchrow: the next row, or NULL after the last. dbresult_colname: the name of column
 * i, or NULL. */
dbresult_t *dbresult_create(void);
void dbresult_free(dbresult_t *result);
void dbresult_free_ptr(dbresult_t **presult);
dbrow_t dbresult_fetchrow(dbresult_t *result);
const char *dbresult_colname(const dbresult_t *result, int i);
/* Gives the result `nrows` rows of `nfields` values, every value NULL, for a driver to fill
 * (rows[i][j] = an owned vbuf_t, or NULL for SQL NULL and empty values). */
void dbresult_setrows(dbresult_t *result, int nrows, int nfields);
/* A row for plug-in drivers: a list of field buffers (vbuf_t *), freed with it. */
pbuf_t *db_row_create(void);
void db_row_free(pbuf_t *row);

/* The summary of a result as the database log writes it (password-like columns masked). */
void dbresult_summary(const dbresult_t *result, vbuf_t *out);
/* Appends text for a log line: line breaks and other control bytes as escapes (\n, \r, \xHH), so
 * no value can start a line of its own. */
void db_append_logsafe(vbuf_t *out, const char *text, int len);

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
