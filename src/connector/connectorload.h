/* Loading stored queue entries into the connector queues at start, and saving every queued entry
 * again: the connector core's side of the queue-entry store (qe_db_connectors_t, message/qe-db.h).
 */
#ifndef KYT_CONNECTOR_CONNECTORLOAD_H
#define KYT_CONNECTOR_CONNECTORLOAD_H

#include <kyt/qetype.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The load function of the queue-entry store: puts an entry read back at start on the connector
 * named `connector` (connector_add_to_user, saving when `arg` points to a non-zero int; NULL: no
 * saving). A login entry (MSGTYPE 18) is not restored: freed, also from the store. Without that
 * connector (NULL or empty name, unknown or removed) the entry is logged and orphaned without
 * saving. An entry stored before it was routed (QE_FLAG_UNROUTED) waits on its receiving
 * connector's `unrouted` list instead, to be routed when the connector starts
 * (connector_start_routeworkers). Always 0; the entry belongs to the queues afterwards. Start-up
 * only. */
int connector_load_one(QE *qe, const char *connector, void *arg);
/* connector_load_one for n entries in store order, entries[i] stored for the connector named
 * names[i]: consecutive entries for one connector that need nothing else (no saving, routed,
 * bound to no instance) go into its queues together (connector_add_many); every other entry goes
 * through connector_load_one. Always 0. Start-up only. */
int connector_load_batch(QE *const *entries, const char *const *names, int n, void *arg);
/* Saves every entry of every connector queue again (connectors not removed by a refresh) with
 * qe_db_save, and the entries on its `unrouted` list. Takes each connector's flaglock (released at
 * once), its queuelock, then each queue's caller lock; then the `unrouted` list's lock. The last
 * non-zero save result, or 0. */
int connector_save_all(void);

#ifdef __cplusplus
}
#endif

#endif
