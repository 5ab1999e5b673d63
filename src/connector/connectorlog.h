/* The connector event log: one line per connection, login, message received or sent, rejection
 * and the like, in the file "connector." followed by the connector's name.
 *
 * TODO(stand-in): the connector-logs issue builds the event log: the entry's options in the line,
 * the connectorlog table, the driver library's silencing bit and the PDU log. Until then a line
 * holds the time stamp, the instance, the event, OK or ERR and the flag, code and reason details.
 */
#ifndef KYT_CONNECTOR_CONNECTORLOG_H
#define KYT_CONNECTOR_CONNECTORLOG_H

#include "connector/connectortype.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Events, by the number stored in the log table. */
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

/* The details of one event line. */
typedef struct logdata_s logdata_t;

/* A record with the flags, the code and (create2) a copy of the reason (NULL or empty: none);
 * owned by the caller until handed to connector_log. */
logdata_t *logdata_create1(int flags, int errcode);
logdata_t *logdata_create2(int flags, int errcode, const char *reason);
void logdata_free(logdata_t *ld);
/* The event's name ("RECEIVE"), or "" for a number without one. */
const char *connector_eventname(int event);
/* Writes the event line of the instance when the connector's LOGLEVEL admits `level`, and frees
 * the record either way. A NULL instance writes nothing. Any thread. */
void connector_log(int level, connector_event_t event, connectorchild_t *cc, logdata_t *ld);

#ifdef __cplusplus
}
#endif

#endif
