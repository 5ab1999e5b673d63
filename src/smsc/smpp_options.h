/* What the SMPP builders add to an outgoing PDU from the queue entry beyond its mandatory fields:
 * the receipt text of a delivery report sent to a client, the network_error_code of a report, the
 * billing_identification, the lookup TLVs (MNC, MCC, MSC, IMSI) and the vendor TLVs that clients
 * set on their entries (SMPPOPTION "key:hexbytes", CUSTOM_OPTION named by a number).
 *
 * Vendor tags lie in 0x1400 to 0xFFFF; a value must fit a TLV (65535 bytes). Entry options that do
 * not meet that are left out, logged, and never make a PDU that cannot be encoded.
 *
 * Every function works on the caller's record and reads the entry without locking it: the builders
 * run with the entry locked by their caller. Connector settings come from the instance's published
 * configuration and the flag words copied into the thread view. A NULL entry or record makes each
 * function do nothing (the receipt text is then built from defaults). */
#ifndef KYT_SMSC_SMPP_OPTIONS_H
#define KYT_SMSC_SMPP_OPTIONS_H

#include <kyt/dorvtype.h>
#include <kyt/qetype.h>
#include <kyt/vbuftype.h>
#include "smsc/smpp.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connectorchild_s;
struct connectorthread_s;

/* Longest receipt text and longest SMPP_DLR_TEXT quoted in it. */
#define SMPP_DLR_TEXT_MAXLEN 255
#define SMPP_DLR_TEXT_INFOLEN 20
/* Vendor tags open to entry options; names of CUSTOM_OPTION read as tags are at most 30 bytes. */
#define SMPP_CUSTOM_TAG_MIN 0x1400
#define SMPP_CUSTOM_TAG_MAX 0xFFFF
#define SMPP_CUSTOM_NAME_MAXLEN 30

/* What smpp_appendoptional gets with each entry option: the instance (names it in log lines, may
 * be NULL) and the record whose option set takes the TLVs. Both borrowed. */
typedef struct smpparg_s {
  struct connectorchild_s *cc;
  smpp_op_t *op;
} smpparg_t;

/* The receipt text of a delivery-report entry ("id:... submit date:... done date:... stat:...")
 * in the template of the connector's DLR_TEXT_FORMAT (0 to 7, others as 0), appended to `out`.
 * Id from MESSAGEIDIN (with HEXID a decimal or "0x" number rewritten in upper-case hexadecimal;
 * text that is no number stays as it is; missing: empty), status word from STATUS (default 11),
 * dates from SUBMITTS and DONETS, else STARTSECS, in local time; err "000" when delivered, else
 * BUFFEREDSTATUS or MESSAGE_ERROR, three decimal digits (hexadecimal with DLR_ERR_HEX); text the
 * first 20 bytes of SMPP_DLR_TEXT. At most 255 bytes; returns the number appended. `ct` may be NULL
 * (template 0, no flags). Allocates only when `out` has to grow. */
int smpp_build_dlr_text(const struct connectorthread_s *ct, const QE *qe, vbuf_t *out);

/* The network_error_code of an outgoing report: NETWORK_ERROR, else MESSAGE_ERROR when that is 0;
 * a code of 1 or more becomes the three bytes 3 (GSM), high byte, low byte of its low 16 bits. No
 * code leaves the record's field as it was. `cc` names the instance in the log (may be NULL). */
void smpp_set_network_error_code(struct connectorchild_s *cc, smpp_op_t *op, const QE *qe);

/* The vendor TLVs of the entry, only when the thread view's flags have ALLOW_CUSTOM_OPTIONS_OUT:
 * every SMPPOPTION and CUSTOM_OPTION through smpp_appendoptional, then smpp_add_hlr_optional.
 * They go to op->oh and are written after the other TLVs. */
void smpp_add_optionals(struct connectorthread_s *ct, smpp_op_t *op, QE *qe);

/* A qe_option_func_t: `arg` is a smpparg_t. SMPPOPTION "key:hexdigits", the key decimal, "0x"
 * hexadecimal or "0" octal and wholly a number, in 0x1400..0xFFFF, with an even number of
 * hexadecimal digits holding at most 65535 bytes, adds those bytes under the key. CUSTOM_OPTION
 * whose name (at most 30 bytes) reads wholly as such a number adds its value unchanged under it.
 * Anything else is ignored; a malformed SMPPOPTION is logged at WARNING. */
void smpp_appendoptional(dorv_option_t *o, void *arg);

/* The lookup TLVs: for each SMPP_KEY_FOR_MNC, _MCC, _MNCMCC, _MSC, _IMSI of the connector that is
 * above 0 (and at most 0xFFFF), the entry's MNC, MCC, MNC followed by MCC (only with both), MSC or
 * IMSI under that tag when not empty. */
void smpp_add_hlr_optional(struct connectorchild_s *cc, smpp_op_t *op, const QE *qe);

/* billing_identification, only when `interface_version` (decimal) is above 49 and the entry has a
 * non-empty BILLINGID: one byte of the connector's BILLING_PREFIX (0x80 when unset), then the
 * BILLINGID text. */
void smpp_add_billingid(struct connectorchild_s *cc, smpp_op_t *op, const QE *qe,
                        int interface_version);

#ifdef __cplusplus
}
#endif

#endif
