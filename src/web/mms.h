/* The MMS drivers: the session loop of outgoing MMS connectors, the building of an entry's MMS,
 * the binary decoder and the recipient fan-out. */
#ifndef KYT_WEB_MMS_H
#define KYT_WEB_MMS_H

#include <kyt/qetype.h>
#include <kyt/vbuftype.h>
#include "message/mmstype.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connectorchild_s;
struct connectorthread_s;

/* Dialects of the MMS protocols (connector_t.subprotocol); 0 is the protocol itself. */
#define SUBPROTOCOL_TMOBILE 3 /* PROTOCOL=MM7-TMOBILE */
#define SUBPROTOCOL_PPG 5     /* PROTOCOL=PAP-PPG */

/* TODO(stand-in): the MMS drivers are not built yet: the session loop of outgoing MMS connectors
 * returns at once, and no entry's MMS is built (-1). */
void mms_serve(struct connectorthread_s *ct);
/* Builds the entry's MMS (its `mms`, which it owns): 0, or -1. */
int mms_createfromqe(QE *qe);

/* TODO(stand-in): the binary MMS decoder is not built yet: every PDU fails with status 129 and an
 * error text, and no record is made. Once it decodes, the send jobs (dorv/dorvjob.cpp) also
 * take the sender from the record's From and replace its To, Cc and Bcc by a DESTADDR given.
 * Decodes `len` bytes of an MMS PDU into a new record (the caller's), with `qe` (may be NULL)
 * getting MSGTYPE 7 and the options found; *status (may be NULL) gets 128 on success, 131 for a
 * malformed PDU, 129 otherwise; `errtext` (may be NULL) a description of a failure. */
mms_t *mms_decode(QE *qe, const void *pdu, int len, int *status, vbuf_t *errtext);
/* TODO(stand-in): the recipient fan-out is not built yet: nothing is queued and -1 returned.
 * Queues one entry per recipient of `mms` from the template entry `qe` (both stay the caller's),
 * with `source` the formatted source address: 0 when every recipient was queued, else -1. */
int mms_submit(struct connectorchild_s *cc, QE *qe, mms_t *mms, const char *source);

#ifdef __cplusplus
}
#endif

#endif
