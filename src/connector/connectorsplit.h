/* Splitting and message bodies: an entry taken for sending is cut into protocol data units
 * (qepdu_t), one per short message the driver writes. The body is converted to the character code
 * the connector sends; a text too long for one short message is cut into parts that fit, each
 * with a concatenation header; every unit carries the formatted addresses, its share of the body,
 * its own copy of the entry's user data header and (the first one only) the delivery-report
 * request. The same cut serves incoming connectors that split on receipt (PRE_SPLIT): one received
 * message becomes one entry per part. And the small getters of priority and protocol id that the
 * protocol encoders use.
 *
 * Part lengths. maxoctets = MESSAGELENGTH × 7 / 8 (160 gives 140); 8-bit and UCS-2 parts carry
 * maxoctets − header bytes, other codes (one GSM septet, Latin-1 or UTF-8 byte per byte)
 * (maxoctets − header bytes) × 8 / 7. A part never ends on a GSM escape, inside a UCS-2 character
 * or surrogate pair, inside a UTF-8 character, or (a protocol whose texts carry them, CIMD2)
 * inside an underscore escape.
 *
 * Concatenation reference: one process-wide atomic counter (0 to 255), advanced for each message
 * that is split: two messages split at the same time get different references.
 *
 * Connector values are read from the configuration the calling thread sees (connector_conf). Any
 * thread may call these functions; each works on the entry and units it is given. */
#ifndef KYT_CONNECTOR_CONNECTORSPLIT_H
#define KYT_CONNECTOR_CONNECTORSPLIT_H

#include <stdint.h>

#include <kyt/pbuf.h>
#include <kyt/qetype.h>
#include <kyt/udhtype.h>
#include <kyt/vbuftype.h>
#include "connector/connectorview.h"
#include "message/queuetype.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bit of qepdu_t.flags: the body came from MESSAGE_NOT_PERSISTED (212), not MESSAGE (16). */
#define QEPDU_FLAG_NOT_PERSISTED 0x1

/* Inline body storage of a unit. */
#define QEPDU_MSGBUF_SIZE 256

/* One protocol data unit of an entry being sent. */
typedef struct qepdu_s {
  int32_t charcode; /* code of `msg` (charset.h) */
  int32_t seqno;    /* part number from 1; 0 for a raw entry */
  dlrvalue_t dlr;   /* delivery-report request: the first unit's, 0 on later units */
  QE *qe;           /* borrowed */
  udh_t *udh;       /* owned; NULL when the entry needs no header */
  vbuf_t sourceaddr;
  vbuf_t destaddr;
  vbuf_t msg; /* this unit's bytes (GSM: one septet per byte); starts in msgbuf */
  char msgbuf[QEPDU_MSGBUF_SIZE];
  int32_t flags; /* QEPDU_FLAG_NOT_PERSISTED */
} qepdu_t;

/* A zeroed unit with empty buffers (the body on its inline storage). */
qepdu_t *qepdu_create(void);
/* The zeroed room made with every unit for the sent record (opsent_t) that will own it while its
 * response is awaited: the record lives exactly as long as its unit, and freeing the unit frees
 * it (opsent_free knows it). At most one record per unit. */
opsent_t *qepdu_sent_room(qepdu_t *pdu);
/* Frees the header, the three buffers and the unit, never the entry. NULL is ignored. */
void qepdu_free(qepdu_t *pdu);
/* qepdu_free, then *ppdu = NULL. */
void qepdu_free_ptr(qepdu_t **ppdu);
/* An empty array that owns its units (qepdu_free). */
pbuf_t *qepdu_array_create(void);

/* Result codes besides 0 and the address codes of connectoraddress.h. */
#define SPLIT_BAD_MAIL 11 /* an e-mail body that does not parse as a mail */
#define SPLIT_NO_ROOM 15  /* the header and concatenation overhead leave no room for text */
#define SPLIT_TOO_LONG 18 /* more parts than LONGMESSAGE with LONGMODE REJECT */

/* The entry's body to send on the instance's connector in `body` (emptied first) and its code in
 * *charcode; *flags gets QEPDU_FLAG_NOT_PERSISTED when the body came from MESSAGE_NOT_PERSISTED.
 * `msgtype` is the entry's MSGTYPE. E-mail bodies are taken out of their mail (a mail that does
 * not parse: 11); WAP pushes go as 8-bit data unchanged, the entry getting CHARCODE 2 and the WAP
 * ports 9200 and 2948 where it has none; a delivery report keeps its first byte only. 0 or 11.
 * `charcode` and `flags` may be NULL. Changes the entry only for a WAP push. */
int cc_get_message_body_to_send(connectorchild_t *cc, QE *qe, int msgtype, vbuf_t *body,
                                int *charcode, int *flags);

/* Appends the entry's units to `pdus` (an empty array owning its units: qepdu_array_create) and
 * sets its PDUSEQMAX to their number. A raw entry (MSGTYPE 19) gives one unit with the entry alone.
 * Returns 0; an address code (event untouched); 11 (*event = REJECT) for a mail that does not
 * parse; 15 when no text fits a part; 18 (*event = REJECT, the units made so far left in the
 * array) for more parts than LONGMESSAGE with LONGMODE REJECT. With LONGMODE TRUNCATE the first
 * LONGMESSAGE parts are kept and a TRUNCATE event line is written. `event` may be NULL. Registers
 * the entry's delivery-report request (connector_dlrvalue). -1 without an array or an entry. */
int connector_split(connectorchild_t *cc, pbuf_t *pdus, QE *qe, int *event);

/* Splitting on receipt. Without PRE_SPLIT the entry itself is appended to `qes`. With it the entry
 * is split and every part becomes an entry of its own, in order: copies of the entry (with the
 * formatted addresses `source` and `destination` set again) for all parts but the last, the entry
 * itself for the last; each without ids, with the part's body, code and header. `qes` does not
 * own what it gets; the entry passed in is always among them unless the split fails (its result
 * is returned, `qes` unchanged; -1 without an entry or array). */
int connector_pre_split_to_pbuf(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *destination,
                                pbuf_t *qes, int *event);
/* connector_pre_split_to_pbuf, then the logged-in user's credit check for the number of entries
 * made: its result (0 when the user may send them all). */
int connector_pre_split(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *destination,
                        pbuf_t *qes, int *event);

/* The priority to send: the connector's forced PRIORITY when set, else the entry's XPRIORITY when
 * set, else `high` when the entry's PRIORITY is 1 (high), else `low`. `cc` may be NULL. */
int connector_getpriovalue(connectorchild_t *cc, const QE *qe, int low, int high);
/* connector_getprotocolid (connectortype.h) as text: the forced PROTOCOLID, else the entry's, else
 * the default one; NULL (*len 0) when none. The text belongs to the configuration or the entry.
 * `len` may be NULL. */
const char *connector_getprotocolid_string(const connector_t *c, const QE *qe, int *len);

#ifdef __cplusplus
}
#endif

#endif
