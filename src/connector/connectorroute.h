/* Routing decisions of the connector core: which outgoing connector a received entry goes to, the
 * guard against a ROUTE connector routing to itself, the hand-over to the queueing step, and the
 * route workers of connectors whose plug-ins see entries before they are routed (before_route).
 *
 * Route sources, first that applies: a proxy partner; for a delivery report its ROUTE, the
 * connector's ROUTEDLR, the global ROUTEDLR or its ROUTEDLR; a throttle's reroute target;
 * concatenation routing; the route plug-ins; the entry's ROUTE; the logged-in user's route; a
 * user's routing list, else the connector's ROUTE; the connector's or the global routing list. A
 * name is a connector or a group, which gives one of its members.
 *
 * Threads: routing runs in the receiving thread, or in a route worker (one per instance) while the
 * connector has before_route plug-ins. The user's route settings are read under the instance's
 * `userlock`, then the user's lock. */
#ifndef KYT_CONNECTOR_CONNECTORROUTE_H
#define KYT_CONNECTOR_CONNECTORROUTE_H

#include <kyt/qetype.h>
#include "connector/connectorplugin.h" /* the plug-in chain routing calls */

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct connectorchild_s;
struct ovkthread_s;

/* Event flags for the queueing step: 5 (OK, delivery report) for a delivery report, else 1. */
int connector_route_eventflags(const QE *qe);

/* Routes a received entry, or, while the connector has before_route plug-ins (and so its
 * `unrouted` list), gives it its id, hands
 * that id back in `id` (may be NULL), saves it to the queue-entry store as not yet routed
 * (QE_FLAG_UNROUTED; never a login) with PERSISTFILES and a local store, so that a crash before a
 * worker routes it does not lose what the peer was told is accepted, and leaves it to the route
 * workers (0; 1, as from the queueing step, when the store does not take it). The entry is the
 * callee's in every case. */
int connector_doroute(struct connectorchild_s *cc, QE *qe, int flags, qeid_t *id);
/* Decides the target and queues the entry (connector_routeto): 0, a routing error (the entry
 * freed), 20 when a ROUTE connector routes to itself (the entry ended as rejected), or the
 * queueing step's code. `id` (may be NULL) receives the queued entry's id. The entry is the
 * callee's in every case; NULL entry: 0. */
int connector_doroute2(struct connectorchild_s *cc, QE *qe, int flags, qeid_t *id);
/* Queues the entry on the target's redirect (NULL target: the orphan queue, or refused with 20
 * when it is off): connector_addqe_and_log's result. The entry is the callee's; NULL entry: 0. */
int connector_routeto(struct connectorchild_s *cc, QE *qe, int flags, struct connector_s *target,
                      qeid_t *id);
/* The route sources in their order; `flag` 1 lets the connector's ROUTE count. *err (may be
 * NULL) gets a plug-in's or a routing list's error code, else 0. NULL when nothing routes it.
 * Never frees the entry; may set its ROUTE, AUROUTE, AUROUTELIST, ROUTESAT and GROUP. */
struct connector_s *connector_xroute2(struct connectorchild_s *cc, QE *qe, int flag, int *err);
/* connector_xroute2 without the error; a removed target counts as none; otherwise its redirect. */
struct connector_s *connector_xroute(struct connectorchild_s *cc, QE *qe, int flag);
/* The target of an entry routed again on behalf of connector `c`: a pseudo instance of it, with
 * the user the entry's USERNAME names attached for the call, through connector_xroute. NULL for a
 * NULL connector or entry. Any thread, any number at once: each call has a pseudo instance of its
 * own (the connector's `routechildlock` is taken only to lend and take it back). */
struct connector_s *connector_route2(struct connector_s *c, QE *qe, int flag);
/* The first proxy partner instance of the instance, or NULL. */
struct connectorchild_s *connector_getmyproxycc(struct connectorchild_s *cc);

/* Body of a route worker (`arg` its instance): routes the entries of the connector's `unrouted`
 * list after its before_route plug-ins saw them, until the instance terminates, the connector is
 * removed, loses its before_route plug-ins or the connectors are cleared; on leaving it routes what
 * is left on the list. Pauses at a refresh. 1. */
int connector_routeworker(void *arg, struct ovkthread_s *self);
/* Starts the route worker of an instance unless one serves it already (or the instance
 * terminates): 0, or -1 when the thread could not be made. */
int connector_start_routeworker(struct connectorchild_s *cc);
/* For a connector whose plug-ins see entries before routing: makes its `unrouted` list when
 * missing and starts a worker for every instance that has none (a refresh that added such a
 * plug-in to a running connector). Any other connector routes the entries left on its list
 * (by start-up, or by receivers and workers before a refresh took its plug-ins away) at once, on
 * its pseudo instance; the list stays with the connector until it is freed, since its workers
 * and receiving threads may still hold it (the workers end by themselves). 0, or -1 when a thread
 * could not be made. Configuring thread. Takes `childlock` and the list's caller lock. */
int connector_start_routeworkers(struct connector_s *c);
/* The list's free function: entries left at the connector's end are not routed and stay in the
 * queue-entry store, to be routed at the next start. */
void connector_unrouted_free(void *qe);
/* Start-up: an entry read back from the store that was accepted on `c` but not routed waits on
 * its `unrouted` list (made when missing) until connector_start_routeworkers routes it. */
void connector_unrouted_add(struct connector_s *c, QE *qe);

#ifdef __cplusplus
}
#endif

#endif
