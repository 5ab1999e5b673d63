/* The connection state machine of a connector instance that runs under CSM: an event loop that
 * drives connecting, binding, sending and unbinding from events handed to it.
 *
 * TODO(stand-in): the state machine is not built yet. csm_create makes none, so every instance
 * runs its plain loop; csm_handle_event takes nothing from a missing machine. A recording machine
 * (csm_standin_create) lets the connector core's tests see which events they hand over. */
#ifndef KYT_SMSC_CSM_H
#define KYT_SMSC_CSM_H

#include "foundation/cond.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connectorthread_s;

typedef struct csm_s csm_t;

/* The machine of an instance, waking through `cond`; NULL (with an ERROR line) when it cannot be
 * made. */
csm_t *csm_create(ovkcond_t *cond);
/* One pass of the event loop; non-zero while the instance should keep running. */
int csm_run(csm_t *csm, struct connectorthread_s *ct);
/* Hands an event (1 entry in queue, 9 unbind response, 13 unbind, 15 ok to connect, 20 terminate)
 * to the machine under its lock; non-zero when taken, 0 for NULL. Any thread. */
int csm_handle_event(csm_t *csm, int event, void *arg);
void csm_free(csm_t *csm);

/* Stand-in seam: a machine that takes and records every event. */
csm_t *csm_standin_create(void);
/* The events it took, oldest first, at most `max` of them into `out`; returns how many it took. */
int csm_standin_events(csm_t *csm, int *out, int max);

#ifdef __cplusplus
}
#endif

#endif
