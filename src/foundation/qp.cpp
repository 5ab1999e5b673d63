/*
 * Translates between raw bytes and quoted-printable text, appending to the caller's buffer in a
 * single pass. The encoder decides on escapes and soft breaks from the length of the current
 * output line and the previous input byte; the decoder needs no such state and looks at most two
 * characters ahead.
 */
#include "foundation/qp.h"

#include <cstring>

#include "foundation/hex.h"
#include "foundation/vbufwriter.h"

namespace {

constexpr int kMaxLine = 72;

void append_escaped(vbuf_t *out, unsigned char c) {
  const char e[3] = {'=', basis_hex[c >> 4], basis_hex[c & 15]};
  vbuf_append2(out, e, 3);
}

}  // namespace

extern "C" {

int xtoqp(const void *bytes, int len, vbuf_t *out) {
  if (!out) return 0;
  if (!bytes || len <= 0) return static_cast<int>(out->len);
  kyt::StableSource stable(out, bytes, len);
  const auto p = static_cast<const unsigned char *>(bytes);
  int line = 0;   // characters on the current output line
  int prev = -1;  // the previous input character
  for (int i = 0; i < len; i++) {
    const unsigned char c = p[i];
    if (c == '\n') {
      if (prev == ' ' || prev == '\t') vbuf_append2(out, "=\r\n", 3);
      // A CR from the input has already been copied, so CR LF is not doubled.
      if (prev != '\r') vbuf_appendbyte(out, '\r');
      vbuf_appendbyte(out, '\n');
      line = 0;
    } else if (line == 0 && i > 0 && len - i >= 5 && std::memcmp(p + i, "From ", 5) == 0) {
      vbuf_append2(out, "=46rom ", 7);  // a mailbox would read the line as a message separator
      line += 7;
      // The loop's own increment skips the fifth character; prev becomes the blank so that a line
      // end right after it is still protected.
      i += 4;
      prev = ' ';
      continue;
    } else if ((c < 0x20 && c != '\r' && c != '\t') || c == '=' || c > '~' ||
               (c == '.' && line == 0)) {
      append_escaped(out, c);
      line += 3;
    } else {
      vbuf_appendbyte(out, c);
      line++;
    }
    // An escape can take the line from 72 to 75 characters; with the "=" that makes 76, the limit
    // of RFC 2045.
    if (line > kMaxLine) {
      vbuf_append2(out, "=\r\n", 3);
      line = 0;
    }
    prev = c;
  }
  if (line > 0) vbuf_appendbyte(out, '=');
  return static_cast<int>(out->len);
}

int xfromqp(const char *text, vbuf_t *out, int header) {
  if (!out) return 0;
  if (!text) return static_cast<int>(out->len);
  kyt::StableSource stable(out, text, static_cast<int>(std::strlen(text)) + 1);
  for (const char *p = text; *p;) {
    if (*p == '=') {
      if (p[1] == '\r') {
        p += 2;
        if (*p == '\n') p++;
      } else if (p[1] == '\n') {
        // p[1] is tested before p[2], so the terminator is never passed.
        p += 2;
      } else if (p[1] == '\0' || p[2] == '\0') {
        break;
      } else {
        vbuf_appendbyte(out, hex_decode_one(p[1], p[2]));
        p += 3;
      }
      continue;
    }
    vbuf_appendbyte(out, header && *p == '_' ? ' ' : *p);
    p++;
  }
  return static_cast<int>(out->len);
}

}  // extern "C"
