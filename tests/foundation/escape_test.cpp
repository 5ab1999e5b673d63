/*
 * Checks the JSON and XML escapers first against literal expected strings, then against
 * independent parsers that must read the escaped text back as the original. Small wrappers run
 * each escaper into a fresh buffer, so a case is one string in and one out. Wide text is held as
 * big-endian byte pairs in a std::string, except in the case led by FF FE; the s suffix keeps zero
 * bytes that would otherwise end the literal.
 */
#include "foundation/escape.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

#include <kyt/vbuftype.h>
#include "foundation/vbuf.h"
#include "support/hextext.h"
#include "support/process.h"

namespace {

using kyt::test::hex_lower;
using kyt::test::kDebianPython;
using kyt::test::run_process;
using namespace std::string_literals;

std::string json(const std::string &bytes) {
  kyt::Vbuf b;
  vbuf_append_json(b.get(), bytes.data(), static_cast<int>(bytes.size()));
  return b.str();
}

std::string json_ucs2(const std::string &ucs2) {
  kyt::Vbuf b;
  vbuf_append_json_from_ucs2(b.get(), ucs2.data(), static_cast<int>(ucs2.size()));
  return b.str();
}

std::string cdata(const std::string &ucs2) {
  kyt::Vbuf b;
  vbuf_append_ucs2_cdata2(b.get(), ucs2.data(), static_cast<int>(ucs2.size()));
  return b.str();
}

std::string utf16be_to_utf8(const std::string &in) {
  iconv_t cd = iconv_open("UTF-8", "UTF-16BE");
  // A 2-byte unit becomes at most 3 bytes of UTF-8 and a 4-byte surrogate pair becomes 4, so twice
  // the input is room enough.
  std::string out(in.size() * 2 + 4, '\0');
  char *src = const_cast<char *>(in.data());
  char *dst = out.data();
  size_t srcleft = in.size(), dstleft = out.size();
  EXPECT_NE(iconv(cd, &src, &srcleft, &dst, &dstleft), static_cast<size_t>(-1));
  iconv_close(cd);
  out.resize(out.size() - dstleft);
  return out;
}

TEST(Escape, JsonRules) {
  EXPECT_EQ(json("\xE9"), "\\u00E9");
  EXPECT_EQ(json("a/b"), "a\\/b");
  EXPECT_EQ(json("\b\t\n\f\r\"\\\x01\x1F\x7F"), "\\b\\t\\n\\f\\r\\\"\\\\\\u0001\\u001F\x7F");
  EXPECT_EQ(json("\0x"s), "\\u0000x");
  kyt::Vbuf b;
  EXPECT_EQ(vbuf_append_json(b.get(), "abc", -1), 3);
  // Null data adds nothing: the 3 returned equals the length the buffer already has from "abc".
  EXPECT_EQ(vbuf_append_json(b.get(), nullptr, 3), 3);
  EXPECT_EQ(vbuf_append_json(nullptr, "abc", 3), 0);
  // The pair D83D DE00 joins to 0x10000 + (0x3D << 10) + 0x200 = U+1F600 and comes out as four raw
  // UTF-8 bytes, while the single unit 20AC is escaped.
  EXPECT_EQ(json_ucs2("\x20\xAC\xD8\x3D\xDE\x00\x00/"s), "\\u20AC\xF0\x9F\x98\x80\\/");
  EXPECT_EQ(json_ucs2(""), "");
  vbuf_append_json_from_ucs2_char(b.get(), 0xFFFF);
  vbuf_append_json_from_ucs2_char(b.get(), -1);
  vbuf_append_json_from_ucs2_char(nullptr, 'a');
  EXPECT_EQ(b.str(), "abc\\uFFFF");
}

// Python's json reads our strings back: Latin-1 bytes byte for byte, UCS-2 text as its characters.
TEST(Escape, JsonAgreesWithPython) {
  std::string all;
  for (int c = 0; c < 256; c++) all += static_cast<char>(c);
  const std::vector<std::string> latin1 = {all, "plain", "quote \" and \\ and /", ""};
  const std::vector<std::string> ucs2 = {
      "\x00h\x00\xE9\x04\x16\x20\xAC\xD8\x3D\xDE\x00\xDB\xFF\xDF\xFF\x00\"\x00\x0A\xFF\xFD"s,
      "\x00\x01\x00\x7F\x00\x80\x07\xFF\x08\x00\xE0\x00"s};
  // One case per line: kind, hex of the input, quoted literal. Splitting at the first two spaces
  // keeps spaces inside the literal and lets the empty string have an empty hex field. A line
  // break left unescaped would split a case in two.
  std::string lines;
  for (const std::string &s : latin1) lines += "L " + hex_lower(s) + " \"" + json(s) + "\"\n";
  for (const std::string &s : ucs2) lines += "U " + hex_lower(s) + " \"" + json_ucs2(s) + "\"\n";
  const auto r = run_process({kDebianPython, "-c",
                              "import sys, json\n"
                              "for line in sys.stdin.read().splitlines():\n"
                              "  kind, h, text = line.split(' ', 2)\n"
                              "  raw = bytes.fromhex(h)\n"
                              "  want = raw.decode('latin-1' if kind == 'L' else 'utf-16-be')\n"
                              "  print('ok' if json.loads(text) == want else 'bad ' + line)\n"},
                             lines);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want;
  for (size_t i = 0; i < latin1.size() + ucs2.size(); i++) want += "ok\n";
  EXPECT_EQ(r.out, want);
}

TEST(Escape, XmlRules) {
  EXPECT_EQ(cdata("\x00<\x00&\x00>\x00\"\x00'\x00\x61"s), "&lt;&amp;&gt;&quot;&apos;a");
  EXPECT_EQ(cdata("\x00\x09\x00\xE9\x20\xAC\xD8\x3D\xDE\x00\x00\x7F"s),
            "&#x9;&#xE9;&#x20AC;&#x1F600;\x7F");
  // A leading FF FE switches to little-endian and is not output itself, so 41 00 reads as "A".
  EXPECT_EQ(cdata("\xFF\xFE\x41\x00"s), "A");
  kyt::Vbuf b;
  EXPECT_EQ(vbuf_append_ucs2_cdata2(b.get(), "\x00\x41", 0), 0);
  EXPECT_EQ(vbuf_append_ucs2_cdata2(b.get(), nullptr, 2), 0);
  EXPECT_EQ(vbuf_append_ucs2_cdata2(nullptr, "\x00\x41", 2), 0);
}

// xmllint parses our character data and gives back the text as UTF-8.
TEST(Escape, XmlAgreesWithXmllint) {
  // A parser turns a raw carriage return into a line feed, so it survives only as a character
  // reference. The closing "]]>" may not stand raw in character data.
  const std::vector<std::string> texts = {
      "\x00<\x00&\x00>\x00\"\x00'\x00\x09\x00\x0A\x00\x0D"s,
      "\x00h\x00\xE9\x04\x16\x20\xAC\xD8\x3D\xDE\x00\xDB\xFF\xDF\xFF\xFF\xFD\x00]\x00]\x00>"s,
  };
  for (const std::string &t : texts) {
    const auto r = run_process({"xmllint", "--xpath", "string(/r)", "-"},
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r>" + cdata(t) + "</r>");
    ASSERT_EQ(r.status, 0) << r.err;
    // xmllint ends the string it prints with a newline of its own.
    EXPECT_EQ(r.out, utf16be_to_utf8(t) + "\n");
  }
}

}  // namespace
