/* The connector-state store (see connectorstate.h for the record and the store's layout): opened at
 * start on its back-end, a connector's state saved under its name and loaded back. The server's
 * own module: the tools link a null twin of it. Start-up and shutdown run on the main thread;
 * saves and loads may come from any thread (the store's lock). */
#ifndef KYT_CONNECTOR_CONNECTORSTATE_DB_H
#define KYT_CONNECTOR_CONNECTORSTATE_DB_H

#include "connector/connectorstate.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;

/* Opens the store on the back-end (message/backend.h): BACKEND_LEVELDB (the LevelDB database,
 * and the old hash file when there is one) or BACKEND_TC (the hash file, created when missing).
 * 0, or -1 for another back-end or when the store does not open. Start-up, before connectors are
 * created; one thread. */
int connectorstate_init(int backend);
/* Closes both databases (shutdown, after the last save). */
void connectorstate_shutdown(void);
/* Stores the connector's state under its name: the value, or the key deleted when the connector is
 * not forced closed. A failed write is logged and otherwise ignored. Always 0. Call it whenever
 * the forced-close bit changed; any thread (the hash file is used under its own mutex). */
int connectorstate_save(struct connector_s *c);
/* Reads the connector's stored state (LevelDB, else the old hash file) and sets its forced-close
 * bit when the state says so. For a connector being created by a configuration pass. A state that
 * cannot be unpacked changes nothing. */
void connectorstate_load(struct connector_s *c);
/* With LevelDB as the store: closes and deletes an old hash file that holds no record. */
void connectorstate_delete_tcdb_if_empty(void);

#ifdef __cplusplus
}
#endif

#endif
