/* Merging of received parts (connectors with MERGE_IN): the parts of a concatenated message a
 * client submits are each acknowledged at once with an id of their own, kept in the "merge" store
 * and joined into one entry when all have arrived; parts that do not all arrive within
 * MERGE_EXPIRES seconds are routed one by one. A merge thread checks every connector once a
 * second.
 *
 * TODO(stand-in): merging is not built yet: no part is taken, no thread runs. */
#ifndef KYT_POLICY_MERGE_H
#define KYT_POLICY_MERGE_H

#include <time.h>

#include <kyt/pbuf.h>
#include <kyt/qetype.h>
#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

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

/* Offers a received part: 1 when it is kept here (the entry then belongs to the merging and `id`
 * holds the id to answer with), 0 when the caller goes on with it. */
int merge_in_add(struct connectorthread_s *ct, QE *qe, vbuf_t *id);
/* Start: reloads the stored parts and starts the merge thread. 0, or -1. */
int merge_in_init(void);
/* Stops the merge thread. */
void merge_in_shutdown(void);
/* Frees what is left (program end). */
void merge_in_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
