/* Queue management: acting on queued entries by id or in bulk (look-up, query, delete, reschedule,
 * move, listing, the replace and modify search), emptying a failed connector towards its failover
 * target, and the orphan queue, where entries without a connector to go to wait.
 *
 * Who may act. Every operation has a requesting instance `cc`. Its rights are never taken from the
 * caller: they come from the user logged in on it (connector_havepermission). A requester may act
 * on an entry it owns, or on any when it holds every bit of the operation's widening permission
 * (`perm`; 0 widens never). It owns an entry whose USERNAME is its user name and that was received
 * on a connector whose users come from the requester's user source, or whose XUSERNAME is its user
 * name and that was received on, or is queued on, such a connector (access_owner_match): a user of
 * the same name from another users file, a database or the DORV users owns nothing of it. The
 * server itself (NULL, or a pseudo instance: number below 0, no session) acts on every entry. An
 * instance without a logged-in user owns nothing. Entries of other users are treated as not
 * there.
 *
 * Where entries are searched. Connectors in configuration order, those removed by a refresh
 * skipped; on each its queue lists, then the parts it holds for merging; then, where the operation
 * says so, the orphan queue. The first hit ends a search.
 *
 * Locks, outer first: a connector's `queuelock`, then one list's lock; `mergelock` and the orphan
 * queue's lock are each held alone. Callers hold none of them, except where a function says that
 * its callback runs under them: such callbacks must take no queue, merge or orphan lock. */
#ifndef KYT_CONNECTOR_CONNECTORQUEUEMGMT_H
#define KYT_CONNECTOR_CONNECTORQUEUEMGMT_H

#include <kyt/dorvtype.h>
#include <kyt/pbuf.h>
#include <kyt/qetype.h>
#include <kyt/vbuftype.h>
#include "connector/connectornext.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct connectorchild_s;
struct connectorthread_s;
struct dynconf3_s;

/* The orphan queue's pseudo instance and the name of its empty connector record. */
#define ORPHANS_INSTANCE_NAME "orphans,-1"
#define ORPHANS_CONNECTOR_NAME "none"
/* ORPHANSSIZE when the configuration has none. */
#define ORPHANS_DEFAULT_SIZE 10000

/* One id search: what is wanted and who asks. */
typedef struct isnode_s {
  const char *id;             /* text id wanted; NULL: any entry */
  vbuf_t username;            /* the requester's user name; empty: none */
  int isadmin;                /* bit 0: may act on every user's entries */
  int dorvstatus;             /* 0, or 10 once an entry was refused as another user's */
  QE *qe;                     /* entry found */
  struct connector_s *target; /* connector it was found on; NULL for the orphan queue */
  pbuf_t *peers;              /* the requester's accessuser_peer_connectors; owned */
  struct connector_s *where;  /* the connector being searched; NULL: the orphan queue */
} isnode_t;

/* One move. */
typedef struct connector_move_arg_s {
  struct connectorchild_s *cc; /* requester */
  struct connector_s *fromconn;
  struct connector_s *toconn;
  void *idmap; /* the text ids still to move (private), or NULL for all */
  int n;       /* entries moved */
  int isadmin;
  vbuf_t username;
  pbuf_t *extracted; /* entries taken out, not owned */
} connector_move_arg_t;

/* Emptying one connector. */
typedef struct reroute_arg_s {
  int orphan_unknown;
  struct connector_s *origConnector;
  struct connector_s *failoverConnector; /* NULL: route each entry again */
  pbuf_t *to_reroute;                    /* entries taken out, not owned */
} reroute_arg_t;

/* ---- The requester ---- */

/* 1 when the requester acts on every user's entries: the server itself (NULL or a pseudo
 * instance), or a logged-in user holding every bit of `perm` (0: never). Takes the instance's
 * `userlock`. */
int connector_requester_isadmin(struct connectorchild_s *cc, int perm);
/* Fills a search for `id` (NULL: any; not copied, must outlive the search) by the requester with
 * the widening permission `perm`: its user name, the connectors sharing its user source and
 * connector_requester_isadmin. Release it with isnode_clear. Takes the registry lock. */
void isnode_init(isnode_t *n, struct connectorchild_s *cc, int perm, const char *id);
void isnode_clear(isnode_t *n);
/* 1 when the entry is the one searched and the requester may act on it: a given id equals the
 * entry's text id; then an administrator matches, anyone else when it owns the entry (above;
 * queued on `where`); otherwise 0 and `dorvstatus` 10. Takes no lock. */
int connector_isnodeid(QE *qe, isnode_t *n);

/* ---- Taking entries out by id ---- */

/* Takes out the first entry the search `n` matches, with the remote store its extract hook; `c`
 * its queue lists, then its held parts; NULL the orphan queue. `status` (may be NULL) gets the
 * entry's STATUS (default 11), 9 for an orphan. The entry belongs to the caller. NULL when none.
 * Takes `c`'s `queuelock` and list locks, then (released) its `mergelock`; or the orphans' lock. */
QE *connector_queue_extractid(struct connectorchild_s *cc, int perm, struct connector_s *c,
                              const char *id, int *status);
/* The same over the connector named `name` (unknown: status 5, NULL), or with NULL name over every
 * connector not removed, in configuration order. `owner` (may be NULL) gets the connector. The
 * orphan queue is not searched. */
QE *connector_queue_extractid_anywhere(struct connectorchild_s *cc, int perm, const char *id,
                                       int *status, struct connector_s **owner, const char *name);
/* connector_queue_extractid_anywhere, then (without a name) the orphan queue: logs the request;
 * `err` (may be NULL) gets 5 for an unknown connector name, else 0; `status` the entry's STATUS
 * or 9 for an orphan; `owner` its connector, NULL for an orphan. NULL when nothing the requester
 * may act on was found. */
QE *connector_extract(struct connectorchild_s *cc, int perm, const char *id, int *err, int *status,
                      struct connector_s **owner, const char *name);
/* 1 when the user logged in on `cc` owns the message `id` whose route-log record holds `oh` (its
 * USERNAME or XUSERNAME, CONNECTOR where it was received, OUTCONNECTOR where it went), as above. A
 * record without CONNECTOR (the local route log keeps only status and user name) is decided by the
 * queued entry while there is one, and by the user's name alone once it has left. Takes the queue
 * locks of a search. */
int connector_routelog_owned(struct connectorchild_s *cc, const char *id, const dorv_oh_t *oh);
/* The entry with that id on the instance's own connector that its logged-in user may act on
 * (never as administrator), taken out; NULL when none. */
QE *connector_getqefromid(struct connectorchild_s *cc, const char *id);

/* ---- Operations ---- */

/* Looks the entry up (widened by ACCESS_PERM_OTHERS, 64): found, its options and STATUS (the
 * status found; 9 for an orphan) are added to `oh` (may be NULL) and the entry goes back where it
 * was, unsaved: 0. Not found: 7. */
int connector_query(struct connectorchild_s *cc, const char *id, dorv_oh_t *oh);
/* Takes the entry out (widened by ACCESS_PERM_DELETE, 0x20000) and finishes it as deleted (event
 * DELETE, status 4): 0. Not found: 7. */
int connector_delete_message(struct connectorchild_s *cc, const char *id);
/* Finishes every entry of connector `c` (queued or held for merging) that the requester may act on
 * with `perm`, as deleted, on `c`'s pseudo instance: 0; -1 for NULL `c`. */
int connector_deletemessages(struct connectorchild_s *cc, struct connector_s *c, int perm);
/* Takes the entry out (widened by ACCESS_PERM_RESCHEDULE, 0x10000; only on the connector `name`
 * names, when given) and holds it `delay` seconds from now (system clock); an entry with DELTIME
 * above 0 loses DELTIME for a delay of 0 or less, else DELTIME becomes the new hold-until second.
 * It goes back on its connector (saved with PERSISTFILES) or the orphan queue (saved), and stays
 * there when that save fails (connector_addqe, orphan_keep): 0. Not found, or an unknown connector
 * name: 7. The requester is the view's instance. */
int ct_reschedule_message(struct connectorthread_s *ct, const char *id, int delay,
                          const char *name);
/* Moves the entries of `from` (queued or held for merging) that the requester may move (others'
 * entries with the ADMIN mask) to `to`, queued as connector_routeto would (flags 0x100: no receive
 * line, route log or copy; `to`'s REDIRECT applies). With ids (`nids` > 0), only those ids, each
 * once. Each entry is saved once, for the connector that takes it, before it is handed over; an
 * entry whose save fails goes back on `from` (unsaved: its record is as it was). The number
 * moved. Takes `from`'s `queuelock` and list locks, then (released) its `mergelock`. */
int connector_movemessages(struct connectorchild_s *cc, struct connector_s *from,
                           struct connector_s *to, const char *const *ids, int nids);
/* The queue listing of the connector `name` (NULL: the orphan queue) for the view's instance:
 * matching entries (every entry, or with a `user` filter its USERNAME, for a requester with
 * ACCESS_PERM_OTHERS; else the requester's own, as above: by USERNAME, or by XUSERNAME of a
 * delivery report) are
 * counted, and the last `maximum` of them in queue order (held parts after the queue) are handed
 * to func(entry, arg), or without `func` their options appended to `arg` (a dorv_oh_t). The
 * entries stay queued; `func` runs under the queue's locks and must take none of this module's.
 * The count of matching entries (0 for an unknown name). */
int connectorqueue_collect(struct connectorthread_s *ct, const char *name, const char *user,
                           int maximum, void (*func)(QE *qe, void *arg), void *arg);
/* The replace and modify search: over every connector not removed, takes out the first entry
 * queue_match accepts; sets m->qe and m->target (NULL both when none; then the remote store's find
 * hook is asked). The entry belongs to the caller, who puts it back (connector_addqe). */
void connector_find_qe(qe_match_t *m);
/* 1 when the entry matches the search: never a raw entry (MSGTYPE 19); MESSAGEIDIN, when the
 * entry has it, equals m->id (without it the entry fails under m->flags 0x4); m->dest equals
 * DESTADDR when both are there; m->source equals SOURCEADDR when both are there (an entry without
 * SOURCEADDR fails under m->flags 0x8). */
int queue_match(QE *qe, qe_match_t *m);
/* Search flags of connector_find_qe's walk. */
#define QUEUE_MATCH_NEED_MESSAGEIDIN 0x4
#define QUEUE_MATCH_NEED_SOURCEADDR 0x8

/* ---- Emptying a failed connector ---- */

/* Takes every entry of the connector (queued and held for merging) out and sends it to the
 * failover target (FAILOVER_ALL, or the connector itself with FAILOVER_ALL_TO_SELF; its REDIRECT
 * followed), naming this connector as a preferred route; without a target each is routed again,
 * those without a route orphaned. Each is saved where it goes and kept there when that save fails
 * (connector_addqe, orphan_keep). Does nothing when the last reroute was at most the guard
 * (4 seconds, monotonic) ago; `last_reroute` 0 forces one. `orphan_unknown` has no effect. Takes
 * `reroutelock`, then (released) the queue locks. */
void connector_reroute_queue(struct connector_s *c, int orphan_unknown);
/* The guard in seconds (default 4; below 0: the default). For tests. */
void connector_set_reroute_guard(int secs);
/* The failover target of the connector as above, or NULL. */
struct connector_s *connector_failover_target(struct connector_s *c);

/* ---- The orphan queue ----
 * One list in arrival order, at most ORPHANSSIZE entries. Made on first use, or by orphans_init;
 * freed by orphans_cleanup. Thread-safe; functions take the orphans' lock. */

/* Creates the queue and its pseudo instance "orphans,-1" over the connector record "none". */
void orphans_init(void);
/* ORPHANSSIZE of the configuration (default 10000; 0 and -1 finish every orphan at once, -1 also
 * makes routing refuse unroutable entries). */
void orphans_refresh(struct dynconf3_s *conf);
/* Frees the queue (entries left are freed unsaved) and the pseudo instance. */
void orphans_cleanup(void);
/* ORPHANSSIZE now. */
int orphans_maxsize(void);
/* Entries waiting now. */
int orphans_size(void);
/* Saves the entry (without connector) when asked, then appends it; while the queue is longer than
 * ORPHANSSIZE the oldest is finished (event EXPIRE, status 9) on its receiving connector's pseudo
 * instance, or the orphans' one. 0: the entry belongs to the queue. -1: the save failed (ERROR
 * line), nothing was queued, and the entry is still the caller's, its stored records as they were.
 * NULL is ignored (0). */
int orphan_add(QE *qe, int saveit);
/* orphan_add with saving, for an entry that must not be lost (one read back, rescheduled or taken
 * off a failed connector): when the save fails it is orphaned all the same, without a new stored
 * copy, with an ERROR line. The entry belongs to the queue. NULL is ignored. */
void orphan_keep(QE *qe);
/* The housekeeping sweep: on its first call and then every eleventh, finishes every orphan whose
 * validity ended (wall clock) as expired (event EXPIRE, status 5). */
void orphans_expire(void);
/* Routes again every orphan whose hold-until time (system clock) has passed, on its receiving
 * connector's pseudo instance (or the orphans'), with connector_doroute2 (flags 0x100); the others
 * stay. Orphans added meanwhile are kept. */
void orphans_reroute(void);
/* Finishes the orphans the requester may clear (all with the ADMIN mask, else its user's) with
 * event EXPIRE and status 9: 0. */
int orphans_clear(struct connectorchild_s *cc);
/* Empties the queue at shutdown; with `flush` each entry is saved first; entries are freed without
 * store removal. */
void orphans_flush(int flush);
/* Calls func(entry, arg) for every orphan in order under the orphans' lock, which stays taken
 * unless `unlock` (release it with orphans_unlock). `func` (NULL: none) must not change the
 * queue. */
void orphans_foreach(void (*func)(QE *qe, void *arg), void *arg, int unlock);
void orphans_unlock(void);
/* Takes out the first orphan for which pred(entry, arg) is non-zero; NULL when none. */
QE *orphans_extract(int (*pred)(void *qe, void *arg), void *arg);

#ifdef __cplusplus
}
#endif

#endif
