/* Per-connector queues and the orphan queue (entries that found no route).
 *
 * TODO(stand-in): the connector-queue issue builds the queues (priorities, hold times, expiry,
 * persistence, routing by the connector's own rules). Until then queues_insert puts an entry into
 * the queue of the connector its CONNECTOR option names, for its user, and orphans the rest. */
#ifndef KYT_CONNECTOR_CONNECTORQUEUE_H
#define KYT_CONNECTOR_CONNECTORQUEUE_H

#include <kyt/qetype.h>

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;

/* Queues a loaded or imported entry on the connector its CONNECTOR names, in the queue of its
 * USERNAME (" " for none): 1. Otherwise WARNING "orphaned id=..." and the orphan queue: 0. The
 * queue owns the entry afterwards. */
int queues_insert(QE *qe);
/* The same on the given connector (NULL: orphaned). */
int queues_insert_on(struct connector_s *connector, QE *qe);
/* Empties the orphan queue at shutdown; with `flush` each entry is first saved to the queue-entry
 * store; every entry is freed without store removal. */
void orphans_flush(int flush);
/* Calls func(entry, arg) for every orphan under the orphans' lock. */
void orphans_foreach(void (*func)(QE *qe, void *arg), void *arg, int unlock);
int orphans_size(void);

struct connector_s;
/* Routes every entry queued on the connector again: unless the last reroute was at most 4 seconds
 * ago (`last_reroute`, monotonic; 0 forces one). Until routing exists each entry goes through
 * queues_insert, which queues it on the live connector its CONNECTOR names or orphans it. Takes
 * `reroutelock`, then the connector's `queuelock`. */
void connector_reroute_queue(struct connector_s *c, int orphan_unknown);

#ifdef __cplusplus
}
#endif

#endif
