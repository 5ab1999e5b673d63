/* Merging of queued parts: a connector with MERGE sends the parts of a concatenated message as one
 * entry. As parts are taken from the queue they are held in the connector's `parts` tree (merge
 * key -> qe_mergeinfo_t) until every part has arrived; then one merged entry with the joined body
 * replaces them. Parts of a message that stops getting new parts for MERGE_EXPIRES seconds are
 * released one per take and sent as they are.
 *
 * A held part carries the merging mark (QE_FLAG_MERGING) and belongs to its record, not to any
 * queue. A merged entry has its own id, never goes to the queue-entry store (its parts stay
 * there), keeps its parts in part order in `parts` and has concatenation reference, number and
 * sequence -1. Freeing a merged entry frees its parts' memory but leaves their stored records:
 * whoever finishes a merged entry finishes each part (retry and termination do).
 *
 * Times are seconds of the system clock (without TIME_OFFSET), the clock of the take.
 *
 * Locks: the connector's `mergelock` guards the tree, every record and `expire_merge_after`. It is
 * never held together with a queue lock: call every function here holding none. */
#ifndef KYT_CONNECTOR_CONNECTORMERGE_H
#define KYT_CONNECTOR_CONNECTORMERGE_H

#include <time.h>

#include <kyt/pbuf.h>
#include <kyt/qetype.h>
#include <kyt/vbuftype.h>
#include "foundation/periodic.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct connectorchild_s;
struct dynconf3_s;

/* One message being merged. */
typedef struct qe_mergeinfo_s {
  time_t expires;       /* system-clock second its parts are given up */
  int nparts;           /* from the first part seen */
  profiling_t profdata; /* of the first part, handed on to the merged entry */
  QE **parts;           /* nparts slots, slot i for part i + 1; owned array, parts not owned */
} qe_mergeinfo_t;

/* MERGE_EXPIRES (general key, default 10 seconds) from the configuration; the setter is for
 * tests. Any thread. */
void connector_merge_configure(struct dynconf3_s *conf);
void connector_set_merge_expires(int seconds);
int connector_get_merge_expires(void);

/* 1 when the entry is to be merged: the connector has MERGE and the entry's header names a number
 * of parts of at least 2 and a sequence from 1 to that number; else 0. */
int connector_shouldmerge(struct connectorchild_s *cc, QE *qe);
/* The merge key: SOURCEADDR "/" DESTADDR "/" reference "/" number of parts, into `key` (emptied
 * first). */
void connector_build_mergekey(struct connectorchild_s *cc, QE *qe, vbuf_t *key);
/* Feeds a taken entry to merging at `now`. Returns the entry to send now: the entry itself when it
 * is not to be merged, the older copy of a repeated part (unmarked; the new one waits), or the
 * merged entry once every part is there (the parts go into it). NULL when the entry is held.
 * Takes `mergelock`. */
QE *connector_merge(struct connectorchild_s *cc, QE *qe, time_t now);
/* Takes a held part out of its record (a record left empty goes). Nothing for an entry that is
 * not held. Takes `mergelock`. */
void connector_unmerge(struct connectorchild_s *cc, QE *qe);
void connector_queue_delete(struct connectorchild_s *cc, QE *qe);
/* A part released because its record ran out at `now` (unmarked, out of its record), one per
 * call; NULL when none is due. Records are searched at most once a second. Takes `mergelock`. */
QE *connector_merge_expired(struct connectorchild_s *cc, time_t now);

/* Sets the merged entry's MESSAGE and CHARCODE from the parts' texts in array order: binary parts
 * are joined byte for byte; texts in several codes go through UCS2 and are narrowed again to the
 * code the connector `c` sends (DEFAULT_CHARCODE_TEXT_OUT) where they fit. The parts stay the
 * caller's and are only read. Any thread. */
void connector_join_bodies(struct connector_s *c, QE *merged, QE *const *parts, int nparts);

/* A record of `nparts` empty slots expiring at now + MERGE_EXPIRES; freed by qe_mergeinfo_free,
 * which never frees the parts. */
qe_mergeinfo_t *qe_mergeinfo_create(int nparts, time_t now);
void qe_mergeinfo_free(qe_mergeinfo_t *mi);
/* The release rule of a connector's `parts` tree: the record and any part still held in it (for
 * the connector's end; records leave the tree empty otherwise). */
void qe_mergeinfo_free_with_parts(void *mi);

/* ---- Held parts seen by others: shutdown drain, searches, expiry ---- */

/* Calls func(part, arg) for every held part of the connector. The part stays held; func must not
 * free it nor call into merging. Takes `mergelock`. */
void connector_merge_foreach(struct connector_s *c, void (*func)(QE *qe, void *arg), void *arg);
/* Takes every held part for which pred(part, arg) is non-zero out of its record (unmarked) and
 * returns them in a new array the caller frees (pbuf_free; the parts are not owned by it), or
 * NULL when none matched. Records left empty go. Takes `mergelock`. */
pbuf_t *connector_merge_extractall(struct connector_s *c, int (*pred)(QE *qe, void *arg),
                                   void *arg);
/* Puts every held part of the connector back into its queue unmarked, without saving (it is
 * stored already when PERSISTFILES is set), and splits every queued merged entry back into its
 * parts: the shutdown drain then saves parts, never a merged entry no store may hold. The number
 * of parts put back. Takes `mergelock`, then (released) `queuelock` and the queue locks. */
int connector_merge_requeue(struct connector_s *c);
/* Held parts of the connector. Takes `mergelock`. */
int connector_merge_count(struct connector_s *c);

#ifdef __cplusplus
}
#endif

#endif
