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
 * unit went out. `opssent_lock` is a leaf.
 *
 * Entry references: an entry being sent is shared by the session thread, the reader matching its
 * responses and whoever finishes it. The instance's current-entry slot holds a reference while
 * the session thread hands the entry's units over (ct_send_qe), and every sent operation that
 * carries a unit holds one on the unit's entry (taken when it is recorded, dropped by
 * opsent_free). Whoever takes a sent operation's unit out (`os->qepdu = NULL` before opsent_free)
 * takes that reference over and drops it with qe_unref after its last touch of the entry (read
 * `unit->qe` before qepdu_free). Operations still queued on `pending_messages` or
 * `pending_replies` hold none: every path that ends an entry removes them first. */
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

/* Session-loop step: may the instance send, take its next entry (the current one first), hand it
 * to the driver; then, while more is due at once and the window has room, up to 64 more, their
 * requests written together with the first one's in as few writes as the gathering allows (a
 * failed one gives every entry of it back for a retry). 1 when an entry was sent, else 0 (after
 * the idle wait when nothing was due);
 * *cont (may be NULL) set when the loop should start its next pass at once: a mail-exchanger
 * connector found no domain for the entry (it was failed as the current entry). Session thread
 * only. */
int connector_queue_message(connectorthread_t *ct, int *cont);
/* Splits the entry and hands its units to the driver, the entry being the instance's current one
 * meanwhile; a refusal (a before-send plug-in, the splitting, the driver) retries or finishes it.
 * The entry is the callee's: on return it is in flight (its sent operations hold it), finished,
 * or given back. An entry the reader took out of the current slot meanwhile (a lost connection)
 * is the failure path's: its operations on this instance are dropped here. Session thread
 * only. */
void ct_send_qe(connectorthread_t *ct, QE *qe);
/* The before-send plug-ins, the splitting and the units handed to the driver's func_send under the
 * entry's lock, their requests written together before it is released (or with the rest of a
 * session-loop pass); then what the driver asked for the entry (op_after_unlock), unless a unit was
 * refused. 0, or the code that refuses the entry: *event (may be NULL) becomes PLUGIN for a
 * plug-in, REJECT when the body cannot be prepared, and stays as given otherwise; `errtext` (may
 * be NULL) gets a plug-in's error message. The entry stays the caller's. Session thread only. */
int connector_send(connectorthread_t *ct, QE *qe, int *event, vbuf_t *errtext);
/* Takes the entry's lock. NULL is ignored. */
void qe_lock(QE *qe);
/* Reads and clears `op_after_unlock` under the entry's lock, releases it, then does what it said:
 * QE_OP_FREE drops the entry's merge bookkeeping and finishes it (qe_free, store record removed);
 * QE_OP_AFTER_SEND finishes it as sent (connector_after_send on `ct`). REQUIRES: the entry's
 * lock held (taken with qe_lock). NULL is ignored. */
void qe_unlock(QE *qe, connectorthread_t *ct);
/* The drivers' way to write: in the session thread written now (pending replies first), in any
 * other thread queued for the session thread. 0, or connector_send_pending's result. Consumes
 * `op` (NULL: -1) with its unit: a driver's func_send owns the unit it is given from the call on
 * and hands it to an operation here (or frees it), then returns this result; a negative result
 * refuses the entry (code 13), which then goes to the failure path. */
int ct_add_pending(connectorthread_t *ct, oppending_t *op);
/* Writes `bytes` to the instance's connection as one piece under its `writelock`, so that writers
 * of several threads never interleave: 0 when every byte went, -1 when not (errno kept;
 * ETIMEDOUT when the peer took nothing for the connector's OPSENTEXPIRES, 30 seconds without
 * one), -2 without a connection. Any thread. */
int cc_write_whole(connectorchild_t *cc, const vbuf_t *bytes);
/* Queues `op` (consumed) on `pending_messages` (OPPENDING_FLAG_RESPONSE) or `pending_replies` and
 * wakes the instance with the state-machine `event`. Takes the list's lock. */
void cc_add_pending(connectorchild_t *cc, oppending_t *op, int event);
/* Writes one operation (consumed) through the instance's I/O handle; one that expects a response
 * is recorded on `opssent` first. With `window_check` a request (not a logout) waits in
 * `pending_messages` while the window is full or requests are queued before it (0). While an
 * entry's units are handed over (connector_send), the operation joins their one write instead (0);
 * what was gathered goes first before anything written on its own. 0 written, -1 not connected or
 * the write failed, -2 the connection was lost (EPIPE, EBADF, no handle). Session thread only. */
int connector_send_pending(connectorthread_t *ct, oppending_t *op, int window_check);
/* Writes the operations of `ops` in order without the window check, at most `max` (negative: no
 * limit), and closes up the array; the number left. Consecutive operations go out in one write
 * (up to 64 KiB) unless something must pause between them (a relayed raw unit, a send throttle,
 * a message delay); a failed write of several fails them all: their requests stay listed as sent
 * for the session's close to give back. *close (may be NULL) set when the connection
 * was lost, *activity (may be NULL) when anything was written. REQUIRES: the array's lock held.
 * Session thread only. */
int connector_send_pendings(connectorthread_t *ct, pbuf_t *ops, int *close, int *activity, int max);
/* Writes every pending reply: 1 when something was written; a lost connection closes the session
 * gently (called while an entry's units are handed to the driver, once the entry was given back
 * and its lock released). Takes `pending_replies_lock`. Session thread only. */
int connector_send_replies(connectorthread_t *ct);
/* Writes the queued replies that carry no unit now, in order, on the connection the session still
 * has: a session about to end answers what it has read on that connection (the replies left at its
 * end die with it, connector_ccops_flush). Writing stops at a reply with a unit or at a failed
 * write. Takes `pending_replies_lock`. Any thread of the instance. */
void cc_write_replies(connectorchild_t *cc);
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
/* Frees a sent operation with its unit and drops the reference it held on the unit's entry (that
 * may free the entry: never call it holding the entry's lock unless you hold a reference of your
 * own). NULL is ignored. */
void opsent_free(opsent_t *op);
/* Removes from `pending_messages`, then from `pending_replies`, every operation for which
 * pred(op, arg) is non-zero; pred owns (and frees) what it accepts. Takes each list's lock in
 * turn. */
void cc_foreach_pending(connectorchild_t *cc, int (*pred)(oppending_t *op, void *arg), void *arg);
/* Removes and frees every queued operation whose unit belongs to an entry with the text id of
 * `qe`. */
void cc_remove_qe_from_pending(connectorchild_t *cc, QE *qe);
/* An entry that leaves the instance before all its units were answered takes nothing with it:
 * removes every queued and sent operation of the entry, releasing their trns outside
 * `opssent_lock`. Takes the lists' locks in turn. */
void cc_forget_qe_ops(connectorchild_t *cc, QE *qe);
/* Takes that very entry (pointer equality) out of `list`: the entry, or NULL when it is not
 * there. Takes the list's lock. */
QE *connector_queue_extractqe(list_t *list, QE *qe);
/* The instance's next transaction number; 0 without an instance. The protocol's row may number its
 * own way (CIMD2 steps by 2, modulo 256 unless the dialect is SMSCI); else one up, restarting at 1
 * past the largest value. Lock-free: a number is taken by compare-and-swap. */
int32_t cc_trninc(connectorchild_t *cc);

/* ---- The adaptive window (WINDOWSIZE auto) ----
 * While an instance has a window state, its contexts take both OPS_MAXOUTSTANDING and
 * OPS_MAXPENDING from `ws`. Each measurement counts the responses of at least ten seconds of the
 * responding context's monotonic clock; its rate (responses per second, in steps of ten) decides
 * whether the next size goes up or down by one, between 1 and 99. */

/* Bits of cc_windowsize_init's flags. */
#define CC_WINDOWSIZE_KEEP_LOCKED 0x1 /* return with `threadlock` still held */
#define CC_WINDOWSIZE_RESET 0x2       /* create when missing and reset; without it: free */
/* Creates and resets (CC_WINDOWSIZE_RESET: size 1, growing) or frees the instance's window state;
 * the state, or NULL when freed or without an instance. Takes `threadlock` (kept with
 * CC_WINDOWSIZE_KEEP_LOCKED: the caller releases it). */
cc_windowsize_t *cc_windowsize_init(connectorchild_t *cc, int flags);
/* Counts one answered operation (one with a creation time) for the window of the context's
 * instance, at the context's monotonic time; without WINDOWSIZE auto the state is freed. NULL
 * arguments are ignored. Takes `threadlock`. Any thread of the instance. */
void ct_update_windowsize(connectorthread_t *ct, const opsent_t *op);

#ifdef __cplusplus
}
#endif

#endif
