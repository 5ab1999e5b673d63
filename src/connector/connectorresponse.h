/* What becomes of an entry after it was sent: responses matched to their units and counted on the
 * entry, the outcome decided once every part is answered, the retry scheme's verdict on a
 * failure, and finishing (route log, connector log, delivery report, charge, free). The same
 * finishing ends entries that are deleted by id, rejected by routing or ended by plug-ins.
 *
 * Ownership: an entry handed to connector_after_send, connector_retry_or_terminate,
 * retryornotbusy or the terminate functions is the callee's: it is requeued or freed there.
 *
 * Threads: responses are matched in the instance's reader thread while the session thread
 * writes; the entry's `lock` makes counting a part and the completion test one step, so exactly
 * one response decides an entry. Every sent operation holds a reference on its entry, so a
 * response that took its operation off the list before a disconnect or an expiry finished the
 * entry still finds it in memory, sees it finished and drops the answer as one that came too late.
 * Finishing runs in whatever thread ends the entry and takes `opssent_lock` and the pending lists'
 * locks only briefly, never nested. */
#ifndef KYT_CONNECTOR_CONNECTORRESPONSE_H
#define KYT_CONNECTOR_CONNECTORRESPONSE_H

#include <kyt/qetype.h>
#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct connectorchild_s;
struct connectorthread_s;

/* Send-outcome flag of connector_after_send: every part of the entry was acknowledged. */
#define CONNECTOR_SEND_ACKED 0x1000000
/* Failure flag of the terminate functions: the entry is a part merged into another on reception;
 * it is finished without a connector-log line, delivery report or charge of its own. */
#define CONNECTOR_TERMINATE_MERGED_PART 0x4000000

/* Matches and records one response of the peer: `trn` of the sent operation, `operation`
 * (DORV_SMSCOP_*), `status` 0 for success, `smscid` the message centre's id (NULL or empty:
 * none), `respstatus` for the completion hooks, `errtext` (NULL: none); with `may_be_deleted` an
 * unknown trn is not worth a line. The part is counted on its entry under the entry's lock; the
 * response that answers the last part decides the entry (connector_after_send). A response whose
 * entry was finished meanwhile is logged as not found. Wakes the instance. Called by the drivers'
 * readers (any thread of the instance). Takes `opssent_lock`, then the entry's lock. */
void connector_handle_response(struct connectorthread_s *ct, int32_t trn, int operation, int status,
                               const char *smscid, int respstatus, const char *errtext,
                               int may_be_deleted);
/* The status an answered entry ends with: DORV_STATUS_FAILED without CONNECTOR_SEND_ACKED, else
 * DORV_STATUS_RELAYED with DLR_SUPPORT (the next hop reports), else DORV_STATUS_DELIVERED. */
int connector_dorv_status_after_send(struct connectorthread_s *ct, int flags);
/* Decides an entry whose parts were all answered (`flags` CONNECTOR_SEND_ACKED when none failed):
 * the mail domain's sent count, the after_send plug-ins, the transaction-rate counters (by the
 * part total); a failure goes to connector_retry_or_terminate with `status` and `text`, a success
 * is finished as delivered or relayed, its next-hop id recorded for NODLR. 0, or
 * connector_retry_or_terminate's result. */
int connector_after_send(struct connectorthread_s *ct, QE *qe, int operation, int status,
                         const char *text, int flags);
/* The retry scheme's verdict on an entry that failed on the instance with `status` on
 * `operation` (DORV_SMSCOP_*; 0 none): REASON (status above 0) and REASONTEXT (non-empty text)
 * are set; without the retry bit, or for an entry bound to a proxy partner, it is finished as
 * failed, else logged as an `event` (connector_event_t) failure and given back for a later try.
 * The scheme's failed-connect bit then runs the failure handling (0), its domain bit pauses the
 * mail domain (0); otherwise the instance's retry flags are returned. */
int connector_retry_or_terminate(struct connectorchild_s *cc, QE *qe, int operation, int event,
                                 int flags, int status, const char *text);
/* Gives back an entry the instance held when its connection failed: retried (connector_retryqe)
 * for a mail-exchanger connector whose retry flags pause the domain, an entry bound to a proxy
 * partner or one with its own URL; otherwise put back into the queue unchanged. NULL is
 * ignored. */
void retryornotbusy(QE *qe, struct connectorchild_s *cc);
/* retryornotbusy on the message's entry (NULL message or entry: nothing). */
void message_retryornotbusy(message_t *msg, struct connectorchild_s *cc);

/* Finishes an entry for good with `status` (DORV_STATUS_*), `errcode` and `text` (NULL: none)
 * for `event` (connector_event_t): first every part merged into it on reception (without their
 * own line, report or charge), then the entry itself; an entry merged from queued entries for
 * sending finishes each of those instead (the first carrying the counts of acknowledged and
 * failed parts) and is freed without touching the store. NULL entry: nothing. `cc` may be a
 * pseudo instance or NULL. */
void connector_terminateqe2(struct connectorchild_s *cc, QE *qe, int event, int flags, int status,
                            int errcode, const char *text);
void connector_terminateqe(struct connectorchild_s *cc, QE *qe, int event, int flags, int status,
                           int errcode);
/* Finishes one entry: end time, route log, connector-log line and delivery report (unless it is a
 * merged part, CONNECTOR_TERMINATE_MERGED_PART in `flags`), merge bookkeeping, every queued and
 * sent operation of the entry on the instance, the report completion hook, the charge, the
 * current-entry slot; then frees it, removing it from its store. */
void connector_terminateqepart(struct connectorchild_s *cc, QE *qe, int event, int flags,
                               int status, int errcode, const char *text);
/* 1 when finishing the entry with `status` produces a delivery report for its sender: always
 * without a connector; not for a success on a connector with DLR_SUPPORT (the next hop reports),
 * with NODLR, or for an entry bound to a proxy partner. */
int connector_generate_dlr(struct connector_s *c, const QE *qe, int status);
/* Deletes the queued entry with that text id, wherever a connector queue holds it: finished on
 * its connector's pseudo instance as deleted (event DELETE, status 4). Nothing when no queue holds
 * it (NULL or empty id included). */
void connector_delete_qe(struct connectorchild_s *cc, const char *id);
/* A partner session's error `code` in the protocol of this (master) session: `def` without a
 * proxy partner; the code itself between sessions of one protocol; else what this session's
 * protocol row makes of the partner's (an SMPP session with a UCP partner maps it through its
 * UCP-to-SMPP map, a UCP session with an SMPP partner through its SMPP-to-UCP map, whose text goes
 * to `text`), `def` without a map entry or a row rule. `text` (may be NULL) is emptied first. */
int connector_proxied_error(struct connectorchild_s *cc, int code, int def, vbuf_t *text);

#ifdef __cplusplus
}
#endif

#endif
