/*
 * Converts bytes to Base64 text and back, appending the result to a caller's buffer. Both encoding
 * entry points share encode() and differ only in whether it breaks lines. Decoding looks
 * characters up in a table built at compile time from the same alphabet, so the two directions
 * cannot drift apart. A null source adds nothing and returns the current length, while a null
 * buffer gives 0.
 */
#include "foundation/base64.h"

#include <array>
#include <cstring>

#include "foundation/vbufwriter.h"

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kLineLength = 72;

constexpr std::array<signed char, 128> make_decoding() {
  std::array<signed char, 128> t{};
  for (auto &v : t) v = -1;
  for (int i = 0; i < 64; i++)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}

constexpr std::array<signed char, 128> decoding = make_decoding();

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int encode(const void *bytes, int len, vbuf_t *out, bool lines) {
  if (!out) return 0;
  if (!bytes || len <= 0) return static_cast<int>(out->len);
  kyt::StableSource stable(out, bytes, len);
  const auto p = static_cast<const unsigned char *>(bytes);
  // An upper bound, with 54 being the bytes that fill one 72-character line: 54 bytes count as 72
  // + 4, though only one 2-byte break is written.
  vbuf_ensure(out, (len + 2) / 3 * 4 + (lines ? (len / 54 + 1) * 2 : 0));
  int column = 0;
  for (int i = 0; i < len; i += 3) {
    const int left = len - i;
    // Absent bytes count as zero: a lone 0x4D gives 0x4D0000, whose top two six-bit values 19 and
    // 16 make "TQ==".
    const unsigned v = p[i] << 16 | (left > 1 ? p[i + 1] << 8 : 0) | (left > 2 ? p[i + 2] : 0);
    const char group[4] = {alphabet[v >> 18], alphabet[v >> 12 & 63],
                           left > 1 ? alphabet[v >> 6 & 63] : '=',
                           left > 2 ? alphabet[v & 63] : '='};
    vbuf_append2(out, group, 4);
    column += 4;
    if (lines && column >= kLineLength) {
      vbuf_append2(out, "\r\n", 2);
      column = 0;
    }
  }
  return static_cast<int>(out->len);
}

}  // namespace

extern "C" {

// The range check comes first because the table has only 128 entries.
int char64(int c) { return c >= 0 && c < 128 ? decoding[c] : -1; }

int xsto64(const void *bytes, int len, vbuf_t *out) { return encode(bytes, len, out, true); }

int xsto64_oneline(const void *bytes, int len, vbuf_t *out) {
  return encode(bytes, len, out, false);
}

int xsfrom64(const char *text, vbuf_t *out) {
  if (!out) return 0;
  if (!text) return static_cast<int>(out->len);
  // The length includes the terminating NUL, which the loop below needs to find the end.
  kyt::StableSource stable(out, text, static_cast<int>(std::strlen(text)) + 1);
  const char *p = text;
  for (;;) {
    while (is_space(*p)) p++;
    int n = 0;
    unsigned v = 0;
    for (; n < 4 && p[n] != '\0' && p[n] != '='; n++) {
      v |= static_cast<unsigned>(char64(static_cast<unsigned char>(p[n])) & 63) << (18 - 6 * n);
    }
    const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8 & 0xFF),
                           static_cast<char>(v & 0xFF)};
    // n characters carry n - 1 whole bytes: "TQ==" stops at n = 2 and yields the one byte 0x4D. A
    // single leftover character holds only six bits and yields none.
    if (n > 1) vbuf_append2(out, bytes, n - 1);
    if (n < 4) break;  // the end, or "=" padding
    p += 4;
  }
  return static_cast<int>(out->len);
}

}  // extern "C"
