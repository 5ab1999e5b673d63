/* Per-connector queues: the entries that wait to be sent by a connector, or fetched from it, kept
 * in memory as one ordered list per user, and the step that queues a routed entry.
 *
 * Keys and order. `queues` of a connector maps a user key to an AVL list (LISTTYPE_AVL_VOREL)
 * ordered by queuecompare: QPRIORITY ascending, then hold-until, retry offset and id; an entry
 * that compares equal to queued ones goes after them. On an incoming connector an entry not bound
 * to an instance (INSTANCE absent or negative) is kept under its XUSERNAME, the user who will
 * fetch it; entries bound to an instance, and every entry of an outgoing connector, are kept
 * under " " (one blank, CONNECTOR_QUEUE_NOUSER). Lists are created on first use and live as long
 * as the connector.
 *
 * Ownership. An entry handed to an add belongs to the callee whatever the result; a queued entry
 * belongs to its list, the current entry of an instance (`qe`) to the instance. Once an add
 * succeeded the caller must not touch the entry again: another thread may have taken it.
 *
 * Locks (outer first): the connector's `queuelock` guards its tree of lists and is held by every
 * walk over them; then a list's own lock (list_lock) and its internal mutex. `expire_at_lock`,
 * `queuesizelock` and `retry_offset_lock` are held alone. The total queue size's lock is taken
 * before any connector's locks. An instance's current entry is an atomic pointer. The functions
 * here take what they need: call them holding no queue lock. */
#ifndef KYT_CONNECTOR_CONNECTORQUEUE_H
#define KYT_CONNECTOR_CONNECTORQUEUE_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include <kyt/qetype.h>
#include <kyt/vbuftype.h>
#include "connector/connectormerge.h"
#include "connector/connectornext.h"
#include "connector/connectorqueuemgmt.h" /* the orphan queue, where unroutable entries go */
#include "foundation/list.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct connectorchild_s;
struct connectorthread_s;
struct domaininfo_s;
struct dynconf3_s;

/* The key of entries without a user. */
#define CONNECTOR_QUEUE_NOUSER " "

/* Flags of connector_addqe_and_log besides the connector-log record's own (LOGDATA_*). */
#define ADDQE_NO_RECEIVE_LOG 0x100 /* no receive event, no route-log record, no COPY_TO copy */
#define ADDQE_NO_ROUTELOG 0x400    /* no route-log record */
#define ADDQE_SAVED 0x800          /* the caller has just saved it for the target: not again */
/* The save may join a gathering open on the calling thread (kyt::store::Gathering): the result is
 * then ADDQE_QUEUED, and a save that fails later refuses the gathering's unit (the entry ends as a
 * refused one does). For a caller that tells nobody the entry is kept before the gathering has
 * settled, and that undoes what it told when the unit was refused. */
#define ADDQE_GATHER 0x1000

/* Result codes of connector_addqe_and_log. */
#define ADDQE_QUEUED 0        /* queued, or put on the orphan queue */
#define ADDQE_REFUSED 1       /* the target or the orphan queue refused it (the store did not) */
#define ADDQE_NO_ID 7         /* no message id could be given */
#define ADDQE_PARTNER_GONE 11 /* the proxy partner instance is not available */
#define ADDQE_NO_ROUTE 20     /* no target and the orphan queue is switched off */

/* ---- Keys and lists ---- */

/* The list for the key `username` (NULL or empty: " ") of the connector, under its `queuelock`;
 * with `createit` a missing list is made. Without `createit`, for a user key on an incoming
 * connector, the shared " " list is looked up too: when the user's list exists it comes back
 * through `second` (when given), otherwise it is the result. NULL when there is none. `qe` is
 * unused. Lists live as long as the connector. */
list_t *connector_getqueue_for(struct connector_s *c, QE *qe, int createit, const char *username,
                               list_t **second);
/* The list an entry belongs to on the instance's connector, or with no entry the list of the user
 * logged in on the instance (incoming connectors; " " otherwise): see connector_getqueue_for.
 * `key` (NULL: not wanted) receives the key used. Takes the instance's `userlock`, then the
 * connector's `queuelock`, one after the other. */
list_t *connector_getqueue(struct connectorchild_s *cc, QE *qe, int createit, list_t **second,
                           vbuf_t *key);

/* ---- Adding ---- */

/* Queues the entry on the connector: in memory (every local store, and entries bound to an
 * instance, or of MSGTYPE 13 and 15, which get the keep-in-memory mark 0x40) on the list of the
 * numbered instance or of the connector's pseudo instance, then wakes that instance or the whole
 * connector; with the remote store, saves it there and lets it go from memory. With `saveit`
 * (PERSISTFILES) the entry is written to the queue-entry store first; login entries (MSGTYPE 18)
 * are never written. An entry bound to an instance that does not exist is finished at once as
 * failed ("instance gone"): nothing could ever take it. 0 when queued (or finished so), -1 when
 * not queued, else the remote store's error; the entry is freed on failure. `is_new` has no
 * effect. NULL connector or entry: -1 (the entry is freed). */
int connector_add_to_user(struct connector_s *c, QE *qe, int saveit, int is_new);
/* connector_add_to_user(c, qe, 0, 0) for each of n entries in the order given (none saved), with
 * the locks taken once per run of entries rather than once per entry: the connector's queuelock
 * once per run for one list, that list's mutex once for the run, expire_at_lock once, and one
 * wake-up of the connector. The queue-size notifiers hear once per run. For the entries read back
 * at start. The entries belong to the queues (or are freed) afterwards, as with
 * connector_add_to_user. NULL connector: every entry is freed. */
void connector_add_many(struct connector_s *c, QE *const *qes, int n);
/* Inserts the entry into its list on the instance's connector: saves it first with `saveit`
 * unless it carries a synchronous response callback (`buf`, NULL: a local one, receives the
 * record), lowers the connector's `expire_at` to the entry's expiry, starts its queue-time
 * measurement and tells the queue-size notifiers. 0, or -1 after a failed save (entry freed). */
int connector_add_to_list(struct connectorchild_s *cc, QE *qe, vbuf_t *buf, int saveit, int is_new);
/* Puts an entry back (unchanged, or for a retry): connector_add_to_user with saveit = PERSISTFILES,
 * except that an entry whose save fails is not freed but queued all the same, in memory and in
 * the stored record it already has (ERROR line), to be sent and saved at its next turn. NULL
 * entry: 0; NULL connector: -1 (the entry freed). */
int connector_addqe(struct connector_s *c, QE *qe);
/* Queues an entry routed on the receiving instance `cc` to `target` (NULL: no route, the orphan
 * queue): gives it its message id (copied to `id` when given), writes the receive event and the
 * route-log record, registers the delivery-report wait record and the keyword-store entry, adds
 * it to the target (or the orphan queue) and then submits the COPY_TO copy. A refused add (1: the
 * store did not take it, whether for the target or the orphan queue) sets the route log to failed
 * and removes the wait record, and no copy is made. An entry the system held already (routed again
 * with ADDQE_NO_RECEIVE_LOG, or one with a stored record) is never refused for a failed save: it is
 * queued unsaved, in the record it has (ERROR line), as connector_addqe does. `flags` go into the
 * connector-log record; ADDQE_NO_RECEIVE_LOG and ADDQE_NO_ROUTELOG suppress as named; with
 * ADDQE_SAVED the add to the target does not save the entry (a move saved it already). Result:
 * ADDQE_*. The entry belongs to the callee whatever the result. */
int connector_addqe_and_log(struct connectorchild_s *cc, struct connector_s *target, QE *qe,
                            int flags, qeid_t *id);
/* With COPY_TO on the receiving connector: a copy of the entry with an id of its own, ORIGINAL_ID
 * and ORIGINAL_DLR of the first and no DLR, queued on that connector. The entry stays the
 * caller's. */
void connector_submit_copy(struct connectorchild_s *cc, QE *qe);

/* ---- Sizes and limits ---- */

/* Entries in every list of the connector (under `queuelock`); with `plus_db_size` also the count
 * of the queue-entry store (0 with local stores), asked again only when `recount_at` lies before
 * `now` (monotonic seconds), that is at most every two seconds. 0 for NULL. */
int connector_queuesize(struct connector_s *c, time_t now, int plus_db_size);
/* The instance's list, the shared " " list of an incoming connector and the store's count for the
 * instance. */
int connectorchild_queuesize(struct connectorchild_s *cc);
/* connector_queuesize with the store count over every connector not removed by a refresh, and the
 * received entries still waiting on each one's list for a route worker (`unrouted`). */
int connectors_totalqueuesize(time_t now);
/* MAXQUEUESIZE and MAXQUEUESIZE_SOFT (both negative: 0 at once). The queue size with the store
 * count at or above the hard limit: 1. At or above the soft limit: pauses the caller 100 ms, 0.
 * `now` (NULL: read here) holds the monotonic second, filled when 0 or less. */
int connector_maxqueuesize_reached(struct connector_s *c, time_t *now);
/* MAXTOTALQUEUESIZE and MAXTOTALQUEUESIZE_SOFT (0 or less: none; -1 until set): 1 when the total
 * of all queues exceeds the hard limit; above the soft limit pauses the caller 100 ms and gives 0.
 * Connectors with IGNOREMAXTOTALQUEUESIZE give 0. The total is counted at most once per monotonic
 * second (the context's, when given). Takes the total's lock, then the connectors' locks. */
int connectors_totalqueuesizeexceeded(struct connector_s *c, struct connectorthread_s *ct);
/* Sets both total limits (the configuration pass). */
void connectors_set_maxtotalqueuesize(int hard, int soft);
/* Start and shutdown: forget the last count (the lock is static). */
void connector_totalqueuesize_init(void);
void connector_totalqueuesize_clear(void);

/* ---- Back-pressure ----
 *
 * A connector whose shared list (" ": on an outgoing connector its whole in-memory queue) reaches
 * MAXQUEUESIZE_PAUSE is marked backlogged until it is down to half of that; meanwhile every
 * incoming session whose last received entry was queued there stops reading, so that memory stays
 * bounded when a message centre falls behind. Independent of the queue limits above, which refuse
 * or slow down single entries. */

/* Entries on the connector's shared list, read without a lock (may be a moment behind); 0 for
 * NULL or before the list exists. */
int connector_backlog(const struct connector_s *c);
/* Clears the backlogged mark once the list is down to half the bound (or the bound is gone) and
 * wakes the paused readers. Lock-free while the connector is not backlogged: takers call it after
 * every take. NULL is ignored. */
void connector_backlog_check(struct connector_s *c);
/* For an incoming session's reader before it reads the next request: while the connector its last
 * entry went to is backlogged, waits up to `ms` milliseconds for the drain and gives 1 (the caller
 * reads nothing this turn and comes back after its own checks); 0 at once otherwise. With `ms` 0
 * it only looks (a drain found lets the session read on its next turn). Lock-free when nothing is
 * backlogged. */
int connector_backlog_wait(struct connectorchild_s *cc, int ms);
/* 1 while the connector the session's last entry went to is backlogged, else 0; does not wait.
 * Lock-free. */
int connector_backlogged_for(const struct connectorchild_s *cc);
/* For the reader of an incoming session, with `ct` updated: 1 from when the entries waiting for
 * its logged-in user on its own connector (the receipts and messages for that client) number the
 * connector's MAXQUEUESIZE_PAUSE or more and the first of them has been free to go for a second,
 * until they are down to half or the first is one still held (receipts wait DLR_DELAY); else 0.
 * Meanwhile the reader leaves new requests unread as for a backlogged target: a client that
 * submits faster than it takes what is sent to it is held back at the pace it takes it. The list
 * is looked up once per login (while it does not exist, again after each list the connector
 * makes); its size is read lock-free, its first entry under the list's lock at most every 10 ms
 * while the list is long. */
int connector_receipts_backlogged(struct connectorthread_s *ct);

/* ---- The current entry of an instance ---- */

/* Makes `qe` (NULL allowed) the instance's current entry; returns the previous one (one atomic
 * exchange). */
QE *cc_swap_qe(struct connectorchild_s *cc, QE *qe);
/* Clears the slot when it holds `qe`, or anything when `qe` is NULL; in that case the cleared
 * entry is retried or failed (event SEND, status 0). */
void connector_clearcurrent(struct connectorchild_s *cc, QE *qe);
/* Takes the current entry out and retries or fails it: 501 "Domain Missing". */
void connector_failcurrent(struct connectorchild_s *cc);
/* Frees (also from the queue-entry store) every entry the instance may take, ignoring hold times,
 * without report, route log or status: a proxy partner's session ended. */
void connector_clear_queue(struct connectorchild_s *cc);

/* ---- Loading at start ---- */

/* The per-entry callback of the queue-entry store's load is connector_load_one (connectorload.h).
 * Entries of the XML import and of queues.dat: routed again from their receiving connector
 * (CONNECTOR) and queued with saving: 1. Without a target: orphaned (route log 9, saved): 0. */
int queues_insert(QE *qe);

/* Taking (next entry, retries and expiry) is connectornext.h, merging connectormerge.h, queue
 * management and the orphan queue connectorqueuemgmt.h. */

#ifdef __cplusplus
}
#endif

#endif
