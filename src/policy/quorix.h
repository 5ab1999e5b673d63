/* The cluster credit link: nodes of one cluster (NODEID above 0, QUORIX_ME set) exchange the
 * per-node credit counters of their users over NNG, encrypted once they have traded keys. A counter
 * is named after a user and a column ("user/column") and holds per node the totals that node added
 * (`p`) and subtracted (`n`); totals only grow, so a node merges what it hears by taking the
 * larger.
 *
 * TODO(stand-in): the link is not built yet: it never starts (zq_init gives NULL) and the report
 * is empty. */
#ifndef KYT_POLICY_QUORIX_H
#define KYT_POLICY_QUORIX_H

#include <stdint.h>

#include <kyt/dorvtype.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quorix_s quorix_t;

/* One counter value as exchanged. */
typedef struct zq_counter_value_s {
  const char *name; /* "user/column"; borrowed */
  uint32_t nodeid;  /* whose totals these are */
  int flags;        /* bit 0: sent as a confirmation */
  double p;         /* everything that node added */
  double n;         /* everything that node subtracted */
} zq_counter_value_t;

/* Called (on the link's thread) when a value from another node made a counter larger. */
typedef void (*zq_counter_cb_t)(quorix_t *zq, const zq_counter_value_t *value);

/* Starts the link of this node (QUORIX_ME value, node id, QUORIX_LISTEN value or NULL), or NULL
 * without a value or with node id 0. */
quorix_t *zq_init(const char *me, uint32_t nodeid, const char *listen);
/* Adds a configured peer (a QUORIX_PEER value): 0 or -1. */
int zq_contact(quorix_t *zq, const char *peer);
/* Stops and frees the link and sets *zqp to NULL. */
void zq_shutdown(quorix_t **zqp);
/* Publishes a value of this node; nothing without link, value or name. */
void zq_set_counter(quorix_t *zq, const zq_counter_value_t *value);
void zq_set_counter_cb(quorix_t *zq, zq_counter_cb_t cb);
/* 1 plus the peers that are active; 0 without a link. */
int zq_cluster_size(quorix_t *zq);
/* The answer of the DORV operation GETQUORIXINFO: the link's state appended to `oh`. Always 0. */
int dorv_genquorixinfo(dorv_oh_t *oh);

#ifdef __cplusplus
}
#endif

#endif
