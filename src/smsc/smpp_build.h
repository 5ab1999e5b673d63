/* SMPP message builders: one outgoing unit of a queue entry (a qepdu_t of the connector core's
 * split) becomes the body of a submit_sm, deliver_sm, data_sm, replace_sm, cancel_sm or query_sm,
 * and a session's bind becomes a bind body. Each builder fills the smpp_op_t of a
 * smpp_build_arg_t from the entry, the unit and the connector's settings, then calls the matching
 * body writer of smpp.h; the push step adds header and sequence number.
 *
 * A builder returns 0, or a DORV status that refuses the unit (nothing is sent; the connector
 * core fails the entry with it): 6 for a report that would go as submit_sm on a 3.3 session, 11
 * for an empty text with REJECT_EMPTY, for a text that would need message_payload where none can
 * be sent (replace_sm, a 3.3 session), for a field longer than SMPP 3.4 allows (service_type 5,
 * addresses 20, 64 on data_sm, times 16, message_id 64 characters), for a replace_sm or query_sm
 * without a message_id, and for a record the body writer refuses.
 *
 * A text whose character code differs from what its data_coding announces (GSM text announced as
 * IA5 or Latin-1 by DCS_FOR_IA5, say) is written converted to the announced alphabet; characters
 * that alphabet lacks become blanks, one per run.
 *
 * Threads: builders run in the thread that sends on the instance (its session thread, or a
 * reader answering on the same session). They use only the argument record (on the caller's
 * stack), the entry and unit, which the caller holds locked, and the configuration the calling
 * thread sees (connector_conf). They never lock the entry. */
#ifndef KYT_SMSC_SMPP_BUILD_H
#define KYT_SMSC_SMPP_BUILD_H

#include <stdint.h>

#include <kyt/qetype.h>
#include <kyt/udhtype.h>
#include <kyt/vbuftype.h>
#include "smsc/smpp.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connectorchild_s;
struct connectorthread_s;
struct qepdu_s;

/* The record a builder fills. `username` and `password` (binds) and `qepdu` are borrowed.
 * `op` starts on `databuf`, so ordinary bodies need no heap memory. Lives on the caller's stack;
 * never copied (op points into it). */
typedef struct smpp_build_arg_s {
  int command_id;
  const char *username;
  const char *password;
  struct qepdu_s *qepdu;
  smpp_op_t op;
  char databuf[SMPP_BUILD_BUFSIZE];
} smpp_build_arg_t;

/* smpp_build_arg_init zeroes the record and initialises `op` on `databuf`;
 * smpp_build_arg_destroy clears `op` (smpp_op_clear). Both accept NULL. */
void smpp_build_arg_init(smpp_build_arg_t *arg);
void smpp_build_arg_destroy(smpp_build_arg_t *arg);

/* A builder: 0, or the status that refuses the unit. */
typedef int (*smpp_build_op_t)(struct connectorthread_s *ct, smpp_build_arg_t *arg);

/* 1 when the entry is a delivery report (MSGTYPE 5 or 20), else 0 (NULL: 0). */
int smpp_is_dlr(const QE *qe);

/* The builders. smpp_build_bind also sets the instance's interface version (decimal) from the
 * connector's INTERFACEVERSION; the others read it. `arg->qepdu` must be set for all but the
 * bind; its entry is read. */
int smpp_build_bind(struct connectorthread_s *ct, smpp_build_arg_t *arg);
int smpp_build_submit(struct connectorthread_s *ct, smpp_build_arg_t *arg);
int smpp_build_data(struct connectorthread_s *ct, smpp_build_arg_t *arg);
int smpp_build_replace(struct connectorthread_s *ct, smpp_build_arg_t *arg);
int smpp_build_cancel(struct connectorthread_s *ct, smpp_build_arg_t *arg);
int smpp_build_query(struct connectorthread_s *ct, smpp_build_arg_t *arg);

/* Flags of smpp_build_message. */
#define SMPP_BUILD_PAYLOAD 0x1 /* always message_payload */
#define SMPP_BUILD_DLR 0x2     /* a delivery report: the text is the connector's receipt */

/* Puts the unit's UDH (GSM or CDMA form, or none when it travels as TLVs) and text into
 * op->shortmessage, or into op->message_payload when the two exceed 254 bytes or with
 * SMPP_BUILD_PAYLOAD. The text is converted to the alphabet op->data_coding announces (when not
 * set, the one the entry's data coding would have). On a CDMA connector a concatenation reference
 * of -1 in the unit's UDH becomes the low 16 bits of the entry's numeric id. Returns the bytes of
 * UDH plus text. */
int smpp_build_message(struct connectorthread_s *ct, smpp_op_t *op, struct qepdu_s *pdu, int flags);

/* Addresses. smpp_add_addresses puts the unit's two addresses into the record, swapped for a
 * report (`isdlr`) unless the connector has REVDLR. smpp_add_sourceaddress and
 * smpp_add_destaddress set one party: `address` (NULL: empty) with the outgoing TON and NPI of
 * the side `which` (CONNECTOR_ADDR_SOURCE or _DEST) of the entry; an alphanumeric source (TON 5)
 * on a SOURCEADDR_GSM connector is sent packed in GSM septets, its plain form kept in
 * sourceaddr_readable. */
void smpp_add_addresses(struct connectorthread_s *ct, smpp_op_t *op, struct qepdu_s *pdu,
                        int isdlr);
void smpp_add_sourceaddress(struct connectorthread_s *ct, smpp_op_t *op, const QE *qe,
                            const vbuf_t *address, int which);
void smpp_add_destaddress(struct connectorthread_s *ct, smpp_op_t *op, const QE *qe,
                          const vbuf_t *address, int which);

/* esm_class of the unit for that command: the entry's MESSAGEMODE on an OUTGOING connector
 * (1 and 3; 2 only for data_sm), 0x40 for a UDH sent in the text, the receipt bit of a report
 * (0x08 on submit_sm, 0x04 on deliver_sm and data_sm), 0x80 for REPLYPATH 1. */
int smpp_get_esm_class(struct connectorthread_s *ct, const struct qepdu_s *pdu, uint32_t command_id,
                       int isdlr);
/* registered_delivery from the unit's report wish (bits 1, 2, 8, 16); 0 for a report. */
int smpp_dlrvalue(struct connectorthread_s *ct, const struct qepdu_s *pdu, int isdlr);

/* schedule_delivery_time and validity_period of the entry into the record (left empty when the
 * entry has none, or USEDELTIME holds the entry back itself). */
void smpp_print_delivery_time(struct connectorthread_s *ct, smpp_op_t *op, const QE *qe);
void smpp_print_validity_period(struct connectorthread_s *ct, smpp_op_t *op, const QE *qe);

/* The entry's TLVs: user_message_reference, the UDH as TLVs (UDHVIAOPTIONAL, CDMA),
 * more_messages_to_send, the subaddresses, its_session_info and the billing identification. */
void smpp_set_optionals(struct connectorthread_s *ct, smpp_op_t *op, struct qepdu_s *pdu);
/* Ports and concatenation of `udh` (NULL: nothing) as the port and sar TLVs. */
void smpp_addudhviaoptional(smpp_op_t *op, const udh_t *udh);
/* dest_addr_subunit from the entry's MSGCLASS (default 1): 0 (not sent) for 1, else class + 1. */
int smpp_get_dest_addr_subunit(const QE *qe);

/* Message ids in hexadecimal: "%lX" of the number appended to `out`; smpp_print_hexid of the
 * entry's numeric id. */
void smpp_print_hexid_int(vbuf_t *out, int64_t id);
void smpp_print_hexid(vbuf_t *out, const QE *qe);

/* The instance's interface version (decimal: 33, 34, 50), set by the bind builder and by the
 * server side's bind; 0 before any. Any thread. */
int smpp_get_interfaceversion(const struct connectorchild_s *cc);
void smpp_set_interfaceversion(struct connectorchild_s *cc, int version);

#ifdef __cplusplus
}
#endif

#endif
