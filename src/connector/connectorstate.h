/* connectorstate_t: the state of one connector that must survive a restart, kept per connector
 * name in the connector-state store. Today that is only whether an operator forced the connector
 * closed, mirrored from the connector's flags2 bit 0x2000000. A plain value: no lock, no owner. */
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

#ifdef __cplusplus
}
#endif

#endif
