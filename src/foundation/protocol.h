/* Protocol numbers and names, shared by every layer (connectors, drivers, protocol times). The
 * table is protocols.def: a new protocol is one line there. */
#ifndef KYT_FOUNDATION_PROTOCOL_H
#define KYT_FOUNDATION_PROTOCOL_H

#ifdef __cplusplus
extern "C" {
#endif

/* The protocol a connector speaks. */
typedef enum protocol_e {
#define PROTOCOL(id, number, name) PROTOCOL_##id = number,
#include "foundation/protocols.def"
#undef PROTOCOL
} protocol_t;

/* The name messages show for a protocol number ("SMPP", "CMG" for PROTOCOL_CMGPAP, "cdr" for
 * 12); "" for a number without one. A static string; any thread. */
const char *protocol_name(int protocol);

#ifdef __cplusplus
}
#endif

#endif
