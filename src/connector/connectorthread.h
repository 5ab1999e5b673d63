/* The per-pass checks the session loops of instances share: terminating, surplus instances,
 * the connector's hold time, keep-alive and receive polls, and the exact-length read of drivers.
 *
 * Thread safety: a context belongs to one thread; the functions read the instance under its own
 * locks. */
#ifndef KYT_CONNECTOR_CONNECTORTHREAD_H
#define KYT_CONNECTOR_CONNECTORTHREAD_H

#include <sys/time.h>

#include "connector/connectortype.h"
#include "foundation/deadline.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the context's flag copy has the terminate bit or its connector copy the removed bit; a
 * reader context also when the connection is closed. NULL: 1. */
int ct_is_terminating(connectorthread_t *ct);
/* 1 to end the instance thread: terminating, a surplus instance (number at or above INSTANCES)
 * idle for more than 5 seconds with nothing outstanding, or idle and surplus; an idle incoming
 * session with nothing outstanding or its reader dead. */
int ct_early_exit(connectorthread_t *ct, int idle);
/* The listener loop's test: terminate or removed bit, or idle and surplus. */
int connector_early_exit(connectorchild_t *cc, int idle);
/* 1 (after sleeping the remaining hold, 1 ms to 1 s) while the connector's `holduntil` is after
 * `now` (monotonic); else 0, and an instance in state error becomes idle. Takes `reroutelock`. */
int connector_blocked(connectorchild_t *cc, const struct timeval *now);
/* A keep-alive when the bound session has been quiet for KEEPALIVE seconds, for instances below
 * PERSISTENT_INSTANCES only. */
void ct_keepalive(connectorthread_t *ct);
/* 1 when a receive poll is due (with `check_only` nothing is sent); otherwise sends it when bound.
 */
int check_pollreceive(connectorthread_t *ct, int check_only, void *arg);
/* Reads exactly n bytes into buf (room for n) in pieces of at most 1024 bytes: 0 when all came,
 * the number still missing when the deadline (NULL: none) passed (it is moved on), -2 when the
 * connection closed or there is no I/O handle. The span of the deadline counts again from the first
 * byte. */
int cc_interruptable_read(connectorchild_t *cc, void *buf, int n, deadline_t *deadline);

#ifdef __cplusplus
}
#endif

#endif
