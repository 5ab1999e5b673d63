/*
 * Tests three byte-level helpers: one appends a two-digit hex sum to a buffer, one decodes URL
 * escapes in the caller's own memory, and one logs bytes in hex. The first two run from tables of
 * cases; the third is checked by reading the log back.
 */
#include "foundation/wireutil.h"

#include <gtest/gtest.h>

#include <string>

#include "support/logfixture.h"

namespace {

using kyt::test::LogFixture;

TEST(Checksum, SumOfBytesModulo256InUpperCaseHex) {
  struct Case {
    std::string frame;
    int offset;
    const char *sum;
  } cases[] = {
      {"ABC", 0, "C6"},          {"ABC", 1, "85"},
      {"\xff\xff\xff", 0, "FD"}, {"", 0, "00"},
      {"ABC", 9, "00"},          {"01/00041/O/60/0612345678/6/5/1/secret//0100//////", 0, "E8"}};
  for (const Case &c : cases) {
    // The offset says where summing starts: ABC from 1 adds 66 and 67, giving 133 or 85 hex. An
    // offset past the end gives 00.
    vbuf_t *b = vbuf_createbuf2(c.frame.data(), static_cast<int>(c.frame.size()));
    append_checksum(b, c.offset);
    EXPECT_EQ(std::string(b->ptr, b->len), c.frame + c.sum) << c.frame;
    vbuf_destroy(b);
  }
}

TEST(UnescapeUrl, DecodesInPlace) {
  struct Case {
    std::string text;
    int len;
    int result;
    std::string decoded;
  } cases[] = {
      {std::string("a+b%41\0", 7), 7, 4, "a bA"},
      {"a+b%41", 5, 3, "a b"},
      {"x%2fy%2F", 8, 4, "x/y/"},
      {"%zz", 3, 3, "%zz"},
      {"%4", 2, 0, ""},
      {std::string("%00z", 4), 4, 2, std::string("\0z", 2)},
  };
  for (Case c : cases) {
    // The extra byte sits just past the length handed over, so a NUL written one place too far
    // would change it.
    std::string buf = c.text + '\xee';
    EXPECT_EQ(unescape_url(buf.data(), c.len), c.result) << c.text;
    EXPECT_EQ(buf.substr(0, c.result), c.decoded) << c.text;
    // A shorter result ends in a NUL, also when none came within the length.
    if (c.result < c.len) {
      EXPECT_EQ(buf[c.result], '\0') << c.text;
    }
    EXPECT_EQ(buf.back(), '\xee') << "nothing written past the length: " << c.text;
  }
  // Nothing to decode: the text stands as it was, terminator included.
  char plain[] = "abc";
  EXPECT_EQ(unescape_url(plain, 3), 3);
  EXPECT_STREQ(plain, "abc");
  char with_nul[] = "a%41\0%42";
  // Length 8 reaches past the embedded NUL, but reading stops there, so %42 is not decoded.
  EXPECT_EQ(unescape_url(with_nul, 8), 2);
  EXPECT_STREQ(with_nul, "aA");
}

TEST(PduDump, HexAtDebugOnly) {
  LogFixture log;
  const unsigned char pdu[] = {0x00, 0x0A, 0xFF};
  xpdudump("submit_sm", pdu, 3);  // general level INFO: nothing
  foundation_settings_t s;
  foundation_settings_init(&s);
  s.loglevel = XLOG_DEBUG;
  log.apply(s);
  xpdudump("submit_sm", pdu, 3);
  xpdudump(nullptr, pdu, 1);
  xpdudump("empty", pdu, 0);
  std::vector<std::string> got;
  for (const std::string &l : log.lines("debug")) {
    // The name filter comes first because substr throws on a line shorter than 55 characters.
    if (l.find("xpdudump") != std::string::npos) got.push_back(l.substr(55));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"xpdudump: submit_sm 00 0A FF ", "xpdudump: 00 "}));
}

}  // namespace
