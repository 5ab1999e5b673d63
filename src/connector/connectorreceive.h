/* Receiving: the connector core's side of every message a protocol driver takes from a peer.
 *
 * A driver creates an entry stamped with the receiving instance (connector_createqe), or hands a
 * protocol-neutral message_t over (connector_message_to_qe, connector_handle_message), and gives
 * the entry to connector_handle_received, which checks it in a fixed order (proxy state, named
 * receive throttles, delivery-report wish, parsing, automatic WAP push, flood filter, validity)
 * and passes it to routing. Refusals are small positive result codes the driver maps to its
 * protocol's answer:
 *   0  accepted (the entry belongs to a queue, the orphan queue or a route worker);
 *   10 a proxy session that is logging out or disconnecting;
 *   11 an empty text on a connector with REJECT_EMPTY;
 *   15 a user data header that does not parse;
 *   17 queue full: the total queue size, a named throttle's refusal, or the delivery-report store
 *      taking no new records;
 *   19 the validity period has already run out;
 *   other codes come unchanged from the credit check, the address rules, the before_receive
 *   plug-ins, the flood filter or routing.
 *
 * Thread safety: receiving runs in the thread that read the message; everything here may be
 * called from any thread at once. User names are read under the instance's `userlock`. The total
 * queue size (connectors_totalqueuesizeexceeded) and the delivery-report request of an entry
 * being sent (connector_getdlrvalue, connector_dlrvalue) live with the queues and the keyword
 * table (connectorqueue.h, connectorkeywords.h). */
#ifndef KYT_CONNECTOR_CONNECTORRECEIVE_H
#define KYT_CONNECTOR_CONNECTORRECEIVE_H

#include <kyt/qetype.h>
#include <kyt/udhtype.h>
#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct connectorchild_s;
struct kwentry_s;
struct throttling_result_s;

/* Result codes of receiving (see above). */
#define RECEIVE_PROXY_CLOSING 10
#define RECEIVE_EMPTY 11
#define RECEIVE_BAD_UDH 15
#define RECEIVE_QUEUE_FULL 17
#define RECEIVE_EXPIRED 19

/* A new entry (the caller's) stamped with the receipt: hold-until is now on the system clock, so
 * it can be sent at once whatever TIME_OFFSET is; STARTSECS and STARTMSECS hold the wall clock
 * with TIME_OFFSET. With an instance (NULL: none) it also gets the peer's address and port, the
 * logged-in user, DEFAULT_VP, CONNECTOR, QPRIORITY, ORIGIN, an empty header and its message id. */
QE *connector_createqe(struct connectorchild_s *cc);

/* An entry built from a protocol-neutral message received on the instance: receive throttle,
 * credit for one part, total queue size (17), addresses, TON/NPI, header (15 when it does not
 * parse), class and charcode from the DCS, text (11 for an empty one with REJECT_EMPTY), validity,
 * DLR and the message's own options. `idinfo` (may be NULL) is zeroed. NULL on failure with the
 * code in *code; else the entry (the caller's) and *code 0. The message is not freed; its
 * charcode may be rewritten from its DCS. */
QE *connector_message_to_qe(struct connectorchild_s *cc, message_t *m, qeid_t *idinfo, int *code);

/* The whole receipt of a protocol-neutral message: connector_message_to_qe, the message's user
 * name, the before_receive plug-ins (a non-zero answer refuses with it), then
 * connector_handle_received. 0 or a result code; `idinfo` (may be NULL) gets the entry's ids. */
int connector_handle_message(struct connectorchild_s *cc, message_t *m, qeid_t *idinfo);

/* Checks and routes an entry received on the instance. The entry is the callee's in every case
 * (NULL: 0). `idinfo` (may be NULL) gets the entry's ids. `status` (may be NULL) gets the named
 * throttle's text, and only on that path. 0 or a result code. */
int connector_handle_received(struct connectorchild_s *cc, QE *qe, qeid_t *idinfo, vbuf_t *status);

/* The connector's PARSEMESSAGE pattern applied to a text (MSGTYPE 1) or MMS (7) entry: the
 * options it finds replace the entry's; an MMS keeps its MESSAGE. Nothing without the keyword. */
void connector_parse_message(struct connectorchild_s *cc, QE *qe);

/* With AUTOWAPPUSH_IN, a text (or mail) entry holding a web address becomes a WAP push service
 * indication linking to it, with the text around the address as its text; MSGTYPE 9, CHARCODE 2.
 * Nothing without the keyword or an address. */
void connector_autowap(struct connectorchild_s *cc, QE *qe);

/* 1 when the instance's logged-in user holds every bit of `bits`; 0 without an instance. Takes
 * what the user module takes. */
int connector_havepermission(struct connectorchild_s *cc, int bits);

/* USERNAME of the entry from the logged-in user of an incoming instance; deleted otherwise.
 * Takes `userlock`. */
void connector_get_qe_username(struct connectorchild_s *cc, QE *qe);
/* `out` emptied, then the logged-in user's name of an incoming instance. Takes `userlock`. */
void connector_get_username(struct connectorchild_s *cc, vbuf_t *out);

/* The named receive throttles for the entry (the instance's cc_throttle_in). 0 when they pass or
 * reroute (the entry stays the caller's, *result holds the reroute target). Otherwise the entry
 * is freed, *code set (17 for a refusal and for an instance ending during the throttle's delay, 0
 * for a silent drop), the throttle notified (not for an ending instance), and 1 returned. */
int cc_handled_by_throttling(struct connectorchild_s *cc, QE *qe,
                             struct throttling_result_s *result, int *code);

/* The delivery-report bits (dlrvalue_t) a received entry carries, from the peer's request
 * (`requested`, -1 none), FORCE_DLR_IN and DEFAULT_DLR_IN; 0 for raw proxying. */
int connector_should_create_dlr2(struct connectorchild_s *cc, int requested);
/* The same from the entry's DLR, written back (deleted when 0). */
int connector_should_create_dlr(struct connectorchild_s *cc, QE *qe);

/* A new empty header (the caller's) that writes its concatenation element for a single part. */
udh_t *connector_createudh(struct connector_s *c);

/* A delete request (the caller's entry, MSGTYPE 14) for a message the next hop took: MESSAGEID the
 * next hop's id; its destination, and with a TON or NPI of 0 or more also its source with them,
 * as sent. NULL for a missing record. */
QE *connector_build_forward_delete_qe(struct connectorchild_s *cc, const struct kwentry_s *entry,
                                      int ton, int npi);

#ifdef __cplusplus
}
#endif

#endif
