/* Connectors: configured endpoints of the gateway, each speaking one protocol. */
#ifndef KYT_CONNECTOR_CONNECTOR_H
#define KYT_CONNECTOR_CONNECTOR_H

/* protocol_t and the protocol names come from the foundation's table (protocols.def). */
#include "foundation/protocol.h"

#endif
