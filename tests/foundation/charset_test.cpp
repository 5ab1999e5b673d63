#include "foundation/charset.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Charset, NamesAndParsing) {
  struct {
    const char *text;
    int code;
  } cases[] = {{"utf-8", 32}, {"0x20", 32},   {"", 0},     {"latin9", -1}, {"IA5", 1}, {"gsm-7", 1},
               {"8bit", 2},   {"Latin-1", 3}, {"ucs2", 4}, {"017", 15},    {"4x", -1}};
  for (const auto &c : cases) EXPECT_EQ(charcode_parse(c.text), c.code) << c.text;
  EXPECT_STREQ(charset_name(1), "GSM-7");
  EXPECT_STREQ(charset_name(0), "UNKNOWN");
  EXPECT_STREQ(charset_name(5), "Unknown");
}

// The default alphabet as 3GPP TS 23.038 prints it: eight columns (the high three bits of the
// value) of sixteen rows (the low four bits). 0x1B (escape) is -2.
constexpr int ts23038[16][8] = {
    {0x0040, 0x0394, 0x0020, 0x0030, 0x00A1, 0x0050, 0x00BF, 0x0070},
    {0x00A3, 0x005F, 0x0021, 0x0031, 0x0041, 0x0051, 0x0061, 0x0071},
    {0x0024, 0x03A6, 0x0022, 0x0032, 0x0042, 0x0052, 0x0062, 0x0072},
    {0x00A5, 0x0393, 0x0023, 0x0033, 0x0043, 0x0053, 0x0063, 0x0073},
    {0x00E8, 0x039B, 0x00A4, 0x0034, 0x0044, 0x0054, 0x0064, 0x0074},
    {0x00E9, 0x03A9, 0x0025, 0x0035, 0x0045, 0x0055, 0x0065, 0x0075},
    {0x00F9, 0x03A0, 0x0026, 0x0036, 0x0046, 0x0056, 0x0066, 0x0076},
    {0x00EC, 0x03A8, 0x0027, 0x0037, 0x0047, 0x0057, 0x0067, 0x0077},
    {0x00F2, 0x03A3, 0x0028, 0x0038, 0x0048, 0x0058, 0x0068, 0x0078},
    {0x00C7, 0x0398, 0x0029, 0x0039, 0x0049, 0x0059, 0x0069, 0x0079},
    {0x000A, 0x039E, 0x002A, 0x003A, 0x004A, 0x005A, 0x006A, 0x007A},
    {0x00D8, -2, 0x002B, 0x003B, 0x004B, 0x00C4, 0x006B, 0x00E4},
    {0x00F8, 0x00C6, 0x002C, 0x003C, 0x004C, 0x00D6, 0x006C, 0x00F6},
    {0x000D, 0x00E6, 0x002D, 0x003D, 0x004D, 0x00D1, 0x006D, 0x00F1},
    {0x00C5, 0x00DF, 0x002E, 0x003E, 0x004E, 0x00DC, 0x006E, 0x00FC},
    {0x00E5, 0x00C9, 0x002F, 0x003F, 0x004F, 0x00A7, 0x006F, 0x00E0},
};

// The extension table of TS 23.038 that has Unicode counterparts here (form feed, the single-shift
// escape and the national entries have none).
constexpr struct {
  int value, codepoint;
} ts23038_extension[] = {{0x14, '^'}, {0x28, '{'}, {0x29, '}'}, {0x2F, '\\'},   {0x3C, '['},
                         {0x3D, '~'}, {0x3E, ']'}, {0x40, '|'}, {0x65, 0x20AC}, {0x1B, ' '}};

TEST(Charset, TablesMatchTheStandard) {
  for (int v = 0; v < 128; v++) {
    EXPECT_EQ(gsm_to_unicode[v], ts23038[v & 15][v >> 4]) << std::hex << v;
  }
  int extension_entries = 0;
  for (int v = 0; v < 128; v++) extension_entries += gsm_to_iso88591_2[v] != -1;
  EXPECT_EQ(extension_entries, 10);
  for (const auto &e : ts23038_extension) {
    EXPECT_EQ(gsm_to_iso88591_2[e.value], e.codepoint) << std::hex << e.value;
  }
}

TEST(Charset, LatinTablesInvertTheAlphabet) {
  // Every Latin-1 character of the alphabet maps back to its value, the extension characters to
  // an escape pair, and nothing else maps at all (apart from the no-break space).
  for (int ch = 0; ch < 256; ch++) {
    int want = -1, want2 = -1;
    for (int v = 0; v < 128; v++) {
      if (gsm_to_unicode[v] == ch) want = v;
    }
    for (int v = 0; v < 128; v++) {
      if (v != 0x1B && gsm_to_iso88591_2[v] == ch) want = 0x1B, want2 = v;
    }
    if (ch == 0xA0) want = 0x20;
    EXPECT_EQ(iso88591_to_gsm[ch], want) << std::hex << ch;
    EXPECT_EQ(iso88591_to_gsm2[ch], want2) << std::hex << ch;
    EXPECT_EQ(sevenbit_to_gsm[ch], ch < 0x80 ? want : -1) << std::hex << ch;
  }
  EXPECT_EQ(iso88591_to_gsm[0x60], -1);  // grave accent
  EXPECT_EQ(iso88591_to_gsm[0xE1], -1);
  EXPECT_EQ(iso88591_to_gsm[0xE7], -1);
  EXPECT_EQ(iso88591_to_gsm['\t'], -1);
}

}  // namespace
