/* Taking the next entry of a connector for sending, putting failed entries back (retries, failover,
 * rerouting, the try limit), settling the operations of a session that ends, and the periodic
 * expiry sweep over all queues.
 *
 * Clock. A take, the hold-until times it compares, the retry hold and the merge records all read
 * the system clock without TIME_OFFSET (xgetsystime2); only the expiry sweep compares validity
 * ends, which are wall-clock times with TIME_OFFSET.
 *
 * Ownership. A taken entry is out of every queue and belongs to the caller, which sends it, puts it
 * back (connector_addqe), retries it (connector_retryqe) or finishes it.
 *
 * Locks, outer first: the instance's condition (`cond`, held by a taker that is about to wait,
 * from its last look at the queue into the wait), then the connector's `queuelock` (walks over all
 * lists), then one list's locks; a domain record is locked one at a time by the DNS cache;
 * `mergelock`, `expire_at_lock` and `retry_offset_lock` are never held together with a queue lock.
 */
#ifndef KYT_CONNECTOR_CONNECTORNEXT_H
#define KYT_CONNECTOR_CONNECTORNEXT_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include <kyt/pbuf.h>
#include <kyt/qetype.h>
#include <kyt/vbuftype.h>
#include "foundation/list.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct connectorchild_s;
struct connectorthread_s;
struct domaininfo_s;

/* Take flags (connector_getqeorwait). */
#define CONNECTOR_TAKE_WAIT 0x1       /* wait when nothing is due */
#define CONNECTOR_TAKE_CLEARING 0x2   /* ignore the connector's hold and the hold-until times */
#define CONNECTOR_TAKE_NOSTORE 0x10   /* do not ask a remote queue store */
#define CONNECTOR_TAKE_DELTIME 0x20   /* deferred-delivery filter (USEDELTIME) */
#define CONNECTOR_TAKE_PROXY 0x40     /* set by the walk: the instance is in a proxy state */
#define CONNECTOR_TAKE_IDLE_ONLY 0x80 /* take nothing; only the idle work and the wait */
#define CONNECTOR_TAKE_LOCKED 0x100   /* the caller holds the instance's condition lock */

/* What a mail-domain walk remembered: an entry of another domain with a free session, and that
 * domain's record (one more session counted on it). */
typedef struct qe_match_out_s {
  QE *anotherdomain;
  struct domaininfo_s *domaininfo;
} qe_match_out_t;

/* One walk over a queue (qe_match_init, qe_match_clear). */
typedef struct qe_match_s {
  int aclen;
  int flags; /* take flags, plus CONNECTOR_TAKE_PROXY */
  int isadmin;
  int maxsize;
  int nbusy;
  int size;
  time_t deltime; /* deferred-delivery limit; 0 none */
  struct timeval newest, now, oldest;
  struct connectorchild_s *cc;
  struct connector_s *target;
  const char *ac, *dest, *id, *source;
  const char *requser;
  list_t *list;
  void *oh; /* dorv_oh_t to fill */
  QE *qe;
  vbuf_t username;
  qe_match_out_t result;
  struct timeval *next; /* earliest hold-until seen (0: none yet), lowered by the walk */
  char my_ip[64];       /* the instance's remote IP; empty when none */
  pbuf_t *other_ips;    /* owned; the user's other live session IPs, fetched when first needed */
  int other_ips_read;
  void (*foreach_func)(QE *qe, void *arg);
  void *foreach_arg;
} qe_match_t;

/* Fills a walk for the instance at `now` (system clock) with the take flags; `next` (may be NULL)
 * receives the earliest hold-until time. Takes the instance's `userlock` and `threadlock`. */
void qe_match_init(qe_match_t *m, struct connectorchild_s *cc, const struct timeval *now, int flags,
                   struct timeval *next);
void qe_match_clear(qe_match_t *m);
/* 1 when the walk may take the queued entry (see the take's eligibility rules). Runs inside the
 * list walk: it may take the instance's `userlock` and the connector's `sessions_lock`. */
int qe_oktosend(QE *qe, qe_match_t *m);
/* qe_oktosend as a list_extractbygroup answer: LIST_PICK_SKIP_GROUP for an entry held until
 * later, since every later entry of its QPRIORITY in queue order is held as long. */
int qe_pick(QE *qe, qe_match_t *m);

/* The next entry the instance may send, out of its queue, or NULL. `domain` (may be NULL)
 * receives the mail-domain record of a new domain session (mail-domain connectors; one session is
 * counted on it, which the caller ends with dns_domainrelease); `now` (NULL:
 * read here) is the system clock; `connector_flags` (NULL: read here) the three flag words;
 * `next` (NULL: a local slot) is reset and then receives the earliest hold-until time seen. With
 * CONNECTOR_TAKE_WAIT and nothing due, waits on the instance's condition (see
 * connector_waitfornext). With CONNECTOR_TAKE_WAIT and nothing found, takes the instance's
 * condition lock (unless CONNECTOR_TAKE_LOCKED: the caller holds it), looks once more and waits;
 * a take that finds an entry holds no condition lock. Entries the take moves to other connectors
 * (preferred routes, throttle reroutes) are queued there only once it holds its condition lock no
 * more: queueing wakes the target's instances. A caller that holds the lock itself
 * (CONNECTOR_TAKE_LOCKED) moves them under it and must not be woken by those instances' takes in
 * turn. A clearing take (CONNECTOR_TAKE_CLEARING) skips connectorchild_can_send: it serves
 * emptying. */
QE *connector_getqeorwait(struct connectorchild_s *cc, int flags, struct domaininfo_s **domain,
                          const struct timeval *now, const int32_t *connector_flags,
                          struct timeval *next);
/* The same for a thread view: its instance and flag words, the system clock read now. */
QE *ct_getqeorwait(struct connectorthread_s *ct, int flags, struct domaininfo_s **domain);
/* A batch take: up to `max` entries into `out` (the caller's, room for `max`), the count taken (0
 * for NULL or nothing due). The entries and their order are those `max` single takes in a row
 * would give (priorities, hold-until times, per-instance binding, throttles, merging); a
 * mail-domain connector or a pending send-one request gives at most one. Never waits
 * (CONNECTOR_TAKE_WAIT is ignored); other flags as connector_getqeorwait, `connector_flags`
 * likewise (NULL: read here). */
int connector_getqe_many(struct connectorchild_s *cc, int flags, const int32_t *connector_flags,
                         QE **out, int max);
/* 1 when the instance may send now: the connector is neither force-closed nor held; a logged-in
 * user is not receive-only (unless a send-one or send-all request is pending); without a user an
 * outgoing connector may, an incoming one only as a connected proxy partner with proxy flag 0x20
 * and without 0x100. Takes `flaglock`, `threadlock`, `userlock`. */
int connectorchild_can_send(struct connectorchild_s *cc);
/* The connector is usable as a preferred route (the configuration checks have their own
 * connector_isok): not force-closed and connected, idle or bound. */
int connector_isusable(struct connector_s *c);

/* The idle wait: asleep on the instance's wake-up word (`woken`, set by cc_wakeup) for the idle
 * wait (1000 ms), or up to the earliest hold-until time `next` (NULL or 0: none) when it is less
 * than a second ahead; always 1 ms to the idle wait. A wake-up since the last wait ends it at
 * once; the wake-up that ends a wait is taken with it. REQUIRES: the instance's condition lock
 * held (released while asleep, held again on return). */
void connector_waitfornext(struct connectorchild_s *cc, const struct timeval *now,
                           const struct timeval *next);
/* What an instance is idle for (cc->idle). */
#define CC_IDLE_CONNECT 1 /* no session: a queued entry may make it connect */
#define CC_IDLE_BOUND 2   /* a session that would take an entry */
/* Marks the instance idle for work (`how`: CC_IDLE_*) ahead of its last look at the queue before
 * it waits: an entry queued after the mark wakes it (connector_wakeup_idle), one queued before is
 * found by the look. */
void connector_idle_begin(struct connectorchild_s *cc, int how);
/* Marks it busy again. When a queued entry had claimed it meanwhile and `took` says it took other
 * work rather than looking again, the claim goes on to another idle instance of its connector. */
void connector_idle_end(struct connectorchild_s *cc, int took);
/* The milliseconds connector_waitfornext would wait. */
int connector_waitms(const struct timeval *now, const struct timeval *next);
/* The idle wait in milliseconds (default 1000; tests shorten it); at least 1. */
void connector_set_idle_wait(int ms);

/* The outgoing named throttles for a taken entry at `now` (system clock): 1 when they took it
 * over (rerouted, finished as rejected, or put back with a delay), 0 to send it. */
int cc_throttle_out(struct connectorchild_s *cc, QE *qe, const struct timeval *now);

/* Puts a failed entry back for a later try (the instance's hold delay ahead, on this connector,
 * its FAILOVER or a new route with REROUTE_ON_FAIL), or finishes it as failed ("maxtries
 * reached") at MAXTRIES, for a one-shot message mode, a login or a proxied entry. A merged entry
 * retries each part instead. The entry is the callee's. NULL is ignored. */
void connector_retryqe(struct connectorchild_s *cc, QE *qe);
/* The connector's next retry offset (incremented under `retry_offset_lock`); 0 for NULL. */
int64_t connector_get_retry_offset(struct connector_s *c);
/* A session of the instance ends: entries of its unsent operations and of sent ones still awaiting
 * their response are retried (a part refused, or no answer) or put back unchanged, proxy cases
 * freed; the operation records go, replies not yet written with them. Takes
 * `pending_messages_lock`, `pending_replies_lock`, then `opssent_lock`. */
void connector_ccops_flush(struct connectorchild_s *cc);
/* One expiry sweep over every connector not removed: entries past their validity end (wall clock
 * with TIME_OFFSET), queued or held for merging, are finished as expired (status 5) on the
 * connector's pseudo instance; entries bound to an instance that no longer exists are finished as
 * failed. A connector whose earliest expiry lies ahead is skipped. */
void connector_checkexpire(void);

#ifdef __cplusplus
}
#endif

#endif
