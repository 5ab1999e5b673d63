/* The SMPP raw relay of proxy sessions: PDUs of a client relayed unchanged to the partner session.
 *
 * TODO(stand-in): the raw relay is not built yet. smpp_login_raw and smpp_send_raw handle nothing
 * (0: not a raw entry), smpp_process_raw relays nothing (-1: no partner). */
#ifndef KYT_SMSC_SMPP_RAW_H
#define KYT_SMSC_SMPP_RAW_H

#include <kyt/qetype.h>
#include "smsc/smpp.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connectorthread_s;
struct qepdu_s;

/* Relays a raw login entry: 0 when the entry holds no raw header. */
int smpp_login_raw(struct connectorthread_s *ct, QE *qe);
/* Sends a raw entry on a partner session: 1 when handled, 0 when the instance is not a proxy or
 * the entry holds no raw header. */
int smpp_send_raw(struct connectorthread_s *ct, struct qepdu_s *pdu, int map_trn);
/* Handles one received PDU in raw mode: 0, -1 (no partner to relay to) or 13. */
int smpp_process_raw(struct connectorthread_s *ct, smpp_op_t *op);

#ifdef __cplusplus
}
#endif

#endif
