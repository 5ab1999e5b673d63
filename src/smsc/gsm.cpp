// The GSM 03.40 codec: septets, semi-octet addresses, SMS-SUBMIT and the TPDU decoder.
#include "smsc/gsm.h"

#include <algorithm>
#include <cstring>

#include "connector/connectoraddress.h"
#include "connector/connectorpriv.h"
#include "connector/connectorreceive.h"
#include "connector/connectorsplit.h"
#include "connector/connectortext.h"
#include "connector/connectortype.h"
#include "connector/connectorvalidity.h"
#include "connector/qecoding.h"
#include "foundation/charset.h"
#include "foundation/hex.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"

using kyt::connector::name_of;

namespace {

// The most octets of user data one TPDU carries.
constexpr int kMaxUserData = 140;
// The longest address or service-centre text kept.
constexpr int kMaxAddress = 255;

// The -1 for a non-digit lets one signed result carry both value and failure. gsm_tpdu_parse runs
// it over the whole text first, which is why later octet reads there do not look at
// get_octet_val's result.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_octet_code(int charcode) { return charcode == CHARSET_8BIT || charcode == CHARSET_UCS2; }

// Septets a header of `h` octets (its length octet included) takes, and the fill bits behind it.
int header_septets(int h) { return (8 * h + 6) / 7; }
// A header of 6 octets is 48 bits and takes (48 + 6) / 7 = 7 septets, or 49 bits, so 1 fill bit
// puts the text back on a septet boundary. A header of 7 octets is exactly 8 septets and needs
// none. Encoder and decoder both use this pair, so they must change together.
int header_fill(int h) { return 7 * header_septets(h) - 8 * h; }

// Only the low eight bits are written, so each call adds exactly two characters whatever the
// value. Callers must check that lengths fit one octet before they come here.
void append_octet(vbuf_t *buf, int value) {
  const char digits[2] = {basis_hex[(value >> 4) & 0xF], basis_hex[value & 0xF]};
  vbuf_append2(buf, digits, 2);
}

// GSM 03.38 text as Latin-1, a blank for each character Latin-1 lacks.
int gsm_to_latin1(const char *in, int len, char *out) {
  int n = 0;
  for (int i = 0; i < len; i++) {
    const int c = static_cast<unsigned char>(in[i]) & 0x7F;
    int u = gsm_to_unicode[c];
    // The -2 entry marks the escape septet: the one behind it is consumed and looked up in the
    // second table, so two input septets give one character. An escape at the very end has no
    // partner and becomes a blank. The output is never longer than the input, so `out` needs len +
    // 1 bytes.
    if (u == -2 && i + 1 < len) u = gsm_to_iso88591_2[static_cast<unsigned char>(in[++i]) & 0x7F];
    out[n++] = u >= 0 && u <= 0xFF ? static_cast<char>(u) : ' ';
  }
  out[n] = '\0';
  return n;
}

// The decoder's reading position over the exact text: every read is checked against what is
// left, and a short text is the parse-error line.
struct Reader {
  connectorchild_t *cc;
  const char *fn;
  const char *hex;
  int len;
  // Counted in characters, not octets, so one octet moves it by 2. A failed read leaves it where
  // it was.
  int pos = 0;

  int left() const { return len - pos; }
  // False, after the parse-error line, when fewer than `want` characters are left.
  bool need(int want) const {
    if (left() >= want) return true;
    CC_LOG(cc, XLOG_WARNING, "%s: %s parse error at offset %d in `%.*s', wanted %d more byte%s\n",
           fn, name_of(cc), pos, len, hex, want, want == 1 ? "" : "s");
    return false;
  }
  // One octet; false when it is not there.
  bool octet(int *value) {
    if (!need(2)) return false;
    get_octet_val(hex + pos, value);
    pos += 2;
    return true;
  }
  bool skip(int chars) {
    if (!need(chars)) return false;
    pos += chars;
    return true;
  }
  // `digits` semi-octet digits of (digits + 1) / 2 octets into `out` (room for digits + 1).
  bool semi_octets(int digits, char *out) {
    const int chars = 2 * ((digits + 1) / 2);
    if (!need(chars)) return false;
    // The index i ^ 1 visits each pair in reverse: "21F3" with 3 digits reads offsets 1, 0, 3 and
    // gives "123". The filler at offset 2 is never copied, because the digit count ends the loop,
    // but it is still skipped below since whole octets are consumed.
    for (int i = 0; i < digits; i++) out[i] = hex[pos + (i ^ 1)];
    out[digits] = '\0';
    pos += chars;
    return true;
  }
};

// Hexadecimal digits (valid ones: the parse checked) into octets.
int hex_to_octets(const char *hex, int octets, unsigned char *out) {
  for (int i = 0; i < octets; i++) {
    int v = 0;
    get_octet_val(hex + 2 * i, &v);
    out[i] = static_cast<unsigned char>(v);
  }
  return octets;
}

}  // namespace

extern "C" {

// ---- Septets ----

void xsetbit(gsm_bits_t *bits, unsigned char *out, int *pos, int bit, int flags) {
  if (flags & GSM_BITS_FLUSH) {
    // On an octet boundary nothing is pending, so a flush writes nothing and no spurious zero
    // octet appears. Otherwise the index is rounded up: at 11 the partial octet goes out and the
    // index becomes 16, ready for the next octet.
    if (bits->index % 8 != 0) {
      out[(*pos)++] = bits->byte;
      bits->byte = 0;
      bits->index += 8 - bits->index % 8;
    }
    return;
  }
  if (bit) bits->byte |= static_cast<unsigned char>(1u << (bits->index % 8));
  // The octet is stored as its eighth bit arrives, and the byte must be cleared then because bits
  // are only ever OR-ed in.
  if (bits->index % 8 == 7) {
    out[(*pos)++] = bits->byte;
    bits->byte = 0;
  }
  bits->index++;
}

int getbit(gsm_bits_t *bits, const char *hex, int hexlen) {
  const int at = bits->index / 8;
  // A new octet is loaded only on a boundary; the seven calls after it use the cached byte. The
  // packer must therefore start zeroed and stay with one input. A failed load does not advance the
  // index, so further calls keep returning -1.
  if (bits->index % 8 == 0) {
    if (2 * at + 1 >= hexlen) return -1;
    const int hi = hexval(hex[2 * at]), lo = hexval(hex[2 * at + 1]);
    if (hi < 0 || lo < 0) return -1;
    bits->byte = static_cast<unsigned char>(hi << 4 | lo);
  }
  return (bits->byte >> (bits->index++ % 8)) & 1;
}

int getbit2(gsm_bits_t *bits, const unsigned char *in, int inlen) {
  const int at = bits->index / 8;
  if (bits->index % 8 == 0) {
    if (at >= inlen) return -1;
    bits->byte = in[at];
  }
  return (bits->byte >> (bits->index++ % 8)) & 1;
}

int gsm_encode2(const char *text, unsigned char *out, int length, int align) {
  if (!text || !out || length <= 0) return 0;
  // A fill count outside 0 to 6 is treated as none. Callers that size `out` from their own value
  // should pass one in range.
  if (align < 0 || align > 6) align = 0;
  gsm_bits_t bits{};
  int pos = 0;
  for (int i = 0; i < align; i++) xsetbit(&bits, out, &pos, 0, 0);
  for (int i = 0; i < length; i++) {
    const unsigned c = static_cast<unsigned char>(text[i]);
    // Only the low seven bits are packed, lowest first. "AB" (0x41, 0x42) gives 0x41, whose top
    // bit is B's lowest bit (0), then 0x21, the other six bits of B.
    for (int b = 0; b < 7; b++) xsetbit(&bits, out, &pos, (c >> b) & 1, 0);
  }
  // Eight characters without fill are 56 bits and end on a boundary, so this adds nothing to the 7
  // octets. One fill bit makes it 57 bits, and the flush writes the eighth octet.
  xsetbit(&bits, out, &pos, 0, GSM_BITS_FLUSH);
  return pos;
}

}  // extern "C"

namespace {

// The unpacking both septet decoders share; `next` gives the next bit or -1.
template <class Next>
int unpack_septets(char *out, int chars, int align, Next next) {
  xlog(XLOG_DEBUG, "%s: msglen=%d, align=%d\n", "gsm_decode", chars, align);
  if (!out || chars <= 0) return 0;
  // The fill bits are read and dropped, so the first character may start in the middle of an
  // octet. Input that ends inside the fill gives an empty string.
  for (int i = 0; i < align; i++) {
    if (next() < 0) {
      out[0] = '\0';
      return 0;
    }
  }
  int n = 0;
  for (; n < chars; n++) {
    int c = 0;
    for (int b = 0; b < 7; b++) {
      // Running out in the middle of a character discards its bits and ends the string at the last
      // whole one, so the result can be shorter than `chars`.
      const int bit = next();
      if (bit < 0) {
        out[n] = '\0';
        return n;
      }
      c |= bit << b;
    }
    out[n] = static_cast<char>(c);
  }
  out[n] = '\0';
  return n;
}

}  // namespace

extern "C" {

int gsm_decode(const char *hex, int hexlen, char *out, int chars, int align) {
  gsm_bits_t bits{};
  // A NULL input acts as one that has already ended, which gives an empty string and 0.
  return unpack_septets(out, chars, align, [&] { return hex ? getbit(&bits, hex, hexlen) : -1; });
}

int gsm_decode2(const unsigned char *in, int inlen, char *out, int chars, int align) {
  gsm_bits_t bits{};
  return unpack_septets(out, chars, align, [&] { return in ? getbit2(&bits, in, inlen) : -1; });
}

const char *get_octet_val(const char *text, int *value) {
  // The second character is looked at only after the first proved to be a digit, so a NUL in first
  // place stops the read there.
  const int hi = hexval(text[0]);
  if (hi < 0) return nullptr;
  const int lo = hexval(text[1]);
  if (lo < 0) return nullptr;
  *value = hi << 4 | lo;
  return text + 2;
}

int get_octet_str_swapped(const char *text, int len, char *out) {
  int n = 0;
  out[n++] = len > 1 ? text[1] : 'F';
  if (text[0] != 'F' && text[0] != 'f') out[n++] = text[0];
  return n;
}

// ---- SMS-SUBMIT ----

void gsm_encode_tonnpi(vbuf_t *buf, int ton, int npi) {
  // TON 1 and NPI 1 give 0x80 | 0x10 | 0x01 = 0x91. Values too large for their field are masked,
  // not refused: TON 9 is written as 1.
  append_octet(buf, 0x80 | ((std::max(ton, 0) * 16) & 0x70) | (std::max(npi, 0) & 0x0F));
}

void gsm_encode_semi_octets(vbuf_t *buf, const char *digits, int n) {
  for (int i = 0; i < n; i += 2) {
    // "123" becomes "21" and then "F3": the missing partner of the last digit is written first, as
    // the filler.
    const char pair[2] = {i + 1 < n ? digits[i + 1] : 'F', digits[i]};
    vbuf_append2(buf, pair, 2);
  }
}

int gsm_encode_address(vbuf_t *buf, const char *address, int ton, int npi) {
  const char *digits = address ? address : "";
  if (*digits == '+') {
    digits++;
    ton = 1;
  }
  const int n = static_cast<int>(std::strlen(digits));
  if (n > kMaxAddress) return -1;
  // Everything is checked before the first append, so a refusal leaves the buffer as it was. With
  // NPI 1, "+4912" then becomes "04", "91", "94", "21"; the plus sign is not counted in the
  // length.
  for (int i = 0; i < n; i++) {
    if (digits[i] < '0' || digits[i] > '9') return -1;
  }
  append_octet(buf, n);
  gsm_encode_tonnpi(buf, ton, npi);
  gsm_encode_semi_octets(buf, digits, n);
  return 0;
}

int gsm_format_addr(vbuf_t *buf, connectorchild_t *cc, const QE *qe, const char *destination) {
  const connector_t *c = cc ? cc->connector : nullptr;
  const int ton = connector_getaddrton(c, qe, CONNECTOR_ADDR_DEST, CONNECTOR_DIR_OUT, destination);
  const int npi = connector_getaddrnpi(c, qe, CONNECTOR_ADDR_DEST, CONNECTOR_DIR_OUT, destination);
  return gsm_encode_address(buf, destination, ton, npi);
}

int gsm_encode_message(vbuf_t *buf, int charcode, const char *text, int textlen,
                       const unsigned char *udh, int udhlen) {
  if (!text) textlen = 0;
  if (!udh) udhlen = 0;
  textlen = std::max(textlen, 0);
  udhlen = std::max(udhlen, 0);
  if (is_octet_code(charcode)) {
    // Here the length counts octets, header included. The septet branch below counts septets
    // instead, and gsm_tpdu_fill has to make the same distinction.
    const int udl = textlen + udhlen;
    if (udl > kMaxUserData) return -1;
    append_octet(buf, udl);
    vbuf_appendhex2(buf, udh, udhlen);
    vbuf_appendhex2(buf, text, textlen);
    return 0;
  }
  const int udl = textlen + (udhlen > 0 ? header_septets(udhlen) : 0);
  // The limit is on octets although the length counts septets. A 6-octet header takes 7 septets,
  // so 153 characters make 160 septets, which is exactly 140 octets; one more character makes 141
  // and is refused.
  if ((7 * udl + 7) / 8 > kMaxUserData) return -1;
  append_octet(buf, udl);
  vbuf_appendhex2(buf, udh, udhlen);
  if (textlen > 0) {
    char packed[2 * kMaxUserData + 3];
    const int fill = udhlen > 0 ? header_fill(udhlen) : 0;
    gsm_encode(text, packed, textlen, fill);
    // Fill bits alone make no octet of their own: the text starts the one behind the header.
    vbuf_append(buf, packed);
  }
  return 0;
}

int gsm_encodepdu(vbuf_t *buf, connectorthread_t *ct, const QE *qe, int charcode, const udh_t *udh,
                  const char *destination, const char *text, int textlen) {
  connectorchild_t *cc = ct ? ct->cc : nullptr;
  // Kept as an offset, not a pointer, because appending may move the buffer. Both failure paths
  // cut back to it, so the caller's earlier content survives and no half TPDU remains.
  const int start = static_cast<int>(buf->len);
  kyt::StackVbuf<300> header;
  udh_generate(udh, header.get());
  // The low bits 0x11 mean SMS-SUBMIT with a relative validity period, which is why a single
  // validity octet follows later. 0x80 asks for a reply path, and 0x40 announces the header.
  // gsm_tpdu_parse tests the same type, validity and header bits.
  int first = qe_option_getint(qe, DORV_KEY_REPLYPATH, 0) > 0 ? 0x91 : 0x11;
  if (header.len() > 0) first |= 0x40;
  append_octet(buf, first);
  append_octet(buf, 0);  // TP-MR: the modem numbers
  if (gsm_format_addr(buf, cc, qe, destination) != 0) {
    vbuf_truncateat(buf, buf->ptr + start);
    CC_LOG(cc, XLOG_ERROR, "%s: %s destination `%s' is no number, not sent\n", __func__,
           name_of(cc), destination ? destination : "");
    return -1;
  }
  append_octet(buf, 0);  // TP-PID
  append_octet(buf, qe_calculate_dcs(ct, qe, charcode) & 0xFF);
  append_octet(buf, 0xA7);  // TP-VP: relative, 24 hours
  if (gsm_encode_message(buf, charcode, text, textlen,
                         reinterpret_cast<const unsigned char *>(header.data()),
                         header.len()) != 0) {
    vbuf_truncateat(buf, buf->ptr + start);
    CC_LOG(cc, XLOG_ERROR, "%s: %s user data of %d characters does not fit %d octets, not sent\n",
           __func__, name_of(cc), textlen, kMaxUserData);
    return -1;
  }
  return static_cast<int>(buf->len) - start;
}

int gsm_encode_qepdu(vbuf_t *buf, connectorthread_t *ct, const qepdu_t *pdu) {
  if (!pdu || !pdu->qe) return -1;
  return gsm_encodepdu(buf, ct, pdu->qe, pdu->charcode, pdu->udh, vbuf_notnull(&pdu->destaddr),
                       pdu->msg.ptr, static_cast<int>(pdu->msg.len));
}

int gsm_encode_qe(vbuf_t *buf, connectorchild_t *cc, QE *qe) {
  if (!cc || !qe) return -1;
  int len = 0;
  const char *text = qe_option_get2(qe, DORV_KEY_MESSAGE, &len);
  connectorthread_t *ct = connectorthread_create(cc, 0);
  ct_update2(ct, CT_UPDATE_STATE);
  // The cut does not make a long text fit: 255 characters exceed one TPDU in either coding, so
  // gsm_encodepdu still refuses them. The temporary view must outlive this call, which uses it for
  // the coding and to reach the instance.
  const int rc = gsm_encodepdu(buf, ct, qe, connector_getcharcode(cc->connector, qe), qe->udh,
                               qe_option_get(qe, DORV_KEY_DESTADDR), text, std::min(len, 255));
  connectorthread_free(ct);
  return rc;
}

// ---- Decoding ----

int gsm_tpdu_parse(connectorchild_t *cc, const char *hex, int len, gsm_tpdu_t *t) {
  static constexpr const char *fn = "gsm_unpack_tpdu";
  // Missing input becomes an empty text, which passes the checks below and then fails at the first
  // octet read with the usual parse-error line.
  if (!hex || len < 0) len = 0;
  if (len % 2 != 0) {
    CC_LOG(cc, XLOG_WARNING, "%s: %s tpdu length is odd (%d), hex data is invalid\n", fn,
           name_of(cc), len);
    return -1;
  }
  for (int i = 0; i < len; i++) {
    if (hexval(hex[i]) < 0) {
      CC_LOG(cc, XLOG_WARNING,
             "%s: %s tpdu holds a non-hex digit at offset %d, hex data is invalid\n", fn,
             name_of(cc), i);
      return -1;
    }
  }
  CC_LOG(cc, XLOG_DEBUG, "%s: %s message=%.*s\n", fn, name_of(cc), len, hex ? hex : "");
  *t = gsm_tpdu_t{};
  t->hex = hex;
  t->len = len;
  Reader r{cc, fn, hex, len};
  connector_t *c = cc ? cc->connector : nullptr;
  // Without a connector the service-centre field is expected, as it is for one without the flag.
  if (!(c && (connector_getflags(c, 2) & CONNECTOR_FLAG3_GSMNOSCA_IN))) {
    int scalen = 0;
    if (!r.octet(&scalen)) return -1;
    CC_LOG(cc, XLOG_DEBUG, "%s: %s len=%x\n", fn, name_of(cc), scalen);
    // "00": the modem's own service centre, without a type octet.
    if (scalen > 0) {
      // The length counts octets and includes the type octet, so this one check covers that octet
      // and the digits; the loop therefore starts at 1. A length of 07 leaves 6 digit octets, up
      // to 12 digits. The buffer holds the largest case, 254 octets or 508 digits, so the limit
      // can be tested after the loop.
      if (!r.need(2 * scalen)) return -1;
      int plan = 0;
      r.octet(&plan);
      CC_LOG(cc, XLOG_DEBUG, "%s: %s scnumplan=%x\n", fn, name_of(cc), plan);
      char sc[2 * 255 + 1];
      int n = 0;
      for (int i = 1; i < scalen; i++, r.pos += 2) {
        n += get_octet_str_swapped(hex + r.pos, 2, sc + n);
      }
      sc[n] = '\0';
      if (n > kMaxAddress) {
        CC_LOG(cc, XLOG_WARNING, "%s: %s service centre address of %d digits is too long\n", fn,
               name_of(cc), n);
        return -1;
      }
      CC_LOG(cc, XLOG_DEBUG, "%s: %s sc=%s\n", fn, name_of(cc), sc);
    }
  }
  int first = 0;
  if (!r.octet(&first)) return -1;
  t->type = first & 0x3;
  const int vpf = first & 0x18;
  t->udhi = (first & 0x40) != 0;
  t->dlr = (first & 0x20) != 0;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s type=0x%x\n", fn, name_of(cc), first);
  CC_LOG(cc, XLOG_DEBUG, "%s: %s mti=%d vpf=0x%02x\n", fn, name_of(cc), t->type, vpf);
  // Reports and commands have other fields: read as a message they would be garbage.
  if (t->type != 0 && t->type != 1) {
    CC_LOG(cc, XLOG_WARNING, "%s: %s tpdu of message type %d is not a message, ignored\n", fn,
           name_of(cc), t->type);
    return -1;
  }
  const bool submit = t->type == 1;
  if (submit && !r.skip(2)) return -1;  // TP-MR
  int digits = 0, plan = 0;
  if (!r.octet(&digits)) return -1;
  CC_LOG(cc, submit ? XLOG_DEBUG2 : XLOG_DEBUG, submit ? "%s: %s dalen=%d\n" : "%s: %s oalen=%d\n",
         fn, name_of(cc), digits);
  if (!r.octet(&plan)) return -1;
  t->ton = (plan >> 4) & 0x7;
  t->npi = plan & 0xF;
  CC_LOG(cc, XLOG_DEBUG,
         submit ? "%s: %s danumplan=%x, ton=%d, npi=%d\n" : "%s: %s oanumplan=%x, ton=%d, npi=%d\n",
         fn, name_of(cc), plan, t->ton, t->npi);
  if (t->ton == 5) {
    // Alphanumeric: the length counts semi-octets of packed septets.
    const int chars = 2 * ((digits + 1) / 2);
    if (!r.need(chars)) return -1;
    char septets[kMaxAddress + 1];
    // Each semi-octet is 4 bits, so a length of 11 means 44 bits, or 6 whole characters, read from
    // 12 hexadecimal digits. The largest length, 255, gives 145 characters and fits both buffers.
    const int n = gsm_decode(hex + r.pos, chars, septets, 4 * digits / 7, 0);
    gsm_to_latin1(septets, n, t->address);
    r.pos += chars;
  } else if (!r.semi_octets(digits, t->address)) {
    return -1;
  }
  CC_LOG(cc, XLOG_DEBUG, submit ? "%s: %s da=%s\n" : "%s: %s oa=%s\n", fn, name_of(cc), t->address);
  int pid = 0;
  if (!r.octet(&pid)) return -1;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s pid=%d\n", fn, name_of(cc), pid);
  if (!r.octet(&t->dcs)) return -1;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s dcs=%d\n", fn, name_of(cc), t->dcs);
  // The validity period, or the service centre's time stamp: neither is kept.
  const int skip = !submit ? 14 : (vpf == 0x08 || vpf == 0x18) ? 14 : vpf == 0x10 ? 2 : 0;
  // An SMS-DELIVER has a 7-octet time stamp here, 14 characters. An SMS-SUBMIT has 7 octets, 1
  // octet or nothing, as its validity bits say.
  if (!r.skip(skip)) return -1;
  // The length is not compared with the remaining text yet, because its unit depends on the
  // coding. gsm_tpdu_fill does that once the charcode is known.
  if (!r.octet(&t->udl)) return -1;
  t->pos = r.pos;
  return 0;
}

int gsm_tpdu_fill(connectorchild_t *cc, QE *qe, const gsm_tpdu_t *t, int forced, int *text_len) {
  static constexpr const char *fn = "gsm_unpack_tpdu";
  if (text_len) *text_len = 0;
  const connector_t *c = cc ? cc->connector : nullptr;
  if (t->dlr) qe_option_replaceint(qe, DORV_KEY_DLR, 1);
  const bool source = t->type != 1;
  const int which = source ? CONNECTOR_ADDR_SOURCE : CONNECTOR_ADDR_DEST;
  // A forced source is not the originator: its TON and NPI are the connector's.
  const bool given = !(source && forced);
  connector_setaddrton(c, qe, which, CONNECTOR_DIR_IN, given ? t->ton : -1);
  connector_setaddrnpi(c, qe, which, CONNECTOR_DIR_IN, given ? t->npi : -1);
  // This has to come before the charcode is read: the charcode decides whether TP-UDL counts
  // octets or septets, and so how the header and the text are measured.
  qe_parsedcs(qe, t->dcs);
  const int charcode = qe_option_getint(qe, DORV_KEY_CHARCODE, 0);
  const bool octets = is_octet_code(charcode);
  Reader r{cc, fn, t->hex, t->len, t->pos};
  int udl = t->udl;
  int fill = 0;
  if (t->udhi) {
    unsigned char header[256];
    const int have = std::min(r.left() / 2, static_cast<int>(sizeof header));
    hex_to_octets(t->hex + r.pos, have, header);
    int h = 0;
    qe_update_udh(qe, header, &h, have, 0);
    if (h <= 0) {
      CC_LOG(cc, XLOG_DEBUG, "%s: %s header does not parse\n", fn, name_of(cc));
      return -1;
    }
    CC_LOG(cc, XLOG_DEBUG, "%s: %s udhlen=%d\n", fn, name_of(cc), h);
    // The header is charged in the unit of TP-UDL. With 160 septets and a 6-octet header, 7 are
    // taken, 153 characters remain and 1 fill bit is skipped before them.
    const int taken = octets ? h : header_septets(h);
    if (taken > udl) {
      CC_LOG(cc, XLOG_WARNING, "%s: %s header of %d octets is longer than the user data (%d)\n", fn,
             name_of(cc), h, udl);
      return -1;
    }
    r.pos += 2 * h;
    udl -= taken;
    if (!octets) fill = header_fill(h);
  }
  CC_LOG(cc, XLOG_DEBUG, "%s: %s msglen=%d align=%d datalen=%d (ptr-ptr0 = %ld)\n", fn, name_of(cc),
         udl, fill, r.left(), static_cast<long>(r.pos));
  // TP-UDL is one octet, so at most 255 characters arrive, plus the NUL that gsm_decode writes.
  // The octet branch writes no NUL; the count `n` is what delimits the text.
  char text[256];
  int n = 0;
  if (octets) {
    if (!r.need(2 * udl)) return -1;
    n = hex_to_octets(t->hex + r.pos, udl, reinterpret_cast<unsigned char *>(text));
  } else {
    // Fill and text bits are rounded up to whole octets: 153 characters and 1 fill bit are 1072
    // bits, so 134 octets or 268 digits must be there.
    const int chars = 2 * ((7 * udl + fill + 7) / 8);
    if (!r.need(chars)) return -1;
    n = gsm_decode(t->hex + r.pos, chars, text, udl, fill);
    // What was unpacked is one GSM value per byte, so the entry must say so before
    // connector_formatmessage_in takes the text.
    qe_option_replaceint(qe, DORV_KEY_CHARCODE, CHARSET_GSM);
  }
  const int stored = connector_formatmessage_in(cc, qe, text, n);
  if (text_len) *text_len = stored;
  return 0;
}

QE *gsm_unpack_tpdu(connectorchild_t *cc, const char *hex, int len) {
  gsm_tpdu_t t;
  // Parsing comes before the entry is created, so a refusal here has nothing to release.
  if (gsm_tpdu_parse(cc, hex, len, &t) != 0) return nullptr;
  QE *qe = connector_createqe(cc);
  const bool submit = t.type == 1;
  int forced = 0;
  // A nonzero result is only logged and decoding goes on. `forced` is passed on, since it decides
  // whose TON and NPI the entry gets.
  if (const int rc = connector_setaddresses(cc, qe, submit ? nullptr : t.address,
                                            submit ? t.address : nullptr, &forced)) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s address rules refused `%s' (%d)\n", __func__, name_of(cc),
           t.address, rc);
  }
  if (gsm_tpdu_fill(cc, qe, &t, forced, nullptr) != 0) {
    // The filling step never frees the entry, so it is released here; on success it passes to the
    // caller.
    qe_free0(qe);
    return nullptr;
  }
  return qe;
}

}  // extern "C"
