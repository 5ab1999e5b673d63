/*
 * Holds the lookup tables between GSM 03.38 values and Unicode or Latin-1, and turns charset codes
 * into names and configuration text into codes. The tables work in pairs: a first table covers the
 * plain characters, and an escape value there (-2 when decoding, 0x1B when encoding) sends the
 * caller to a second table for the extension characters. The seven-bit table is derived from the
 * Latin-1 one at compile time, so a change there carries over. Nothing here is modified at run
 * time.
 */
#include "foundation/charset.h"

#include <strings.h>

#include <array>
#include <cstdlib>

namespace {

struct Name {
  const char *name;
  int code;
};

// Several spellings may share a code, but no spelling occurs twice, so the order has no effect on
// the result. CHARSET_NUMERIC and CHARSET_UNKNOWN have no entry and can be given to charcode_parse
// only as numbers.
constexpr Name accepted[] = {
    {"IA5", CHARSET_GSM},           {"GSM7", CHARSET_GSM},      {"GSM-7", CHARSET_GSM},
    {"8BIT", CHARSET_8BIT},         {"LATIN1", CHARSET_LATIN1}, {"LATIN-1", CHARSET_LATIN1},
    {"ISO-8859-1", CHARSET_LATIN1}, {"UCS2", CHARSET_UCS2},     {"UCS-2", CHARSET_UCS2},
    {"UTF8", CHARSET_UTF8},         {"UTF-8", CHARSET_UTF8},
};

}  // namespace

extern "C" {

// GSM 03.38 (3GPP TS 23.038) default alphabet and extension table, and their inverses.
extern const int gsm_to_unicode[128] = {
    0x40,  0xA3,  0x24,  0xA5,  0xE8,  0xE9,  0xF9,  0xEC,   // 0x00
    0xF2,  0xC7,  0x0A,  0xD8,  0xF8,  0x0D,  0xC5,  0xE5,   // 0x08
    0x394, 0x5F,  0x3A6, 0x393, 0x39B, 0x3A9, 0x3A0, 0x3A8,  // 0x10
    0x3A3, 0x398, 0x39E, -2,    0xC6,  0xE6,  0xDF,  0xC9,   // 0x18
    0x20,  0x21,  0x22,  0x23,  0xA4,  0x25,  0x26,  0x27,   // 0x20
    0x28,  0x29,  0x2A,  0x2B,  0x2C,  0x2D,  0x2E,  0x2F,   // 0x28
    0x30,  0x31,  0x32,  0x33,  0x34,  0x35,  0x36,  0x37,   // 0x30
    0x38,  0x39,  0x3A,  0x3B,  0x3C,  0x3D,  0x3E,  0x3F,   // 0x38
    0xA1,  0x41,  0x42,  0x43,  0x44,  0x45,  0x46,  0x47,   // 0x40
    0x48,  0x49,  0x4A,  0x4B,  0x4C,  0x4D,  0x4E,  0x4F,   // 0x48
    0x50,  0x51,  0x52,  0x53,  0x54,  0x55,  0x56,  0x57,   // 0x50
    0x58,  0x59,  0x5A,  0xC4,  0xD6,  0xD1,  0xDC,  0xA7,   // 0x58
    0xBF,  0x61,  0x62,  0x63,  0x64,  0x65,  0x66,  0x67,   // 0x60
    0x68,  0x69,  0x6A,  0x6B,  0x6C,  0x6D,  0x6E,  0x6F,   // 0x68
    0x70,  0x71,  0x72,  0x73,  0x74,  0x75,  0x76,  0x77,   // 0x70
    0x78,  0x79,  0x7A,  0xE4,  0xF6,  0xF1,  0xFC,  0xE0,   // 0x78
};
// Indexed by the value that follows 0x1B, not by the escape itself: the pair 0x1B 0x28 reads entry
// 0x28 and gives 0x7B, "{". Entry 0x65 is 0x20AC, which does not fit in a byte, so a caller
// producing Latin-1 must handle it before narrowing the result.
extern const int gsm_to_iso88591_2[128] = {
    -1,   -1,   -1, -1,   -1,   -1,     -1,   -1,    // 0x00
    -1,   -1,   -1, -1,   -1,   -1,     -1,   -1,    // 0x08
    -1,   -1,   -1, -1,   0x5E, -1,     -1,   -1,    // 0x10
    -1,   -1,   -1, 0x20, -1,   -1,     -1,   -1,    // 0x18
    -1,   -1,   -1, -1,   -1,   -1,     -1,   -1,    // 0x20
    0x7B, 0x7D, -1, -1,   -1,   -1,     -1,   0x5C,  // 0x28
    -1,   -1,   -1, -1,   -1,   -1,     -1,   -1,    // 0x30
    -1,   -1,   -1, -1,   0x5B, 0x7E,   0x5D, -1,    // 0x38
    0x7C, -1,   -1, -1,   -1,   -1,     -1,   -1,    // 0x40
    -1,   -1,   -1, -1,   -1,   -1,     -1,   -1,    // 0x48
    -1,   -1,   -1, -1,   -1,   -1,     -1,   -1,    // 0x50
    -1,   -1,   -1, -1,   -1,   -1,     -1,   -1,    // 0x58
    -1,   -1,   -1, -1,   -1,   0x20AC, -1,   -1,    // 0x60
    -1,   -1,   -1, -1,   -1,   -1,     -1,   -1,    // 0x68
    -1,   -1,   -1, -1,   -1,   -1,     -1,   -1,    // 0x70
    -1,   -1,   -1, -1,   -1,   -1,     -1,   -1,    // 0x78
};
// Must stay constexpr, since sevenbit_table below is computed from it during compilation. Test for
// a missing counterpart with < 0, not with zero: "@" (0x40) maps to the valid value 0x00. The
// mapping is not one-to-one: both 0x20 and the no-break space 0xA0 give 0x20, so a round trip
// turns the latter into a plain blank.
extern constexpr int iso88591_to_gsm[256] = {
    -1,   -1,   -1,   -1,   -1,   -1,   -1,   -1,    // 0x00
    -1,   -1,   0x0A, -1,   -1,   0x0D, -1,   -1,    // 0x08
    -1,   -1,   -1,   -1,   -1,   -1,   -1,   -1,    // 0x10
    -1,   -1,   -1,   -1,   -1,   -1,   -1,   -1,    // 0x18
    0x20, 0x21, 0x22, 0x23, 0x02, 0x25, 0x26, 0x27,  // 0x20
    0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,  // 0x28
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,  // 0x30
    0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,  // 0x38
    0x00, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,  // 0x40
    0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,  // 0x48
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57,  // 0x50
    0x58, 0x59, 0x5A, 0x1B, 0x1B, 0x1B, 0x1B, 0x11,  // 0x58
    -1,   0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67,  // 0x60
    0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,  // 0x68
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77,  // 0x70
    0x78, 0x79, 0x7A, 0x1B, 0x1B, 0x1B, 0x1B, -1,    // 0x78
    -1,   -1,   -1,   -1,   -1,   -1,   -1,   -1,    // 0x80
    -1,   -1,   -1,   -1,   -1,   -1,   -1,   -1,    // 0x88
    -1,   -1,   -1,   -1,   -1,   -1,   -1,   -1,    // 0x90
    -1,   -1,   -1,   -1,   -1,   -1,   -1,   -1,    // 0x98
    0x20, 0x40, -1,   0x01, 0x24, 0x03, -1,   0x5F,  // 0xA0
    -1,   -1,   -1,   -1,   -1,   -1,   -1,   -1,    // 0xA8
    -1,   -1,   -1,   -1,   -1,   -1,   -1,   -1,    // 0xB0
    -1,   -1,   -1,   -1,   -1,   -1,   -1,   0x60,  // 0xB8
    -1,   -1,   -1,   -1,   0x5B, 0x0E, 0x1C, 0x09,  // 0xC0
    -1,   0x1F, -1,   -1,   -1,   -1,   -1,   -1,    // 0xC8
    -1,   0x5D, -1,   -1,   -1,   -1,   0x5C, -1,    // 0xD0
    0x0B, -1,   -1,   -1,   0x5E, -1,   -1,   0x1E,  // 0xD8
    0x7F, -1,   -1,   -1,   0x7B, 0x0F, 0x1D, -1,    // 0xE0
    0x04, 0x05, -1,   -1,   0x07, -1,   -1,   -1,    // 0xE8
    -1,   0x7D, 0x08, -1,   -1,   -1,   0x7C, -1,    // 0xF0
    0x0C, 0x06, -1,   -1,   0x7E, -1,   -1,   -1,    // 0xF8
};
// Indexed by the same Latin-1 byte as iso88591_to_gsm, and filled exactly where that table holds
// 0x1B. "[" (0x5B) gives 0x1B there and 0x3C here, and gsm_to_iso88591_2[0x3C] leads back to 0x5B.
// An entry changed in one of the three tables needs the matching change in the others.
extern const int iso88591_to_gsm2[256] = {
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0x00
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0x08
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0x10
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0x18
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0x20
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0x28
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0x30
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0x38
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0x40
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0x48
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0x50
    -1, -1, -1, 0x3C, 0x2F, 0x3E, 0x14, -1,  // 0x58
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0x60
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0x68
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0x70
    -1, -1, -1, 0x28, 0x40, 0x29, 0x3D, -1,  // 0x78
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0x80
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0x88
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0x90
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0x98
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0xA0
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0xA8
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0xB0
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0xB8
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0xC0
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0xC8
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0xD0
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0xD8
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0xE0
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0xE8
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0xF0
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 0xF8
};
// The seven-bit table is the Latin-1 one cut at 0x80.
constexpr auto sevenbit_table = [] {
  // Keeps all 256 entries so that any unsigned byte can be an index without a range check. The
  // pound sign 0xA3 has the value 0x01 in the Latin-1 table but -1 here. Characters such as "["
  // still give 0x1B and need their second byte from iso88591_to_gsm2.
  std::array<int, 256> t{};
  for (int i = 0; i < 256; i++) t[i] = i < 0x80 ? iso88591_to_gsm[i] : -1;
  return t;
}();
// Points at static storage, so it stays valid for the whole run. Being a pointer, it does not
// carry the table's length: sizeof gives the pointer's size.
extern const int *const sevenbit_to_gsm = sevenbit_table.data();

// Returns string literals, which the caller must not free. The names given for GSM, 8BIT, LATIN1,
// UCS2 and UTF8 are also accepted by charcode_parse and lead back to the same code; "NUMERIC",
// "UNKNOWN" and "Unknown" are not, and parse as -1.
const char *charset_name(int code) {
  switch (code) {
    case CHARSET_UNKNOWN:
      return "UNKNOWN";
    case CHARSET_GSM:
      return "GSM-7";
    case CHARSET_8BIT:
      return "8BIT";
    case CHARSET_LATIN1:
      return "ISO-8859-1";
    case CHARSET_UCS2:
      return "UCS2";
    case CHARSET_NUMERIC:
      return "NUMERIC";
    case CHARSET_UTF8:
      return "UTF8";
    default:
      return "Unknown";
  }
}

// Tries the text as a number first and as a name second. A number is returned without a check
// against the known codes, so "7" gives 7; with base 0, "0x10" gives 16 and "010" gives 8.
int charcode_parse(const char *name) {
  if (!name) return -1;
  char *end;
  const long number = std::strtol(name, &end, 0);  // the empty text is the number 0
  // Only a text consumed to its end counts as a number. "8BIT" stops at "B" after the digit 8 and
  // so goes on to the name search, where it gives CHARSET_8BIT.
  if (*end == '\0') return static_cast<int>(number);
  for (const Name &n : accepted) {
    if (strcasecmp(name, n.name) == 0) return n.code;
  }
  return -1;
}

}  // extern "C"
