// The intake of SMPP submissions: their fields decoded into the connector core's one intake, its
// results mapped to command_status, and the parsers of the fields (see smpp_server.h).
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

#include "connector/connectoraddress.h"
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectorreceive.h"
#include "connector/connectorroute.h"
#include "connector/connectortext.h"
#include "connector/connectortype.h"
#include "connector/connectorvalidity.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/merge.h"
#include "smsc/smpp_server.h"
#include "smsc/smpp_session.h"

using kyt::connector::name_of;

namespace {

// SMPP's time form: YYMMDDhhmmsstnnp.
constexpr int kTimeLength = 16;
constexpr int64_t kRelativeYear = 372LL * 86400;
constexpr int64_t kRelativeMonth = 31LL * 86400;

// Two decimal digits at `p`, or -1.
int two_digits(const char *p) {
  if (!std::isdigit(static_cast<unsigned char>(p[0])) ||
      !std::isdigit(static_cast<unsigned char>(p[1]))) {
    return -1;
  }
  return (p[0] - '0') * 10 + (p[1] - '0');
}

// A result in seconds that fits the int callers keep it in and never reads as "not set".
int clamp_seconds(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < -INT32_MAX) return -INT32_MAX;
  return static_cast<int>(v);
}

// The local time's offset from UTC now, for the log line only.
long local_offset(time_t now) {
  struct tm local {};
  if (!localtime_r(&now, &local)) return 0;
  return local.tm_gmtoff;
}

int32_t flags0(const connectorthread_t *ct) { return ct->connector_flags[0]; }
int32_t flags1(const connectorthread_t *ct) { return ct->connector_flags[1]; }

void add_text(QE *qe, int key, const vbuf_t &text) {
  if (text.len > 0) qe_option_add2(qe, key, text.ptr, static_cast<int>(text.len));
}

// Options of the option set from 0x1400 up to the mandatory-field keys, as "decimal:HEX".
void add_custom_options(QE *qe, const smpp_op_t *op) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < op->oh.noptions; i++) {
    const dorv_option_t *o = op->oh.options[i];
    if (o->key < 0x1400 || o->key >= 0x10000 || dorv_option_isdeleted(o)) continue;
    kyt::StackVbuf<256> value;
    vbuf_appendint(value.get(), o->key);
    vbuf_appendbyte(value.get(), ':');
    if (o->valuetype == DORV_TYPE_STRING) {
      for (uint32_t j = 0; j < o->vbuf.len; j++) {
        const auto b = static_cast<unsigned char>(o->vbuf.ptr[j]);
        vbuf_appendbyte(value.get(), kHex[b >> 4]);
        vbuf_appendbyte(value.get(), kHex[b & 0xF]);
      }
    }
    qe_option_add2(qe, DORV_KEY_SMPPOPTION, value.data(), value.len());
  }
}

// registered_delivery to the entry's report wish.
int dlr_from_registered_delivery(int rd) {
  static const int kFinal[4] = {0, 1, 8, 16};
  int dlr = kFinal[rd & 0x03];
  if (rd & 0x10) dlr |= 2;
  return dlr;
}

// The fields of the request that become options, in the order operators see them in the logs;
// the validity the request gives (SMPP_VP_NOT_SET: none) for the intake to apply.
int fill_options(connectorthread_t *ct, smpp_op_t *op, QE *qe, int forced) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  connector_setaddrton(c, qe, CONNECTOR_ADDR_SOURCE, CONNECTOR_DIR_IN,
                       forced ? -1 : op->sourceaddrton);
  connector_setaddrnpi(c, qe, CONNECTOR_ADDR_SOURCE, CONNECTOR_DIR_IN,
                       forced ? -1 : op->sourceaddrnpi);
  int len = 0;
  const char *forced_type = connector_foption_get2(c, DORV_KEY_SERVICETYPEIN, &len);
  if (forced_type && len > 0) {
    qe_option_add2(qe, DORV_KEY_SERVICETYPE, forced_type, len);
  } else {
    add_text(qe, DORV_KEY_SERVICETYPE, op->service_type);
  }
  if (op->data_coding >= 0) qe_parsedcs(qe, op->data_coding);
  if (op->esm_class > 0) {
    if (op->esm_class & 0x80) qe_option_addint(qe, DORV_KEY_REPLYPATH, 1);
    const uint32_t command = op->header.command_id;
    if ((op->esm_class & 0x03) && (command == SMPP_SUBMIT_SM || command == SMPP_DATA_SM)) {
      qe_option_addint(qe, DORV_KEY_MESSAGEMODE, op->esm_class & 0x03);
    }
  }
  add_text(qe, DORV_KEY_SOURCESUBADDRESS, op->source_sub_address);
  if (op->sourceport >= 0) qe_option_addint(qe, DORV_KEY_SOURCEPORT, op->sourceport);
  connector_setaddrton(c, qe, CONNECTOR_ADDR_DEST, CONNECTOR_DIR_IN, op->destaddrton);
  connector_setaddrnpi(c, qe, CONNECTOR_ADDR_DEST, CONNECTOR_DIR_IN, op->destaddrnpi);
  add_text(qe, DORV_KEY_DESTSUBADDRESS, op->dest_sub_address);
  if (op->destport >= 0) qe_option_addint(qe, DORV_KEY_DESTPORT, op->destport);
  if (op->priority_flag > 0) qe_option_addint(qe, DORV_KEY_PRIORITY, 1);
  if (op->protocol_id > 0) qe_option_addint(qe, DORV_KEY_PROTOCOLID, op->protocol_id);
  if (op->registered_delivery > 0) {
    qe_option_addint(qe, DORV_KEY_DLR, dlr_from_registered_delivery(op->registered_delivery));
  }
  const time_t now = ct->now.realtime.tv_sec;
  if (op->schedule_delivery_time.len > 0) {
    const kyt::Vbuf when(kyt::view(op->schedule_delivery_time));
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s schedule_delivery_time `%s'\n", __func__, name_of(cc),
           kyt::LogText(when.view()).c_str());
    const int delay = smpp_parsevp(cc, when.c_str(), now);
    if (delay > 0) qe_option_replacetime(qe, DORV_KEY_DELTIME, now + delay);
  }
  int vp = SMPP_VP_NOT_SET;
  if (op->validity_period.len == static_cast<uint32_t>(kTimeLength)) {
    const kyt::Vbuf text(kyt::view(op->validity_period));
    vp = smpp_parsevp(cc, text.c_str(), now);
  }
  if (vp == SMPP_VP_NOT_SET) vp = op->qos_time_to_live;
  if (op->sar_total_segments >= 0) {
    qe_option_addint(qe, DORV_KEY_CONCATSMSMAX, op->sar_total_segments);
  }
  if (op->sar_segment_seqnum >= 0) {
    qe_option_addint(qe, DORV_KEY_CONCATSMSSEQ, op->sar_segment_seqnum);
  }
  if (op->sar_msg_ref_num >= 0) qe_option_addint(qe, DORV_KEY_CONCATSMSREF, op->sar_msg_ref_num);
  if (op->dest_addr_subunit > 0) {
    qe_option_addint(qe, DORV_KEY_MSGCLASS, op->dest_addr_subunit - 1);
  }
  if (const dorv_option_t *ussd = dorv_option_getraw(&op->oh, SMPP_TLV_USSDSERVICEOP, 0)) {
    kyt::StackVbuf<16> text;
    vbuf_appendint(text.get(), dorv_option_getint(ussd, 0));
    qe_option_add2(qe, DORV_KEY_SMPP_USSD_SERVICE_OP, text.data(), text.len());
  }
  add_text(qe, DORV_KEY_ITSSESSIONINFO, op->its_session_info);
  if (op->billing_id.len > 1) {
    qe_option_add2(qe, DORV_KEY_BILLINGID, op->billing_id.ptr + 1,
                   static_cast<int>(op->billing_id.len) - 1);
  }
  return vp;
}

// The text of a request into the entry (see smpp_set_message): 0, or RECEIVE_BAD_UDH for a
// header the peer announced that does not parse. *stored gets the converted text's length.
int store_text(connectorthread_t *ct, QE *qe, const char *text, int len, int udhi, int *stored) {
  connectorchild_t *cc = ct->cc;
  if (!text || len < 0) len = 0;
  int udhlen = 0;
  if (flags0(ct) & CONNECTOR_FLAG_CDMA) {
    if (len > 0) qe_update_udh(qe, text, &udhlen, len, 1);
    CC_LOG(cc, XLOG_DEBUG, "%s: %s cdma udhlen=%d\n", "smpp_set_message", name_of(cc), udhlen);
  } else if (udhi && len > 0) {
    qe_update_udh(qe, text, &udhlen, len, 0);
    CC_LOG(cc, XLOG_DEBUG, "%s: %s udhlen=%d\n", "smpp_set_message", name_of(cc), udhlen);
    // The peer said a header is there: one that does not parse makes the text meaningless.
    if (!qe->udh || udhlen <= 0) return RECEIVE_BAD_UDH;
  }
  if (udhlen > 0 && qe->udh) {
    qe_option_replace2(qe, DORV_KEY_ORIGINAL_UDH, text, udhlen);
  } else {
    udhlen = 0;
  }
  *stored = connector_formatmessage_in(cc, qe, text ? text + udhlen : "", len - udhlen);
  return 0;
}

// One submission on its way through the intake.
struct Submission {
  connectorthread_t *ct;
  smpp_op_t *op;
  connectorresp_t *resp;
  connectorchild_t *proxycc;
  bool merged = false;  // answered with the id merging gave
};

// The request's fields, text and options into the entry (the intake's builder).
int build_submission(connectorchild_t *, QE *qe, int forced, connector_intake_t *in) {
  auto s = static_cast<Submission *>(in->arg);
  smpp_op_t *op = s->op;
  in->vp = fill_options(s->ct, op, qe, forced);
  int len = 0;
  const char *text = smpp_op_message(op, &len);
  const int udhi = op->esm_class > 0 && (op->esm_class & 0x40);
  if (int rc = store_text(s->ct, qe, text, len, udhi, &in->text_len)) return rc;
  if (op->more_messages_to_send >= 0) {
    qe_option_addint(qe, DORV_KEY_MMS, op->more_messages_to_send);
  }
  if (flags1(s->ct) & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN) add_custom_options(qe, op);
  return 0;
}

// Before routing: a proxied submission is answered when its partner answers, and a part kept for
// merging is answered at once (the intake's diversion).
int divert_submission(connectorchild_t *cc, QE *qe, connector_intake_t *in, qeid_t *, vbuf_t *,
                      int *code) {
  auto s = static_cast<Submission *>(in->arg);
  smpp_op_t *op = s->op;
  if (s->proxycc) {
    smpp_pd_t *pd = smpp_pd_create(cc, static_cast<int>(op->header.command_id), op->header.trn);
    qe->post_response = {&smpp_post_response, &pd->head};
  }
  kyt::StackVbuf<QE_ID_SIZE> merged;
  if (!merge_in_add(s->ct, qe, merged.get())) return 0;
  // A part kept for merging is answered now: its own route never completes.
  smpp_add_message_id(s->ct, 0, vbuf_notnull(merged.get()),
                      static_cast<smpp_op_t *>(s->resp->respop));
  s->merged = true;
  *code = 0;
  return 1;
}

// The answer to each refusal of the intake: the step, its code (kAnyCode: any) and the status.
constexpr int kAnyCode = INT_MIN;
struct Refusal {
  int step;
  int code;
  int status;
};
constexpr Refusal kRefusals[] = {
    {RECEIVE_STEP_CREDIT, kAnyCode, SMPP_ESME_RSYSERR},
    {RECEIVE_STEP_QUEUE, kAnyCode, SMPP_ESME_RMSGQFUL},
    {RECEIVE_STEP_ADDRESS, CONNECTOR_ADDRESS_BAD_DEST, SMPP_ESME_RINVDSTADR},
    {RECEIVE_STEP_ADDRESS, CONNECTOR_ADDRESS_BAD_SOURCE, SMPP_ESME_RINVSRCADR},
    {RECEIVE_STEP_ADDRESS, kAnyCode, SMPP_ESME_RSYSERR},
    {RECEIVE_STEP_BUILD, RECEIVE_BAD_UDH, SMPP_ESME_RINVUDH},
    {RECEIVE_STEP_EMPTY, kAnyCode, SMPP_ESME_RINVMSGLEN},
    {RECEIVE_STEP_ROUTE, RECEIVE_EMPTY, SMPP_ESME_RSUBMITFAIL},
    {RECEIVE_STEP_ROUTE, 20, SMPP_ESME_RSUBMITFAIL},  // no route, or a ROUTE connector to itself
    {RECEIVE_STEP_ROUTE, RECEIVE_EXPIRED, SMPP_ESME_RINVEXPIRY},
    {RECEIVE_STEP_ROUTE, kAnyCode, SMPP_ESME_RMSGQFUL},
};

// The command_status of the intake's refusal `code` at `step`. A plug-in's positive answer is the
// status itself.
int status_of(int step, int code) {
  if (step == RECEIVE_STEP_PLUGIN) return code < 0 ? SMPP_ESME_RSYSERR : code;
  for (const Refusal &r : kRefusals) {
    if (r.step == step && (r.code == kAnyCode || r.code == code)) return r.status;
  }
  return SMPP_ESME_RSYSERR;
}

}  // namespace

extern "C" {

int smpp_refused_queueing_status(void) { return status_of(RECEIVE_STEP_ROUTE, ADDQE_REFUSED); }

int smpp_parsevp(connectorchild_t *cc, const char *timebuf, time_t now) {
  if (!timebuf) return -1;
  char type = '?';
  int64_t at = 0;
  int vp = 0;
  long tzadjust = 0;
  const size_t len = strnlen(timebuf, kTimeLength + 1);
  int f[7] = {0};  // year, month, day, hour, minute, second, quarter hours
  bool digits = len >= kTimeLength;
  for (int i = 0; digits && i < 6; i++) digits = (f[i] = two_digits(timebuf + 2 * i)) >= 0;
  if (digits)
    digits = std::isdigit(static_cast<unsigned char>(timebuf[12])) &&
             (f[6] = two_digits(timebuf + 13)) >= 0;
  if (digits) type = timebuf[15];
  if (type == 'R') {
    at = f[0] * kRelativeYear + f[1] * kRelativeMonth + f[2] * 86400LL + f[3] * 3600LL +
         f[4] * 60LL + f[5];
    vp = clamp_seconds(at);
  } else if (type == '+' || type == '-') {
    tzadjust = (type == '-' ? -900L : 900L) * f[6];
    struct tm broken {};
    broken.tm_year = (f[0] < 50 ? 2000 : 1900) + f[0] - 1900;
    broken.tm_mon = f[1] - 1;
    broken.tm_mday = f[2];
    broken.tm_hour = f[3];
    broken.tm_min = f[4];
    broken.tm_sec = f[5];
    // The fields name a moment in the zone of the given offset: as UTC less that offset, the
    // same instant whatever the server's own zone and its daylight saving are.
    at = static_cast<int64_t>(timegm(&broken)) - tzadjust;
    vp = clamp_seconds(at - static_cast<int64_t>(now));
  }
  CC_LOG(cc, XLOG_DEBUG,
         "%s: %s timebuf=%s xvp=%lu now=%lu type=%s tzdiff=%d tzadjust=%d => vp=%d\n", __func__,
         name_of(cc), kyt::LogText(timebuf).c_str(), static_cast<unsigned long>(at),
         static_cast<unsigned long>(now), kyt::LogText(std::string_view(&type, 1)).c_str(),
         static_cast<int>(local_offset(now)), static_cast<int>(tzadjust), vp);
  return vp;
}

int smpp_set_message(connectorthread_t *ct, QE *qe, const char *text, int len, int udhi) {
  int stored = 0;
  if (store_text(ct, qe, text, len, udhi, &stored) != 0) return SMPP_ESME_RINVUDH;
  return connector_rejects_empty(ct->cc, ct, qe, stored) ? SMPP_ESME_RINVMSGLEN : 0;
}

int smpp_receive_submission(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp,
                            connectorchild_t *proxycc) {
  connectorchild_t *cc = ct->cc;
  resp->qe = nullptr;
  resp->delayed = 0;
  if (!smpp_can_receive(ct)) return SMPP_ESME_RINVBNDSTS;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s enter op 0x%02lx\n", __func__, name_of(cc),
         static_cast<unsigned long>(op->header.command_id));
  const vbuf_t &source = op->sourceaddr_readable.len > 0 ? op->sourceaddr_readable : op->sourceaddr;
  const kyt::Vbuf src(kyt::view(source));
  const kyt::Vbuf dst(kyt::view(op->destaddr));
  Submission s{ct, op, resp, proxycc};
  connector_intake_t in{};
  in.ct = ct;
  in.source = src.c_str();
  in.destination = dst.c_str();
  in.partner = proxycc;
  in.build = build_submission;
  in.divert = divert_submission;
  in.arg = &s;
  qeid_t id{};
  if (int rc = connector_receive(cc, &in, &id, nullptr)) return status_of(in.refused_by, rc);
  if (s.merged) return SMPP_ESME_ROK;
  if (proxycc) {
    resp->delayed = 1;
    return SMPP_ESME_ROK;
  }
  smpp_add_message_id(ct, id.i, id.s, static_cast<smpp_op_t *>(resp->respop));
  return SMPP_ESME_ROK;
}

}  // extern "C"
