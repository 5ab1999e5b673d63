/* Receiving: the connector core's side of every message a protocol driver takes from a peer.
 *
 * Every received submission enters through connector_receive, whatever protocol brought it: the
 * driver decodes its PDU or frame into the entry through the builder it passes, and maps the
 * result to its protocol's answer. The order of the checks is the same for every protocol (see
 * connector_receive). Entries the system makes itself (reports, re-received entries of a ROUTE
 * connector) go to connector_handle_received, the last part of that order: proxy state, named
 * receive throttles, delivery-report wish, parsing, automatic WAP push, flood filter, validity,
 * routing. Refusals are small positive result codes the driver maps to its protocol's answer:
 *   0  accepted (the entry belongs to a queue, the orphan queue or a route worker);
 *   8, 9 the address rules refused the destination, the source (connectoraddress.h);
 *   10 a proxy session that is logging out or disconnecting;
 *   11 an empty text on a connector with REJECT_EMPTY;
 *   15 a user data header that does not parse;
 *   17 queue full: the total queue size, a named throttle's refusal, or the delivery-report store
 *      taking no new records;
 *   19 the validity period has already run out;
 *   other codes come unchanged from the credit check, the address rules, the protocol's builder,
 *   the before_receive plug-ins, the flood filter or routing. The same code can come from two
 *   steps (8 from the address rules and from the flood filter): connector_receive also says which
 *   step refused.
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
struct connectorthread_s;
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

/* The step of connector_receive that refused a message (connector_intake_t's `refused_by`). */
#define RECEIVE_STEP_NONE 0    /* accepted, or no instance */
#define RECEIVE_STEP_CREDIT 1  /* the user's credit: the access module's code */
#define RECEIVE_STEP_QUEUE 2   /* the total queue size: 17 */
#define RECEIVE_STEP_ADDRESS 3 /* the address rules: 8, 9 or a SAT code */
#define RECEIVE_STEP_BUILD 4   /* the protocol's builder: its code (15, 11 ...) */
#define RECEIVE_STEP_EMPTY 5   /* REJECT_EMPTY: 11 */
#define RECEIVE_STEP_PLUGIN 6  /* a before_receive plug-in: its answer, negative ones included */
#define RECEIVE_STEP_ROUTE 7   /* the protocol's diversion or connector_handle_received: its code */

/* One received message as a protocol hands it to connector_receive. The caller fills the first
 * block and may leave any of it zero; `build` fills the second; connector_receive sets the last.
 * The record and what its pointers name stay the caller's. */
typedef struct connector_intake_s connector_intake_t;
struct connector_intake_s {
  struct connectorthread_s *ct; /* the reader's view, whose flags and clock are read; NULL: the
                                   connector's */
  const char *source;           /* the addresses as received; NULL: empty */
  const char *destination;
  int msgtype;                      /* > 0: MSGTYPE of the entry before the address rules read it */
  int free_of_charge;               /* 1: no credit check (a report a client hands in) */
  struct connectorchild_s *partner; /* the session's proxy partner (NULL: none): a validity the
                                       peer gave passes to the entry as it is */
  /* Decodes the protocol's fields into the entry once the addresses are set: TON and NPI (the
   * peer's source pair gives way when `forced`, a forced source address, is 1), the text, its
   * options; sets `text_len` and `vp`. 0, or a refusal code (the entry is then freed). Both hooks
   * run in the calling thread with no lock held; NULL: none. */
  int (*build)(struct connectorchild_s *cc, QE *qe, int forced, connector_intake_t *in);
  /* The protocol's last word before routing, after the plug-ins: 0 sends the entry on to routing;
   * 1 when the protocol took the entry itself (merging of parts, MMS fan-out, report injection),
   * with its answer in *code; the entry is then the hook's. NULL: everything is routed. */
  int (*divert)(struct connectorchild_s *cc, QE *qe, connector_intake_t *in, qeid_t *id,
                vbuf_t *reason, int *code);
  void *arg; /* the protocol's own state for both hooks */

  int text_len; /* the text's length as stored (connector_formatmessage_in); 0: none or empty */
  int vp;       /* the validity the peer gave, in seconds; INT_MIN: none */

  int refused_by; /* RECEIVE_STEP_* of a non-zero result; RECEIVE_STEP_NONE on 0 */
};

/* The one way from a received message to routing, in this order:
 *   1. the logged-in user's credit for one part (cc_check_credits; not `free_of_charge`);
 *   2. the receive rate throttles (throttle_control_cc; may sleep);
 *   3. the total queue size (17);
 *   4. a new entry (connector_createqe) with `msgtype`, and the address rules (8, 9 ...);
 *   5. the protocol's `build`;
 *   6. REJECT_EMPTY (connector_rejects_empty; 11), except for a delivery report (MSGTYPE 5);
 *   7. the validity: the peer's as given with a proxy partner, else the connector's rules
 *      (connector_checkvp);
 *   8. the before_receive plug-ins (a non-zero answer is the result);
 *   9. the protocol's `divert`, else connector_handle_received.
 * `id` (may be NULL) is cleared, then gets the entry's ids as connector_handle_received gives
 * them; `reason` (may be NULL) a named throttle's text. 0 or the refusing step's code, with the
 * step in in->refused_by; -1 without instance or record. Whatever entry was made is freed or
 * handed on on every path. */
int connector_receive(struct connectorchild_s *cc, connector_intake_t *in, qeid_t *id,
                      vbuf_t *reason);

/* 1 when the connector refuses a received text that converted to nothing (REJECT_EMPTY) and
 * `text_len` is 0, after an INFO line naming the entry's destination; else 0. The flags are
 * those of the reader's view `ct` when given (NULL: the connector's). */
int connector_rejects_empty(struct connectorchild_s *cc, struct connectorthread_s *ct, QE *qe,
                            int text_len);

/* The whole receipt of a protocol-neutral message through connector_receive: addresses with
 * their TON and NPI, header (15 when it does not parse), class and charcode from the DCS, text,
 * DLR, the message's own options and its user name; the message's validity. 0 or a result code;
 * `idinfo` (may be NULL) gets the entry's ids. The message is not freed; its charcode may be
 * rewritten from its DCS. */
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
