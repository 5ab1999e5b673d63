/* Routing decisions of the connector core.
 *
 * TODO(stand-in): the routing issue builds the decision (proxy targets, throttle reroutes,
 * plug-ins, users' routes and routing lists, groups). Until then an entry goes to the live
 * connector its ROUTE names, else to the one its receiving connector's ROUTE names, each after
 * that target's REDIRECT; otherwise nowhere. */
#ifndef KYT_CONNECTOR_CONNECTORROUTE_H
#define KYT_CONNECTOR_CONNECTORROUTE_H

#include <kyt/qetype.h>

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct connectorchild_s;

/* The target of an entry routed again on behalf of connector `c` (its pseudo instance), or NULL
 * (also for a NULL connector or entry). `flag` is unused. Any thread. */
struct connector_s *connector_route2(struct connector_s *c, QE *qe, int flag);

/* Checks and routes an entry received on the instance (`idinfo`, `status` may be NULL); the
 * entry is the callee's in every case. 0 when it was queued, else the failure code.
 * TODO(stand-in): the receiving issue builds the checks; until then the entry goes to the target
 * connector_route2 names (the orphan queue when none) through connector_addqe_and_log. */
int connector_handle_received(struct connectorchild_s *cc, QE *qe, void *idinfo, vbuf_t *status);
/* Starts the route-worker thread of an instance whose connector's plug-ins route received
 * entries themselves (BEFORE_ROUTE). 0, or -1 when the thread could not be made.
 * TODO(stand-in): the routing issue builds the route workers; until then none is started. */
int connector_start_routeworker(struct connectorchild_s *cc);

#ifdef __cplusplus
}
#endif

#endif
