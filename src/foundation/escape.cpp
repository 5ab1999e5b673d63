/*
 * Escapes text for JSON strings or XML character data, appending to the caller's buffer without
 * surrounding quotes or tags. The two UCS-2 entry points share the decoding loop in each_ucs2 and
 * differ only in the function it calls per code point. The byte version needs no decoding and
 * feeds the same JSON character function directly.
 */
#include "foundation/escape.h"

#include <cstdio>
#include <cstring>

#include "foundation/charset.h"
#include "foundation/vbufwriter.h"
#include "foundation/xstring.h"

namespace {

int length(const vbuf_t *b) { return b ? static_cast<int>(b->len) : 0; }

template <typename Fn>
int each_ucs2(vbuf_t *b, const void *ucs2, int len, Fn fn) {
  if (!b || !ucs2 || len <= 0) return length(b);
  kyt::StableSource stable(b, ucs2, len);
  conv_t c;
  conv_init(&c, ucs2, len);
  // A negative result from get_ucs2 ends the loop, so a zero code unit within len is still passed
  // to fn.
  for (int cp; (cp = get_ucs2(&c)) >= 0;) fn(cp);
  return length(b);
}

void append_cdata_char(vbuf_t *b, int cp) {
  switch (cp) {
    case '"':
      vbuf_append2(b, "&quot;", 6);
      return;
    case '&':
      vbuf_append2(b, "&amp;", 5);
      return;
    case '\'':
      vbuf_append2(b, "&apos;", 6);
      return;
    case '<':
      vbuf_append2(b, "&lt;", 4);
      return;
    case '>':
      vbuf_append2(b, "&gt;", 4);
      return;
    default:
      break;
  }
  // U+00E9 becomes "&#xE9;" and TAB "&#x9;"; 0x7F is below 0x80 and goes out as a plain byte.
  if (cp < 0x20 || cp >= 0x80) {
    char ref[16];
    const int n = std::snprintf(ref, sizeof ref, "&#x%X;", static_cast<unsigned>(cp));
    vbuf_append2(b, ref, n);
  } else {
    vbuf_appendbyte(b, cp);
  }
}

}  // namespace

extern "C" {

void vbuf_append_json_from_ucs2_char(vbuf_t *b, int codepoint) {
  if (!b || codepoint < 0) return;
  const char *escape = nullptr;
  switch (codepoint) {
    case '\b':
      escape = "\\b";
      break;
    case '\t':
      escape = "\\t";
      break;
    case '\n':
      escape = "\\n";
      break;
    case '\f':
      escape = "\\f";
      break;
    case '\r':
      escape = "\\r";
      break;
    case '/':
      escape = "\\/";
      break;
    case '"':
      escape = "\\\"";
      break;
    case '\\':
      escape = "\\\\";
      break;
    default:
      break;
  }
  if (escape) {
    vbuf_append2(b, escape, 2);
  } else if (codepoint < 0x20 || (codepoint >= 0x80 && codepoint <= 0xFFFF)) {
    char u[16];
    std::snprintf(u, sizeof u, "\\u%04X", static_cast<unsigned>(codepoint));
    vbuf_append2(b, u, 6);
  } else if (codepoint >= 0x10000) {
    vbuf_append_utf8(b, codepoint);
  } else {
    vbuf_appendbyte(b, codepoint);
  }
}

int vbuf_append_json(vbuf_t *b, const void *bytes, int len) {
  if (!b || !bytes) return length(b);
  if (len < 0) len = static_cast<int>(std::strlen(static_cast<const char *>(bytes)));
  kyt::StableSource stable(b, bytes, len);
  const auto p = static_cast<const unsigned char *>(bytes);
  for (int i = 0; i < len; i++) vbuf_append_json_from_ucs2_char(b, p[i]);
  return length(b);
}

int vbuf_append_json_from_ucs2(vbuf_t *b, const void *ucs2, int len) {
  return each_ucs2(b, ucs2, len, [b](int cp) { vbuf_append_json_from_ucs2_char(b, cp); });
}

int vbuf_append_ucs2_cdata2(vbuf_t *b, const void *ucs2, int len) {
  return each_ucs2(b, ucs2, len, [b](int cp) { append_cdata_char(b, cp); });
}

}  // extern "C"
