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

/* The target of an entry routed again on behalf of connector `c` (its pseudo instance), or NULL
 * (also for a NULL connector or entry). `flag` is unused. Any thread. */
struct connector_s *connector_route2(struct connector_s *c, QE *qe, int flag);

#ifdef __cplusplus
}
#endif

#endif
