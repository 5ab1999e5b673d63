/*
 * Pins down the hex encoders, decoders, validator and number formatter with fixed inputs, mostly
 * edge cases: null pointers, empty or odd-length text, non-hex digits and unusual widths. Output
 * buffers are often filled with junk first, so a call that writes nothing can be told from one
 * that writes an empty string.
 */
#include "foundation/hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace std::string_literals;

TEST(Hex, Encode) {
  char out[64];
  EXPECT_EQ(hex_encode2(out, "\x01\xAB\x00\xFF", 4), 8);
  EXPECT_STREQ(out, "01AB00FF");
  std::strcpy(out, "junk");
  EXPECT_EQ(hex_encode2(out, "ab", 0), 0);
  EXPECT_STREQ(out, "");
  std::strcpy(out, "junk");
  EXPECT_EQ(hex_encode2(out, nullptr, 3), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(hex_encode2(nullptr, "ab", 2), 0);

  hex_encode3(out, "ABC", 3);
  EXPECT_STREQ(out, "41 42 43");
  hex_encode3(out, "\x01\xAB", 2);
  EXPECT_STREQ(out, "01 AB");
  hex_encode3(out, nullptr, 2);
  EXPECT_STREQ(out, "");
  EXPECT_STREQ(basis_hex, "0123456789ABCDEF");
}

TEST(Hex, Decode) {
  struct {
    const char *hex;
    int len;  // -2: hex_decode over the string length
    int count;
    std::string bytes;
  } cases[] = {
      {"4g41", -2, 2, "\x00\x41"s}, {"aBcD", -2, 2, "\xAB\xCD"s}, {"", -2, 0, ""},
      {"414", -2, 0, "untouched"},  {"414243", 4, 2, "AB"},       {"41", -1, 0, "untouched"},
      {nullptr, 4, 0, ""},          {nullptr, -2, 0, ""},
  };
  for (const auto &c : cases) {
    char out[16] = "untouched";
    const int n = c.len == -2 ? hex_decode(c.hex, out) : hex_decode2(c.hex, out, c.len);
    EXPECT_EQ(n, c.count) << (c.hex ? c.hex : "(null)");
    // The 9 is the length of "untouched", compared whole because the count is 0 there.
    EXPECT_EQ(std::string(out, c.bytes == "untouched" ? 9 : static_cast<size_t>(n)), c.bytes);
    if (c.bytes != "untouched") {
      // The terminator comes after the n decoded bytes, so the output needs n + 1 bytes.
      EXPECT_EQ(out[n], '\0');
    }
  }
  EXPECT_EQ(hex_decode2("41", nullptr, 2), 0);
  EXPECT_EQ(hex_decode_one('f', 'F'), 0xFF);
  EXPECT_EQ(hex_decode_one('0', 'x'), 0);
  EXPECT_EQ(hex_decode_one(0xC3, '1'), 0);
}

TEST(Hex, ValidMessage) {
  struct {
    const char *text;
    int valid;
  } cases[] = {{nullptr, 1}, {"", 1},     {"00aF", 1},    {"0", 0},
               {"0g", 0},    {"00 1", 0}, {"\xC3\xA9", 0}};
  for (const auto &c : cases) EXPECT_EQ(valid_hexmessage(c.text), c.valid) << c.text;
}

TEST(Hex, Xitox) {
  char out[16];
  EXPECT_STREQ(xitox(0x1A, out, 4, '0'), "001A");
  // Only the low 16 bits are printed: 0x12345 loses its leading 1 and two blanks fill the width of
  // 6. Likewise -1 below gives FFFF.
  EXPECT_STREQ(xitox(0x12345, out, 6, ' '), "  2345");
  EXPECT_STREQ(xitox(0, out, 1, ' '), "0");
  EXPECT_STREQ(xitox(0xABCD, out, 2, '0'), "CD");  // cut off at the left
  EXPECT_STREQ(xitox(-1, out, 5, '.'), ".FFFF");
  std::strcpy(out, "xxxxxx");
  xitox(0x2F, out, -3, '0');
  EXPECT_STREQ(out, "02Fxxx");  // no NUL with a negative width
  std::strcpy(out, "abcde");
  xitox(0x7, out, 0, '-');
  EXPECT_STREQ(out, "----7");  // width 0: the length of what is there
  EXPECT_EQ(xitox(1, nullptr, 4, '0'), nullptr);
}

}  // namespace
