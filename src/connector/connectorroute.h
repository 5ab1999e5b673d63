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

/* Routes a received entry (event flags 5 for a delivery report, else 1) and queues it there; the
 * entry is the callee's in every case. 0 when it was queued (`idinfo`, may be NULL, gets its
 * ids), else the failure code.
 * TODO(stand-in): the routing issue builds the decision and the route workers; until then the
 * entry goes to the target connector_route2 names (the orphan queue when none) through
 * connector_addqe_and_log. */
int connector_doroute(struct connectorchild_s *cc, QE *qe, int eventflags, qeid_t *idinfo);
/* Calls the connector's plug-in chain for `function` with the entry: 0, or the first non-zero
 * answer. `response` may be NULL.
 * TODO(stand-in): the routing issue builds the chain; until then no plug-in answers (0). */
struct pluginresponse_s;
int connector_plugin(struct connectorchild_s *cc, int function, QE *qe,
                     struct pluginresponse_s **response);
/* Starts the route-worker thread of an instance whose connector's plug-ins route received
 * entries themselves (BEFORE_ROUTE). 0, or -1 when the thread could not be made.
 * TODO(stand-in): the routing issue builds the route workers; until then none is started. */
int connector_start_routeworker(struct connectorchild_s *cc);

#ifdef __cplusplus
}
#endif

#endif
