/* The writing side of a session: taking and sending the next entry, encoded operations waiting to
 * be written, the operations awaiting their responses and the transaction numbers.
 *
 * TODO(stand-in): the sending issue builds the window, the adaptive window, splitting and the
 * before-send plug-ins around these names; until then they do the least a session needs: one unit
 * per entry, no window beyond OPS_MAXOUTSTANDING, no expiry. */
#ifndef KYT_CONNECTOR_CONNECTORSEND_H
#define KYT_CONNECTOR_CONNECTORSEND_H

#include <kyt/qetype.h>
#include "connector/connectortype.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Session-loop step: may the instance send, take its next entry, hand it to the driver. 1 when an
 * entry was sent, else 0; *cont set when the loop should start its next pass at once. */
int connector_queue_message(connectorthread_t *ct, int *cont);
/* The drivers' way to write: in the session thread written now (pending replies first), in any
 * other thread queued for the session thread. 0, or the write's error. Consumes `op`. */
int ct_add_pending(connectorthread_t *ct, oppending_t *op);
/* Queues `op` (consumed) on `pending_messages` (flag 0x2) or `pending_replies` and wakes the
 * instance with `event`. Takes the list's lock. */
void cc_add_pending(connectorchild_t *cc, oppending_t *op, int event);
/* Writes one operation (consumed); with `window_check` an operation that expects a response waits
 * in `pending_messages` while the window is full. 0, a write error, -1 not connected, -2 the
 * connection was lost. Session thread only. */
int connector_send_pending(connectorthread_t *ct, oppending_t *op, int window_check);
/* Writes every pending reply: 1 when something was written. Session thread only. */
int connector_send_replies(connectorthread_t *ct);
/* Writes queued requests within the window: -1 the window is full, else 1 when something was
 * written; *brk set when the connection was lost. Session thread only. */
int connector_send_all_messages(connectorthread_t *ct, int *brk);
/* Handles sent operations whose time ran out: the number expired. */
int connector_ccops_expired(connectorthread_t *ct);
/* Appends `op` (consumed) to the instance's sent operations: the list's new size. Takes
 * `opssent_lock`. */
int cc_opssent_append(connectorchild_t *cc, opsent_t *op);
/* Takes every sent operation with `trn` off the list and returns the first (the caller's), or
 * NULL. Takes `opssent_lock`. */
opsent_t *connector_queue_extractopsent(connectorchild_t *cc, int32_t trn, int timing);
/* The instance's next transaction number. Takes `trnlock`. */
int32_t cc_trninc(connectorchild_t *cc);

#ifdef __cplusplus
}
#endif

#endif
