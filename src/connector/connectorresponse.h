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

/* Send-outcome flag of connector_after_send: every part of the entry was acknowledged. */
#define CONNECTOR_SEND_ACKED 0x1000000

/* Matches and records one response of the peer: `trn` of the sent operation, `operation`
 * (DORV_SMSCOP_*), `status` 0 for success, `smscid` the message centre's id (NULL or empty:
 * none), `respstatus` for hooks, `errtext` (NULL: none); with `may_be_deleted` an unknown trn is
 * not worth a line. The part is counted on its entry under the entry's lock; the response that
 * answers the last part decides the entry (connector_after_send). Wakes the instance. Called by
 * the drivers' readers (any thread of the instance).
 * TODO(stand-in): the responses issue adds the adaptive-window count, the delivery-report and
 * post-response hooks and the reference counting that keeps an entry alive while a response for
 * it is being handled. */
void connector_handle_response(struct connectorthread_s *ct, int32_t trn, int operation, int status,
                               const char *smscid, int respstatus, const char *errtext,
                               int may_be_deleted);
/* The status an answered entry ends with: DORV_STATUS_FAILED without CONNECTOR_SEND_ACKED, else
 * DORV_STATUS_RELAYED with DLR_SUPPORT (the next hop reports), else DORV_STATUS_DELIVERED. */
int connector_dorv_status_after_send(struct connectorthread_s *ct, int flags);
/* Decides an entry whose parts were all answered (`flags` CONNECTOR_SEND_ACKED when none failed):
 * a failure goes to connector_retry_or_terminate with `status` and `text`, a success is finished
 * as delivered or relayed, its next-hop id recorded for NODLR. The entry is the callee's. 0, or
 * connector_retry_or_terminate's result.
 * TODO(stand-in): the responses issue adds the after-send plug-ins, the transaction-rate counters
 * and the mail domain's sent count. */
int connector_after_send(struct connectorthread_s *ct, QE *qe, int operation, int status,
                         const char *text, int flags);

#ifdef __cplusplus
}
#endif

#endif
