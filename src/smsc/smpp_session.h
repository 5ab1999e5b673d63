/* The SMPP driver as the connector core sees it: the driver slots of an SMPP connector, the bind
 * of an outgoing session, the PDU chosen for each unit to send, the push of every PDU into the
 * instance's window with a fresh sequence number, keep-alive and unbind; the reader's side (one
 * PDU read, logged, dispatched by command id and answered); the effect of the peer's responses;
 * receipts; and the answers that complete later (delayed answers).
 *
 * Writing: every PDU goes out whole under the instance's write lock (cc_write_whole), whichever
 * thread writes it: the session thread writing its window, or a thread that answers later through
 * a thread view without session state. So answers from other threads never interleave with the
 * session's own PDUs.
 *
 * Delayed answers carry the session generation of the instance (cc_session_generation); an
 * answer due after that session ended (idle instance, or a newer connection) is dropped. */
#ifndef KYT_SMSC_SMPP_SESSION_H
#define KYT_SMSC_SMPP_SESSION_H

#include <stdint.h>

#include <kyt/qetype.h>
#include <kyt/vbuftype.h>
#include "foundation/deadline.h"
#include "message/queuetype.h"
#include "smsc/smpp.h"
#include "smsc/smpp_build.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct connectorchild_s;
struct connectorthread_s;
struct connectorresp_s;
struct qepdu_s;

/* The data of a delayed answer: the request's command id and sequence number, the instance that
 * must answer, by its handle (cc_handle: the record may be gone when the answer is due), and the
 * session generation it was received in. A completion record (the entry's post_response, or a
 * receipt's dlrinfo_t proxydata, owns it by its head). */
typedef struct smpp_pd_s {
  qe_completion_record_t head; /* first; its release is the delayed answers' own */
  int operation;
  int trn;
  uint64_t instance; /* cc_handle; 0: the proxy partner of the instance that completes it */
  uint32_t generation;
} smpp_pd_t;

/* A new record for `cc`'s current session (generation read now; NULL: no instance named); the
 * caller owns it (qe_completion_release on its head, or hand it to an entry). */
smpp_pd_t *smpp_pd_create(struct connectorchild_s *cc, int operation, int trn);
/* The delayed answer a completion record is, or NULL when it is of another kind (or NULL). */
smpp_pd_t *smpp_pd_of(qe_completion_record_t *record);

/* Delayed answer of a submission or of a receipt on a proxied session, the hook of an entry's
 * post_response completion: takes the entry's smpp_pd_t (the completion's record), answers with
 * its command id | 0x80000000 and trn, status 0 or the proxied error, the entry's message id, and
 * frees the record. Nothing without a record of this kind; dropped (DEBUG) when the instance is
 * gone, idle or its session generation moved on. Any thread; pins the instance (cc_pin) and takes
 * its write lock. */
void smpp_post_response(struct connectorchild_s *cc, QE *qe, int status);
/* Delayed answer of a receipt without proxy partner (the same record): status 12 when the
 * report's STATUS is 11 (unknown), else 0. Same drop rules and threads as above. */
void smpp_post_dlr_response(struct connectorchild_s *cc, QE *qe, int status);

/* Puts the message id into a response record: nothing for deliver_sm_resp; with the connector's
 * HEXID `id` as "%lX"; otherwise `textid` (NULL: empty). */
void smpp_add_message_id(struct connectorthread_s *ct, int64_t id, const char *textid,
                         smpp_op_t *resp);

/* Marks the instance bound by a bind request or response (bit 31 ignored): bind type TX, RX or
 * TRX; RX and TRX give the state machine CAN_RECEIVE. Takes `threadlock` (no event under it). */
void smpp_bind(struct connectorchild_s *cc, uint32_t command_id);

/* The receiving permission of the session: bound; INCOMING unless the client bound as receiver;
 * OUTGOING unless this side bound as transmitter; never with the instance flag 0x80. */
int smpp_can_receive(struct connectorthread_s *ct);

/* Dispatches one decoded PDU read on the session (the reader thread): responses to the response
 * steps, requests to their handlers, then the answer. `received` (may be NULL) gets the id of a
 * message received. The push result of the answer, 0, or -1 when the PDU was skipped. */
int smpp_process(struct connectorthread_s *ct, smpp_op_t *op, vbuf_t *received);

/* Encodes the response record (bodies for bind, query_sm, submit_sm, deliver_sm and data_sm
 * responses), logs it "Write" and pushes it: the push result. */
int smpp_build_response(struct connectorthread_s *ct, smpp_op_t *resp);

/* ---- Driver slots ---- */

int smpp_login(struct connectorthread_s *ct, QE *qe);
int smpp_send(struct connectorthread_s *ct, struct qepdu_s *pdu);
int smpp_readop(struct connectorthread_s *ct, const deadline_t *deadline);
int smpp_keepalive(struct connectorthread_s *ct, void *arg);
int smpp_op_enquire_link(struct connectorthread_s *ct);
int smpp_logout(struct connectorthread_s *ct);
int smpp_update_id(struct connectorchild_s *cc, struct connector_s *target, QE *qe);
int smpp_update_retries(struct connectorchild_s *cc, int level, int command, int status);

/* ---- Pushers ---- */

int smpp_op_bind(struct connectorthread_s *ct, uint32_t command_id, const char *user,
                 const char *password);
int smpp_op_unbind(struct connectorthread_s *ct);
int smpp_op_submit_and_deliver_sm(struct connectorthread_s *ct, struct qepdu_s *pdu,
                                  uint32_t command_id);
int smpp_op_data_sm(struct connectorthread_s *ct, struct qepdu_s *pdu);
int smpp_op_cancel_sm(struct connectorthread_s *ct, struct qepdu_s *pdu);
int smpp_op_replace_sm(struct connectorthread_s *ct, struct qepdu_s *pdu);
int smpp_op_query_sm(struct connectorthread_s *ct, struct qepdu_s *pdu);

/* The push path. smpp_push_op runs the builder (NULL: the record's body as it is; a refusal is
 * returned, nothing sent), takes the next sequence number, logs "Write" and pushes. The unit
 * (`arg->qepdu`) is consumed in every case but a builder refusal. smpp_push_record encodes header
 * and body into a pending operation and hands it to the window (ct_add_pending's result), or,
 * for a thread view without session state, writes it whole now (0, or the write's failure).
 * smpp_build_record appends header (command_length = body + 16) and body to `out`. */
int smpp_push_op(struct connectorthread_s *ct, uint32_t command_id, smpp_build_op_t builder,
                 smpp_build_arg_t *arg);
int smpp_push_op_qepdu(struct connectorthread_s *ct, uint32_t command_id, smpp_build_op_t builder,
                       struct qepdu_s *pdu);
int smpp_push_record(struct connectorthread_s *ct, const smpp_header_t *header, const vbuf_t *body,
                     struct qepdu_s *pdu);
void smpp_build_record(vbuf_t *out, const smpp_header_t *header, const vbuf_t *body);

/* ---- Reading ---- */

/* Reads one PDU into `op` (initialised by the caller) and handles it: 0 after a PDU was read and
 * handled; after an oversized PDU the result of pushing its generic_nack 2, after which the
 * session ends (the instance is flagged to abort); after a request whose body did not decode the
 * result of pushing its own response with status 2, the session going on (a response that did
 * not decode: 0, nothing answered); negative results of the read passed on. */
int smpp_read_and_process(struct connectorthread_s *ct, smpp_op_t *op, const deadline_t *deadline);

/* ---- Receipts ---- */

/* Handles a received receipt (a deliver_sm or data_sm whose esm_class has any of 0x3C; on
 * submit_sm those bits are the client's own acknowledgements, routed as messages) and sets the
 * answer: resp->respop's status, or resp->delayed. `proxycc` the session's proxy partner (NULL:
 * none). */
void smpp_handle_dlr(struct connectorthread_s *ct, smpp_op_t *op, const smpp_header_t *header,
                     struct connectorresp_s *resp, struct connectorchild_s *proxycc);

/* ---- Helpers ---- */

/* A submit_sm_resp message id in hexadecimal, in place, to decimal: below 16 characters as one
 * number, 16 to 32 characters as a 128-bit number; left unchanged with a WARNING when longer than
 * 32 characters or holding a character that is no hexadecimal digit. Empty: nothing. `nameno`
 * names the instance in the line (NULL: ""). */
void smpp_hex_to_decimal(const char *nameno, vbuf_t *id);

/* The codec context of an instance: names, interface version, handle, PDU-log modes. */
void smpp_ctx_of(struct connectorchild_s *cc, smpp_ctx_t *ctx);

#ifdef __cplusplus
}
#endif

#endif
