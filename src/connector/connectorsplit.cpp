#include "connector/connectorsplit.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <type_traits>

#include <kyt/memory.h>
#include "connector/connectoraddress.h"
#include "connector/connectorlog.h"
#include "connector/connectorpriv.h"
#include "connector/connectortext.h"
#include "connector/connectortype.h"
#include "connector/driver.h"
#include "connector/mapping.h"
#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/mimemail.h"
#include "message/queuetype.h"
#include "message/udh.h"
#include "policy/accesstype.h"

using kyt::connector::name_of;

namespace {

// The concatenation reference of the last message split: its low byte, 0 to 255. Every split
// reads it: an atomic, not a process-wide lock per message.
std::atomic<uint32_t> refno{0};

constexpr int kMailMaxSize = 30000;
constexpr int kWapSourcePort = 9200;
constexpr int kWapDestPort = 2948;
// Encodings a Unicode text may not fall back to, and the Unicode ones a GSM or Latin-1 text may
// not grow into.
constexpr uint32_t kDowngrades =
    DORV_ENCODING_GSM_DEFAULT | DORV_ENCODING_GSM_CIMD2 | DORV_ENCODING_LATIN1;
constexpr uint32_t kUpgrades = DORV_ENCODING_UTF8 | DORV_ENCODING_UTF16;
constexpr unsigned char kGsmEscape = 0x1B;
// A concatenation element with an 8-bit reference: identifier, length, reference, total, number.
constexpr int kConcatElement = 5;

struct MailFree {
  void operator()(mimemail_t *m) const { mimemail_free(m); }
};
struct PbufFree {
  void operator()(pbuf_t *a) const { pbuf_free(a); }
};

// Advances the reference for a message that is split; the reference the message uses.
int take_reference(bool advance) {
  if (!advance) return static_cast<int>(refno.load(std::memory_order_relaxed) & 0xFF);
  return static_cast<int>((refno.fetch_add(1, std::memory_order_relaxed) + 1) & 0xFF);
}

// Bytes of text that `octets` bytes of user data hold: 8-bit data and UCS-2 byte for byte, the
// rest one septet per byte.
int64_t part_length(int charcode, int64_t octets) {
  return charcode == CHARSET_8BIT || charcode == CHARSET_UCS2 ? octets : octets * 8 / 7;
}

// Where the part that starts at `p` (with `left` bytes to go) ends, at most `partlen` bytes on:
// never after a GSM escape, inside a UCS-2 character or surrogate pair, inside a UTF-8 character
// or (with `escapes`, the protocol's texts carry them) inside an underscore escape. 0 when not one
// whole character fits.
int64_t cut_length(const unsigned char *p, int64_t left, int64_t partlen, int charcode,
                   bool escapes) {
  if (left <= partlen) return left;
  int64_t h = partlen;
  switch (charcode) {
    case CHARSET_GSM:
      while (h > 0 && p[h - 1] == kGsmEscape) h--;
      break;
    case CHARSET_UCS2:
      h = 0;
      for (;;) {
        const int64_t step = (p[h] & 0xF8) == 0xD8 ? 4 : 2;
        if (h + step > partlen) break;
        h += step;
      }
      break;
    case CHARSET_UTF8:
      // The byte after the cut must begin a character, not continue one.
      while (h > 0 && (p[h] & 0xC0) == 0x80) h--;
      break;
    default:
      break;
  }
  // UCS-2 is written as binary user data: it has no underscore escapes, and a cut by one byte
  // would split its characters.
  if (escapes && charcode != CHARSET_UCS2) {
    if (h > 1 && p[h - 1] == '_') {
      h -= 1;
    } else if (h > 2 && p[h - 2] == '_') {
      h -= 2;
    }
  }
  return h;
}

}  // namespace

extern "C" {

namespace {

// A unit and the room for its sent record in one block: a block of the record's own cost every
// operation sent an allocation, and a free on the thread that reads the response.
struct UnitBlock {
  qepdu_t unit;
  opsent_t sent;
};
static_assert(std::is_standard_layout_v<UnitBlock>, "a unit's address is its block's");

}  // namespace

qepdu_t *qepdu_create(void) {
  auto block = static_cast<UnitBlock *>(ovk_calloc(1, sizeof(UnitBlock)));
  qepdu_t *pdu = &block->unit;
  vbuf_init0(&pdu->sourceaddr);
  vbuf_init0(&pdu->destaddr);
  vbuf_initbuf(&pdu->msg, pdu->msgbuf, QEPDU_MSGBUF_SIZE);
  return pdu;
}

opsent_t *qepdu_sent_room(qepdu_t *pdu) {
  return pdu ? &reinterpret_cast<UnitBlock *>(pdu)->sent : nullptr;
}

void qepdu_free(qepdu_t *pdu) {
  if (!pdu) return;
  udh_free(pdu->udh);
  vbuf_freeptr(&pdu->sourceaddr);
  vbuf_freeptr(&pdu->destaddr);
  vbuf_freeptr(&pdu->msg);
  ovk_free(pdu);
}

void qepdu_free_ptr(qepdu_t **ppdu) {
  if (!ppdu) return;
  qepdu_free(*ppdu);
  *ppdu = nullptr;
}

pbuf_t *qepdu_array_create(void) {
  return pbuf_create(4, 8, reinterpret_cast<pbuf_func_free_t>(qepdu_free));
}

int cc_get_message_body_to_send(connectorchild_t *cc, QE *qe, int msgtype, vbuf_t *body,
                                int *charcode_out, int *flags_out) {
  connector_t *c = cc ? cc->connector : nullptr;
  const connectorconf_t *cf = connector_conf(c);
  int charcode = connector_getcharcode(c, qe);
  CC_LOG(cc, XLOG_DEBUG, "%s: %s enter msgtype=%d charcode=%d\n", __func__, name_of(cc), msgtype,
         charcode);
  int len = 0;
  int mflags = 0;
  const char *text = qe_get_message(qe, &len, &mflags);
  if (!text) len = 0;
  if (flags_out) *flags_out = mflags & QEPDU_FLAG_NOT_PERSISTED;
  uint32_t allowed = cf ? cf->supported_output_encodings : 0;

  std::unique_ptr<mimemail_t, MailFree> mail;
  if (msgtype == DORV_MSGTYPE_EMAIL) {
    kyt::StackVbuf<4096> whole;
    int headerlen = 0;
    if (const char *header = qe_option_get2(qe, DORV_KEY_HEADER, &headerlen)) {
      vbuf_append2(whole.get(), header, headerlen);
      vbuf_appendbyte(whole.get(), '\n');
    }
    vbuf_append2(whole.get(), text, len);
    const int32_t f0 = connector_getflags(c, 0);
    mail.reset(mime_parse2(
        whole.data(), whole.len(), kMailMaxSize, msgtype, (f0 & CONNECTOR_FLAG_USESUBJECT) != 0,
        (f0 & CONNECTOR_FLAG_USESENDER) != 0, cf ? cf->mimeboundary : nullptr, charcode));
    if (!mail) return SPLIT_BAD_MAIL;
    text = mail->body.ptr;
    len = static_cast<int>(mail->body.len);
    if (mail->charset > 0) {
      charcode = mail->charset;
      CC_LOG(cc, XLOG_DEBUG2, "%s: %s using parsed charset %d for pdu's\n", __func__, name_of(cc),
             charcode);
    }
  }

  vbuf_init(body);
  if (msgtype == DORV_MSGTYPE_WAPPUSH) {
    qe_option_replaceint(qe, DORV_KEY_CHARCODE, CHARSET_8BIT);
    if (qe_option_getint(qe, DORV_KEY_SOURCEPORT, -1) <= 0) {
      qe_option_replaceint(qe, DORV_KEY_SOURCEPORT, kWapSourcePort);
    }
    if (qe_option_getint(qe, DORV_KEY_DESTPORT, -1) <= 0) {
      qe_option_replaceint(qe, DORV_KEY_DESTPORT, kWapDestPort);
    }
    vbuf_append2(body, text, len);
    if (charcode_out) *charcode_out = CHARSET_8BIT;
    return 0;
  }
  if (msgtype == DORV_MSGTYPE_DLR && len > 1) len = 1;

  if (connector_disabled_downgrade(c, charcode, qe ? qe->udh : nullptr)) {
    allowed &= ~kDowngrades;
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s disabled downgrade for charcode %d, allowed outputs = 0x%02x\n",
           __func__, name_of(cc), charcode, allowed);
  } else {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s enabled downgrade for charcode %d, allowed outputs = 0x%02x\n",
           __func__, name_of(cc), charcode, allowed);
  }
  const int original = qe_option_getint(qe, DORV_KEY_ORIGINAL_CHARCODE, -1);
  if (connector_disabled_upgrade(c, original, allowed)) {
    allowed &= ~kUpgrades;
    CC_LOG(cc, XLOG_DEBUG2,
           "%s: %s disabled upgrade for charcode %d, allowed outputs are now 0x%02x\n", __func__,
           name_of(cc), original, allowed);
  }

  int produced = charcode;
  if (!cf || cf->supported_output_encodings == 0) {
    // Nothing says what the peer takes: converting into no encoding would lose the text.
    vbuf_append2(body, text, len);
  } else {
    const int wanted = charcode_other(charcode, cf->default_charcode_text_out);
    produced = connector_formatmessage2(c, qe, charcode, wanted, allowed, MAPPINGTYPE_OUT, text,
                                        len, body);
  }
  CC_LOG(cc, XLOG_DEBUG2,
         "%s: %s qe `%s' with charcode %d (%s) will be sent with charcode %d (%s)\n", __func__,
         name_of(cc), qe_id_s(qe), charcode, charset_name(charcode), produced,
         charset_name(produced));
  if (charcode_out) *charcode_out = produced;
  return 0;
}

int connector_split(connectorchild_t *cc, pbuf_t *pdus, QE *qe, int *event) {
  if (!pdus || !qe) return -1;
  connector_t *c = cc ? cc->connector : nullptr;
  const connectorconf_t *cf = connector_conf(c);
  const int msgtype = qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL);
  if (msgtype == DORV_MSGTYPE_RAW) {
    qepdu_t *pdu = qepdu_create();
    pdu->qe = qe;
    pbuf_append(pdus, pdu);
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s created qepdu at %p for qe %s at %p\n", __func__, name_of(cc),
           static_cast<void *>(pdu), qe_id_s(qe), static_cast<void *>(qe));
    return 0;
  }

  kyt::StackVbuf<64> source;
  kyt::StackVbuf<64> destination;
  if (int rc = connector_getaddresses(cc, qe, source.get(), destination.get()); rc != 0) {
    return rc;
  }
  const dlrvalue_t dlr = connector_dlrvalue(cc, qe, source.c_str(), destination.c_str());

  kyt::StackVbuf<4096> body;
  int charcode = CHARSET_UNKNOWN;
  int mflags = 0;
  if (int rc = cc_get_message_body_to_send(cc, qe, msgtype, body.get(), &charcode, &mflags);
      rc != 0) {
    if (event) *event = CONNECTOR_EVENT_REJECT;
    return rc;
  }

  const int maxnpdus = std::clamp(cf ? cf->longmessage : 4, 1, 255);
  const int messagelength = cf ? cf->messagelength : 160;
  const int longmode = cf ? cf->longmode : DORV_LONGMODE_TRUNCATE;
  const udh_t *qudh = qe ? qe->udh : nullptr;
  const int64_t msglen = body.len();
  int64_t udhlen = udh_length(qudh);
  // 64 bits: MESSAGELENGTH may be as large as an int goes.
  const int64_t maxoctets = static_cast<int64_t>(messagelength) * 7 / 8;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s msglen=%d maxoctets=%lld udhlen=%d charcode=%d\n", __func__,
         name_of(cc), static_cast<int>(msglen), static_cast<long long>(maxoctets),
         static_cast<int>(udhlen), charcode);

  int64_t partlen = part_length(charcode, maxoctets - udhlen);
  // A part of a longer message already is sent as it is.
  if (partlen < msglen && qudh && qudh->concatref >= 0) partlen = msglen;
  if (partlen < msglen && maxnpdus > 1) {
    if (udhlen == 0) udhlen = 1;
    const bool has_concat = qudh && qudh->concatref != -1 &&
                            (qudh->concatmax > 1 || (qudh->flags & UDH_FLAG_FORCE_CONCAT));
    if (!has_concat) udhlen += kConcatElement;
    partlen = part_length(charcode, maxoctets - udhlen);
  }
  if (partlen < 0) return SPLIT_NO_ROOM;

  const int reference = take_reference(partlen < msglen);
  CC_LOG(cc, XLOG_DEBUG, "%s: %s longmode=%d maxnpdus=%d messagelength=%d maxpartlen=%lld\n",
         __func__, name_of(cc), longmode, maxnpdus, messagelength, static_cast<long long>(partlen));

  const bool escapes = (connector_caps(c) & CONNECTOR_DRIVER_UNDERSCORE_ESCAPES) != 0;
  const auto *bytes = reinterpret_cast<const unsigned char *>(body.data());
  const int first = pbuf_size(pdus);
  int made = 0;
  int64_t pos = 0;
  int64_t left = msglen;
  do {
    if (made == maxnpdus) {
      if (longmode == DORV_LONGMODE_REJECT) {
        if (event) *event = CONNECTOR_EVENT_REJECT;
        return SPLIT_TOO_LONG;
      }
      connector_log_qe(cc, CONNECTOR_EVENT_TRUNCATE, qe, logdata_create2(0, 0, "Truncated"));
      break;
    }
    const int64_t h = cut_length(bytes + pos, left, partlen, charcode, escapes);
    if (left > 0 && h <= 0) return SPLIT_NO_ROOM;
    qepdu_t *pdu = qepdu_create();
    pdu->flags = mflags & QEPDU_FLAG_NOT_PERSISTED;
    vbuf_appendbuf(&pdu->sourceaddr, source.get());
    vbuf_appendbuf(&pdu->destaddr, destination.get());
    pdu->dlr = made == 0 ? dlr : 0;
    pdu->seqno = made + 1;
    if (h > 0) vbuf_append2(&pdu->msg, bytes + pos, static_cast<int>(h));
    pdu->charcode = charcode;
    if (udhlen > 0) pdu->udh = qudh ? udh_duplicate(qudh) : udh_create(UDH_FLAG_FORCE_CONCAT);
    pdu->qe = qe;
    pbuf_append(pdus, pdu);
    made++;
    pos += h;
    left -= h;
  } while (left > 0);

  qe_option_replaceint(qe, DORV_KEY_PDUSEQMAX, made);
  if (made >= 2) {
    for (int i = 0; i < made; i++) {
      auto pdu = static_cast<qepdu_t *>(pbuf_getat(pdus, first + i));
      if (!pdu->udh) break;
      // A header that already has a total keeps the entry's own values, copied with it.
      if (pdu->udh->concatmax != -1) continue;
      pdu->udh->concatref = reference;
      pdu->udh->concatseq = i + 1;
      pdu->udh->concatmax = made;
    }
  }
  return 0;
}

int connector_pre_split_to_pbuf(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *destination,
                                pbuf_t *qes, int *event) {
  if (!qe || !qes) return -1;
  connector_t *c = cc ? cc->connector : nullptr;
  if (!(connector_getflags(c, 1) & CONNECTOR_FLAG2_PRE_SPLIT)) {
    pbuf_append(qes, qe);
    return 0;
  }
  std::unique_ptr<pbuf_t, PbufFree> units(qepdu_array_create());
  if (int rc = connector_split(cc, units.get(), qe, event); rc != 0) return rc;
  const int n = pbuf_size(units.get());
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s qe needs %d pdus\n", __func__, name_of(cc), n);
  for (int i = 0; i < n; i++) {
    auto pdu = static_cast<qepdu_t *>(pbuf_getat(units.get(), i));
    // Copies are taken before the entry itself, the last part, is changed.
    QE *part = i < n - 1 ? qe_duplicate(qe) : qe;
    if (part != qe) connector_setformattedaddresses(cc, part, source, destination);
    qe_set_id(part, 0, "");
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s qe part %d gets %d bytes\n", __func__, name_of(cc), i,
           static_cast<int>(pdu->msg.len));
    // The part goes where its text came from: a part's MESSAGE under a whole
    // MESSAGE_NOT_PERSISTED would send the whole text again.
    const int key =
        pdu->flags & QEPDU_FLAG_NOT_PERSISTED ? DORV_KEY_MESSAGE_NOT_PERSISTED : DORV_KEY_MESSAGE;
    qe_option_replace2(part, key, pdu->msg.ptr, static_cast<int>(pdu->msg.len));
    qe_option_replaceint(part, DORV_KEY_CHARCODE, pdu->charcode);
    udh_free(part->udh);
    part->udh = pdu->udh;
    pdu->udh = nullptr;
    pbuf_append(qes, part);
  }
  return 0;
}

int connector_pre_split(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *destination,
                        pbuf_t *qes, int *event) {
  const int before = pbuf_size(qes);
  if (int rc = connector_pre_split_to_pbuf(cc, qe, source, destination, qes, event); rc != 0) {
    return rc;
  }
  const int n = pbuf_size(qes) - before;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s request became %d qe's\n", __func__, name_of(cc), n);
  return access_checkcredit_for_pdus(cc, n, nullptr);
}

int connector_getpriovalue(connectorchild_t *cc, const QE *qe, int low, int high) {
  const connector_t *c = cc ? cc->connector : nullptr;
  if (c && connector_foption_get(c, DORV_KEY_PRIORITY)) {
    return connector_foption_getint(c, DORV_KEY_PRIORITY, low);
  }
  const int xpriority = qe_option_getint(qe, DORV_KEY_XPRIORITY, INT_MIN);
  if (xpriority != INT_MIN) return xpriority;
  return qe_option_getint(qe, DORV_KEY_PRIORITY, DORV_PRIORITY_NORMAL) == DORV_PRIORITY_HIGH ? high
                                                                                             : low;
}

int connector_getprotocolid(const connector_t *c, const QE *qe, int def) {
  return connector_fqeoption_getint(c, qe, DORV_KEY_PROTOCOLID, def);
}

const char *connector_getprotocolid_string(const connector_t *c, const QE *qe, int *len) {
  int n = 0;
  const char *text = connector_fqeoption_get2(c, qe, DORV_KEY_PROTOCOLID, &n);
  if (len) *len = text ? n : 0;
  return text;
}

}  // extern "C"
