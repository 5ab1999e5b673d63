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
 * The types, results and generic quoting are here (db.cpp, shared with the tools); profiles, their
 * pools, statements and the driver-dispatched quoting are in dbprofile.h (the server's).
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
/* 1 when the server reads "\" in a string literal on the handle's connection as an escape, 0
 * when it reads it as itself (MySQL's NO_BACKSLASH_ESCAPES), as the connection last reported. */
typedef int (*db_func_backslash_escapes_t)(DBH *dbh);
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
  /* The connection's rule for "\" that the generic quoting follows; NULL: escapes assumed */
  db_func_backslash_escapes_t func_backslash_escapes;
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

/* Generic quoting of an integer, a time (local, 'YYYY-MM-DD hh:mm:ss') and a byte string. The
 * string doubles "'", and "\" too, which is safe under every sql_mode but keeps a doubled
 * backslash where the server reads "\" as itself; db_appendquoted_generic2 doubles "\" only with
 * `backslash_escapes`. */
void db_appendquoted_int64(vbuf_t *out, int64_t value);
void db_appendquoted_time(vbuf_t *out, time_t t);
void db_appendquoted_generic(vbuf_t *out, const char *text, int len);
void db_appendquoted_generic2(vbuf_t *out, const char *text, int len, int backslash_escapes);
/* Generic quoting of a present option's value by `valuetype` (strings as they are). */
void db_appendquoted_generic_option(vbuf_t *out, const struct dorv_option_s *option, int valuetype);

/* Results (no profile needed). dbresult_create: an empty result. dbresult_free frees the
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
#endif

#endif
