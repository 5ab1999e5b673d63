#include "foundation/wireutil.h"

#include <cctype>
#include <string>

#include "foundation/log.h"

namespace {

const char hexdigits[] = "0123456789ABCDEF";

int hexval(unsigned char c) { return isdigit(c) ? c - '0' : (tolower(c) - 'a' + 10); }

}  // namespace

extern "C" {

void append_checksum(vbuf_t *b, int offset) {
  if (!b) return;
  unsigned sum = 0;
  for (int i = offset < 0 ? 0 : offset; i < static_cast<int>(b->len); i++) {
    sum += static_cast<unsigned char>(b->ptr[i]);
  }
  char d[2] = {hexdigits[(sum >> 4) & 0xF], hexdigits[sum & 0xF]};
  vbuf_append2(b, d, 2);
}

int unescape_url(char *text, int len) {
  if (!text) return 0;
  int in = 0, out = 0;
  while (in < len) {
    const unsigned char c = static_cast<unsigned char>(text[in]);
    if (c == '\0') break;
    if (c == '%') {
      if (in + 2 >= len) break;
      const unsigned char h = static_cast<unsigned char>(text[in + 1]);
      const unsigned char l = static_cast<unsigned char>(text[in + 2]);
      if (isxdigit(h) && isxdigit(l)) {
        text[out++] = static_cast<char>(hexval(h) << 4 | hexval(l));
        in += 3;
        continue;
      }
    }
    text[out++] = c == '+' ? ' ' : static_cast<char>(c);
    in++;
  }
  // The result is a C string, also when no NUL came within the length. When nothing shrank
  // (out == len) every byte stayed where it was, so a terminator behind the text still stands,
  // and no byte past the length is written.
  if (out < len) text[out] = '\0';
  return out;
}

void xpdudump(const char *label, const void *bytes, int count) {
  if (!bytes || count <= 0 || log_get_xloglevel() <= XLOG_INFO) return;
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  std::string hex;
  hex.reserve(static_cast<size_t>(count) * 3);
  for (int i = 0; i < count; i++) {
    hex += hexdigits[p[i] >> 4];
    hex += hexdigits[p[i] & 0xF];
    hex += ' ';
  }
  if (label) {
    xlog(XLOG_DEBUG, "%s: %s %s\n", __func__, label, hex.c_str());
  } else {
    xlog(XLOG_DEBUG, "%s: %s\n", __func__, hex.c_str());
  }
}

}  // extern "C"
