/* Loading stored queue entries into the connector queues.
 *
 * TODO(stand-in): the connector-queue issue builds this with the queues; until then an entry goes
 * to its user's queue on the connector the record names, through the smallest queues_insert. */
#ifndef KYT_CONNECTOR_CONNECTORLOAD_H
#define KYT_CONNECTOR_CONNECTORLOAD_H

#include <kyt/qetype.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Puts an entry loaded from the queue-entry store into the queue of the connector named
 * `connector` (NULL or empty: none, the entry is orphaned); the queue owns it afterwards. `arg` is
 * unused. The load function of the queue-entry store at start-up: always 0. Start-up only. */
int connector_load_one(QE *qe, const char *connector, void *arg);

#ifdef __cplusplus
}
#endif

#endif
