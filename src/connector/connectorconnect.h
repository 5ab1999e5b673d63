/* Connecting, failure and retry of instances: retry schemes and the retry values they give a
 * failure, recording a failure for the session thread, the common failure path with the
 * ERROR_LIMIT filter, pauses that hold the whole connector, the long pause with a reroute after
 * too many failed connects, and closing a connection.
 *
 * Thread safety: every function that takes an instance runs in that instance's session thread
 * (or while it is paused), except connector_mark_fail, which the reader calls. The connector's
 * hold is read and written from any thread without a lock. */
#ifndef KYT_CONNECTOR_CONNECTORCONNECT_H
#define KYT_CONNECTOR_CONNECTORCONNECT_H

#include <sys/time.h>

#include <kyt/qetype.h>
#include "connector/connectorview.h"
#include "foundation/url.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Retry decision bits of `retryflags` and of a scheme line. */
#define RETRY_FLAG_RETRY 0x1          /* the failed entry is retried */
#define RETRY_FLAG_PAUSE_DOMAIN 0x2   /* pause the mail domain (mail-exchanger mode) */
#define RETRY_FLAG_FAILEDCONNECT 0x4  /* count a failed connect and pause the connector */
#define RETRY_FLAG_ANY_ERROR 0x4000   /* the line's error range is "*" */
#define RETRY_FLAG_ANY_COMMAND 0x8000 /* the line's command range is "*" */

/* Failure flag: the failure is never counted as a failed connect. */
#define CONNECTOR_FAIL_NOCOUNT 0x2000000
/* Failure flag: no connector-log line of the failure's event (a connect that found every address
 * paused: the pause has its one line, see ct_make_connection). */
#define CONNECTOR_FAIL_QUIET 0x8000000

/* One retry-scheme line. */
typedef struct retryinfo_s {
  int32_t level; /* 0 connection, 1 message */
  int32_t command_low;
  int32_t command_high;
  int32_t error_low;
  int32_t error_high;
  int32_t retrytime; /* seconds */
  int32_t connects;  /* failed connects before the long pause; 0 or less: never */
  int32_t maxsleep;  /* seconds of the long pause */
  int32_t maxconnects;
  int32_t flags; /* RETRY_FLAG_* */
  struct timeval holddelay;
} retryinfo_t;

/* Parses one trimmed scheme line into *ri. 0 ok, -1 fewer than three fields or a malformed
 * range (the caller stops reading the file). Neither may be NULL. */
int connector_retryscheme_load_line(const char *line, retryinfo_t *ri);
/* Appends the lines of `filename` (absolute, or under the installation directory) to *list
 * (created on first use; items are retryinfo_t, freed with the list). A line that fails to parse
 * stops that file; lines before it stay. Returns the reader's result (0 ok). */
int connector_retryscheme_load(list_t **list, const char *filename);
/* Loads each name of `names` (char *; NULL or empty: none) in order into one list; NULL when no
 * line was read. */
list_t *connector_retryscheme_loadlist(const pbuf_t *names);
void connector_retryscheme_destroy(list_t *list);
/* 1 when the line matches a failure of level, command and status. */
int connector_match_retryinfo(const retryinfo_t *ri, int level, int command, int status);

/* Chooses the instance's retry values for a failure of `level` (0 connection, 1 message),
 * `command` and `status`, remembering the three in lastlevel, lastcommand and lasterror: the
 * first matching line of the connector's retry scheme, else the connector's RETRYTIME,
 * MAXFAILEDCONNECTS and MAXFAILEDSLEEP changed by the driver's func_update_retries. Never holds
 * the connector: that waits for the failure path's ERROR_LIMIT check. NULL instance or connector:
 * nothing. */
void connector_update_retries(connectorchild_t *cc, int level, int command, int status);
/* The failure path: retry values, the entry (NULL: none; the callee's) taken off the instance and
 * given back for retry or finished, then connector_handle_failed. From the reader thread the
 * failure is only recorded (connector_mark_fail). */
void connector_update_and_fail(connectorchild_t *cc, QE *qe, int level, int event, int flags,
                               int status);
/* A connection failure (level 0) of the session thread; from the reader only recorded. */
void connector_connect_error(connectorchild_t *cc, QE *qe, int event, int flags, int status);
/* The same with the operator's text of the cause beside the status on the event line ("connection
 * refused", "TLS verify failed: hostname mismatch"; NULL or "": the status alone). The text is
 * the caller's; not kept. */
void connector_connect_error_text(connectorchild_t *cc, QE *qe, int event, int flags, int status,
                                  const char *reason);
/* Records a failure (status 0: nothing) for the session thread, which handles it at its next
 * pass (connector_reader_has_failed). The entry (NULL allowed) is held by the record. Takes
 * `threadlock`; safe from any thread. */
void connector_mark_fail(connectorchild_t *cc, QE *qe, int level, int event, int status);
/* Failure handling after the retry values are chosen: the ERROR_LIMIT filter, a gentle close, the
 * failed-connect count, the pause or the long pause. */
void connector_handle_failed(connectorchild_t *cc, int event, int flags, int status);
/* Long pause: count back to 0, disconnect, state error, a MAXFAIL event, reroute the queue,
 * hold the connector for `maxfailedsleep`. */
void connector_handle_maxfailed(connectorchild_t *cc);
/* Sets `maxfailedtime` to now + seconds and raises the connector's hold to it. */
void connector_pause(connectorchild_t *cc, int seconds);

/* The connector's hold (monotonic): no connect or send before it; {0, 0} none. */
struct timeval connector_holduntil(const connector_t *c);
/* Sets the hold; {0, 0} clears it. */
void connector_set_holduntil(connector_t *c, struct timeval until);
/* Session-loop step in state error: 1 (after a pause of up to a second) while `maxfailedtime` is
 * ahead; else clears the error, sets idle and returns 0. */
int connector_maxfailsleep(connectorthread_t *ct);
/* A read succeeded: an unconfirmed connection is confirmed and `failedconnects` goes to 0. Takes
 * `threadlock`. */
void connector_readok(connectorchild_t *cc);

/* Closes the connection now: the current entry goes to retry or failure, operations are flushed,
 * the user logged out, the instance idle and no longer counted in use, a modem line hung up (an
 * incoming one stays open and locked for the next call), the unmatched delivery reports and the
 * mail domain released. A session that had a connection gets its disconnection line and DISCONNECT
 * event. An incoming connector, or one with TCPSOURCEPORT, then holds new connections for
 * REFRESH_SLEEP (connector_set_refresh_sleep). Session thread. */
void connector_disconnect(connectorchild_t *cc);
/* Asks a live reader to stop and waits for it (at most the gentle-close wait), then
 * connector_disconnect. */
void connector_gentleclose(connectorchild_t *cc);
/* The gentle-close wait in ms (default 9000; 0 restores it): tests shorten it. */
void connector_set_gentleclose_wait(int ms);

/* The waits of connecting and closing all, each a parameter tests shorten. */
typedef struct connector_connect_timing_s {
  int waitfor_ms;           /* for the WAITFOR text after connecting (30000) */
  int connect_timeout;      /* seconds per address alternative (60) */
  int mx_timeout;           /* seconds per mail-exchanger address (15) */
  int closeall_op_rounds;   /* rounds waiting for outstanding operations (50) */
  int closeall_idle_rounds; /* rounds waiting for instances to go idle (200) */
  int closeall_round_ms;    /* length of one round (100) */
} connector_connect_timing_t;
/* Sets the waits (NULL restores the defaults). Set before the threads that use them run. */
void connector_set_connect_timing(const connector_connect_timing_t *timing);
/* The general REFRESH_SLEEP in seconds (default 0: none): after a disconnect of an incoming
 * connector, or of one with TCPSOURCEPORT, its new connections wait that long for the old sockets
 * to close. Set by the configuration pass. */
void connector_set_refresh_sleep(int seconds);

/* Connecting. Each returns 0 when connected, -1 when the connect failed (the failure is already
 * reported). connector_connect2 connects to `url` (NULL: the instance's mail domain or none) for
 * `qe` (NULL allowed); connector_connect_ct to `full_url` with the current entry, releasing the
 * mail domain on failure; connector_connectqe for an entry (entries carry no address of their own
 * yet: `full_url`); connector_connecturl to `url`, else `full_url`; connector_connect with a
 * temporary context. A connector with SIMULATE connects like any other: simulation is the
 * drivers' business (an SMTP session resets instead of sending data), never a connect without
 * I/O. Session thread only. */
int connector_connect(connectorchild_t *cc);
int connector_connect_ct(connectorthread_t *ct);
int connector_connectqe(connectorthread_t *ct, QE *qe);
int connector_connecturl(connectorthread_t *ct, url_t *url);
int connector_connect2(connectorthread_t *ct, url_t *url, QE *qe);
/* The transport connection: a socket (or the modem line's descriptor), or -1 after the failure
 * was reported. *host and *port receive owned copies (ovk_free) of the peer's host and port text
 * on success; either pointer may be NULL. TCP alternatives are tried in the URL's order through
 * their circuit breakers; a mail-exchanger connector tries the addresses of its mail domain. A try
 * that finds every alternative paused by its breaker fails without a connector-log line of its
 * own: the connector's tries during one pause are counted and logged as one CONNECT error line
 * (reason "every address paused, <n> tries") at the next try that reaches an address. */
int ct_make_connection(connectorthread_t *ct, url_t *url, char **host, char **port);
/* A connection failure for every entry of `qes` (QE *; the entries are the callee's, the list
 * stays the caller's and is emptied): retry values, each entry back for retry, then
 * connector_handle_failed. */
void connector_connect_error_list(connectorchild_t *cc, list_t *qes, int event, int flags,
                                  int status);
/* Drops a login (18) or raw (19) current entry that caused a connect: taken off the instance and
 * freed; other entries stay. */
void connector_clear_connect_qe(connectorchild_t *cc);
/* Asks the session to close and reconnect (the bounce bit). Any thread. */
void cc_bounce(connectorchild_t *cc);
/* Operator close: mode 0 open, 1 close, 2 bounce (instance -1: every instance, or those whose
 * logged-in user is `username` when given). 0, or 5 for a missing connector, instance or unknown
 * mode. Modes 0 to 2 save the connector state, so a forced close survives a restart. Any thread:
 * acts through flags and wake-ups. Takes `childlock` (mode 2). */
int connector_force_close(connector_t *c, int mode, int instance, const char *username);
/* Closes every connection (refresh and shutdown); with `terminate` the instance threads end.
 * Without it (a refresh) the close is gentle: no instance takes a new entry, every window is
 * answered (for the rounds of closeall_op_rounds), then an outgoing session logs out and closes
 * once its logout is answered, reading and answering what the peer writes meanwhile, and an
 * incoming session stops reading and closes once the answers to what it read are written; a
 * session still open after the rounds of closeall_idle_rounds is cut. `initiator` (NULL allowed)
 * is neither closed nor waited for, nor is a session that began after the close was asked. Closed
 * connections never count as failed connects; STATIC is cleared until the next configuration.
 * Any thread. */
void connector_gentlecloseall(int terminate, connectorchild_t *initiator);
/* 1 while connector_gentlecloseall runs: no instance without a proxy partner takes an entry to
 * send, and no outgoing instance starts a new session (the queue would fill its window again, only
 * to be cut by the close). Any thread. */
int connector_closing_all(void);

#ifdef __cplusplus
}
#endif

#endif
