/*
 * Converts between bytes and hexadecimal text. Encoding looks up each half byte in basis_hex;
 * decoding and validation share a table built at compile time, in which -1 marks a non-digit.
 * Decoding turns a bad pair into a zero byte, so only valid_hexmessage tells bad text from real
 * zeros.
 */
#include "foundation/hex.h"

#include <array>
#include <cstring>

namespace {

constexpr std::array<signed char, 256> make_decoding() {
  std::array<signed char, 256> t{};
  for (auto &v : t) v = -1;
  for (int i = 0; i < 10; i++) t['0' + i] = static_cast<signed char>(i);
  for (int i = 0; i < 6; i++) {
    t['A' + i] = static_cast<signed char>(10 + i);
    t['a' + i] = static_cast<signed char>(10 + i);
  }
  return t;
}

constexpr std::array<signed char, 256> decoding = make_decoding();

// The cast keeps the index within 0 to 255 where char is signed: -23 becomes 233.
int digit(int c) { return decoding[static_cast<unsigned char>(c)]; }

}  // namespace

extern "C" {

extern const char basis_hex[] = "0123456789ABCDEF";

int hex_encode2(char *out, const void *bytes, int len) {
  if (!out) return 0;
  if (!bytes || len <= 0) {
    out[0] = '\0';
    return 0;
  }
  const auto p = static_cast<const unsigned char *>(bytes);
  for (int i = 0; i < len; i++) {
    out[2 * i] = basis_hex[p[i] >> 4];
    out[2 * i + 1] = basis_hex[p[i] & 15];
  }
  out[2 * len] = '\0';
  return 2 * len;
}

void hex_encode3(char *out, const void *bytes, int len) {
  if (!out) return;
  char *o = out;
  if (bytes && len > 0) {
    const auto p = static_cast<const unsigned char *>(bytes);
    for (int i = 0; i < len; i++) {
      if (i > 0) *o++ = ' ';
      *o++ = basis_hex[p[i] >> 4];
      *o++ = basis_hex[p[i] & 15];
    }
  }
  *o = '\0';
}

int hex_decode_one(int high, int low) {
  const int h = digit(high);
  const int l = digit(low);
  return h < 0 || l < 0 ? 0 : h << 4 | l;
}

int hex_decode2(const char *hex, void *out, int len) {
  if (!out || len < 0 || len % 2 != 0) return 0;
  auto o = static_cast<unsigned char *>(out);
  if (!hex) {
    o[0] = '\0';
    return 0;
  }
  const int n = len / 2;
  for (int i = 0; i < n; i++) {
    // Byte i is stored after digits 2i and 2i+1 are read, so text can be decoded in place.
    o[i] = static_cast<unsigned char>(hex_decode_one(hex[2 * i], hex[2 * i + 1]));
  }
  o[n] = '\0';
  return n;
}

int hex_decode(const char *hex, void *out) {
  return hex_decode2(hex, out, hex ? static_cast<int>(std::strlen(hex)) : 0);
}

int valid_hexmessage(const char *text) {
  if (!text) return 1;
  const char *p = text;
  for (; *p; p++) {
    if (digit(*p) < 0) return 0;
  }
  return (p - text) % 2 == 0 ? 1 : 0;
}

char *xitox(int value, char *out, int width, int fill) {
  if (!out) return nullptr;
  // With width 0, `out` must already hold a terminated string; its NUL stays in place.
  const int field = width > 0 ? width : width < 0 ? -width : static_cast<int>(std::strlen(out));
  unsigned v = static_cast<unsigned>(value) & 0xFFFF;
  int pos = field;
  // The body runs before the test so that value 0 still yields one digit. Value 0x1A2B in width 3
  // gives "A2B"; value 10 in width 4 with fill '0' gives "000A".
  do {
    if (pos == 0) break;  // digits beyond the field are cut off at the left
    out[--pos] = basis_hex[v & 15];
    v >>= 4;
  } while (v != 0);
  while (pos > 0) out[--pos] = static_cast<char>(fill);
  if (width > 0) out[field] = '\0';
  return out;
}

}  // extern "C"
