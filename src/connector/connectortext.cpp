/*
 * Converts message text between character codes on its way into and out of a connector. A
 * conversion reads the text twice: the first pass measures which allowed encodings can hold its
 * characters, the second writes the one chosen, so the source bytes must not change in between.
 * The message formatters build on this: they decide whether the body may stay as it is, recode it
 * otherwise, and then apply the connector's character mapping and regular expressions to the
 * result. They report the code the text ended up in, which callers must keep with the bytes. The
 * one shared state is the process-wide default code.
 */
#include "connector/connectortext.h"

#include <atomic>
#include <cstring>

#include <kyt/memory.h>
#include "connector/connectorpriv.h"
#include "connector/connectortype.h"
#include "connector/mapping.h"
#include "connector/sublist.h"
#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "foundation/vbufwriter.h"
#include "foundation/xstring.h"
#include "message/dorv.h"
#include "message/queuetype.h"

using kyt::connector::name_of;

namespace {

// Relaxed loads and stores are enough, since the value stands alone and publishes no other data.
std::atomic<int> default_charcode_text{CHARSET_UNKNOWN};

// The three bits are treated alike: any of them admits GSM, and the bytes written and the code
// returned do not depend on which one it was.
constexpr uint32_t kGsmEncodings =
    DORV_ENCODING_GSM_DEFAULT | DORV_ENCODING_GSM_PACKED | DORV_ENCODING_GSM_CIMD2;
constexpr int kEscape = 0x1B;
constexpr int kMaxCodepoint = 0x10FFFF;
constexpr char kQuoteSeparator[] = "--- Original message below ---";

// A piece of text in one character code; a body with a quoted reply is several.
struct Segment {
  // Borrowed, not copied: the bytes must stay in place through both passes.
  const unsigned char *p;
  int len;
  // A CHARSET_* value; it selects the decoder in recode_read.
  int code;
};

Segment segment(const void *p, int len, int code) {
  return {static_cast<const unsigned char *>(p), len, code};
}

// Bytes a code point takes in UTF-8: U+20AC gives 3. The 0 for values past U+10FFFF makes Fit
// count no bytes for them and put_utf8 write none.
int utf8_length(int cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  return cp <= kMaxCodepoint ? 4 : 0;
}

// recode_read: calls fn(code point) for each character of the segment. GSM text: a byte with the
// top bit set is skipped, an escape selects the extension table for the next byte, and a
// character without a counterpart ends the text; `report` logs both (the first of the two passes
// over a text).
template <typename Fn>
void recode_read(const Segment &s, bool report, Fn &&fn) {
  // Unknown and 8-bit text is read like Latin-1, where each byte is its own code point. A code
  // without a case here yields no characters at all.
  switch (s.code) {
    case CHARSET_UNKNOWN:
    case CHARSET_8BIT:
    case CHARSET_LATIN1:
      for (int i = 0; i < s.len; i++) fn(static_cast<int>(s.p[i]));
      return;
    case CHARSET_GSM: {
      bool extension = false;
      for (int i = 0; i < s.len; i++) {
        const unsigned char b = s.p[i];
        if (b & 0x80) {
          if (report) {
            xlog(XLOG_DEBUG, "%s: skipping byte 0x%02x at %d of a GSM text\n", "recode_read", b, i);
          }
          // A skipped byte also cancels a pending escape: in 1B 80 65 the 65 is looked up in the
          // basic table, not in the extension table.
          extension = false;
          continue;
        }
        // The escape itself produces nothing, so one at the very end of the text vanishes. A
        // second escape straight after the first is not taken as an escape but looked up in the
        // extension table.
        if (!extension && b == kEscape) {
          extension = true;
          continue;
        }
        const int cp = extension ? gsm_to_iso88591_2[b] : gsm_to_unicode[b];
        extension = false;
        // Both passes stop at the same byte, so the lengths and the choice from the first pass
        // describe exactly the characters the second one writes.
        if (cp < 0) {
          if (report) {
            xlog(XLOG_DEBUG, "%s: unknown GSM character 0x%02x at %d ends the text\n",
                 "recode_read", b, i);
          }
          return;
        }
        fn(cp);
      }
      return;
    }
    case CHARSET_UCS2: {
      conv_t c;
      conv_init(&c, s.p, s.len);
      for (int cp; (cp = get_ucs2(&c)) >= 0;) fn(cp);
      return;
    }
    case CHARSET_UTF8: {
      conv_t c;
      conv_init(&c, s.p, s.len);
      while (c.pos < c.len) {
        // ASCII is its own code point (and never part of a byte-order mark).
        if (s.p[c.pos] < 0x80) {
          fn(static_cast<int>(s.p[c.pos++]));
          continue;
        }
        const int cp = get_utf8(&c);
        // A failed decode cuts the text here without an error; the characters already passed to fn
        // stay in the result.
        if (cp < 0) return;
        fn(cp);
      }
      return;
    }
    default:
      return;
  }
}

// The encodings recode can write, in no particular order. IA5 (7-bit ASCII) only as a code fixed
// already: recode never chooses it.
enum class Encoding {
  // No usable encoding: recode_segments writes nothing, append_in_code copies raw bytes and
  // recode_into fails.
  kNone,
  kGsm,
  kLatin1,
  kUtf8,
  kJson,
  kUtf16,
  // The stripped forms lose text: characters they lack turn into blanks. They report the same code
  // as the full form, so a caller cannot tell from the code that something was lost.
  kStrippedGsm,
  kStrippedLatin1,
  kStrippedIa5
};

int code_of(Encoding e) {
  switch (e) {
    case Encoding::kGsm:
    case Encoding::kStrippedGsm:
      return CHARSET_GSM;
    case Encoding::kLatin1:
    case Encoding::kStrippedLatin1:
      return CHARSET_LATIN1;
    case Encoding::kUtf8:
    case Encoding::kJson:
      return CHARSET_UTF8;
    case Encoding::kUtf16:
      return CHARSET_UCS2;
    default:
      return CHARSET_UNKNOWN;
  }
}

// What the characters of a text allow: which encodings hold all of them, and the lengths that
// decide between UTF-8 and UTF-16.
struct Fit {
  // These start true and are only ever cleared, so an empty text fits everything and takes the
  // first allowed encoding in the order of choose.
  bool gsm = true, latin1 = true, utf16 = true;
  // Lengths in bytes, except `chars`, which also serves as the Latin-1 length.
  long gsm_len = 0, chars = 0, utf8_len = 0, utf16_len = 0;

  void add(int cp) {
    // Once a character lacks a GSM form the text is no longer GSM; the stripped form's length
    // is only a size hint, so the look-up is not worth making for the rest.
    if (gsm) {
      char g[2];
      const int n = gsm7_bytes(cp, g);
      if (n == 0) gsm = false;
      gsm_len += n;
    } else {
      gsm_len++;
    }
    if (cp > 0xFF) latin1 = false;
    if (cp > kMaxCodepoint) utf16 = false;
    utf8_len += utf8_length(cp);
    // Code points from 0x10000 up need a surrogate pair, two units of 2 bytes.
    utf16_len += cp >= 0x10000 ? 4 : 2;
    chars++;
  }

  // The choice order: full GSM, full Latin-1, then the Unicode forms, then the stripped forms.
  Encoding choose(uint32_t allowed) const {
    const bool gsm_ok = allowed & kGsmEncodings, latin1_ok = allowed & DORV_ENCODING_LATIN1,
               utf16_ok = (allowed & DORV_ENCODING_UTF16) && utf16;
    if (gsm_ok && gsm) return Encoding::kGsm;
    if (latin1_ok && latin1) return Encoding::kLatin1;
    if (allowed & DORV_ENCODING_UTF8) {
      // With both forms allowed the shorter wins and a tie goes to UTF-8. Three characters around
      // U+4E00 take 9 bytes in UTF-8 and 6 in UTF-16, so UTF-16 is chosen; three Cyrillic letters
      // take 6 in either, so UTF-8 is.
      return utf16_ok && utf16_len < utf8_len ? Encoding::kUtf16 : Encoding::kUtf8;
    }
    // Reached only when plain UTF-8 is not allowed; JSON then goes before UTF-16 without comparing
    // lengths.
    if (allowed & DORV_ENCODING_UTF8_JSON) return Encoding::kJson;
    if (utf16_ok) return Encoding::kUtf16;
    // From here on some character is bound to be lost, which is why these come after every form
    // that can hold the whole text.
    if (gsm_ok) return Encoding::kStrippedGsm;
    if (latin1_ok) return Encoding::kStrippedLatin1;
    return Encoding::kNone;
  }

  long length(Encoding e) const {
    switch (e) {
      case Encoding::kGsm:
      case Encoding::kStrippedGsm:
        return gsm_len + 1;
      case Encoding::kUtf8:
      case Encoding::kJson:
        return utf8_len + 8;
      case Encoding::kUtf16:
        return utf16_len;
      default:
        return chars;
    }
  }
};

// recode_appender: writes code points in one encoding, chosen once per text (a template, so the
// per-character work has no dispatch). The stripped forms write one blank for each run of
// characters they lack.
template <Encoding E>
class Appender {
 public:
  explicit Appender(vbuf_t *out) : w_(out) {}

  void put(int cp) {
    if constexpr (E == Encoding::kGsm || E == Encoding::kStrippedGsm) {
      char b[2];
      put_or_blank(b, gsm7_bytes(cp, b));
    } else if constexpr (E == Encoding::kLatin1 || E == Encoding::kStrippedLatin1) {
      // The cast keeps just the low byte, which is written only if the range check beside it
      // passes; otherwise put_or_blank ignores it.
      const char b = static_cast<char>(cp);
      put_or_blank(&b, cp <= 0xFF ? 1 : 0);
    } else if constexpr (E == Encoding::kStrippedIa5) {
      const char b = static_cast<char>(cp);
      put_or_blank(&b, cp < 0x80 ? 1 : 0);
    } else if constexpr (E == Encoding::kUtf16) {
      if (cp < 0x10000) {
        w_.put_unit(cp);
      } else if (cp <= kMaxCodepoint) {
        // U+1F600 less 0x10000 is 0xF600; its upper bits give 0x3D, so the first unit is D83D. The
        // low ten bits are 0x200, giving DE00. The second line need not subtract, because 0x10000
        // does not touch those ten bits. Code points past U+10FFFF are dropped.
        w_.put_unit(0xD800 + ((cp - 0x10000) >> 10));
        w_.put_unit(0xDC00 + (cp & 0x3FF));
      }
    } else if constexpr (E == Encoding::kJson) {
      // Escapes the content only; the quotes around the JSON string are left to the caller.
      if (cp == '"' || cp == '\\') {
        const char pair[2] = {'\\', static_cast<char>(cp)};
        w_.put(pair, 2);
      } else if (cp < 0x20) {
        put_json_control(cp);
      } else {
        put_utf8(cp);
      }
    } else if constexpr (E == Encoding::kUtf8) {
      put_utf8(cp);
    }
  }

 private:
  // Writes the n bytes of a character, or a blank when n is 0 and the character before it was not
  // missing too. In Latin-1, "a", U+4E00, U+4E01, "b" becomes "a b". For the full GSM and Latin-1
  // forms the blank is never needed, since choose picks them only if every character fits.
  void put_or_blank(const char *b, int n) {
    if (n > 0) {
      w_.put(b, static_cast<size_t>(n));
      missing_ = false;
    } else if (!missing_) {
      w_.put(' ');
      missing_ = true;
    }
  }

  void put_utf8(int cp) {
    const auto u = static_cast<unsigned>(cp);
    if (u < 0x80) {
      w_.put(static_cast<char>(u));
      return;
    }
    char b[4];
    const int n = utf8_length(cp);
    // U+20AC takes the three-byte branch: 0x20AC >> 12 is 2, giving E2; the middle six bits are 2,
    // giving 82; the low six are 0x2C, giving AC.
    if (n == 2) {
      b[0] = static_cast<char>(0xC0 | u >> 6);
      b[1] = static_cast<char>(0x80 | (u & 0x3F));
    } else if (n == 3) {
      b[0] = static_cast<char>(0xE0 | u >> 12);
      b[1] = static_cast<char>(0x80 | (u >> 6 & 0x3F));
      b[2] = static_cast<char>(0x80 | (u & 0x3F));
    } else if (n == 4) {
      b[0] = static_cast<char>(0xF0 | u >> 18);
      b[1] = static_cast<char>(0x80 | (u >> 12 & 0x3F));
      b[2] = static_cast<char>(0x80 | (u >> 6 & 0x3F));
      b[3] = static_cast<char>(0x80 | (u & 0x3F));
    }
    w_.put(b, static_cast<size_t>(n));
  }

  void put_json_control(int cp) {
    static constexpr char kShort[] = {'b', 't', 'n', 0, 'f', 'r'};  // 0x08 to 0x0D
    if (cp >= 0x08 && cp <= 0x0D && kShort[cp - 0x08]) {
      const char pair[2] = {'\\', kShort[cp - 0x08]};
      w_.put(pair, 2);
      return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    const char escaped[6] = {'\\', 'u', '0', '0', kHex[cp >> 4], kHex[cp & 0xF]};
    w_.put(escaped, 6);
  }

  kyt::VbufWriter w_;
  bool missing_ = false;  // inside a run of characters the encoding lacks
};

// Writes the segments in one encoding; `per_segment` starts each segment outside a run of missing
// characters.
template <Encoding E>
void write_segments(const Segment *segs, int n, vbuf_t *out, bool per_segment) {
  if (per_segment) {
    for (int i = 0; i < n; i++) {
      // A new Appender forgets an open run of missing characters, so two segments that meet inside
      // such a run get a blank each. The shared Appender further down would write one blank for
      // both.
      Appender<E> a(out);
      recode_read(segs[i], false, [&a](int cp) { a.put(cp); });
    }
    return;
  }
  Appender<E> a(out);
  for (int i = 0; i < n; i++) recode_read(segs[i], false, [&a](int cp) { a.put(cp); });
}

// Turns the run-time choice into a template instance once per text, keeping the branch out of the
// per-character loop. A new Encoding needs a case here as well as in code_of and Fit::length.
void write_segments(Encoding e, const Segment *segs, int n, vbuf_t *out, bool per_segment) {
  switch (e) {
    case Encoding::kGsm:
      return write_segments<Encoding::kGsm>(segs, n, out, per_segment);
    case Encoding::kStrippedGsm:
      return write_segments<Encoding::kStrippedGsm>(segs, n, out, per_segment);
    case Encoding::kLatin1:
      return write_segments<Encoding::kLatin1>(segs, n, out, per_segment);
    case Encoding::kStrippedLatin1:
      return write_segments<Encoding::kStrippedLatin1>(segs, n, out, per_segment);
    case Encoding::kStrippedIa5:
      return write_segments<Encoding::kStrippedIa5>(segs, n, out, per_segment);
    case Encoding::kUtf8:
      return write_segments<Encoding::kUtf8>(segs, n, out, per_segment);
    case Encoding::kJson:
      return write_segments<Encoding::kJson>(segs, n, out, per_segment);
    case Encoding::kUtf16:
      return write_segments<Encoding::kUtf16>(segs, n, out, per_segment);
    case Encoding::kNone:
      return;
  }
}

// Reads the segments once to choose the encoding, then again to write it. Returns its code.
int recode_segments(const Segment *segs, int n, vbuf_t *out, uint32_t allowed) {
  Fit fit;
  for (int i = 0; i < n; i++) recode_read(segs[i], true, [&fit](int cp) { fit.add(cp); });
  const Encoding e = fit.choose(allowed);
  // Happens when `allowed` names none of the encodings choose knows, for instance hex alone; `out`
  // is left untouched.
  if (e == Encoding::kNone) return CHARSET_UNKNOWN;
  vbuf_ensure(out, static_cast<int>(fit.length(e)));
  write_segments(e, segs, n, out, false);
  return code_of(e);
}

// The encoding of text in a code fixed already: characters the code lacks become blanks (the
// stripped forms); kNone for codes without characters.
Encoding fixed_encoding(int code) {
  // Unknown counts as Latin-1, matching how recode_read reads it. 8-bit has no case and gives
  // kNone, so append_in_code adds bytes to such a body unconverted.
  switch (code) {
    case CHARSET_GSM:
      return Encoding::kStrippedGsm;
    case CHARSET_UNKNOWN:
    case CHARSET_LATIN1:
      return Encoding::kStrippedLatin1;
    case CHARSET_UCS2:
      return Encoding::kUtf16;
    case CHARSET_UTF8:
      return Encoding::kUtf8;
    case RECODE_IA5:
      return Encoding::kStrippedIa5;
    default:
      return Encoding::kNone;
  }
}

// Appends segments converted into a code fixed already (a kept or forced body); codes without
// characters take the bytes as they are.
void append_in_code(vbuf_t *out, int code, const Segment *segs, int n) {
  const Encoding e = fixed_encoding(code);
  if (e != Encoding::kNone) return write_segments(e, segs, n, out, true);
  for (int i = 0; i < n; i++) vbuf_append2(out, segs[i].p, segs[i].len);
}

bool is_unicode(int code) { return code == CHARSET_UCS2 || code == CHARSET_UTF8; }

// Replaces the content of `body` by that of `with`.
void replace_body(vbuf_t *body, const vbuf_t *with) {
  // The body is emptied before the copy, so `with` must be a different buffer.
  vbuf_init(body);
  vbuf_appendbuf(body, with);
}

}  // namespace

extern "C" {

void connector_set_default_charcode_text(int charcode) {
  default_charcode_text.store(charcode, std::memory_order_relaxed);
}

int connector_get_default_charcode_text(void) {
  return default_charcode_text.load(std::memory_order_relaxed);
}

int recode_keep_it(int fromcode, uint32_t allowed, int direction) {
  // The order of these tests matters for 8-bit data: it is kept if hex is allowed, must be recoded
  // if JSON is allowed without hex, and is kept in the remaining cases. Moving the JSON test below
  // the next line would let raw bytes through where JSON text is expected.
  if (fromcode == CHARSET_8BIT && (allowed & DORV_ENCODING_HEX)) return 1;
  if (allowed & (DORV_ENCODING_HEX | DORV_ENCODING_UTF8_JSON)) return 0;
  if (fromcode == CHARSET_8BIT) return 1;
  if (fromcode == CHARSET_LATIN1 && allowed == DORV_ENCODING_LATIN1) return 1;
  if (fromcode == CHARSET_GSM && allowed == DORV_ENCODING_GSM_DEFAULT) return 1;
  // Outgoing text is recoded even if its code is allowed, so that choose can find a preferred
  // form: "Hello" in UTF-8 leaves as GSM when both are allowed. Incoming text, handled below,
  // stays in its own code if that is allowed.
  if (direction == MAPPINGTYPE_OUT) return 0;
  switch (fromcode) {
    case CHARSET_GSM:
      return (allowed & DORV_ENCODING_GSM_DEFAULT) != 0;
    case CHARSET_LATIN1:
      return (allowed & DORV_ENCODING_LATIN1) != 0;
    case CHARSET_UCS2:
      return (allowed & DORV_ENCODING_UTF16) != 0;
    case CHARSET_UTF8:
      return (allowed & DORV_ENCODING_UTF8) != 0;
    default:
      return fromcode < 0;
  }
}

int recode(const char *body, int len, int fromcode, vbuf_t *out, uint32_t allowed) {
  if (!out) return CHARSET_UNKNOWN;
  if (!body || len < 0) len = 0;
  // Comes before the segment, which holds on to the pointer: the body may lie inside `out`, whose
  // storage can move as it grows.
  kyt::StableSource stable(out, body, len);
  const Segment s = segment(body, len, fromcode);
  return recode_segments(&s, 1, out, allowed);
}

int recode_into(const char *body, int len, int fromcode, int tocode, vbuf_t *out) {
  // An unknown target is refused here because fixed_encoding would quietly take it as Latin-1.
  const Encoding e = tocode == CHARSET_UNKNOWN ? Encoding::kNone : fixed_encoding(tocode);
  if (!out || e == Encoding::kNone) return -1;
  if (!body || len < 0) len = 0;
  kyt::StableSource stable(out, body, len);
  // `out` may already hold text; the result counts just the bytes this call appends. Characters
  // the target lacks become blanks and are not reported.
  const uint32_t before = out->len;
  const Segment s = segment(body, len, fromcode);
  write_segments(e, &s, 1, out, false);
  return static_cast<int>(out->len - before);
}

int connector_formatmessage2(connector_t *c, QE *qe, int fromcode, int tocode, uint32_t allowed,
                             int direction, const char *body, int len, vbuf_t *out) {
  if (!out) return CHARSET_UNKNOWN;
  if (!body || len < 0) {
    body = "";
    len = 0;
  }
  // Must precede vbuf_init, since the body may be the present content of `out`.
  kyt::StableSource stable(out, body, len);
  vbuf_init(out);
  const connectorconf_t *cf = c ? connector_conf(c) : nullptr;
  int32_t flags[3] = {0, 0, 0};
  if (c) connector_get_all_flags(c, flags);
  C_LOG(c, XLOG_DEBUG2, "%s: %s charcode %d to %d, allowed 0x%02x, direction %d, convert %s\n",
        __func__, name_of(c), fromcode, tocode, allowed, direction,
        flags[1] & CONNECTOR_FLAG2_CHARCODE_CONVERT ? "yes" : "no");

  // Text that arrived as Unicode on a connector that may not downgrade it stays Unicode.
  const int original = qe ? qe_option_getint(qe, DORV_KEY_ORIGINAL_CHARCODE, -1) : -1;
  // A message that came in as UCS-2 and was since converted to UTF-8 still counts as UCS-2 here,
  // so the restriction follows the form it arrived in.
  const int received = original >= 0 ? original : fromcode;
  if (is_unicode(received) && (flags[1] & CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE)) {
    allowed &= 0x1d8;
    // If both Unicode forms remained, choose would take the shorter one. Removing the other form
    // keeps the text in the one it arrived in; if that one is not allowed, the other stays
    // available.
    if (received == CHARSET_UCS2 && (allowed & DORV_ENCODING_UTF16)) {
      allowed &= ~static_cast<uint32_t>(DORV_ENCODING_UTF8);
    }
    if (received == CHARSET_UTF8 && (allowed & DORV_ENCODING_UTF8)) {
      allowed &= ~static_cast<uint32_t>(DORV_ENCODING_UTF16);
    }
    C_LOG(c, XLOG_DEBUG, "%s: %s restricting original unicode to to one of 0x%02x\n", __func__,
          name_of(c), allowed);
  }

  // `stop` leaves out the quoted reply, the mapping, the regular expressions and FORCE_CHARCODE,
  // but not the recoding itself. It looks at the present code, not at the one the message arrived
  // in.
  const bool stop = (is_unicode(fromcode) && (flags[0] & CONNECTOR_FLAG_NOUCS2MAPPING)) ||
                    (fromcode == CHARSET_8BIT && (flags[0] & CONNECTOR_FLAG_NOBINARYMAPPING));

  // The body and, on the way out, the quoted reply after it: the encoding chosen for the body
  // must hold the quoted text too, or the two would be written in different codes.
  Segment segs[5];
  // Five entries are the most used: the body, then an empty line, the separator, a newline and the
  // quoted text. Another piece needs a larger array.
  int nsegs = 0;
  segs[nsegs++] = segment(body, len, fromcode);
  int quotedlen = 0;
  const char *quoted = direction == MAPPINGTYPE_OUT && qe && !stop
                           ? qe_option_get2(qe, DORV_KEY_QUOTEDREPLY, &quotedlen)
                           : nullptr;
  if (quoted) {
    int seplen = 0;
    const char *sep = connector_option_get2(c, DORV_KEY_QUOTEDREPLY_SEPARATOR, &seplen);
    if (!sep || seplen == 0) {
      sep = kQuoteSeparator;
      seplen = static_cast<int>(sizeof kQuoteSeparator - 1);
    }
    segs[nsegs++] = segment("\n\n", 2, CHARSET_LATIN1);
    segs[nsegs++] = segment(sep, seplen, CHARSET_LATIN1);
    segs[nsegs++] = segment("\n", 1, CHARSET_LATIN1);
    // The quoted text is read as UTF-8 whatever the body's code is. A plain ASCII body with a
    // Cyrillic quote therefore leaves GSM and goes out in a Unicode form, if one is allowed.
    segs[nsegs++] = segment(quoted, quotedlen, CHARSET_UTF8);
  }

  int forcedlen = 0;
  const char *forced = c ? connector_foption_get2(c, DORV_KEY_MESSAGE, &forcedlen) : nullptr;
  int result;
  if (forced || recode_keep_it(fromcode, allowed, direction)) {
    if (forced) {
      // The configured text replaces the body without conversion and is simply labelled with the
      // target code, so it must be configured in that code.
      vbuf_append2(out, forced, forcedlen);
      result = tocode;
    } else {
      // UCS-2 comes in units of 2 bytes, so an odd last byte is dropped: 7 bytes become 6.
      // Otherwise whatever is appended next would be shifted by half a unit.
      vbuf_append2(out, body, fromcode == CHARSET_UCS2 ? len & ~1 : len);
      result = fromcode;
    }
    if (stop) return result;
    // The body in `out` has already fixed the code, so the quote has to follow it and gets blanks
    // for characters that code lacks.
    if (nsegs > 1) append_in_code(out, result, segs + 1, nsegs - 1);
  } else {
    result = recode_segments(segs, nsegs, out, allowed);
    if (stop) return result;
  }

  if (cf && cf->mapping) {
    kyt::StackVbuf<1024> mapped;
    vbuf_ensure(mapped.get(), 2 * static_cast<int>(out->len));
    // The mapping writes to a buffer of its own, so a negative result leaves `out` as it was.
    if (mapping_apply(cf->mapping, direction, out, mapped.get()) >= 0) {
      replace_body(out, mapped.get());
    }
  }
  // The expressions see the text after the mapping, so patterns must match mapped characters.
  if (cf && sublist_size(cf->regexp_message) > 0) {
    kyt::StackVbuf<1024> substituted;
    if (sublist_exec(cf->regexp_message, out->ptr, static_cast<int>(out->len), substituted.get()) >
        0) {
      replace_body(out, substituted.get());
    }
  }
  if (direction == MAPPINGTYPE_OUT && cf && cf->force_charcode >= 0) {
    C_LOG(c, XLOG_DEBUG, "%s: %s overriding with FORCE_CHARCODE %d\n", __func__, name_of(c),
          cf->force_charcode);
    // Changes only the reported code; the bytes in `out` are not converted. A negative setting
    // means no override.
    result = cf->force_charcode;
  }
  return result;
}

int connector_formatmessage_in(connectorchild_t *cc, QE *qe, const char *body, int len) {
  if (!qe) return 0;
  connector_t *c = cc ? cc->connector : nullptr;
  const connectorconf_t *cf = c ? connector_conf(c) : nullptr;
  const int qecode = qe_option_getint(qe, DORV_KEY_CHARCODE, CHARSET_UNKNOWN);
  int source = qecode;
  // This default counts as the message's own code and so also takes part in working out `dest`,
  // unlike the soft default further down.
  if (source == CHARSET_UNKNOWN && cf && cf->default_charcode_text_in > 0) {
    source = cf->default_charcode_text_in;
  }
  const int dest = charcode_other(source, connector_get_default_charcode_text());
  if (dest != qecode) qe_option_replaceint(qe, DORV_KEY_CHARCODE, dest);
  // Applied after `dest` is settled, so it changes how the bytes are read but not the target code.
  if (source == CHARSET_UNKNOWN && cf && cf->default_charcode_text_in_soft > 0) {
    source = cf->default_charcode_text_in_soft;
    CC_LOG(cc, XLOG_DEBUG, "%s: %s interpreting input as %d (%s)\n", __func__, name_of(cc), source,
           charset_name(source));
  }
  kyt::StackVbuf<512> text;
  const int code = connector_formatmessage2(c, qe, source, dest, CONNECTOR_ENCODINGS_IN,
                                            MAPPINGTYPE_IN, body, len, text.get());
  // Replaces the provisional code with the one the text really ended up in, so that the stored
  // code and the stored message agree.
  qe_option_replaceint(qe, DORV_KEY_CHARCODE, code);
  qe_option_replace2(qe, DORV_KEY_MESSAGE, text.data(), text.len());
  return text.len();
}

void connector_formatmessage_out(connectorchild_t *cc, QE *qe, int charcode, int *produced,
                                 vbuf_t *out) {
  // Set ahead of the early returns, so a caller gets a code even when nothing is converted.
  if (produced) *produced = charcode;
  if (!out) return;
  int len = 0;
  const char *text = qe_get_message(qe, &len, nullptr);
  connector_t *c = cc ? cc->connector : nullptr;
  const connectorconf_t *cf = c ? connector_conf(c) : nullptr;
  if (!cf || cf->supported_output_encodings == 0) {
    // Nothing says what the peer takes: an empty body in no code would lose the text.
    kyt::StableSource stable(out, text, len);
    vbuf_init(out);
    vbuf_append2(out, text, len);
    return;
  }
  // connector_formatmessage2 uses this target only to label a forced message; other text gets its
  // code from the supported encodings or from FORCE_CHARCODE.
  const int tocode = charcode_other(charcode, cf->default_charcode_text_out);
  const int code = connector_formatmessage2(c, qe, charcode, tocode, cf->supported_output_encodings,
                                            MAPPINGTYPE_OUT, text, len, out);
  if (produced) *produced = code;
}

int connector_getcharcode(const connector_t *, const QE *qe) {
  const int code = qe_option_getint(qe, DORV_KEY_CHARCODE, -1);
  // A missing or negative option falls back to the process-wide default; the connector has no
  // influence.
  return code >= 0 ? code : connector_get_default_charcode_text();
}

// Returns a newly allocated, terminated copy that the caller must free, or null when the message
// has no keyword. `len` leaves out the terminator and is 0 in the null case.
char *connector_getkeyword(const connector_t *c, const QE *qe, int *len) {
  if (len) *len = 0;
  int n = 0;
  const char *k = qe_option_get2(qe, DORV_KEY_KEYWORD, &n);
  if (!k) return nullptr;
  kyt::StackVbuf<64> keyword;
  vbuf_append2(keyword.get(), k, n);
  const connectorconf_t *cf = c ? connector_conf(c) : nullptr;
  // The order is the reverse of the message body's: the expressions run first and the mapping then
  // works on their result.
  if (cf && sublist_size(cf->regexp_keyword) > 0) {
    kyt::StackVbuf<64> substituted;
    if (sublist_exec(cf->regexp_keyword, keyword.data(), keyword.len(), substituted.get()) > 0) {
      replace_body(keyword.get(), substituted.get());
    }
  }
  if (cf && cf->mapping) {
    kyt::StackVbuf<64> mapped;
    if (mapping_apply(cf->mapping, MAPPINGTYPE_OUT, keyword.get(), mapped.get()) >= 0) {
      replace_body(keyword.get(), mapped.get());
    }
  }
  if (len) *len = keyword.len();
  char *copy = static_cast<char *>(ovk_malloc(static_cast<size_t>(keyword.len()) + 1));
  // The extra byte is the terminator, which the buffer must hold right after its content.
  std::memcpy(copy, keyword.data(), static_cast<size_t>(keyword.len()) + 1);
  return copy;
}

}  // extern "C"
