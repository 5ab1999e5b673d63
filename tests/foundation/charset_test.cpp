#include "foundation/charset.h"

#include <gtest/gtest.h>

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

}  // namespace
