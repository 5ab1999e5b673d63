/* The cluster credit link: nodes of one cluster (NODEID above 0, QUORIX_ME set) exchange the
 * per-node credit counters of their users over NNG, encrypted once they have traded keys. A counter
 * is named after a user and a column ("user/column") and holds per node the totals that node added
 * (`p`) and subtracted (`n`); totals only grow, so a node merges what it hears by taking the
 * larger.
 *
 * Every node listens with a pull socket and sends to each peer through its own push socket. Only
 * configured peers (QUORIX_PEER) and peers introduced by them in authenticated data exist; a
 * greeting from an unknown address makes no peer and dials nothing. A peer's key offer must carry a
 * fresh signature made with the peer's pinned private key, and key confirmations and encrypted
 * traffic carry a MAC keyed from the AES key in use; counters, introductions, node ids and
 * confirmations count only from such data, or in clear from a peer configured without a key whose
 * connection comes from its configured host.
 *
 * Thread safety: every function may be called from any thread; the link's own worker and NNG's
 * completion threads run the exchange. Lock order: the credit bookkeeping's locks
 * (`user_ops_lock`, `user_info_lock`), then the link's `state_lock`, then its `pn_lock`. */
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

/* Called when a value from another node made a counter larger. Runs on an NNG thread with the
 * link's `state_lock` and `pn_lock` held: it may only queue the value (take no lock that is held
 * elsewhere while waiting for the link). The value is borrowed for the call. */
typedef void (*zq_counter_cb_t)(quorix_t *zq, const zq_counter_value_t *value);

/* Starts the link of this node (QUORIX_ME value, node id, QUORIX_LISTEN value or NULL), or NULL
 * without a value, with node id 0 or when a step fails (logged). The first link started is the one
 * dorv_genquorixinfo reports. */
quorix_t *zq_init(const char *me, uint32_t nodeid, const char *listen);
/* Adds a configured peer (a QUORIX_PEER value): 0 or -1. Takes `state_lock`. */
int zq_contact(quorix_t *zq, const char *peer);
/* Stops the worker and the receive, frees the link and sets *zqp to NULL; NULL or *zqp NULL does
 * nothing. NNG's global state stays: the process releases it at exit. */
void zq_shutdown(quorix_t **zqp);
/* Publishes a value of this node; nothing without link, value or name. Takes `state_lock`, then
 * `pn_lock`. */
void zq_set_counter(quorix_t *zq, const zq_counter_value_t *value);
/* Registers the callback (NULL: none). Takes `state_lock`. */
void zq_set_counter_cb(quorix_t *zq, zq_counter_cb_t cb);
/* 1 plus the peers that are active; 0 without a link. Takes `state_lock`. */
int zq_cluster_size(quorix_t *zq);
/* The management report of the link appended to `oh`: ADDRESS, ID, INSTANCES, then per peer ID,
 * ADDRESS, STATE, keyword 225 (seconds since data arrived, when any did) and MODE. Nothing without
 * a link. Takes `state_lock`. */
void zq_generate_dorv(quorix_t *zq, dorv_oh_t *oh);
/* The answer of the DORV operation GETQUORIXINFO: the report of the running link appended to
 * `oh`. Always 0. */
int dorv_genquorixinfo(dorv_oh_t *oh);

/* The link's waits, in milliseconds, for every link started afterwards: the worker's pass (1000),
 * the silence after which a peer is paused (5000), and the first and the longest pause before a
 * silent or refused peer is greeted again (5000, 60000). Values of 0 or below keep the current
 * one. Set before zq_init; tests shorten them. */
void zq_set_timing(int pass_ms, int silence_ms, int regreet_ms, int regreet_max_ms);

#ifdef __cplusplus
}
#endif

#endif
