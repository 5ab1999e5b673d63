/* The connector logs.
 *
 * Event log: one line per connection, login, logout, message received or sent, query, delete,
 * rejection, truncation, plug-in refusal, expiry or failure, in the file "connector." followed by
 * the connector's name (no prefix: the line carries its own time stamp), and, when the global
 * database profile exists and the event's bit is in the connector's LOGDB_EVENTS mask, one row of
 * the table `connectorlog`. A line is
 *   <stamp> (<instance>) <EVENT> OK|ERR[ (<details>)][ <key>:<value>]...
 * with the details begin, end, query, delete, modify, dlr, notification, orphaned, pdu=n/m and
 * info="<code>[ <reason>]" in that order, and the entry's options in record order. A line is at
 * most 2047 bytes with its line feed: a longer one is cut and still ends with the line feed.
 * Text from outside (reasons, option values written as text) has its control bytes and DEL
 * written as "\xNN" and a backslash as "\\", so that no value can end the line or pass for
 * another; the values of PASSWORD, NEWPASSWORD and AUTHCODE, the credentials of an Authorization
 * header in HTTP_HEADERS and every value of a login entry (MSGTYPE 18) are written as "***".
 *
 * PDU log: the file "pdu." followed by the connector's name (INFO lines of the PDU facility,
 * admitted by the connector's LOGLEVEL) and the table `pdulog`; connector_logpdu says which of
 * the two an instance writes. Drivers write their lines for each unit read or written through
 * connector_logpdu_line and connector_logpdu_db, and pass login PDUs with the password field
 * already masked. The connection lines (connect, accept, refusal, disconnect) are written here.
 *
 * SQL: every value, the connector name included, is quoted by the connection of the statement's
 * own pooled handle, and a failing statement loses its row only: the file line is written first.
 *
 * Every function may be called from any thread, holding any connector lock: the log manager's
 * locks and the database pool's come after them. */
#ifndef KYT_CONNECTOR_CONNECTORLOG_H
#define KYT_CONNECTOR_CONNECTORLOG_H

#include <time.h>

#include <kyt/connectorinfo.h>
#include <kyt/qetype.h>
#include <kyt/vbuftype.h>
#include "connector/connectorview.h"
#include "foundation/log.h"
#include "foundation/tcp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Events, by the number stored in the log table (`smscop`). */
typedef enum connector_event_e {
  CONNECTOR_EVENT_CONNECT = 0,
  CONNECTOR_EVENT_DISCONNECT = 1,
  CONNECTOR_EVENT_LOGIN = 2,
  CONNECTOR_EVENT_LOGOUT = 3,
  CONNECTOR_EVENT_SEND = 4,
  CONNECTOR_EVENT_RECEIVE = 5,
  CONNECTOR_EVENT_TRUNCATE = 6,
  CONNECTOR_EVENT_REJECT = 7,
  CONNECTOR_EVENT_EXECFAIL = 8,
  CONNECTOR_EVENT_MAXFAIL = 9,
  CONNECTOR_EVENT_EXPIRE = 10,
  CONNECTOR_EVENT_FILTER = 11,
  CONNECTOR_EVENT_PLUGIN = 12,
  CONNECTOR_EVENT_PACKET = 13,
  CONNECTOR_EVENT_QUERY = 14,
  CONNECTOR_EVENT_DELETE = 15
} connector_event_t;

/* Bits of a record's flags. */
#define LOGDATA_OK 0x1
#define LOGDATA_ORPHANED 0x2
#define LOGDATA_DLR 0x4
#define LOGDATA_NOTIFICATION 0x8
#define LOGDATA_BEGIN 0x10
#define LOGDATA_END 0x20
#define LOGDATA_QUERY 0x40
#define LOGDATA_DELETE 0x80
#define LOGDATA_MODIFY 0x200

/* Bits of the LOGDB_EVENTS mask: one per event number. */
#define LOGDB_EVENTS_CONNECT 0x3    /* CONNECT, DISCONNECT */
#define LOGDB_EVENTS_LOGIN 0xc      /* LOGIN, LOGOUT */
#define LOGDB_EVENTS_MESSAGE 0x3ff0 /* SEND to PACKET */
#define LOGDB_EVENTS_ALL (-1)

/* Bits of connector_logpdu's answer. */
#define CONNECTOR_LOGPDU_FILE 0x1
#define CONNECTOR_LOGPDU_DB 0x2

/* The longest event line, its line feed included. */
#define CONNECTOR_LOG_LINE_MAX 2047

/* The details of one event line. */
typedef struct logdata_s {
  int32_t errcode;       /* shown in info="..." and stored as `retcode` */
  int32_t flags;         /* LOGDATA_* */
  const char *reason;    /* borrowed; NULL when none */
  QE *qe;                /* the entry the event concerns; borrowed; NULL none */
  struct qepdu_s *qepdu; /* the unit the event concerns; borrowed; NULL none */
  vbuf_t *udhbuf;        /* owned, freed with the record */
  vbuf_t notebuf;        /* the line up to its options: the row's `reason`; starts in notedata */
  char notedata[1024];
} logdata_t;

/* A record with the flags and code (and the reason: NULL or empty is none). The reason is
 * borrowed: it must live until the record is handed to connector_log (or freed), which is why
 * callers create the record in the call's argument list. The record is the caller's until handed
 * to connector_log, connector_log_qe or connector_log_qepdu, which always free it; logdata_free
 * frees an unused one (NULL is ignored). Each thread keeps one freed record for its next one, so
 * a line refused by the level costs no allocation. */
logdata_t *logdata_create1(int flags, int errcode);
logdata_t *logdata_create2(int flags, int errcode, const char *reason);
void logdata_free(logdata_t *ld);

/* The event's name ("RECEIVE"), or "" for a number without one. Static text. */
const char *connector_eventname(int event);

/* Writes the event line (and the connectorlog row) of the instance when its connector's LOGLEVEL
 * admits `level` (a level 0 to 6, or a flags byte whose low four bits are the level) and its
 * driver library has not silenced the event log; frees the record either way. A NULL instance or
 * one without a connector writes nothing. */
void connector_log(int level, connector_event_t event, connectorchild_t *cc, logdata_t *ld);
/* Attaches the entry (NULL: none) and logs at INFO, adding the type's detail: delivery report
 * (MSGTYPE 5) dlr, query response (15) query, delete response (16) delete, modify (17) modify. A
 * tunnelled delivery report (20) is never logged. */
void connector_log_qe(connectorchild_t *cc, connector_event_t event, QE *qe, logdata_t *ld);
/* Attaches the unit and its entry and logs event SEND at INFO. */
void connector_log_qepdu(connectorchild_t *cc, struct qepdu_s *qepdu, logdata_t *ld);

/* Formats the line of `event` stamped `stamp` into `line` (room for `size` bytes, at most
 * CONNECTOR_LOG_LINE_MAX + 1 used) and returns its length; the text up to the options is also
 * appended to ld->notebuf. The instance may be NULL (instance -1, no connector settings). */
int logdata_printon(connectorchild_t *cc, logdata_t *ld, int event, const char *stamp, char *line,
                    int size);
/* Inserts the connectorlog row of the event at `when` on a handle of the global profile; nothing
 * without one. */
void logdata_savedb(connectorchild_t *cc, logdata_t *ld, int event, time_t when);

/* 0 when the plug-in connection record's level is below the level of `flags`, else 1 (1 for
 * NULL). */
int connectorinfo_logcheck(const connectorinfo_t *info, int flags);

/* Where the instance's PDU lines go: CONNECTOR_LOGPDU_FILE when LOGLEVEL is above INFO or the
 * connector has PDULOG, CONNECTOR_LOGPDU_DB when it has PDULOGDB and the global profile exists.
 * PDULOGDB without the global profile is reported once (WARNING) and switched off for the
 * connector until its next configuration. 0 for NULL. Reads the flag words without a lock; takes
 * `flaglock` only to switch PDULOGDB off. */
int connector_logpdu(connectorchild_t *cc);
/* One INFO line of the PDU facility to the instance's "pdu." file, admitted by its connector's
 * LOGLEVEL and rotated by its rotation settings; the text is the caller's format, which by
 * convention begins with the instance name. Nothing for NULL. */
void connector_logpdu_line(connectorchild_t *cc, const char *format, ...) XLOG_PRINTF(2, 3);
/* Inserts a pdulog row: `incoming` 1 for a unit read (R), 0 for one written (W); trn and status
 * are left out when negative; the texts may be NULL (empty). Nothing without the global profile
 * or an instance. */
void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const char *operation, const char *pdu);
/* The connection line of a CONNECT (0) or DISCONNECT (1) event, to the destinations of
 * connector_logpdu; other events write nothing. `error` 0 is success, a negative one an errno
 * value negated, a positive one a result code. `remoteip`, `remoteport` and `tlsversion` may be
 * NULL or empty; `addr` (may be NULL) is the socket address actually reached, shown when its
 * numeric text differs from `remoteip`. */
void connector_logpdu_connection(connectorchild_t *cc, int event, int incoming, int error,
                                 const char *remoteip, const kyt_ipaddr_t *addr,
                                 const char *remoteport, const char *tlsversion);

/* Once at start (connector_init): the connectors' rotation participant and their way of writing
 * the first occurrence of a repeated instance text. connector_log_shutdown withdraws the
 * participant before the connectors go (connectors_clear). Both idempotent. */
void connector_log_init(void);
void connector_log_shutdown(void);

#ifdef __cplusplus
}
#endif

#endif
