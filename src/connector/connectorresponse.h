/* What becomes of an entry after a send or a failure: retried or finished for good.
 *
 * TODO(stand-in): the responses issue builds the retry scheme and termination (merged parts,
 * reports, charging, synchronous answers). Until then a failed entry is not retried but finished
 * as failed, and finishing sets STATUS, the route log, the delivery report and the connector-log
 * event, then frees the entry (also from the queue-entry store). */
#ifndef KYT_CONNECTOR_CONNECTORRESPONSE_H
#define KYT_CONNECTOR_CONNECTORRESPONSE_H

#include <kyt/qetype.h>

#ifdef __cplusplus
extern "C" {
#endif

struct connectorchild_s;
struct connectorthread_s;

/* Retries or finishes an entry that failed on the instance: REASON (status above 0) and
 * REASONTEXT (non-empty text) are set on it. `operation` (DORV_SMSCOP_*, 0 none), `event`
 * (connector_event_t) and `flags` describe the failure. 0. The entry is the callee's. */
int connector_retry_or_terminate(struct connectorchild_s *cc, QE *qe, int operation, int event,
                                 int flags, int status, const char *text);
/* Finishes an entry for good with `status` (DORV_STATUS_*), writing its route-log status, its
 * delivery report when one is wanted and its connector-log event (`errcode`, `text` may be NULL),
 * and frees it. NULL entry: nothing. */
void connector_terminateqe2(struct connectorchild_s *cc, QE *qe, int event, int flags, int status,
                            int errcode, const char *text);

/* Matches and records one response of the peer: `trn` of the sent operation, `operation`
 * (DORV_SMSCOP_*), `status` 0 for success, `smscid` the message centre's id (NULL: none),
 * `respstatus` for hooks, `errtext` (NULL: none); with `may_be_deleted` an unknown trn is not
 * worth a line. Called by the drivers' readers.
 * TODO(stand-in): the responses issue builds matching, parts and outcomes; until then the sent
 * operation is taken off the list and its entry finished as delivered or failed. */
void connector_handle_response(struct connectorthread_s *ct, int32_t trn, int operation, int status,
                               const char *smscid, int respstatus, const char *errtext,
                               int may_be_deleted);

#ifdef __cplusplus
}
#endif

#endif
