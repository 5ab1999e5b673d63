/*
 * Converts message text between GSM 7-bit, Latin-1, UCS-2/UTF-16 and UTF-8, one character at a
 * time. The multi-byte inputs are read through a conv_t position by get_ucs2 or get_utf8, which
 * each() drives until a negative result, while GSM and Latin-1 inputs are walked byte by byte
 * through lookup tables. Small encoders turn a code point into at most four bytes, and a batch
 * writer appends them to the output. xstrcharset2 picks the route from two charset codes and goes
 * through an intermediate buffer for some pairs. xstrshrink works apart from it: it checks the
 * whole text first and converts only if every character fits.
 */
#include "foundation/xstring.h"

#include <kyt/memory.h>
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "foundation/vbufwriter.h"

namespace {

// In GSM text this value announces that the next character comes from the extension table.
constexpr int kEsc = 0x1B;
// Above U+00FF, so the 256-entry Latin-1 tables cannot be indexed with it and it is tested for by
// name.
constexpr int kEuro = 0x20AC;

// Orders 0 and 2 both read the high byte first, so text of unknown order counts as big-endian
// until a mark says otherwise. The bytes 20 AC give 0x20AC, or 0xAC20 when swap is 1.
int read_unit(conv_t *c) {
  if (c->len - c->pos < 2) return -1;  // an odd last byte ends the input
  const int b0 = c->in[c->pos];
  const int b1 = c->in[c->pos + 1];
  c->pos += 2;
  return c->swap == 1 ? (b1 << 8 | b0) : (b0 << 8 | b1);
}

bool is_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
// Meaningful only for a unit that has already passed is_surrogate: 'A' would count as a high half
// too.
bool is_high_half(int unit) { return unit < 0xDC00; }

// Calls fn(code point) until the reader ends; every conversion stops at the first malformed
// sequence.
template <int (*Read)(conv_t *), typename Fn>
void each(const void *text, int len, Fn fn) {
  if (!text || len <= 0) return;
  conv_t c;
  conv_init(&c, text, len);
  // Zero is a character and is passed on; only a negative value ends the loop. A six-byte UTF-8
  // form that sets the top bit therefore ends it as well.
  for (int cp; (cp = Read(&c)) >= 0;) fn(cp);
}

using Batch = kyt::VbufWriter;

constexpr unsigned kMaxCodepoint = 0x10FFFF;

// The UTF-8 bytes of a code point; none above U+10FFFF.
int utf8_bytes(int codepoint, char out[4]) {
  // As unsigned, a negative value becomes larger than kMaxCodepoint and ends in the return of 0,
  // so the caller appends nothing.
  const auto cp = static_cast<unsigned>(codepoint);
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | cp >> 6);
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: the top four bits give 2, the middle six 0x02 and the last six
    // 0x2C. Surrogate values are not singled out and take this form too.
    out[0] = static_cast<char>(0xE0 | cp >> 12);
    out[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  if (cp > kMaxCodepoint) return 0;
  out[0] = static_cast<char>(0xF0 | cp >> 18);
  out[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
  out[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// The big-endian UTF-16 bytes of a code point. Beyond U+10FFFF the high half would leave the
// surrogate range: such a value has no UTF-16 form.
int utf16_bytes(int codepoint, char out[4]) {
  const auto cp = static_cast<unsigned>(codepoint);
  // A lone surrogate value is written as the single unit it is.
  if (cp < 0x10000) {
    out[0] = static_cast<char>(cp >> 8);
    out[1] = static_cast<char>(cp & 0xFF);
    return 2;
  }
  if (cp > kMaxCodepoint) return 0;
  // U+1F600 less 0x10000 is 0xF600; shifted by ten that is 0x3D, so the high half is D83D. The low
  // half takes its ten bits from cp directly, since subtracting 0x10000 does not change them:
  // 0x200 gives DE00.
  const unsigned high = 0xD800 + ((cp - 0x10000) >> 10);
  const unsigned low = 0xDC00 + (cp & 0x3FF);
  out[0] = static_cast<char>(high >> 8);
  out[1] = static_cast<char>(high & 0xFF);
  out[2] = static_cast<char>(low >> 8);
  out[3] = static_cast<char>(low & 0xFF);
  return 4;
}

// The Greek capitals of the default alphabet that Latin-1 lacks, by code point.
struct Greek {
  int codepoint;
  int gsm;
};

constexpr Greek greek[] = {
    {0x393, 0x13}, {0x394, 0x10}, {0x398, 0x19}, {0x39B, 0x14}, {0x39E, 0x1A},
    {0x3A0, 0x16}, {0x3A3, 0x18}, {0x3A6, 0x12}, {0x3A8, 0x17}, {0x3A9, 0x15},
};

// Latin-1 or 7-bit text to GSM through the given first-byte table.
void to_gsm(const void *text, int len, vbuf_t *out, int replacement, const int *first) {
  if (!text || !out || len <= 0) return;
  Batch o(out);
  const auto p = static_cast<const unsigned char *>(text);
  for (int i = 0; i < len; i++) {
    const unsigned char ch = p[i];
    // Tested before the lookup, so a CR yields neither a table value nor a replacement.
    if (ch == '\r') continue;
    const int g = first[ch];
    if (g == -1) {
      o.put(replacement);
      continue;
    }
    o.put(g);
    // For an extension character the first table yields the escape and this one the value after
    // it. Both first-byte tables share this second table.
    if (iso88591_to_gsm2[ch] != -1) o.put(iso88591_to_gsm2[ch]);
  }
}

// Walks GSM text and calls fn(code point) for every character with a counterpart: bytes from
// 0x80 are skipped, an escape selects the extension table for the next character, and a value
// without counterpart leaves that selection as it is.
template <typename Fn>
void each_gsm(const void *text, int len, Fn fn) {
  if (!text || len <= 0) return;
  const auto p = static_cast<const unsigned char *>(text);
  bool extension = false;
  for (int i = 0; i < len; i++) {
    // The skip leaves a pending escape in force: in 1B 80 65 the 65 is still looked up in the
    // extension table.
    if (p[i] >= 0x80) continue;
    // An escape that follows an escape is not taken as a new one but looked up in the extension
    // table like any other value.
    if (!extension && p[i] == kEsc) {
      extension = true;
      continue;
    }
    const int cp = extension ? gsm_to_iso88591_2[p[i]] : gsm_to_unicode[p[i]];
    if (cp < 0) continue;
    fn(cp);
    extension = false;
  }
}

void copy(const void *text, int len, vbuf_t *out) { vbuf_append2(out, text, len); }

// Unknown text is taken as Latin-1 wherever this is asked; the GSM target in xstrcharset2 treats
// the two codes differently.
bool is_latin1(int code) { return code == CHARSET_UNKNOWN || code == CHARSET_LATIN1; }

void cannot_convert(int from, int to) {
  xlog(XLOG_DEBUG, "%s: Can't convert from charset %d to %d\n", "xstrcharset2", from, to);
}

}  // namespace

extern "C" {

int gsm7_bytes(int codepoint, char out[2]) {
  // Up to U+00FF the tables alone decide. A negative code point passes by this branch, matches
  // nothing below and gives 0.
  if (codepoint >= 0 && codepoint <= 0xFF) {
    if (iso88591_to_gsm[codepoint] == -1) return 0;
    out[0] = static_cast<char>(iso88591_to_gsm[codepoint]);
    if (iso88591_to_gsm2[codepoint] == -1) return 1;
    out[1] = static_cast<char>(iso88591_to_gsm2[codepoint]);
    return 2;
  }
  if (codepoint == kEuro) {
    out[0] = kEsc;
    out[1] = 0x65;
    return 2;
  }
  for (const Greek &g : greek) {
    if (g.codepoint == codepoint) {
      out[0] = static_cast<char>(g.gsm);
      return 1;
    }
  }
  return 0;
}

// Keeps the pointer, not a copy, so the bytes must outlive the reader. A null text or a length of
// zero or less becomes length 0, which makes the readers report the end at once.
void conv_init(conv_t *c, const void *bytes, int len) {
  if (!c) return;
  c->swap = 2;
  c->in = static_cast<const unsigned char *>(bytes);
  c->pos = 0;
  c->len = bytes && len > 0 ? len : 0;
}

int get_ucs2(conv_t *c) {
  if (!c || !c->in) return -1;
  int pending = -1;  // a surrogate half waiting for its partner
  for (;;) {
    const int unit = read_unit(c);
    if (unit < 0) return -1;
    if (is_surrogate(unit)) {
      if (c->swap == 2) c->swap = 0;
      // Only halves of opposite kind join, whichever came first. D83D and DE00 give 0x10000 +
      // (0x3D << 10) + 0x200 = 0x1F600.
      if (pending >= 0 && is_high_half(pending) != is_high_half(unit)) {
        const int high = (is_high_half(pending) ? pending : unit) & 0x3FF;
        const int low = (is_high_half(pending) ? unit : pending) & 0x3FF;
        return 0x10000 + (high << 10) + low;
      }
      pending = unit;  // a first half, or one of the same kind that replaces it
      continue;
    }
    // This stands before the mark checks, so a byte-order mark between two halves separates them
    // as well.
    pending = -1;  // a half followed by no half is dropped
    if (unit == 0xFEFF) {
      if (c->swap == 2) c->swap = 0;
      continue;
    }
    if (unit == 0xFFFE) {  // a mark read in the wrong order
      // Flips the order for the units that follow. The bytes FF FE 41 00 first read as 0xFFFE;
      // with swap now 1, the next unit is 0x0041.
      c->swap = c->swap == 1 ? 0 : 1;
      continue;
    }
    if (c->swap == 2) c->swap = 0;
    return unit;
  }
}

int get_utf8(conv_t *c) {
  if (!c || !c->in) return -1;
  const unsigned char *in = c->in;
  // A loop, since several marks may follow one another, and it runs before every character, not
  // just the first.
  while (c->len - c->pos >= 3 && in[c->pos] == 0xEF && in[c->pos + 1] == 0xBB &&
         in[c->pos + 2] == 0xBF) {
    c->pos += 3;
  }
  if (c->pos >= c->len) return -1;
  const unsigned lead = in[c->pos++];
  if (lead < 0x80) return static_cast<int>(lead);
  // A continuation byte cannot begin a character.
  if (lead < 0xC0) return -1;
  int follow;
  uint32_t value;
  if (lead < 0xE0) {
    follow = 1, value = lead & 0x1F;
  } else if (lead < 0xF0) {
    follow = 2, value = lead & 0x0F;
  } else if (lead < 0xF8) {
    follow = 3, value = lead & 0x07;
  } else if (lead < 0xFC) {
    follow = 4, value = lead & 0x03;
  } else if (lead < 0xFE) {
    follow = 5, value = lead & 0x01;
  } else {
    follow = 6, value = 0;  // 36 payload bits: the first continuation byte lands in bits 30-31
  }
  if (c->len - c->pos < follow) {
    // Moving to the end makes every later call report the end too, rather than read the remains of
    // the cut sequence.
    c->pos = c->len;
    return -1;
  }
  for (int i = 0; i < follow; i++) {
    const unsigned b = in[c->pos++];
    // The position already stands behind the offending byte and there is no resynchronising, so
    // callers should stop here, as each() does.
    if ((b & 0xC0) != 0x80) return -1;
    // For E2 82 AC the value grows from 0x2 to 0x82 to 0x20AC.
    value = value << 6 | (b & 0x3F);
  }
  return static_cast<int>(value);
}

void ucs2_foreach(const void *ucs2, int len, void (*fn)(void *object, int codepoint),
                  void *object) {
  if (!fn) return;
  each<get_ucs2>(ucs2, len, [&](int cp) { fn(object, cp); });
}

int vbuf_append_utf8(vbuf_t *b, int codepoint) {
  char u[4];
  // The encoder fills u while the arguments are evaluated, hence before the append reads it. A
  // length of 0 stands for a character without this form.
  return vbuf_append2(b, u, utf8_bytes(codepoint, u));
}

int vbuf_append_utf16(vbuf_t *b, int codepoint) {
  char u[4];
  return vbuf_append2(b, u, utf16_bytes(codepoint, u));
}

int vbuf_append_gsm7(vbuf_t *b, int codepoint) {
  char g[2];
  return vbuf_append2(b, g, gsm7_bytes(codepoint, g));
}

void conv_iso88591_to_gsm(const void *text, int len, vbuf_t *out, int replacement) {
  kyt::StableSource stable(out, text, len);
  to_gsm(text, len, out, replacement, iso88591_to_gsm);
}

void conv_7bit_to_gsm(const void *text, int len, vbuf_t *out, int replacement) {
  kyt::StableSource stable(out, text, len);
  to_gsm(text, len, out, replacement, sevenbit_to_gsm);
}

void conv_gsm_to_iso88591(const void *text, int len, vbuf_t *out, int replacement) {
  kyt::StableSource stable(out, text, len);
  if (!out) return;
  Batch o(out);
  // Values above 0xFF do not fit a byte; such characters exist in the GSM tables although Latin-1
  // lacks them.
  each_gsm(text, len, [&](int cp) { o.put(cp > 0xFF ? replacement : cp); });
}

void conv_gsm_to_ucs2(const void *text, int len, vbuf_t *out) {
  kyt::StableSource stable(out, text, len);
  if (!out) return;
  Batch o(out);
  each_gsm(text, len, [&](int cp) { o.put_unit(cp); });
}

void conv_latin1_to_ucs2(const void *text, int len, vbuf_t *out) {
  kyt::StableSource stable(out, text, len);
  if (!text || !out || len <= 0) return;
  Batch o(out);
  const auto p = static_cast<const unsigned char *>(text);
  // A Latin-1 byte equals its code point, so no table is needed.
  for (int i = 0; i < len; i++) o.put_unit(p[i]);
}

void conv_ucs2_to_latin1(const void *text, int len, vbuf_t *out) {
  kyt::StableSource stable(out, text, len);
  if (!out) return;
  Batch o(out);
  bool appended = false;  // a character since the last blank that stood for a run
  each<get_ucs2>(text, len, [&](int cp) {
    if (cp <= 0xFF) {
      o.put(cp);
      appended = true;
    } else if (appended) {
      // With U+4E00 and U+4E01 between them, "A" and "B" become "A B": the first one writes the
      // blank and clears the flag, the second finds it cleared.
      o.put(' ');
      appended = false;
    }
  });
}

void conv_ucs2_to_utf8(const void *text, int len, vbuf_t *out) {
  kyt::StableSource stable(out, text, len);
  if (!out) return;
  Batch o(out);
  each<get_ucs2>(text, len, [&](int cp) {
    char u[4];
    o.put(u, static_cast<size_t>(utf8_bytes(cp, u)));
  });
}

void conv_utf8_to_ucs2(const void *text, int len, vbuf_t *out) {
  kyt::StableSource stable(out, text, len);
  if (!out) return;
  Batch o(out);
  each<get_utf8>(text, len, [&](int cp) {
    char u[4];
    // get_utf8 skips the three-byte mark itself, so this catches the over-long form F0 8F BB BF,
    // which also decodes to U+FEFF.
    if (cp != 0xFEFF) o.put(u, static_cast<size_t>(utf16_bytes(cp, u)));
  });
}

void conv_utf8_to_latin1(const void *text, int len, vbuf_t *out, int replacement) {
  kyt::StableSource stable(out, text, len);
  if (!out) return;
  Batch o(out);
  each<get_utf8>(text, len, [&](int cp) { o.put(cp <= 0xFF ? cp : replacement); });
}

void conv_utf8_to_gsm(const void *text, int len, vbuf_t *out, int replacement) {
  kyt::StableSource stable(out, text, len);
  if (!out) return;
  Batch o(out);
  each<get_utf8>(text, len, [&](int cp) {
    // The index is in range because each() passes on no negative value.
    const int g = cp <= 0xFF ? iso88591_to_gsm[cp] : -1;
    if (g == -1) {
      o.put(replacement);
      return;
    }
    o.put(g);
    if (iso88591_to_gsm2[cp] != -1) o.put(iso88591_to_gsm2[cp]);
  });
}

void xstrcharset2(const void *text, int len, int from, int to, vbuf_t *out) {
  kyt::StableSource stable(out, text, len);
  if (!text || !out || len <= 0) return;
  // 8BIT as the target is not caught here but reaches the default case below, which copies too.
  if (from == to || from == CHARSET_8BIT) {
    copy(text, len, out);
    return;
  }
  // The intermediate step: most message texts fit the stack, longer ones move to the heap.
  kyt::StackVbuf<4096> mid;
  switch (to) {
    case CHARSET_UNKNOWN:
    case CHARSET_LATIN1:
      if (is_latin1(from)) {
        copy(text, len, out);
      } else if (from == CHARSET_GSM) {
        conv_gsm_to_iso88591(text, len, out, ' ');
      } else if (from == CHARSET_UCS2) {
        conv_ucs2_to_latin1(text, len, out);
      } else if (from == CHARSET_UTF8) {
        // Going through UCS-2 gives the blank-per-run rule of conv_ucs2_to_latin1;
        // conv_utf8_to_latin1 would write one replacement for each character.
        conv_utf8_to_ucs2(text, len, mid.get());
        conv_ucs2_to_latin1(mid.data(), mid.len(), out);
      } else {
        cannot_convert(from, to);
      }
      break;
    case CHARSET_GSM:
      // Text of unknown charset is copied unchanged here, although the other targets convert it as
      // Latin-1.
      if (from == CHARSET_UNKNOWN) {
        copy(text, len, out);
      } else if (from == CHARSET_LATIN1) {
        conv_iso88591_to_gsm(text, len, out, ' ');
      } else if (from == CHARSET_UCS2) {
        // The second step decides what survives: by conv_utf8_to_gsm's rules everything above
        // U+00FF, the euro sign included, becomes a blank.
        conv_ucs2_to_utf8(text, len, mid.get());
        conv_utf8_to_gsm(mid.data(), mid.len(), out, ' ');
      } else if (from == CHARSET_UTF8) {
        conv_utf8_to_gsm(text, len, out, ' ');
      }
      break;
    case CHARSET_UCS2:
      if (is_latin1(from)) {
        conv_latin1_to_ucs2(text, len, out);
      } else if (from == CHARSET_GSM) {
        conv_gsm_to_ucs2(text, len, out);
      } else if (from == CHARSET_UTF8) {
        conv_utf8_to_ucs2(text, len, out);
      }
      break;
    case CHARSET_UTF8:
      if (is_latin1(from)) {
        // The units written here are all 0x00FF or below, so none can be mistaken for a byte-order
        // mark or a surrogate when read back.
        conv_latin1_to_ucs2(text, len, mid.get());
        conv_ucs2_to_utf8(mid.data(), mid.len(), out);
      } else if (from == CHARSET_GSM) {
        conv_gsm_to_ucs2(text, len, mid.get());
        conv_ucs2_to_utf8(mid.data(), mid.len(), out);
      } else if (from == CHARSET_UCS2) {
        conv_ucs2_to_utf8(text, len, out);
      } else {
        cannot_convert(from, to);
      }
      break;
    default:
      copy(text, len, out);
  }
}

vbuf_t *xstrcharset(const void *text, int len, int from, int to) {
  // Created before the text is looked at, so a missing text or an unsupported pair leaves the
  // buffer empty rather than giving a null result.
  vbuf_t *out = vbuf_create(len, 0);
  xstrcharset2(text, len, from, to, out);
  return out;
}

void xstrshrink(const void *ucs2, int len, char **out, int *outlen, int wanted, int *outcode) {
  // An odd length cannot be whole UCS-2 units and is refused; a length of 0 goes on and counts as
  // fitting.
  if (!ucs2 || !out || len < 0 || len % 2 != 0) return;
  if (wanted != CHARSET_GSM && wanted != CHARSET_LATIN1) return;
  conv_t c;
  conv_init(&c, ucs2, len);
  // The first pass only checks, so a character that does not fit leaves all three outputs
  // untouched. Unpaired surrogate halves never get here, as get_ucs2 drops them, and so do not
  // prevent the narrowing.
  for (int cp; (cp = get_ucs2(&c)) >= 0;) {
    if (wanted == CHARSET_LATIN1) {
      if (cp > 0xFF && cp != kEuro) return;
    } else if (cp <= 0xFF && iso88591_to_gsm[cp] == -1) {
      // The position logged is the byte offset just behind the character, not its index.
      xlog(XLOG_DEBUG2, "%s: IA5 doesn't contain the character at %d: %d\n", "xstrshrink", c.pos,
           cp);
      return;
    } else if (char g[2]; gsm7_bytes(cp, g) == 0) {
      return;
    }
  }
  // Sized for the result up front; vbuf_steal hands the storage over and leaves nothing to free.
  vbuf_t result;
  // One byte per unit is only an estimate for GSM, where an extension character takes two.
  vbuf_init3(&result, len / 2, 0);
  {
    // The inner block ends the writer's life before the length is read and the storage handed
    // over.
    Batch o(&result);
    each<get_ucs2>(ucs2, len, [&](int cp) {
      char g[2];
      if (wanted == CHARSET_GSM) {
        o.put(g, static_cast<size_t>(gsm7_bytes(cp, g)));
      } else {
        o.put(cp == kEuro ? 0xA4 : cp);
      }
    });
  }
  // Read before vbuf_steal, which takes the storage out of result.
  if (outlen) *outlen = static_cast<int>(result.len);
  if (outcode) *outcode = wanted;
  *out = vbuf_steal(&result);
}

}  // extern "C"
