/* Connecting, failure and retry of instances: the retry values after a failure and the common
 * failure path of the session loops.
 *
 * TODO(stand-in): the sessions issue builds connecting, failure and retry (retry schemes, the
 * mail-domain pause, connector_handle_failed). Until then the retry values always come from the
 * connector's RETRYTIME, MAXFAILEDCONNECTS and MAXFAILEDSLEEP (or its driver's
 * func_update_retries), and a failed entry goes straight to connector_retry_or_terminate. */
#ifndef KYT_CONNECTOR_CONNECTORCONNECT_H
#define KYT_CONNECTOR_CONNECTORCONNECT_H

#include <kyt/qetype.h>
#include "connector/connectortype.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Chooses the instance's retry values for a failure of `level` (0 connection, 1 message),
 * `command` and `status`, remembering the three in lastlevel, lastcommand and lasterror. NULL
 * instance or connector: nothing. Call from the instance's own thread or while it is paused. */
void connector_update_retries(connectorchild_t *cc, int level, int command, int status);
/* The failure path: retry values, the entry (NULL: none) taken off the instance and given back
 * for retry or finished. The entry is the callee's. */
void connector_update_and_fail(connectorchild_t *cc, QE *qe, int level, int event, int flags,
                               int status);

#ifdef __cplusplus
}
#endif

#endif
