// The PDU-log line of SMPP: what the log analyser reads back, so every part keeps its order,
// names and forms.
#include <cstring>
#include <string_view>

#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "smsc/smpp.h"

namespace {

// Renders one SMPP PDU as a line of "name:value" parts and hands it to the PDU log, to a row
// callback, or to both. The header gives the operation and datalen, then the record's numbers,
// texts, entry options and message bodies follow in a fixed order. Small helpers append each part
// and leave out the ones that are unset, so a part that is absent means the field held nothing
// worth printing. Each label brings its own leading space, which is why "datalen:" has to come
// first. The state lives in the caller's buffers and in the borrowed context.
void label(vbuf_t *out, int key) {
  char buf[SMPP_FIELDNAME_BUFSIZE];
  vbuf_appendbyte(out, ' ');
  vbuf_append(out, smpp_fieldname(key, buf));
  vbuf_appendbyte(out, ':');
}

// `above` is the highest value that counts as unset. With -1 a zero is still printed, so an
// esm_class of 0 shows as 0; with 0 it is dropped, as for a priority_flag of 0.
void put_int(vbuf_t *out, int key, int value, int above) {
  if (value <= above) return;
  label(out, key);
  vbuf_appendint(out, value);
}

void put_text(vbuf_t *out, int key, const vbuf_t &value, bool hex) {
  if (value.len == 0) return;
  label(out, key);
  // Tested before `hex`, so the password is masked in either form, and the fixed three asterisks
  // do not reveal its length. An empty password has already been left out.
  if (key == SMPP_KEY_PASSWORD) {
    vbuf_append(out, "***");
  } else if (hex) {
    vbuf_appendhex2(out, value.ptr, static_cast<int>(value.len));
  } else {
    // A text as it stands would end the line or forge "key:value" pairs.
    xlog_append_escaped(out, value.ptr, static_cast<int>(value.len));
  }
}

bool is_binary(int key) {
  // The list ends with -1, so -1 can never be a listed key.
  for (const int *k = smpp_binaryfields; *k != -1; k++) {
    if (*k == key) return true;
  }
  return false;
}

void put_options(vbuf_t *out, const dorv_oh_t &oh) {
  for (int i = 0; i < oh.noptions; i++) {
    const dorv_option_t *o = oh.options[i];
    // Deleted options are still in the array and have to be skipped here.
    if (o->key <= 0 || dorv_option_isdeleted(o)) continue;
    // The value of a key without a name may be anything: hexadecimal like the binary fields.
    const bool hex = !smpp_fieldname(o->key, nullptr) || is_binary(o->key);
    // Only string values are turned into hexadecimal; an option of another value type goes out as
    // escaped text even when its key has no name.
    put_text(out, o->key, o->vbuf, hex && o->valuetype == DORV_TYPE_STRING);
  }
}

}  // namespace

extern "C" {

// Appends to `operation` and `data` without clearing them, and either may be NULL when it is not
// wanted. A NULL header leaves both untouched.
void smpp_pdudump_parts(const smpp_header_t *header, const smpp_op_t *op, int qepdu_flags,
                        vbuf_t *operation, vbuf_t *data) {
  if (!header) return;
  if (operation) {
    char id[16];
    static constexpr char digits[] = "0123456789abcdef";
    id[0] = '0';
    id[1] = 'x';
    // Takes the highest four bits first: for 0x80000004 the shift by 28 gives 8 and the last
    // shift, by 0, gives 4. The array gets no terminator, so its length of 10 is passed along.
    for (int i = 0; i < 8; i++) id[2 + i] = digits[header->command_id >> (28 - 4 * i) & 15];
    vbuf_append2(operation, id, 10);
    vbuf_append(operation, " (");
    vbuf_append(operation, smpp_opname(header->command_id));
    vbuf_appendbyte(operation, ')');
  }
  if (!data) return;
  vbuf_append(data, "datalen:");
  vbuf_appendint(data, header->datalen);
  // Without a record the line still carries the datalen.
  if (!op) return;
  put_int(data, SMPP_KEY_ADDRTON, op->addr_ton, -1);
  put_int(data, SMPP_KEY_ADDRNPI, op->addr_npi, -1);
  put_int(data, SMPP_KEY_DATACODING, op->data_coding, -1);
  put_int(data, SMPP_KEY_DESTADDRNPI, op->destaddrnpi, -1);
  put_int(data, SMPP_TLV_DESTADDRSUBUNIT, op->dest_addr_subunit, 0);
  put_int(data, SMPP_KEY_DESTADDRTON, op->destaddrton, -1);
  put_int(data, SMPP_TLV_DESTINATIONPORT, op->destport, -1);
  put_int(data, SMPP_KEY_ESMCLASS, op->esm_class, -1);
  put_int(data, SMPP_KEY_INTERFACEVERSION, op->interface_version, -1);
  put_int(data, SMPP_KEY_MESSAGESTATE, op->message_state, 0);
  put_int(data, SMPP_TLV_MESSAGESTATE2, op->message_state2, 0);
  put_int(data, SMPP_TLV_MOREMESSAGESTOSEND, op->more_messages_to_send, 0);
  put_int(data, SMPP_KEY_PRIORITYFLAG, op->priority_flag, 0);
  put_int(data, SMPP_KEY_PROTOCOLID, op->protocol_id, 0);
  // Compared with its own marker instead of a lower bound, so 0 is printed as a real value.
  if (op->qos_time_to_live != SMPP_QOS_NOT_SET) {
    label(data, SMPP_TLV_QOSTIMETOLIVE);
    vbuf_appendint(data, op->qos_time_to_live);
  }
  put_int(data, SMPP_KEY_REGISTEREDDELIVERY, op->registered_delivery, -1);
  put_int(data, SMPP_KEY_REPLACEIFPRESENT, op->replace_if_present, 0);
  put_int(data, SMPP_TLV_SARMSGREFNUM, op->sar_msg_ref_num, -1);
  put_int(data, SMPP_TLV_SARSEGMENTSEQNUM, op->sar_segment_seqnum, -1);
  put_int(data, SMPP_TLV_SARTOTALSEGMENTS, op->sar_total_segments, -1);
  put_int(data, SMPP_TLV_SCINTERFACEVERSION, op->sc_interface_version, 0);
  put_int(data, SMPP_KEY_SMDEFAULTMSGID, op->sm_default_msg_id, 0);
  put_int(data, SMPP_KEY_SOURCEADDRNPI, op->sourceaddrnpi, -1);
  put_int(data, SMPP_KEY_SOURCEADDRTON, op->sourceaddrton, -1);
  put_int(data, SMPP_TLV_SOURCEPORT, op->sourceport, -1);
  put_int(data, SMPP_TLV_USERMESSAGEREFERENCE, op->user_message_reference, -1);
  put_text(data, SMPP_TLV_ADDITIONALSTATUSINFOTEXT, op->additional_status_info_text, true);
  put_text(data, SMPP_TLV_BILLINGIDENTIFIER, op->billing_id, true);
  put_text(data, SMPP_KEY_DESTADDR, op->destaddr, false);
  put_text(data, SMPP_TLV_DESTSUBADDRESS, op->dest_sub_address, true);
  put_text(data, SMPP_TLV_ITSSESSIONINFO, op->its_session_info, true);
  put_text(data, SMPP_KEY_MESSAGEID, op->messageid, false);
  put_text(data, SMPP_TLV_NETWORKERRORCODE, op->network_error_code, true);
  put_text(data, SMPP_KEY_PASSWORD, op->password, false);
  put_text(data, SMPP_TLV_RECEIPTEDMESSAGEID, op->receipted_message_id, false);
  put_text(data, SMPP_KEY_SCHEDULEDELIVERYTIME, op->schedule_delivery_time, false);
  put_text(data, SMPP_KEY_SERVICETYPE, op->service_type, false);
  put_text(data, SMPP_TLV_SOURCESUBADDRESS, op->source_sub_address, true);
  put_text(data, SMPP_KEY_SOURCEADDR, op->sourceaddr, false);
  put_text(data, SMPP_KEY_SOURCEADDR_READABLE, op->sourceaddr_readable, false);
  put_text(data, SMPP_KEY_SYSTEMID, op->system_id, false);
  put_text(data, SMPP_KEY_SYSTEMTYPE, op->system_type, false);
  put_text(data, SMPP_KEY_VALIDITYPERIOD, op->validity_period, false);
  put_options(data, op->oh);
  // Bit 0 of the flags keeps the message content out of the line; the options above are written
  // regardless.
  if (!(qepdu_flags & 1)) {
    put_text(data, SMPP_TLV_MESSAGEPAYLOAD, op->message_payload, true);
    put_text(data, SMPP_KEY_SHORTMESSAGE, op->shortmessage, true);
  }
}

void smpp_pdudump2(const smpp_ctx_t *ctx, const smpp_header_t *header, const smpp_op_t *op,
                   int incoming, int qepdu_flags) {
  // Leaves before any formatting when neither target is switched on, so a session without PDU
  // logging pays only for this test.
  if (!ctx || !header || !(ctx->logpdu & (SMPP_LOGPDU_FILE | SMPP_LOGPDU_DB))) return;
  kyt::StackVbuf<64> operation;
  kyt::StackVbuf<1024> data;
  smpp_pdudump_parts(header, op, qepdu_flags, operation.get(), data.get());
  if (ctx->logpdu & SMPP_LOGPDU_FILE) {
    // Needed only for the file line, since the callback gets status and transaction number as
    // separate arguments.
    kyt::StackVbuf<48> status;
    vbuf_append(status.get(), "status:");
    vbuf_appendint(status.get(), header->command_status);
    vbuf_append(status.get(), " trn:");
    vbuf_appendint(status.get(), header->trn);
    xlog_cb2(nullptr, nullptr, ctx->connector, XLOG_PDU | XLOG_INFO, "%s %s op:%s %s %s\n",
             ctx->nameno ? ctx->nameno : "", incoming ? "Read" : "Write", operation.c_str(),
             status.c_str(), data.c_str());
  }
  // The texts belong to local buffers that end with this call, so the callback must copy what it
  // wants to keep.
  if ((ctx->logpdu & SMPP_LOGPDU_DB) && ctx->pdurow) {
    ctx->pdurow(ctx->pdurow_arg, incoming, header->trn, header->command_status, operation.c_str(),
                data.c_str());
  }
}

void smpp_pdudump(const smpp_ctx_t *ctx, const smpp_header_t *header, const smpp_op_t *op,
                  int incoming) {
  // Flags of 0 include the message content in the line.
  smpp_pdudump2(ctx, header, op, incoming, 0);
}

}  // extern "C"
