/* The MySQL/MariaDB driver of database profiles (db.h), on MariaDB Connector/C.
 *
 * A connection is opened over the profile's addresses in turn (url_perform: alternatives, round
 * robin, circuit breakers; when every circuit is open the first address is tried all the same),
 * or over SOCKET, with the character set utf8mb4 (the profile's text is UTF-8, code 32), the
 * client's automatic reconnect off, and connect, read and write time-outs below the panic limit.
 * Server certificates are never left unchecked: the driver adds no TLS setting of its own.
 *
 * Statements are repeated for these server errors: 1047 up to 60 more times a second apart; a
 * deadlock (1213) once at once; a lost connection (2006, 2013, 2055, 1927 a killed connection,
 * 1053 a server shutting down, 4031 MySQL's idle disconnect) once after reconnecting. A statement
 * that the server executed before the connection broke is thus executed again: an INSERT without
 * a unique key may be stored twice (callers that must not repeat a change use unique keys).
 *
 * A connection that was open and cannot be opened again within the panic limit (15 seconds) ends
 * the process: CRITICAL "<function>: DB profile <name> can't be reopened. Panic exit.", the logs
 * flushed, _exit(1) (no static destructors under live threads).
 *
 * Thread safety: the functions of a handle run in the thread that holds it; the parameters are set
 * before any thread uses the driver. */
#ifndef KYT_MESSAGE_DB_MYSQL_H
#define KYT_MESSAGE_DB_MYSQL_H

#include "message/dbprofile.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registers DB_TYPE_MYSQL as "MYSQL" and initialises the client library; call once at start-up,
 * before threads exist. The registrar's NULL call (db_clear_registrars) ends the client library. */
void db_mysql_register(void);

/* The waits of the driver; tests shorten them. */
typedef struct db_mysql_params_s {
  int panic_ms;            /* reopening a lost connection gives up after this long: 15000 */
  int reopen_pause_ms;     /* between two reopening attempts: 1000 */
  int retries_1047;        /* repeats of a statement answered with 1047: 60 */
  int retry_1047_pause_ms; /* before each: 1000 */
  int connect_timeout;     /* seconds: 5 */
  int read_timeout;        /* seconds the server may stay silent within a statement: 10 */
  int write_timeout;       /* seconds: 10 */
} db_mysql_params_t;

/* NULL restores the defaults. */
void db_mysql_set_params(const db_mysql_params_t *params);
void db_mysql_get_params(db_mysql_params_t *params);

/* Test seam: called before each execution of a statement; a non-zero result is taken as the
 * server's error number for that execution, which then does not reach the server. NULL: none. */
typedef int (*db_mysql_fault_t)(const char *sql);
void db_mysql_set_fault(db_mysql_fault_t fault);

#ifdef __cplusplus
}
#endif

#endif
