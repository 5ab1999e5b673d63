/* connectorstate_t: the state of one connector that must survive a restart, kept per connector
 * name in the connector-state store. Today that is only whether an operator forced the connector
 * closed, mirrored from the connector's flags2 bit 0x2000000. A plain value: no lock, no owner.
 *
 * The store "connectorstate" is keyed by the connector's name (its bytes, no terminator); a value
 * is the packed record (storage_pack_connectorstate), empty for a connector that is not forced
 * closed, and an empty value is never stored: the key is deleted. With the LevelDB back-end a hash
 * file connectorstate.hdb left by an earlier installation is read where LevelDB has nothing,
 * written alongside and removed once it holds no record. The store functions are the module
 * connectorstate2, which the tools replace by a null twin. */
#ifndef KYT_CONNECTOR_CONNECTORSTATE_H
#define KYT_CONNECTOR_CONNECTORSTATE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Bit of connectorstate_t.flags. */
#define CONNECTORSTATE_FORCED_CLOSED 0x1

typedef struct connectorstate_s {
  int flags; /* CONNECTORSTATE_* */
} connectorstate_t;

struct connector_s;

/* The record of the connector's forced-close bit (0 for NULL). Takes the connector's flaglock. */
void connectorstate_from_connector(connectorstate_t *state, struct connector_s *c);
/* Sets the connector's forced-close bit when the record has it; never clears it. Takes the
 * connector's flaglock. */
void connectorstate_modify_connector(struct connector_s *c, const connectorstate_t *state);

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
