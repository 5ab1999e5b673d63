// SMPP message builders: a unit of a queue entry into the body of one PDU (see smpp_build.h).
#include "smsc/smpp_build.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "connector/connectorpriv.h"
#include "connector/connectorsplit.h"
#include "connector/connectortext.h"
#include "connector/connectortype.h"
#include "connector/connectorvalidity.h"
#include "connector/qecoding.h"
#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "smsc/smpp_driver.h"
#include "smsc/smpp_options.h"

using kyt::connector::name_of;

namespace {

// SMPP's short_message holds at most this many bytes of UDH and text; beyond, message_payload.
constexpr int kShortMessageMax = 254;

connector_t *connector_of(const connectorthread_t *ct) { return ct->cc->connector; }
// The constant's name tells which word it is tested against: CONNECTOR_FLAG_* belongs to word 0,
// CONNECTOR_FLAG2_* to word 1 and CONNECTOR_FLAG3_* to word 2. Tested against another word, a
// constant would read an unrelated bit.
int32_t flags0(const connectorthread_t *ct) { return ct->connector_flags[0]; }
int32_t flags1(const connectorthread_t *ct) { return ct->connector_flags[1]; }
int32_t flags2(const connectorthread_t *ct) { return ct->connector_flags[2]; }

// The wall-clock second the thread works in.
time_t now_of(const connectorthread_t *ct) { return ct->now.realtime.tv_sec; }

// An entry's text option into a record's text (nothing when the entry has none).
void add_entry_text(smpp_op_t *op, int key, const QE *qe, int dorvkey) {
  int len = 0;
  const char *s = qe_option_get2(qe, dorvkey, &len);
  if (s && len > 0) smpp_add_string(op, key, s, len);
}

// service_type: forced option, then the entry's, then the connector's default.
void add_service_type(const connectorthread_t *ct, smpp_op_t *op, const QE *qe) {
  int len = 0;
  const char *s = connector_fqeoption_get2(connector_of(ct), qe, DORV_KEY_SERVICETYPE, &len);
  if (s && len > 0) smpp_add_string(op, SMPP_KEY_SERVICETYPE, s, len);
}

// message_state and receipted_message_id of a report sent as deliver_sm or data_sm.
void add_report_state(smpp_op_t *op, const QE *qe) {
  // The state goes to message_state2, the TLV 0x0427; message_state is the mandatory field of
  // query_sm_resp. An entry without a status is mapped from DORV_STATUS_UNKNOWN.
  op->message_state2 =
      smpp_statusfromdorv(qe_option_getint(qe, DORV_KEY_STATUS, DORV_STATUS_UNKNOWN));
  int len = 0;
  const char *id = qe_option_get2(qe, DORV_KEY_MESSAGEIDIN, &len);
  // The peer reads the id as a C-octet string: its NUL travels with it.
  if (id && len > 0) smpp_add_string(op, SMPP_TLV_RECEIPTEDMESSAGEID, id, len + 1);
}

// The code of the text a data_coding announces, as SMPP (0 the GSM default alphabet, 1 IA5, 3
// Latin-1, 8 UCS-2) and the GSM 03.38 coding groups read it; CHARSET_UNKNOWN for binary data and
// the alphabets no text here is written in.
int text_code_of(int data_coding) {
  switch (data_coding) {
    case 0x00:
      return CHARSET_GSM;
    case 0x01:
      return RECODE_IA5;
    case 0x03:
      return CHARSET_LATIN1;
    case 0x08:
      return CHARSET_UCS2;
    default:
      break;
  }
  // Bits 2 and 3 pick the alphabet and the low two bits (the message class) are ignored: 0x18 >> 2
  // is 6, and 6 & 3 is 2, so UCS-2; 0x15 gives index 1, binary data.
  if (data_coding >= 0x10 && data_coding <= 0x1F) {
    constexpr int kAlphabets[] = {CHARSET_GSM, CHARSET_UNKNOWN, CHARSET_UCS2, CHARSET_UNKNOWN};
    return kAlphabets[(data_coding >> 2) & 3];
  }
  if (data_coding >= 0xC0 && data_coding <= 0xDF) return CHARSET_GSM;
  if (data_coding >= 0xE0 && data_coding <= 0xEF) return CHARSET_UCS2;
  // In this group bit 2 separates binary data from text: 0xF1 is GSM text, 0xF5 is binary.
  if (data_coding >= 0xF0 && data_coding <= 0xFF) {
    return data_coding & 0x04 ? CHARSET_UNKNOWN : CHARSET_GSM;
  }
  return CHARSET_UNKNOWN;
}

// The unit's text in the alphabet its data coding announces, into `out`, when that is not the
// text's own (GSM text announced as IA5 or Latin-1 by DCS_FOR_IA5, say): the peer reads the bytes
// by the data coding alone. False when the text goes as it is.
bool recode_for_data_coding(connectorthread_t *ct, const qepdu_t *pdu, int data_coding,
                            vbuf_t *out) {
  const int code = pdu->charcode;
  // Text in one of these three alphabets is a candidate for re-coding; a unit with another
  // charcode keeps its bytes whatever data_coding says.
  if (code != CHARSET_GSM && code != CHARSET_LATIN1 && code != CHARSET_UCS2) return false;
  const int target = text_code_of(data_coding);
  // An unknown target must not lead to a conversion: binary data would be damaged. GSM text under
  // 0x03 gets past this test and becomes Latin-1, while under 0x00 it stays as it is.
  if (target == CHARSET_UNKNOWN || target == code) return false;
  recode_into(pdu->msg.ptr, static_cast<int>(pdu->msg.len), code, target, out);
  CC_LOG(ct->cc, XLOG_DEBUG2,
         "%s: %s text of %u bytes in %s re-coded for data_coding %d: %d bytes\n",
         "smpp_build_message", name_of(ct->cc), pdu->msg.len, charset_name(code), data_coding,
         static_cast<int>(out->len));
  return true;
}

// The body writer's refusal: nothing may leave half-built.
int refuse_unwritable(const connectorthread_t *ct, const smpp_op_t *op, const char *caller) {
  // The log line takes the command from the record, so a builder has to set header.command_id
  // before anything that may refuse.
  CC_LOG(ct->cc, XLOG_WARNING, "%s: %s cannot write command 0x%x, refusing it\n", caller,
         name_of(ct->cc), op->header.command_id);
  return DORV_STATUS_UNKNOWN;
}

// The longest text a field of a request may hold in SMPP 3.4, its NUL not counted. A centre cuts
// a longer one, refuses the PDU, or reads on into the next field.
struct FieldLimit {
  // The text is named by a pointer to member, so one constant limit serves every record;
  // refuse_unfit applies it with op->*.
  const char *name;
  vbuf_t smpp_op_t::*text;
  uint32_t max;
};
// Each limit is one less than the field's size on the wire, because the encoder adds the NUL: 5
// characters of service_type fill 6 bytes.
constexpr FieldLimit kServiceType{"service_type", &smpp_op_t::service_type, 5};
constexpr FieldLimit kSource{"source_addr", &smpp_op_t::sourceaddr, 20};
constexpr FieldLimit kDestination{"destination_addr", &smpp_op_t::destaddr, 20};
// 16 characters is the full length of an SMPP time, YYMMDDhhmmsstnnp, in its absolute and its
// relative form alike.
constexpr FieldLimit kSchedule{"schedule_delivery_time", &smpp_op_t::schedule_delivery_time, 16};
constexpr FieldLimit kValidity{"validity_period", &smpp_op_t::validity_period, 16};
constexpr FieldLimit kMessageId{"message_id", &smpp_op_t::messageid, 64};
// data_sm carries addresses of up to 64 characters.
constexpr FieldLimit kDataSource{"source_addr", &smpp_op_t::sourceaddr, 64};
constexpr FieldLimit kDataDestination{"destination_addr", &smpp_op_t::destaddr, 64};

// The fields of `op` against their limits: 0 when all fit, else the refusal (logged) of a unit
// the protocol cannot carry. With `needs_id` an empty message_id refuses too: the request names
// its message by it alone.
int refuse_unfit(const connectorthread_t *ct, const smpp_op_t *op, const char *caller,
                 std::initializer_list<FieldLimit> limits, bool needs_id = false) {
  // Replace and query ask for this check. Cancel does not, as it may name its messages by service
  // type and addresses instead.
  if (needs_id && op->messageid.len == 0) {
    CC_LOG(ct->cc, XLOG_WARNING, "%s: %s command 0x%x without a message_id, refusing it\n", caller,
           name_of(ct->cc), op->header.command_id);
    return DORV_STATUS_UNKNOWN;
  }
  // Limits are tried in the order the builder lists them, and the first text that is too long ends
  // the check, so one refusal logs one field. A text of exactly the limit passes: 20 bytes of
  // source_addr fit, 21 do not.
  for (const FieldLimit &f : limits) {
    const uint32_t len = (op->*f.text).len;
    if (len <= f.max) continue;
    CC_LOG(ct->cc, XLOG_WARNING,
           "%s: %s %s of %u bytes is longer than the %u SMPP allows, refusing command 0x%x\n",
           caller, name_of(ct->cc), f.name, len, f.max, op->header.command_id);
    // Builders test the result with "if (int rc = ...)", so a refusal must be a non-zero status; 0
    // would let the unit go on to the encoder.
    return DORV_STATUS_UNKNOWN;
  }
  return 0;
}

}  // namespace

extern "C" {

int smpp_get_interfaceversion(const connectorchild_t *cc) {
  // Without a child the version is 0, which the comparisons with 33 and 49 treat as a version
  // without TLVs.
  if (!cc) return 0;
  // Relaxed order keeps the number itself whole between threads but orders no other data around
  // it. Access to the field should go through this pair of functions, since a plain write beside
  // an atomic read is a data race.
  return std::atomic_ref<const int32_t>(cc->interfaceversion).load(std::memory_order_relaxed);
}

void smpp_set_interfaceversion(connectorchild_t *cc, int version) {
  if (cc) std::atomic_ref<int32_t>(cc->interfaceversion).store(version, std::memory_order_relaxed);
}

void smpp_build_arg_init(smpp_build_arg_t *arg) {
  // Has to run before a builder: they rely on the "not set" values of the record, such as
  // data_coding -1. The record holds pointers into itself, so the argument must not be copied or
  // moved afterwards. The caller then fills in command_id and either the credentials for a bind or
  // qepdu for the other builders, which use it without a NULL check.
  if (!arg) return;
  arg->command_id = 0;
  arg->username = nullptr;
  arg->password = nullptr;
  arg->qepdu = nullptr;
  smpp_op_init(&arg->op, arg->databuf, SMPP_BUILD_BUFSIZE);
}

void smpp_build_arg_destroy(smpp_build_arg_t *arg) {
  // Releases what the record owns; username, password and qepdu are merely borrowed and stay with
  // the caller.
  if (arg) smpp_op_clear(&arg->op);
}

int smpp_is_dlr(const QE *qe) {
  // An entry without a message type counts as a normal message. Tunnelled reports are treated like
  // ordinary ones, so both get receipt text and report flags.
  const int type = qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL);
  return type == DORV_MSGTYPE_DLR || type == DORV_MSGTYPE_TUNNEL_DLR;
}

void smpp_print_hexid_int(vbuf_t *out, int64_t id) {
  char text[24];
  // Digits are upper case and without padding: 255 gives "FF". The cast prints a negative id as
  // its two's complement, at most 16 digits, which fits the buffer with its NUL.
  std::snprintf(text, sizeof text, "%" PRIX64, static_cast<uint64_t>(id));
  vbuf_append(out, text);
}

void smpp_print_hexid(vbuf_t *out, const QE *qe) { smpp_print_hexid_int(out, qe_id_i(qe)); }

// ---- Bind ----

int smpp_build_bind(connectorthread_t *ct, smpp_build_arg_t *arg) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  const connectorconf_t *cf = connector_conf(c);
  smpp_op_t *op = &arg->op;
  // Any of the three bind commands can be given; the body has the same layout for all of them, so
  // the command id alone decides the direction of the session.
  op->header.command_id = static_cast<uint32_t>(arg->command_id);
  smpp_add_string(op, SMPP_KEY_SYSTEMID, arg->username, -1);
  smpp_add_string(op, SMPP_KEY_PASSWORD, arg->password, -1);
  int len = 0;
  const char *systemtype = connector_option_get2(c, DORV_KEY_SYSTEMTYPE, &len);
  if (systemtype && len > 0) smpp_add_string(op, SMPP_KEY_SYSTEMTYPE, systemtype, len);
  // Stored on the child before the bind is encoded: the builders of later PDUs ask
  // smpp_get_interfaceversion whether TLVs and the SMPP 5.0 report value may be used.
  smpp_set_interfaceversion(cc, cf->interfaceversion);
  // The wire wants the version as hexadecimal digits: decimal 34 becomes 0x34, which is 52.
  op->interface_version = dec2hex(cf->interfaceversion);
  // The default 0 matters, because the record's own -1 would go out as 0xFF.
  op->addr_ton = connector_option_getint(c, DORV_KEY_AUTHTON, 0);
  op->addr_npi = connector_option_getint(c, DORV_KEY_AUTHNPI, 0);
  vbuf_init(&op->address_range);
  // Without a configured range the text stays empty and is written as a single NUL.
  if (const char *range = smpp_conf(cf)->addressrange) vbuf_append(&op->address_range, range);
  return smpp_op_encode_bind(op) == 0 ? 0 : refuse_unwritable(ct, op, __func__);
}

// ---- Message text and UDH ----

int smpp_build_message(connectorthread_t *ct, smpp_op_t *op, qepdu_t *pdu, int flags) {
  // Puts the user data header and the text, in that order, into short_message or message_payload,
  // never both, and returns their joint length in bytes. The callers use that length to recognise
  // an empty message. It can also change pdu->udh, so it must run before smpp_set_optionals reads
  // the header.
  kyt::StackVbuf<256> udh;
  if (pdu->udh) {
    const bool viaoptional = flags0(ct) & CONNECTOR_FLAG_UDHVIAOPTIONAL;
    if (flags0(ct) & CONNECTOR_FLAG_CDMA) {
      if (!(flags1(ct) & CONNECTOR_FLAG2_CDMA_NO_PORTS)) {
        udh_generate_cdma(pdu->udh, udh.get());
        if (!udh.empty() && pdu->udh->concatref == -1) {
          // A CDMA header without a reference gets the low 16 bits of the queue id: 0x12345 gives
          // 0x2345, or 9029. It is stored in the unit so that smpp_set_optionals sends the same
          // number in sar_msg_ref_num.
          pdu->udh->concatref = static_cast<int>(qe_id_i(pdu->qe) & 0xFFFF);
        }
      }
      // Fallback to the ordinary header when the CDMA form was switched off or produced nothing.
      // With UDHVIAOPTIONAL no ordinary header is made, since its values travel as TLVs.
      if (udh.empty() && !viaoptional) udh_generate(pdu->udh, udh.get());
    } else if (!viaoptional) {
      udh_generate(pdu->udh, udh.get());
    }
  }
  kyt::StackVbuf<256> receipt;
  const vbuf_t *text = &pdu->msg;
  // A report ignores the unit's own text and sends the receipt made from the entry; that text is
  // not re-coded.
  if (flags & SMPP_BUILD_DLR) {
    smpp_build_dlr_text(ct, pdu->qe, receipt.get());
    text = receipt.get();
  } else {
    // replace_sm writes no data_coding: the message it replaces went with this one.
    const int data_coding =
        op->data_coding >= 0 ? op->data_coding : qe_calculate_dcs(ct, pdu->qe, pdu->charcode);
    // The receipt buffer is free in this branch and holds the re-coded text. It lives until the
    // end of the function, so `text` may point into it.
    if (recode_for_data_coding(ct, pdu, data_coding, receipt.get())) text = receipt.get();
  }
  // Measured after re-coding, which can change the size: GSM text turned into UCS-2 takes about
  // twice the bytes.
  const int total = udh.len() + static_cast<int>(text->len);
  // The header counts towards the limit: 6 bytes of UDH and 248 of text make 254 and stay in
  // short_message, while one byte more moves everything to message_payload. SMPP_BUILD_PAYLOAD
  // forces the payload for any length.
  vbuf_t *target = (total > kShortMessageMax || (flags & SMPP_BUILD_PAYLOAD)) ? &op->message_payload
                                                                              : &op->shortmessage;
  vbuf_init(target);
  vbuf_appendbuf(target, udh.get());
  vbuf_appendbuf(target, text);
  return total;
}

// ---- Addresses ----

void smpp_add_sourceaddress(connectorthread_t *ct, smpp_op_t *op, const QE *qe,
                            const vbuf_t *address, int which) {
  const connector_t *c = connector_of(ct);
  // A missing address is handled as an empty one, also in the lookups of TON and NPI, which are
  // given the text.
  const char *plain = address ? vbuf_notnull(address) : "";
  const int ton = connector_getaddrton(c, qe, which, CONNECTOR_DIR_OUT, plain);
  const int npi = connector_getaddrnpi(c, qe, which, CONNECTOR_DIR_OUT, plain);
  // Unset goes out as "unknown" (0); 0xFF is no TON or NPI an SMSC accepts.
  op->sourceaddrton = ton < 0 ? 0 : ton;
  op->sourceaddrnpi = npi < 0 ? 0 : npi;
  vbuf_init(&op->sourceaddr);
  // Both texts start empty, so a readable form from an earlier call cannot remain beside an
  // address that is not encoded.
  vbuf_init(&op->sourceaddr_readable);
  // The encoded address is what goes out and what refuse_unfit measures; the readable copy keeps
  // the original text beside it.
  if (ton == DORV_ADDRTON_ALPHANUMERIC && (flags0(ct) & CONNECTOR_FLAG_SOURCEADDR_GSM)) {
    encode_alphanumeric_address(plain, &op->sourceaddr);
    vbuf_append(&op->sourceaddr_readable, plain);
  } else {
    vbuf_append(&op->sourceaddr, plain);
  }
}

void smpp_add_destaddress(connectorthread_t *ct, smpp_op_t *op, const QE *qe, const vbuf_t *address,
                          int which) {
  const connector_t *c = connector_of(ct);
  const char *plain = address ? vbuf_notnull(address) : "";
  const int ton = connector_getaddrton(c, qe, which, CONNECTOR_DIR_OUT, plain);
  const int npi = connector_getaddrnpi(c, qe, which, CONNECTOR_DIR_OUT, plain);
  // As for the source, a negative result becomes 0. A destination has no alphanumeric encoding and
  // goes out as the unit gives it.
  op->destaddrton = ton < 0 ? 0 : ton;
  op->destaddrnpi = npi < 0 ? 0 : npi;
  vbuf_init(&op->destaddr);
  vbuf_append(&op->destaddr, plain);
}

void smpp_add_addresses(connectorthread_t *ct, smpp_op_t *op, qepdu_t *pdu, int isdlr) {
  const QE *qe = pdu->qe;
  // For a report the two addresses change places: a message from A to B is reported with source B
  // and destination A. The `which` argument moves with its address, so TON and NPI still come from
  // the settings of the address they describe. REVDLR keeps the order of the message.
  if (!isdlr || (flags0(ct) & CONNECTOR_FLAG_REVDLR)) {
    smpp_add_sourceaddress(ct, op, qe, &pdu->sourceaddr, CONNECTOR_ADDR_SOURCE);
    smpp_add_destaddress(ct, op, qe, &pdu->destaddr, CONNECTOR_ADDR_DEST);
  } else {
    // A report travels back the way its message came.
    smpp_add_sourceaddress(ct, op, qe, &pdu->destaddr, CONNECTOR_ADDR_DEST);
    smpp_add_destaddress(ct, op, qe, &pdu->sourceaddr, CONNECTOR_ADDR_SOURCE);
  }
}

// ---- Header bytes of a message ----

int smpp_get_esm_class(connectorthread_t *ct, const qepdu_t *pdu, uint32_t command_id, int isdlr) {
  const QE *qe = pdu->qe;
  // The byte is put together from separate bits: mode in bits 0 and 1, kind of message in bits 2
  // to 5, UDH indicator 0x40 and reply path 0x80. Mode 1 with a header and a reply path gives 0x01
  // + 0x40 + 0x80 = 0xC1.
  int esm = 0;
  if (connector_of(ct)->type == CONNECTOR_TYPE_OUTGOING) {
    const int mode = qe_option_getint(qe, DORV_KEY_MESSAGEMODE, -1);
    // Mode 2 (transaction) is accepted for data_sm alone; with another command, or for a value
    // outside 1 to 3, the bits stay 0, the default mode of the SMSC.
    if (mode == 1 || mode == 3 || (mode == 2 && command_id == SMPP_DATA_SM)) esm = mode;
  }
  // A header with nothing to write is none: the indicator would make the text's first byte a
  // length.
  if (udh_length(pdu->udh) > 0 && !(flags0(ct) & CONNECTOR_FLAG_UDHVIAOPTIONAL)) esm |= 0x40;
  // A report sent by submit_sm comes from an ESME and is a delivery acknowledgement (0x08); with
  // the other commands it is marked as an SMSC delivery receipt (0x04).
  if (isdlr) esm |= command_id == SMPP_SUBMIT_SM ? 0x08 : 0x04;
  if (qe_option_getint(qe, DORV_KEY_REPLYPATH, 0) == 1) esm |= 0x80;
  return esm;
}

int smpp_dlrvalue(connectorthread_t *ct, const qepdu_t *pdu, int isdlr) {
  // No report is requested for a report.
  if (isdlr) return 0;
  const int wish = pdu->dlr;
  int value = 0;
  // The low bits hold one value, so the wishes have an order: bit 1 (any final outcome) beats 8
  // (failure only), which beats 16 (success only). Below version 50 a lone 16 asks for nothing.
  if (wish & 1) {
    value = 1;
  } else if (wish & 8) {
    value = 2;
  } else if ((wish & 16) && smpp_get_interfaceversion(ct->cc) > 49) {
    value = 3;  // success reports only: SMPP 5.0
  }
  // The intermediate notification is a bit of its own and combines with the rest: a wish of 3
  // gives 0x11, a wish of 10 gives 0x12.
  if (wish & 2) value += 0x10;
  return value;
}

// ---- Times ----

void smpp_print_delivery_time(connectorthread_t *ct, smpp_op_t *op, const QE *qe) {
  if (flags0(ct) & CONNECTOR_FLAG_USEDELTIME) return;  // the queue holds the entry back itself
  const int64_t deltime = qe_option_getint64(qe, DORV_KEY_DELTIME, -1);
  // A missing or non-positive time leaves the field empty, which means immediate delivery.
  if (deltime <= 0) return;
  const connectorconf_t *cf = connector_conf(connector_of(ct));
  vbuf_init(&op->schedule_delivery_time);
  if (flags2(ct) & CONNECTOR_FLAG3_RELATIVE_DELTIME) {
    // The relative form counts from the entry's start time, or from now if it has none: deltime
    // 1000600 with start 1000000 gives 600 seconds. A delivery time before the start leaves the
    // field empty.
    const int64_t start = qe_option_getint64(qe, DORV_KEY_STARTSECS, now_of(ct));
    const int64_t delta = deltime - start;
    if (delta < 0) return;
    calc_prototime(&op->schedule_delivery_time, static_cast<time_t>(delta), &smpp_time_format,
                   smpp_conf(cf)->tz, PROTOTIME_RELATIVE);
  } else {
    calc_prototime(&op->schedule_delivery_time, static_cast<time_t>(deltime), &smpp_time_format,
                   smpp_conf(cf)->tz, 0);
  }
  CC_LOG(ct->cc, XLOG_DEBUG, "%s: %s deltime=%s\n", __func__, name_of(ct->cc),
         vbuf_notnull(&op->schedule_delivery_time));
}

void smpp_print_validity_period(connectorthread_t *ct, smpp_op_t *op, const QE *qe) {
  const connector_t *c = connector_of(ct);
  const int vp = connector_get_vp(c, qe);
  // A negative validity has no SMPP form; the SMSC's default applies.
  if (vp == INT_MIN || vp < 0) return;
  const connectorconf_t *cf = connector_conf(c);
  vbuf_init(&op->validity_period);
  // vp is a number of seconds. The relative form writes it as a duration; the absolute form adds
  // it to the current second, so the validity runs from the building of the PDU and not from a
  // scheduled delivery.
  if (flags1(ct) & CONNECTOR_FLAG2_RELATIVE_VP) {
    calc_prototime(&op->validity_period, vp, &smpp_time_format, smpp_conf(cf)->tz,
                   PROTOTIME_RELATIVE);
  } else {
    calc_prototime(&op->validity_period, now_of(ct) + vp, &smpp_time_format, smpp_conf(cf)->tz, 0);
  }
}

// ---- TLVs of the entry ----

void smpp_addudhviaoptional(smpp_op_t *op, const udh_t *udh) {
  if (!udh) return;
  // A negative member means the header lacks that element, and the record keeps its -1. The masks
  // cut values to the width of their TLVs: two bytes for ports and reference, one byte for segment
  // total and number.
  if (udh->sourceport >= 0) op->sourceport = udh->sourceport & 0xFFFF;
  if (udh->destport >= 0) op->destport = udh->destport & 0xFFFF;
  if (udh->concatref >= 0) op->sar_msg_ref_num = udh->concatref & 0xFFFF;
  if (udh->concatmax >= 0) op->sar_total_segments = udh->concatmax & 0xFF;
  if (udh->concatseq >= 0) op->sar_segment_seqnum = udh->concatseq & 0xFF;
}

void smpp_set_optionals(connectorthread_t *ct, smpp_op_t *op, qepdu_t *pdu) {
  const QE *qe = pdu->qe;
  if (!(flags0(ct) & CONNECTOR_FLAG_NOUSERMESSAGEREFERENCE)) {
    // The reference is the low 16 bits of the queue id, so ids that differ by a multiple of 65536
    // share one.
    op->user_message_reference = static_cast<int>(qe_id_i(qe) & 0xFFFF);
  }
  // CDMA connectors send these TLVs even when the body also carries a header; the others do so
  // only with UDHVIAOPTIONAL.
  if ((flags0(ct) & (CONNECTOR_FLAG_UDHVIAOPTIONAL | CONNECTOR_FLAG_CDMA)) && pdu->udh) {
    smpp_addudhviaoptional(op, pdu->udh);
  }
  op->more_messages_to_send = qe_option_getint(qe, DORV_KEY_MMS, -1);
  add_entry_text(op, SMPP_TLV_SOURCESUBADDRESS, qe, DORV_KEY_SOURCESUBADDRESS);
  add_entry_text(op, SMPP_TLV_DESTSUBADDRESS, qe, DORV_KEY_DESTSUBADDRESS);
  add_entry_text(op, SMPP_TLV_ITSSESSIONINFO, qe, DORV_KEY_ITSSESSIONINFO);
  smpp_add_billingid(ct->cc, op, qe, smpp_get_interfaceversion(ct->cc));
}

int smpp_get_dest_addr_subunit(const QE *qe) {
  const int msgclass = qe_option_getint(qe, DORV_KEY_MSGCLASS, 1);
  // Classes map to the subunit one higher: 0 gives 1 (display), 2 gives 3 (smart card), 3 gives 4
  // (external unit). Class 1, also the default, and negative values give 0, unknown.
  return msgclass == 1 || msgclass < 0 ? 0 : msgclass + 1;
}

// ---- submit_sm and deliver_sm ----

int smpp_build_submit(connectorthread_t *ct, smpp_build_arg_t *arg) {
  // Fills the record step by step, checks the field lengths last and then writes the body into
  // op->data. Returns 0, or the DORV status with which the unit is refused. submit_sm and
  // deliver_sm share one layout, so the command just decides which fields are filled.
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  qepdu_t *pdu = arg->qepdu;
  QE *qe = pdu->qe;
  smpp_op_t *op = &arg->op;
  const int version = smpp_get_interfaceversion(cc);
  const uint32_t command = static_cast<uint32_t>(arg->command_id);
  CC_LOG(cc, XLOG_DEBUG, "%s: %s enter version=%d\n", __func__, name_of(cc), version);
  op->header.command_id = command;
  const int isdlr = smpp_is_dlr(qe);
  if (isdlr && command == SMPP_SUBMIT_SM && version < 34) return DORV_STATUS_REJECTED;
  // Set before the text is built, because smpp_build_message re-codes the text to match this
  // value.
  op->data_coding = qe_calculate_dcs(ct, qe, pdu->charcode);
  const int n = smpp_build_message(ct, op, pdu, isdlr ? SMPP_BUILD_DLR : 0);
  // n includes the user data header, so a unit with a header but no text is not empty.
  if (n == 0 && (flags0(ct) & CONNECTOR_FLAG_REJECT_EMPTY)) return DORV_STATUS_UNKNOWN;
  if (version <= 33 && op->message_payload.len > 0) {
    CC_LOG(cc, XLOG_WARNING,
           "%s: %s message of %d bytes does not fit short_message and version %d has no "
           "message_payload, refusing it\n",
           __func__, name_of(cc), n, version);
    return DORV_STATUS_UNKNOWN;
  }
  add_service_type(ct, op, qe);
  smpp_add_addresses(ct, op, pdu, isdlr);
  op->esm_class = smpp_get_esm_class(ct, pdu, command, isdlr);
  op->protocol_id = connector_getprotocolid(c, qe, 0);
  op->priority_flag = connector_getpriovalue(cc, qe, 0, 1);
  const bool submit = command == SMPP_SUBMIT_SM;
  // Times and replace_if_present belong to a submission; for deliver_sm they keep their initial
  // values, empty and 0.
  if (submit) {
    smpp_print_delivery_time(ct, op, qe);
    smpp_print_validity_period(ct, op, qe);
  }
  op->registered_delivery = smpp_dlrvalue(ct, pdu, isdlr);
  if (submit) {
    const int forced = smpp_conf(connector_conf(c))->replace_if_present;
    const int entry = qe_option_getint(qe, DORV_KEY_REPLACEIFPRESENT, 0);
    // A positive setting of the connector overrides the entry; otherwise a positive value of the
    // entry counts, and anything else becomes 0.
    op->replace_if_present = forced > 0 ? forced : entry > 0 ? entry : 0;
  }
  if (version > 33) {
    smpp_set_optionals(ct, op, pdu);
    // Message state and receipted id are added for deliver_sm alone, while the network error code
    // goes with a report in either command.
    if (isdlr && command == SMPP_DELIVER_SM) add_report_state(op, qe);
    if (isdlr) smpp_set_network_error_code(cc, op, qe);
    if (flags0(ct) & CONNECTOR_FLAG_USESUBUNIT) {
      op->dest_addr_subunit = smpp_get_dest_addr_subunit(qe);
    }
    if (submit) {
      const int ussd = qe_option_getint(qe, DORV_KEY_SMPP_USSD_SERVICE_OP,
                                        smpp_conf(connector_conf(c))->ussd_service_op);
      // 0 is a valid service operation, so a negative value is what leaves the TLV out. The
      // entry's own option comes before the connector's setting.
      if (ussd >= 0) smpp_add_int(op, SMPP_TLV_USSDSERVICEOP, ussd & 0xFF);
    }
    smpp_add_optionals(ct, op, qe);
  }
  if (int rc = refuse_unfit(ct, op, __func__,
                            {kServiceType, kSource, kDestination, kSchedule, kValidity})) {
    return rc;
  }
  if (smpp_op_encode_submit_and_deliver(op, version) != 0) {
    return refuse_unwritable(ct, op, __func__);
  }
  return 0;
}

// ---- data_sm ----

int smpp_build_data(connectorthread_t *ct, smpp_build_arg_t *arg) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  qepdu_t *pdu = arg->qepdu;
  QE *qe = pdu->qe;
  smpp_op_t *op = &arg->op;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s\n", __func__, name_of(cc));
  op->header.command_id = static_cast<uint32_t>(arg->command_id);
  const int isdlr = smpp_is_dlr(qe);
  op->data_coding = qe_calculate_dcs(ct, qe, pdu->charcode);
  // The text of a data_sm always travels in message_payload, since the command has no
  // short_message field; the length limit of smpp_build_message plays no part here.
  const int n = smpp_build_message(ct, op, pdu, SMPP_BUILD_PAYLOAD | (isdlr ? SMPP_BUILD_DLR : 0));
  if (n == 0 && (flags0(ct) & CONNECTOR_FLAG_REJECT_EMPTY)) return DORV_STATUS_UNKNOWN;
  add_service_type(ct, op, qe);
  smpp_add_addresses(ct, op, pdu, isdlr);
  op->esm_class = smpp_get_esm_class(ct, pdu, SMPP_DATA_SM, isdlr);
  op->registered_delivery = smpp_dlrvalue(ct, pdu, isdlr);
  // The TLVs are set without asking for the version, unlike in smpp_build_submit: data_sm came
  // with SMPP 3.4 and is built on them.
  smpp_set_optionals(ct, op, pdu);
  if (isdlr) {
    add_report_state(op, qe);
    smpp_set_network_error_code(cc, op, qe);
  }
  op->dest_addr_subunit = smpp_get_dest_addr_subunit(qe);
  const int network = qe_option_getint(qe, DORV_KEY_SOURCENETWORKTYPE, -1);
  // The TLV is one byte wide; a value outside 0 to 255 leaves it out rather than being cut.
  if (network >= 0 && network <= 255) op->source_network_type = network;
  const int vp = connector_get_vp(c, qe);
  // data_sm has no validity_period and carries the validity as a number of seconds. INT_MIN means
  // none is set and leaves the TLV out; other negative values become 0.
  if (vp != INT_MIN) op->qos_time_to_live = vp < 0 ? 0 : vp;
  smpp_add_optionals(ct, op, qe);
  if (int rc = refuse_unfit(ct, op, __func__, {kServiceType, kDataSource, kDataDestination})) {
    return rc;
  }
  if (smpp_op_encode_data(op) != 0) return refuse_unwritable(ct, op, __func__);
  return 0;
}

// ---- replace_sm, cancel_sm, query_sm ----

int smpp_build_replace(connectorthread_t *ct, smpp_build_arg_t *arg) {
  connectorchild_t *cc = ct->cc;
  qepdu_t *pdu = arg->qepdu;
  QE *qe = pdu->qe;
  smpp_op_t *op = &arg->op;
  op->header.command_id = static_cast<uint32_t>(arg->command_id);
  add_entry_text(op, SMPP_KEY_MESSAGEID, qe, DORV_KEY_MESSAGEIDIN);
  smpp_add_sourceaddress(ct, op, qe, &pdu->sourceaddr, CONNECTOR_ADDR_SOURCE);
  smpp_print_delivery_time(ct, op, qe);
  smpp_print_validity_period(ct, op, qe);
  // Any wish for a report becomes a plain request for a final receipt; the finer choices of
  // smpp_dlrvalue are not used here.
  op->registered_delivery = pdu->dlr > 0 ? 1 : 0;
  // data_coding is left at -1 on purpose of the order here: smpp_build_message then works it out
  // for itself.
  const int n = smpp_build_message(ct, op, pdu, 0);
  if (op->message_payload.len > 0) {
    // replace_sm has no TLVs: the text would leave as an empty short_message.
    CC_LOG(cc, XLOG_WARNING,
           "%s: %s message of %d bytes does not fit short_message of replace_sm, refusing it\n",
           __func__, name_of(cc), n);
    return DORV_STATUS_UNKNOWN;
  }
  if (int rc = refuse_unfit(ct, op, __func__, {kMessageId, kSource, kSchedule, kValidity}, true)) {
    return rc;
  }
  if (smpp_op_encode_replace(op) != 0) return refuse_unwritable(ct, op, __func__);
  return 0;
}

int smpp_build_cancel(connectorthread_t *ct, smpp_build_arg_t *arg) {
  connectorchild_t *cc = ct->cc;
  qepdu_t *pdu = arg->qepdu;
  QE *qe = pdu->qe;
  smpp_op_t *op = &arg->op;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s enter, qe %s\n", __func__, name_of(cc), qe_id_s(qe));
  op->header.command_id = static_cast<uint32_t>(arg->command_id);
  add_service_type(ct, op, qe);
  int len = 0;
  const char *id = qe_option_get2(qe, DORV_KEY_MESSAGEID, &len);
  vbuf_init(&op->messageid);
  // With an id, the cancel drops the destination from the unit and its TON and NPI from the queue
  // entry. Both are changed for good, so the caller cannot read them afterwards.
  if (id && len > 0) {
    // The message is named by id and source: a destination would have to match too.
    vbuf_init(&pdu->destaddr);
    qe_option_delete(qe, DORV_KEY_DESTADDRTON);
    qe_option_delete(qe, DORV_KEY_DESTADDRNPI);
    const std::string text(id, static_cast<size_t>(len));
    char *end = nullptr;
    // strtoull reports overflow through errno alone and does not reset it, so an old error would
    // make a good id look unusable.
    errno = 0;
    const unsigned long long number = std::strtoull(text.c_str(), &end, 10);
    if ((flags0(ct) & CONNECTOR_FLAG_HEXID) && end != text.c_str() && errno == 0) {
      char hex[24];
      // Pads to at least eight digits: id 255 becomes "000000FF", and a larger number takes as
      // many digits as it needs.
      std::snprintf(hex, sizeof hex, "%08llX", number);
      vbuf_append(&op->messageid, hex);
    } else {
      // Not a decimal number (or no HEXID): as it stands, never a made-up id.
      vbuf_append2(&op->messageid, id, len);
    }
  }
  smpp_add_addresses(ct, op, pdu, 0);
  CC_LOG(cc, XLOG_DEBUG, "%s: %s cancel source=%s destination=%s message_id=%s\n", __func__,
         name_of(cc), kyt::LogText(&op->sourceaddr).c_str(), kyt::LogText(&op->destaddr).c_str(),
         kyt::LogText(&op->messageid).c_str());
  // An empty message_id is accepted here: the request then selects messages by source, destination
  // and service type.
  if (int rc = refuse_unfit(ct, op, __func__, {kServiceType, kMessageId, kSource, kDestination})) {
    return rc;
  }
  if (smpp_op_encode_cancel(op) != 0) return refuse_unwritable(ct, op, __func__);
  return 0;
}

int smpp_build_query(connectorthread_t *ct, smpp_build_arg_t *arg) {
  connectorchild_t *cc = ct->cc;
  qepdu_t *pdu = arg->qepdu;
  QE *qe = pdu->qe;
  smpp_op_t *op = &arg->op;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s enter for qe %s\n", __func__, name_of(cc), qe_id_s(qe));
  op->header.command_id = static_cast<uint32_t>(arg->command_id);
  add_entry_text(op, SMPP_KEY_MESSAGEID, qe, DORV_KEY_MESSAGEIDIN);
  // The source goes along with the id because the SMSC matches it against the source of the
  // original message.
  smpp_add_sourceaddress(ct, op, qe, &pdu->sourceaddr, CONNECTOR_ADDR_SOURCE);
  if (int rc = refuse_unfit(ct, op, __func__, {kMessageId, kSource}, true)) return rc;
  if (smpp_op_encode_query(op) != 0) return refuse_unwritable(ct, op, __func__);
  return 0;
}

}  // extern "C"
