/* Merging of received parts (connectors with MERGE_IN): the parts of a concatenated message a
 * client submits are each acknowledged at once with an id of their own, kept in the "merge" store
 * and joined into one entry when all have arrived; parts that do not all arrive within
 * MERGE_EXPIRES seconds are routed one by one. A merge thread checks every connector once a
 * second.
 *
 * A part is taken only once its copy is stored; the copy goes only after what the part became (the
 * merged entry, or the part released alone) was queued, so a crash in between never loses a
 * message the client was told is accepted. A merged entry is marked in the store before it is
 * handed on, and the mark goes with its parts' copies in one batch: a restart that finds a mark
 * whose entry was queued drops the parts instead of merging them again. The merged entry owns its
 * parts (`merged_parts`); a slot keeps the part's id after giving its entry up.
 *
 * Times are wall-clock seconds with TIME_OFFSET (xgetsecs2), for filing and for the thread alike.
 *
 * A connector's `merge_in_entries` is kept in key order: a part finds its message by binary search.
 *
 * Locks: a connector's `merge_in_lock` guards its `merge_in_entries` and every info in it; it is
 * released before routing, queueing, report registration and charging, which take their own. */
#ifndef KYT_POLICY_MERGE_H
#define KYT_POLICY_MERGE_H

#include <time.h>

#include <kyt/pbuf.h>
#include <kyt/qetype.h>
#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct connectorchild_s;
struct connectorthread_s;

/* Longest id of a kept part: the key of its stored copy. */
#define MERGE_IN_ID_SIZE 40

/* One received part: its entry (owned until handed on) and the id the client was given. */
typedef struct merge_in_qe_and_id_s {
  QE *qe;
  char id[MERGE_IN_ID_SIZE + 1];
} merge_in_qe_and_id_t;

/* One message being collected, an item of a connector's `merge_in_entries` (under its
 * `merge_in_lock`). */
typedef struct merge_in_info_s {
  time_t expires; /* the first part's time plus MERGE_EXPIRES */
  int concatmax;  /* parts the first part announced */
  vbuf_t key;     /* source, destination, reference and part count (connector_build_mergekey) */
  pbuf_t *parts;  /* merge_in_qe_and_id_t, slot i holding part i + 1; owned */
} merge_in_info_t;

/* Start-up's reload: the time parts are filed with, and the ids of stored parts whose connector
 * no longer exists (owned texts, deleted from the store after the walk). */
typedef struct merge_load_info_s {
  time_t now;
  pbuf_t *deathrow;
} merge_load_info_t;

/* Frees a part: deletes its stored copy when `forget` is 1 and frees its entry when still held.
 * NULL is ignored. */
void merge_in_qe_and_id_free(merge_in_qe_and_id_t *part, int forget);
/* Frees an info and its parts as merge_in_qe_and_id_free. NULL is ignored. */
void merge_in_info_free(merge_in_info_t *info, int forget);
/* The release rule of `merge_in_entries`: memory only, the stored copies stay for the next start
 * (a connector going away or the program's end). */
void merge_in_info_release(void *info);

/* Files a kept part (the entry becomes the merging's) on the instance's connector at `now`, then
 * checks that one message, so that a complete one goes on from this thread (giving up incomplete
 * ones is the merge thread's). A part numbered outside its count (only a damaged stored copy) is
 * routed alone. Takes `merge_in_lock`, then (released) what routing takes. */
void merge_add_part(struct connectorchild_s *cc, QE *qe, time_t now);
/* Completes or gives up the connector's messages at `now` and routes the results on its dummy
 * instance; stored copies of finished messages are deleted after their results were queued.
 * Takes `merge_in_lock`, then (released) what routing takes. */
void merge_connector(struct connector_s *c, time_t now);
/* One message: 1 when it is done (its merged entry, or its parts released one by one after
 * `expires`, appended to `results`, which owns them), 0 while it waits. REQUIRES: merge_in_lock
 * held. */
int merge_check_parts(struct connectorchild_s *cc, merge_in_info_t *info, time_t now,
                      pbuf_t *results);

/* Offers a received part: 1 when it is kept here (the entry then belongs to the merging and `id`
 * holds the id to answer with), 0 when the caller goes on with it. */
int merge_in_add(struct connectorthread_s *ct, QE *qe, vbuf_t *id);
/* For tests: the nth write to the store from now (1: the next; 0 or less: none) fails as a store
 * that refuses a write does (ERROR line, nothing written). Writes are a part's copy, a merged
 * entry's mark, and the deletion of a finished message's copies (with its mark, one batch). Any
 * thread. */
void merge_in_fail_store(int nth);

/* The points where merging may be stopped dead without losing a message: a merged entry's mark is
 * written but the entry is not queued yet, and the entry is queued but its parts' copies and mark
 * are not deleted yet. */
#define MERGE_IN_PAUSE_MARKED 1
#define MERGE_IN_PAUSE_QUEUED 2
/* For tests: hook(point) is called at those points, from the thread handing the message on, with
 * no merge lock held. NULL: none. Any thread. */
void merge_in_set_pause(void (*hook)(int point));
/* Start: opens the "merge" store; settles the marks of merged entries handed on when the program
 * stopped (queued: their parts' copies go; not queued: their parts merge again), so the connector
 * queues must be loaded before; files every stored part again (a part whose connector is gone is
 * dropped with its copy) and starts the merge thread. 0, or -1 when the store does not open
 * (no part is taken then). Connectors must exist. */
int merge_in_init(void);
/* Asks the merge thread to stop and waits for it (up to 10 s). */
void merge_in_shutdown(void);
/* Frees the thread's lock and list and closes the store (program end, after merge_in_shutdown).
 * Held parts go with their connectors; their copies stay for the next start. */
void merge_in_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
