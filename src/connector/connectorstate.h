/* connectorstate_t: the state of one connector that must survive a restart, kept per connector
 * name in the connector-state store. Today that is only whether an operator forced the connector
 * closed, mirrored from the connector's flags2 bit 0x2000000. A plain value: no lock, no owner.
 *
 * The store "connectorstate" is keyed by the connector's name (its bytes, no terminator); a value
 * is the packed record (storage_pack_connectorstate), empty for a connector that is not forced
 * closed, and an empty value is never stored: the key is deleted. With the LevelDB back-end a hash
 * file connectorstate.hdb left by an earlier installation is read where LevelDB has nothing,
 * written alongside and removed once it holds no record. The store functions are in
 * connectorstate-db.h, the module the tools replace by a null twin (connectorstate2). */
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

#ifdef __cplusplus
}
#endif

#endif
