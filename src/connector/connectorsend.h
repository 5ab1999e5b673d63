/* The writing side of a session: taking and sending the next entry, encoded operations waiting to
 * be written, the operations awaiting their responses and the transaction numbers.
 *
 * Drivers never write to the socket: they encode an operation (oppending_t) and hand it to
 * ct_add_pending. The session thread (the writer, CT_ROLE_WRITER) writes; other threads queue on
 * `pending_messages` (operations that expect a response) or `pending_replies` and wake it. A
 * written operation that expects a response waits on `opssent` until its response is matched
 * (connector_handle_response), it expires, or its entry is finished. The window is the number of
 * operations awaiting a response (the context's `opsmaxoutstanding`).
 *
 * Locks: `pending_messages_lock` before `opssent_lock` (taken inside it for each request written
 * from the queue); `pending_replies_lock` is held while replies are written; an entry's own `lock`
 * is held while its units are handed to the driver, so the reader cannot finish it before every
 * unit went out. `opssent_lock` and `trnlock` are leaves.
 *
 * TODO(stand-in): the sending issue completes this module: the before-send plug-ins, the send
 * throttle, the adaptive window (cc_windowsize_init, ct_update_windowsize), mail-exchanger domains
 * (connector_usedomain) and the reference counting of entries shared by reader, writer and expiry
 * (until then a response being matched while the writer or the expiry ends its entry can touch
 * it after it went). */
#ifndef KYT_CONNECTOR_CONNECTORSEND_H
#define KYT_CONNECTOR_CONNECTORSEND_H

#include <kyt/qetype.h>
#include "connector/connectortype.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of oppending_t.flags. */
#define OPPENDING_FLAG_UNIT 0x1     /* carries a message unit */
#define OPPENDING_FLAG_RESPONSE 0x2 /* expects a response: queued as a request, then sent op */
#define OPPENDING_FLAG_ACTIVITY 0x4 /* counts as activity for the keep-alive */
#define OPPENDING_FLAG_RAW 0x8      /* with a unit, no response: its entry is done once written */
#define OPPENDING_FLAG_LOGIN 0x10
#define OPPENDING_FLAG_LOGOUT 0x20

/* Bits of opsent_t.flags. */
#define OPSENT_FLAG_LOGIN 0x1
#define OPSENT_FLAG_LOGOUT 0x2

/* Session-loop step: may the instance send, take its next entry, hand it to the driver. 1 when an
 * entry was sent, else 0 (after the idle wait when nothing was due); *cont (may be NULL) set when
 * the loop should start its next pass at once. Session thread only. */
int connector_queue_message(connectorthread_t *ct, int *cont);
/* Splits the entry and hands its units to the driver, the entry being the instance's current one
 * meanwhile; a refusal retries or finishes it. The entry is the callee's. Session thread only. */
void ct_send_qe(connectorthread_t *ct, QE *qe);
/* The drivers' way to write: in the session thread written now (pending replies first), in any
 * other thread queued for the session thread. 0, or connector_send_pending's result. Consumes
 * `op` (NULL: -1) with its unit: a driver's func_send owns the unit it is given from the call on
 * and hands it to an operation here (or frees it), then returns this result; a negative result
 * refuses the entry (code 13), which then goes to the failure path. */
int ct_add_pending(connectorthread_t *ct, oppending_t *op);
/* Queues `op` (consumed) on `pending_messages` (OPPENDING_FLAG_RESPONSE) or `pending_replies` and
 * wakes the instance with the state-machine `event`. Takes the list's lock. */
void cc_add_pending(connectorchild_t *cc, oppending_t *op, int event);
/* Writes one operation (consumed) through the instance's I/O handle; one that expects a response
 * is recorded on `opssent` first. With `window_check` a request (not a logout) waits in
 * `pending_messages` while the window is full or requests are queued before it (0). 0 written, -1
 * not connected or the write failed, -2 the connection was lost (EPIPE, EBADF, no handle). Session
 * thread only. */
int connector_send_pending(connectorthread_t *ct, oppending_t *op, int window_check);
/* Writes the operations of `ops` in order without the window check, at most `max` (negative: no
 * limit), and closes up the array; the number left. *close (may be NULL) set when the connection
 * was lost, *activity (may be NULL) when anything was written. REQUIRES: the array's lock held.
 * Session thread only. */
int connector_send_pendings(connectorthread_t *ct, pbuf_t *ops, int *close, int *activity, int max);
/* Writes every pending reply: 1 when something was written; a lost connection closes the session
 * gently. Takes `pending_replies_lock`. Session thread only. */
int connector_send_replies(connectorthread_t *ct);
/* Writes queued requests within the window: -1 the window is full, else 1 when something was
 * written; *brk (may be NULL) set when the connection was lost. Takes `pending_messages_lock`,
 * then `opssent_lock`. Session thread only. */
int connector_send_all_messages(connectorthread_t *ct, int *brk);
/* At most once per monotonic second of the context: takes off every sent operation whose time ran
 * out, releases its trn and gives each entry concerned back once for a retry, its other queued and
 * sent operations dropped. The number expired (the session loop decides about disconnecting).
 * Session thread only. */
int connector_ccops_expired(connectorthread_t *ct);
/* For a close-all: drops the outstanding logins and logouts of the instance (a logout dropped
 * tells the state machine the unbind was answered) and adds the number of the others to *count.
 * Nothing for a paused instance. Takes `opssent_lock`. */
void cc_count_outstanding(connectorchild_t *cc, int *count);
/* Appends `op` (consumed) to the instance's sent operations and starts its timing: the list's new
 * size (0 for a NULL instance, `op` then freed). Takes `opssent_lock`. */
int cc_opssent_append(connectorchild_t *cc, opsent_t *op);
/* Takes every sent operation with `trn` off the list and returns the first (the caller's: free it
 * with opsent_free), or NULL; the others are freed with their units. With `timing` the first one's
 * timing is completed. Takes `opssent_lock`. */
opsent_t *connector_queue_extractopsent(connectorchild_t *cc, int32_t trn, int timing);
/* Frees a sent operation with its unit; NULL is ignored. */
void opsent_free(opsent_t *op);
/* Removes from `pending_messages`, then from `pending_replies`, every operation for which
 * pred(op, arg) is non-zero; pred owns (and frees) what it accepts. Takes each list's lock in
 * turn. */
void cc_foreach_pending(connectorchild_t *cc, int (*pred)(oppending_t *op, void *arg), void *arg);
/* Removes and frees every queued operation whose unit belongs to an entry with the text id of
 * `qe`. */
void cc_remove_qe_from_pending(connectorchild_t *cc, QE *qe);
/* Takes that very entry (pointer equality) out of `list`: the entry, or NULL when it is not
 * there. Takes the list's lock. */
QE *connector_queue_extractqe(list_t *list, QE *qe);
/* The instance's next transaction number; 0 without an instance. CIMD2 steps by 2, modulo 256
 * unless the dialect is SMSCI; SMPP restarts at 1 past the largest value; the others step by 1.
 * Takes `trnlock`. */
int32_t cc_trninc(connectorchild_t *cc);

#ifdef __cplusplus
}
#endif

#endif
