// SMPP: the receipt text of outgoing reports and the TLVs taken from entry options.
#include "smsc/smpp_options.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "connector/connectortype.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "smsc/smpp_driver.h"

namespace {

// Turns the options stored in a queue entry into receipt text and TLVs for an outgoing SMPP
// operation. smpp_build_dlr_text stands alone and appends to the caller's buffer.
// smpp_add_optionals checks the thread's flag, walks the entry's options through
// smpp_appendoptional and then adds the lookup values, while the network error code and the
// billing id have their own entry points, which do not test that flag. A value that does not fit
// is left out and the operation goes on without it. The limit below serves both tags and lengths,
// as each is a 16-bit field in a TLV.
constexpr int kTlvMax = 0xFFFF;

// Takes an untyped pointer because xlog_cb receives it as a callback. It is also called directly,
// to skip preparing a value that would not be logged.
int logcheck(const void *cc, int flags) {
  return connectorchild_logcheck(static_cast<const connectorchild_t *>(cc), flags);
}
// Never gives null, so the result can go straight to a %s.
const char *name_of(const connectorchild_t *cc) { return cc && cc->nameno ? cc->nameno : ""; }
const rotate_params_t *rotation_of(const connectorchild_t *cc) {
  return cc && cc->connector ? cc->connector->rotate_params : nullptr;
}
// Evaluates cc twice, so pass a plain variable and no expression with side effects.
#define SMPPOPT_LOG(cc, level, ...) xlog_cb(logcheck, (cc), rotation_of(cc), (level), __VA_ARGS__)

// A null child gives a null configuration, for which smpp_conf returns the defaults and
// smpp_build_dlr_text uses its default layout.
const connectorconf_t *conf_of(const connectorchild_t *cc) {
  return cc ? connector_conf(cc->connector) : nullptr;
}

// Entry values in a log line: clients and lookups set them, so control bytes, DEL and the
// backslash come out as "\xNN" (no forged lines), and a long value is cut with "...".
constexpr size_t kLogValueMax = 256;
// The cut counts input bytes, before escaping. A newline becomes \x0A, four characters, so 256
// control bytes come out as 1024 characters.
void append_loggable(vbuf_t *out, std::string_view v) {
  for (const char c : v.substr(0, kLogValueMax)) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test below 0x20. The
    // cast lets them through unescaped, which keeps UTF-8 text readable.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || u == '\\') {
      char esc[8];
      vbuf_append2(out, esc, std::snprintf(esc, sizeof esc, "\\x%02X", u));
    } else {
      vbuf_appendbyte(out, u);
    }
  }
  if (v.size() > kLogValueMax) vbuf_append(out, "...");
}

// The view borrows the option's memory, so it must not outlive a change to that option. A missing
// and an empty option look the same to the caller: an empty view whose data is null.
std::string_view text_of(const QE *qe, int key) {
  int len = 0;
  const char *p = qe_option_get2(qe, key, &len);
  return p && len > 0 ? std::string_view(p, static_cast<size_t>(len)) : std::string_view();
}

// A number that fills the whole text: decimal, "0x" hexadecimal, or "0" octal when `octal`
// (otherwise a leading 0 is still decimal). No sign, no blanks. False beyond `max`.
bool whole_number(std::string_view s, bool octal, uint64_t max, uint64_t *out) {
  // The size tests keep a bare "0" a decimal zero and make a bare "0x" fail. "010" gives 8 when
  // octal is allowed and 10 when it is not.
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (octal && s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  // from_chars stops at the first character that does not belong, so the end must be compared as
  // well: "12a" would otherwise pass as 12. On failure the caller's number stays untouched.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return false;
  *out = v;
  return true;
}

// A tag named by entry text, in the vendor range; 0 when the text is no such number.
int vendor_tag(std::string_view s) {
  // whole_number reads "0x1400", "5120" and "012000" all as 5120. Its upper limit of 0xFFFF means
  // the cast to int loses nothing.
  uint64_t v = 0;
  if (!whole_number(s, true, kTlvMax, &v) || v < SMPP_CUSTOM_TAG_MIN) return 0;
  return static_cast<int>(v);
}

// Checks neither tag nor size; callers must keep both within kTlvMax.
void add_tlv(smpp_op_t *op, int tag, std::string_view value) {
  dorv_oh_add0(&op->oh,
               dorv_option_create_string(tag, value.data(), static_cast<int>(value.size())));
}

// Reads the "decimal:HEX" form that add_custom_options writes for received TLVs. With a tag in the
// vendor range, "5120:01AB" goes out as tag 0x1400 with the bytes 01 and AB. Text without a colon
// or a usable tag is dropped without a log line.
void append_smppoption(connectorchild_t *cc, smpp_op_t *op, std::string_view text) {
  const size_t colon = text.find(':');
  const int tag = colon == std::string_view::npos ? 0 : vendor_tag(text.substr(0, colon));
  if (tag == 0) return;
  const std::string_view hex = text.substr(colon + 1);
  // An odd count would leave half a byte. No digits at all is accepted and gives a TLV of length
  // zero.
  if (hex.size() % 2 != 0 || hex.size() / 2 > kTlvMax) {
    SMPPOPT_LOG(cc, XLOG_WARNING, "%s: %s custom field 0x%x ignored: %zu hexadecimal digits\n",
                __func__, name_of(cc), static_cast<unsigned>(tag), hex.size());
    return;
  }
  kyt::StackVbuf<64> bytes;
  // The whole size is reserved up front because the loop writes by index. The buffer's own length
  // is not updated, so the value is later built from this pointer and the digit count.
  char *out = vbuf_ensuredptr(bytes.get(), static_cast<int>(hex.size() / 2));
  for (size_t i = 0; i < hex.size(); i += 2) {
    const char pair[3] = {hex[i], hex[i + 1], 0};
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(pair, pair + 2, v, 16);
    // Both characters must be consumed: "4G" parses as 4 but ends one character early. The return
    // drops the whole field, as nothing is added before the loop has finished.
    if (ec != std::errc() || end != pair + 2) {
      SMPPOPT_LOG(cc, XLOG_WARNING, "%s: %s custom field 0x%x ignored: not hexadecimal\n", __func__,
                  name_of(cc), static_cast<unsigned>(tag));
      return;
    }
    out[i / 2] = static_cast<char>(v);
  }
  const std::string_view value(out, hex.size() / 2);
  kyt::StackVbuf<kLogValueMax + 8> shown;
  // Only hexadecimal digits can get this far, so append_loggable merely shortens the text here, to
  // 256 digits or 128 bytes.
  if (logcheck(cc, XLOG_DEBUG)) append_loggable(shown.get(), hex);
  SMPPOPT_LOG(cc, XLOG_DEBUG, "%s: %s Add custom field 0x%x (%d bytes): %s\n", __func__,
              name_of(cc), static_cast<unsigned>(tag), static_cast<int>(value.size()),
              shown.c_str());
  add_tlv(op, tag, value);
}

// Here the option's name is the tag and its value is sent as raw bytes, unlike the hexadecimal
// text that append_smppoption decodes.
void append_custom_option(connectorchild_t *cc, smpp_op_t *op, const dorv_option_t *o) {
  const char *name = nullptr, *value = nullptr;
  int namelen = 0, valuelen = 0;
  if (dorv_option_custom_get(o, &name, &namelen, &value, &valuelen) != 0) return;
  if (namelen <= 0 || namelen > SMPP_CUSTOM_NAME_MAXLEN) return;
  const int tag = vendor_tag(std::string_view(name, static_cast<size_t>(namelen)));
  if (tag == 0) return;
  if (valuelen > kTlvMax) {
    SMPPOPT_LOG(cc, XLOG_WARNING, "%s: %s custom option 0x%x ignored: %d bytes\n", __func__,
                name_of(cc), static_cast<unsigned>(tag), valuelen);
    return;
  }
  const std::string_view v(value ? value : "", static_cast<size_t>(valuelen));
  kyt::StackVbuf<kLogValueMax + 8> shown;
  if (logcheck(cc, XLOG_DEBUG2)) append_loggable(shown.get(), v);
  SMPPOPT_LOG(cc, XLOG_DEBUG2, "%s: %s custom option 0x%x = %s\n", __func__, name_of(cc),
              static_cast<unsigned>(tag), shown.c_str());
  add_tlv(op, tag, v);
}

}  // namespace

extern "C" {

// Returns the number of bytes appended, 0 for a null buffer or a formatting error. Without a
// thread both flag words are 0, so the id is copied as it stands and the default layout applies.
int smpp_build_dlr_text(const connectorthread_t *ct, const QE *qe, vbuf_t *out) {
  if (!out) return 0;
  const int32_t flags0 = ct ? ct->connector_flags[0] : 0;
  const int32_t flags1 = ct ? ct->connector_flags[1] : 0;
  const connectorconf_t *cf = ct ? conf_of(ct->cc) : nullptr;

  kyt::StackVbuf<48> id;
  const std::string_view idin = text_of(qe, DORV_KEY_MESSAGEIDIN);
  uint64_t number = 0;
  // "255" becomes "FF" and "010" becomes "A", since a leading zero does not mean octal here. An id
  // that is not entirely a number is kept unchanged.
  if ((flags0 & CONNECTOR_FLAG_HEXID) && whole_number(idin, false, UINT64_MAX, &number)) {
    char hex[24];
    const int n = std::snprintf(hex, sizeof hex, "%" PRIX64, number);
    vbuf_append2(id.get(), hex, n);
  } else {
    id.append(idin);
  }

  const int status = qe_option_getint(qe, DORV_KEY_STATUS, DORV_STATUS_UNKNOWN);
  const char *word = smpp_statustextfromdorv(status);

  const time_t start = qe_option_gettime(qe, DORV_KEY_STARTSECS, 0);
  kyt::StackVbuf<24> submitted, done;
  // A missing submit or done time falls back to the entry's start time, and that to 0.
  calc_prototime(submitted.get(), qe_option_gettime(qe, DORV_KEY_SUBMITTS, start),
                 &smpp_time_format, "", 0);
  calc_prototime(done.get(), qe_option_gettime(qe, DORV_KEY_DONETS, start), &smpp_time_format, "",
                 0);

  char err[16] = "000";
  if (status != DORV_STATUS_DELIVERED) {
    // Zero counts as no code, so the message error is tried next. A code of 42 prints as "042", or
    // as "02a" with the hexadecimal flag; delivered messages keep "000".
    int code = qe_option_getint(qe, DORV_KEY_BUFFEREDSTATUS, 0);
    if (code == 0) code = qe_option_getint(qe, DORV_KEY_MESSAGE_ERROR, 0);
    std::snprintf(err, sizeof err, (flags1 & CONNECTOR_FLAG2_DLR_ERR_HEX) ? "%03x" : "%03d", code);
  }

  const std::string_view info = text_of(qe, DORV_KEY_SMPP_DLR_TEXT);
  const int infolen = static_cast<int>(std::min<size_t>(info.size(), SMPP_DLR_TEXT_INFOLEN));
  // An empty view has a null data pointer, which must not reach %s. The text is printed with an
  // explicit length because a view need not end in NUL.
  const char *infotext = info.empty() ? "" : info.data();

  const char *i = id.c_str(), *s = submitted.c_str(), *d = done.c_str();
  char text[SMPP_DLR_TEXT_MAXLEN + 1];
  int n = 0;
  // With times in the YYMMDDhhmmss order, "%.10s" keeps year to minute: 240506070809 is cut to
  // 2405060708. Format 0, unknown formats and a null configuration share the default layout.
  switch (cf ? cf->dlr_text_format : 0) {
    case 1:
      n = std::snprintf(text, sizeof text, "id:%s submit date:%.10s done date:%.10s stat:%s err:%s",
                        i, s, d, word, err);
      break;
    case 2:
      n = std::snprintf(text, sizeof text,
                        "id:%s submit date:%.10s done date:%.10s stat:%s err:%s text:%.*s", i, s, d,
                        word, err, infolen, infotext);
      break;
    case 3:
      n = std::snprintf(text, sizeof text, "id:%s submit date:%.10s done date:%.10s stat:%s", i, s,
                        d, word);
      break;
    case 4:
      n = std::snprintf(text, sizeof text,
                        "id:%s submit date:%.10s done date:%.10s stat:%s text:%.*s", i, s, d, word,
                        infolen, infotext);
      break;
    case 5:
      n = std::snprintf(text, sizeof text, "id:%s sub:001 dlvrd:001 done date:%.10s stat:%s err:%s",
                        i, d, word, err);
      break;
    case 6:
      n = std::snprintf(text, sizeof text,
                        "id:%s sub:001 dlvrd:001 done date:%.10s stat:%s err:%s text:%.*s", i, d,
                        word, err, infolen, infotext);
      break;
    // Puts the century in front and keeps twelve characters, seconds included: 240506070809
    // becomes 20240506070809.
    case 7:
      n = std::snprintf(text, sizeof text,
                        "id:%s submit date:20%.12s done date:20%.12s stat:%s err:%s", i, s, d, word,
                        err);
      break;
    default:
      n = std::snprintf(text, sizeof text,
                        "id:%s sub:001 dlvrd:001 submit date:%.10s done date:%.10s stat:%s err:%s "
                        "text:%.*s",
                        i, s, d, word, err, infolen, infotext);
      break;
  }
  if (n < 0) return 0;
  // snprintf returns the length the full text would have had, so without this limit a truncated
  // text would be copied from beyond the array.
  n = std::min(n, SMPP_DLR_TEXT_MAXLEN);
  vbuf_append2(out, text, n);
  return n;
}

// The network error wins and the message error is the substitute when it is 0. With neither above
// 0, no TLV is sent.
void smpp_set_network_error_code(connectorchild_t *cc, smpp_op_t *op, const QE *qe) {
  if (!op || !qe) return;
  int code = qe_option_getint(qe, DORV_KEY_NETWORK_ERROR, 0);
  if (code == 0) code = qe_option_getint(qe, DORV_KEY_MESSAGE_ERROR, 0);
  if (code < 1) return;
  // One leading octet, then the code with its high byte first: 258 gives 3, 1, 2.
  const char bytes[3] = {3, static_cast<char>((code >> 8) & 0xFF), static_cast<char>(code & 0xFF)};
  SMPPOPT_LOG(cc, XLOG_DLR | XLOG_DEBUG2, "%s: %s sending network_error_code %d\n", __func__,
              name_of(cc), code);
  smpp_add_string(op, SMPP_TLV_NETWORKERRORCODE, bytes, 3);
}

void smpp_add_optionals(connectorthread_t *ct, smpp_op_t *op, QE *qe) {
  if (!ct || !op || !qe) return;
  // This flag also governs the lookup values, because smpp_add_hlr_optional is called further
  // down.
  if (!(ct->connector_flags[1] & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT)) return;
  // Most entries carry neither kind: two looks at the set's summary spare a walk of its options.
  if (qe_option_get(qe, DORV_KEY_SMPPOPTION) || qe_option_get(qe, DORV_CUSTOM_OPTION)) {
    smpparg_t arg = {ct->cc, op};
    qe_foreach_oh_option(qe, smpp_appendoptional, &arg);
  }
  // Stays outside the test above, since lookup values sit under other keys and may be present
  // without any custom option.
  smpp_add_hlr_optional(ct->cc, op, qe);
}

// Runs once for each option of the walk, so deleted options and unrelated keys have to be passed
// over here.
void smpp_appendoptional(dorv_option_t *o, void *arg) {
  auto *a = static_cast<smpparg_t *>(arg);
  if (!o || !a || !a->op || dorv_option_isdeleted(o)) return;
  if (o->key == DORV_KEY_SMPPOPTION) {
    int len = 0;
    const char *text = dorv_option_get2(o, &len);
    if (text && len > 0) append_smppoption(a->cc, a->op, std::string_view(text, len));
  } else if (o->key == DORV_CUSTOM_OPTION) {
    append_custom_option(a->cc, a->op, o);
  }
}

void smpp_add_hlr_optional(connectorchild_t *cc, smpp_op_t *op, const QE *qe) {
  const connectorconf_t *cf = conf_of(cc);
  if (!cf || !op || !qe) return;
  const std::string_view mnc = text_of(qe, DORV_KEY_MNC), mcc = text_of(qe, DORV_KEY_MCC);
  kyt::StackVbuf<16> mncmcc;
  // The joined value needs both parts, as half of it could not be told from a shorter code. The
  // MNC comes first: "01" and "262" give "01262".
  if (!mnc.empty() && !mcc.empty()) {
    mncmcc.append(mnc);
    mncmcc.append(mcc);
  }
  // The values are views into the entry and into mncmcc, so both must stay unchanged until the
  // loop is done.
  const struct {
    int tag;
    const char *keyword;
    std::string_view value;
  } rows[] = {
      {smpp_conf(cf)->key_for_mnc, "MNC", mnc},
      {smpp_conf(cf)->key_for_mcc, "MCC", mcc},
      {smpp_conf(cf)->key_for_mncmcc, "MNCMCC", mncmcc.view()},
      {smpp_conf(cf)->key_for_msc, "MSC", text_of(qe, DORV_KEY_MSC)},
      {smpp_conf(cf)->key_for_imsi, "IMSI", text_of(qe, DORV_KEY_IMSI)},
  };
  for (const auto &r : rows) {
    // A tag of 0, the default, switches that row off. These tags come from the configuration and
    // not from entry text, so they are not held to the vendor range.
    if (r.tag <= 0 || r.tag > kTlvMax || r.value.empty() || r.value.size() > kTlvMax) continue;
    kyt::StackVbuf<kLogValueMax + 8> shown;
    if (logcheck(cc, XLOG_DEBUG2)) append_loggable(shown.get(), r.value);
    SMPPOPT_LOG(cc, XLOG_DEBUG2, "%s: %s %s (%d bytes) %s as tag 0x%x\n", __func__, name_of(cc),
                r.keyword, static_cast<int>(r.value.size()), shown.c_str(),
                static_cast<unsigned>(r.tag));
    add_tlv(op, r.tag, r.value);
  }
}

void smpp_add_billingid(connectorchild_t *cc, smpp_op_t *op, const QE *qe, int interface_version) {
  if (interface_version <= 49 || !op) return;
  const std::string_view id = text_of(qe, DORV_KEY_BILLINGID);
  // The prefix octet counts towards the length, hence >= here: an id of 65534 bytes makes a value
  // of 65535, the largest that fits.
  if (id.empty() || id.size() >= kTlvMax) return;
  const connectorconf_t *cf = conf_of(cc);
  kyt::StackVbuf<64> value;
  // The cast turns the signed field back into its octet, so -128 is sent as 0x80. fill_options
  // skips this first octet when a billing id comes in.
  vbuf_appendbyte(value.get(), static_cast<uint8_t>(smpp_conf(cf)->billing_prefix));
  value.append(id);
  smpp_add_string(op, SMPP_TLV_BILLINGIDENTIFIER, value.data(), value.len());
}

}  // extern "C"
