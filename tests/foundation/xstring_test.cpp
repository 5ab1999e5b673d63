/*
 * Checks the charset converters in two ways: against glibc's iconv over wide ranges of characters,
 * and against tables of exact bytes for the rules iconv does not share, such as blanks for missing
 * characters. The iconv comparisons build one UTF-32BE or Latin-1 text, let iconv derive the other
 * encodings from it and expect the library to agree in both directions. Later tests call the
 * narrowing, the readers and the single-character appends directly, with null, empty and
 * odd-length input among the cases. The last test passes buffers as source and output at once, for
 * encoders and decoders alike.
 */
#include "foundation/xstring.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include <kyt/vbuftype.h>
#include "foundation/base64.h"
#include "foundation/charset.h"
#include "foundation/escape.h"
#include "foundation/qp.h"
#include "foundation/vbuf.h"

namespace {

using namespace std::string_literals;

// The result is a new buffer that the caller must destroy, so its bytes are copied out first. The
// copy goes by length because UCS-2 text and the GSM "@" contain zero bytes.
std::string convert(const std::string &in, int from, int to) {
  vbuf_t *out = xstrcharset(in.data(), static_cast<int>(in.size()), from, to);
  std::string s(out->ptr, out->len);
  vbuf_destroy(out);
  return s;
}

// glibc's iconv as the independent converter.
std::string iconv_conv(const std::string &in, const char *from, const char *to) {
  // iconv_open takes the target first, the reverse of this helper's parameter order.
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << from << " -> " << to;
  // Four bytes per input byte cover Latin-1 doubling into UTF-16, and the 16 spare bytes leave
  // room for the byte-order mark that the plain "UTF-16" target adds.
  std::string out(in.size() * 4 + 16, '\0');
  char *src = const_cast<char *>(in.data());
  size_t srcleft = in.size();
  char *dst = out.data();
  size_t dstleft = out.size();
  EXPECT_NE(iconv(cd, &src, &srcleft, &dst, &dstleft), static_cast<size_t>(-1));
  iconv_close(cd);
  // iconv counts dstleft down as it writes, so the size less the remainder is the length of the
  // output.
  out.resize(out.size() - dstleft);
  return out;
}

// Code points as UTF-32BE, the neutral form handed to iconv.
std::string utf32(const std::vector<int> &cps) {
  std::string s;
  for (int cp : cps) {
    // The shift binds tighter than the mask, so this takes one byte per round from the top down:
    // 0x1F600 gives 00 01 F6 00.
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(cp >> shift & 0xFF);
  }
  return s;
}

// Collects code points until the reader returns a negative value. A zero is a character and does
// not end the loop.
std::vector<int> read_all(const std::string &text, int (*read)(conv_t *)) {
  conv_t c;
  conv_init(&c, text.data(), static_cast<int>(text.size()));
  std::vector<int> cps;
  for (int cp; (cp = read(&c)) >= 0;) cps.push_back(cp);
  return cps;
}

// Every BMP character but the surrogates and the two byte-order marks, and a spread of the
// supplementary planes.
std::vector<int> sample_codepoints() {
  // Surrogates are left out because they are not characters on their own, and the marks because
  // the UCS-2 reader takes them as byte order. The supplementary step of 0x3F1 is odd, so the low
  // bits vary from one sample to the next. That stride misses 0x1F600 and 0x10FFFF, which are
  // therefore added by hand.
  std::vector<int> cps;
  for (int cp = 1; cp < 0x10000; cp++) {
    if ((cp < 0xD800 || cp > 0xDFFF) && cp != 0xFEFF && cp != 0xFFFE) cps.push_back(cp);
  }
  for (int cp = 0x10000; cp <= 0x10FFFF; cp += 0x3F1) cps.push_back(cp);
  cps.push_back(0x1F600);
  cps.push_back(0x10FFFF);
  return cps;
}

// UCS-2 output is expected big-endian and without a mark. As input, big-endian needs no mark,
// while little-endian text must start with FF FE. iconv's plain "UTF-16" writes its own mark, so
// that line holds whatever byte order the host has.
TEST(Xstring, UnicodeAgreesWithIconv) {
  const std::string u32 = utf32(sample_codepoints());
  const std::string utf8 = iconv_conv(u32, "UTF-32BE", "UTF-8");
  const std::string be = iconv_conv(u32, "UTF-32BE", "UTF-16BE");
  const std::string le = iconv_conv(u32, "UTF-32BE", "UTF-16LE");
  EXPECT_EQ(convert(utf8, CHARSET_UTF8, CHARSET_UCS2), be);
  EXPECT_EQ(convert(be, CHARSET_UCS2, CHARSET_UTF8), utf8);
  EXPECT_EQ(convert("\xFF\xFE"s + le, CHARSET_UCS2, CHARSET_UTF8), utf8);
  EXPECT_EQ(convert(iconv_conv(u32, "UTF-32BE", "UTF-16"), CHARSET_UCS2, CHARSET_UTF8), utf8);
  EXPECT_EQ(read_all(utf8, get_utf8), sample_codepoints());
  EXPECT_EQ(read_all(be, get_ucs2), sample_codepoints());
}

TEST(Xstring, Latin1AgreesWithIconv) {
  std::string latin1;
  for (int ch = 1; ch < 256; ch++) latin1 += static_cast<char>(ch);
  const std::string utf8 = iconv_conv(latin1, "ISO-8859-1", "UTF-8");
  EXPECT_EQ(convert(latin1, CHARSET_LATIN1, CHARSET_UTF8), utf8);
  // A source of unknown charset is read as Latin-1.
  EXPECT_EQ(convert(latin1, CHARSET_UNKNOWN, CHARSET_UTF8), utf8);
  EXPECT_EQ(convert(latin1, CHARSET_LATIN1, CHARSET_UCS2),
            iconv_conv(latin1, "ISO-8859-1", "UTF-16BE"));
  EXPECT_EQ(convert(utf8, CHARSET_UTF8, CHARSET_LATIN1), latin1);
  // Without the mark, "A" as 41 00 reads as U+4100. The whole text is then one run of unmappable
  // characters with nothing before it, and such a leading run leaves not even a blank.
  EXPECT_EQ(convert(iconv_conv(latin1, "ISO-8859-1", "UTF-16LE"), CHARSET_UCS2, CHARSET_LATIN1), "")
      << "without a mark the text is big-endian: all characters above U+00FF";
}

// Every GSM character survives GSM -> UCS-2 -> GSM (the narrowing keeps the Greek capitals and the
// euro sign), and those with a Latin-1 form also GSM -> Latin-1 -> GSM and GSM -> UTF-8 -> GSM.
TEST(Xstring, GsmRoundTrips) {
  // 0x1B is skipped since it is the escape to the extension table, not a character. Code 0 is one,
  // so the strings are built with an explicit length.
  std::vector<std::string> chars;
  for (int v = 0; v < 128; v++) {
    if (v != 0x1B) chars.push_back(std::string(1, static_cast<char>(v)));
  }
  for (int v = 0; v < 128; v++) {
    // An entry of -1 marks an extension code without a counterpart, which could not come back.
    if (v != 0x1B && gsm_to_iso88591_2[v] != -1) chars.push_back("\x1B"s + static_cast<char>(v));
  }
  for (const std::string &g : chars) {
    const std::string ucs2 = convert(g, CHARSET_GSM, CHARSET_UCS2);
    // Stops the test here on a wrong size, because both bytes are indexed below.
    ASSERT_EQ(ucs2.size(), 2u) << std::hex << static_cast<int>(g.back());
    char *narrow = nullptr;
    int len = -1, code = 0;
    xstrshrink(ucs2.data(), 2, &narrow, &len, CHARSET_GSM, &code);
    ASSERT_NE(narrow, nullptr);
    EXPECT_EQ(std::string(narrow, static_cast<size_t>(len)), g);
    EXPECT_EQ(code, CHARSET_GSM);
    ovk_free(narrow);
    // The casts to unsigned keep bytes from 0x80 up from being sign-extended. 20 AC gives 0x20AC,
    // which is above 0xFF and so skips the Latin-1 and UTF-8 round trips.
    const int cp = static_cast<unsigned char>(ucs2[0]) << 8 | static_cast<unsigned char>(ucs2[1]);
    if (cp > 0xFF) continue;
    if (g != "\x1B\x1B"s && g != "\r") {  // CR is dropped on the way to GSM
      EXPECT_EQ(convert(convert(g, CHARSET_GSM, CHARSET_LATIN1), CHARSET_LATIN1, CHARSET_GSM), g);
      EXPECT_EQ(convert(convert(g, CHARSET_GSM, CHARSET_UTF8), CHARSET_UTF8, CHARSET_GSM), g);
    }
  }
}

// The charset numbers are 1 for GSM, 3 for Latin-1, 4 for UCS-2 and 32 for UTF-8. Letters after a
// hex escape are written as hex too, since "\x28b" would be read as one escape. For the surrogate
// rows, D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
TEST(Xstring, ConversionRules) {
  struct {
    std::string in;
    int from, to;
    std::string want;
  } cases[] = {
      {"a{b"s, 3, 1, "a\x1B\x28\x62"s},
      {"a\r\nb"s, 3, 1, "a\nb"s},
      {"\xE1"s, 3, 1, " "s},
      {"\xC3\x84"s, 32, 1, "\x5B"s},
      {"{"s, 32, 1, "\x1B\x28"s},
      {"\xE2\x82\xAC"s, 32, 1, " "s},  // the euro sign is above U+00FF for this path
      {"a\r\n"s, 32, 1, "a\r\n"s},
      {"\x1B\x65"s, 1, 3, " "s},
      {"\x1B\x65"s, 1, 4, "\x20\xAC"s},
      {"\x1B\x1B"s, 1, 3, " "s},
      {"\x1B\x41\x61"s, 1, 3, ""s},  // no extension counterpart: the escape still holds for "a"
      {"a\x80\x62"s, 1, 3, "ab"s},
      {"\x10"s, 1, 3, " "s},
      {"\x10"s, 1, 32, "\xCE\x94"s},
      {"\xFF\xFE\x41\x00"s, 4, 3, "A"s},
      {"\xFE\xFF\x00\x41"s, 4, 3, "A"s},
      {"\x00\x41"s, 4, 3, "A"s},
      {"\x00\x41\xFF\xFE\x42\x00"s, 4, 3, "AB"s},  // a mark switches the order anywhere
      {"\xD8\x3D\xDE\x00"s, 4, 32, "\xF0\x9F\x98\x80"s},
      {"\xDE\x00\xD8\x3D"s, 4, 32, "\xF0\x9F\x98\x80"s},  // halves in either order
      {"\xD8\x3D\x00\x41"s, 4, 32, "A"s},                 // a half without partner is dropped
      {"\x00\x41\xD8\x3D"s, 4, 32, "A"s},
      {"\x00\x41\x00"s, 4, 32, "A"s},  // an odd last byte ends the input
      {"\x04\x16\x04\x16\0a\x04\x16\x04\x16\0b"s, 4, 3, "a b"s},
      {"\x04\x16\x00\x41"s, 4, 1, " A"s},
      {"ab\x80\x63\x64"s, 32, 4, "\0a\0b"s},
      {"ab\xC3"s, 32, 4, "\0a\0b"s},
      {"a\xC3\x41"s, 32, 4, "\0a"s},
      {"\xEF\xBB\xBF\x61\xEF\xBB\xBF"s, 32, 4, "\0a"s},
      {"\xF0\x9F\x98\x80"s, 32, 4, "\xD8\x3D\xDE\x00"s},
      {"\xC0\x80"s, 32, 4, "\0\0"s},                      // over-long forms are taken as they come
      {"x\xE2\x82\xAC\xE2\x82\xAC\x61"s, 32, 3, "x a"s},  // through UCS-2: one blank for the run
  };
  for (const auto &c : cases) {
    EXPECT_EQ(convert(c.in, c.from, c.to), c.want) << c.from << "->" << c.to << " " << c.in;
  }
}

TEST(Xstring, ReplacementsAreTheCallers) {
  kyt::Vbuf a, b, c, d;
  conv_iso88591_to_gsm("\xE1\r`x", 4, a.get(), '?');
  EXPECT_EQ(a.str(), "??x");
  conv_7bit_to_gsm("\xE9[\r", 3, b.get(), '?');
  EXPECT_EQ(b.str(), "?\x1B\x3C");
  // The escape pair 1B 65 is the euro sign and counts as one character, so it yields a single "#".
  // The literal is split so that "a" does not become part of the hex escape.
  conv_gsm_to_iso88591(
      "\x10\x1B\x65"
      "a",
      4, c.get(), '#');
  EXPECT_EQ(c.str(), "##a");
  conv_utf8_to_latin1("\xD0\x96\xC3\xA9", 4, d.get(), '?');
  EXPECT_EQ(d.str(), "?\xE9");
  // Output is appended: d still holds the two characters from the call before. The null source and
  // null output that follow must leave it as it is.
  conv_utf8_to_gsm("\xD0\x96", 2, d.get(), '?');
  EXPECT_EQ(d.str(), "?\xE9?");
  conv_utf8_to_gsm(nullptr, 3, d.get(), '?');
  conv_utf8_to_gsm("abc", 3, nullptr, '?');
  EXPECT_EQ(d.str(), "?\xE9?");
}

// Every (source, target) pair of the conversion table, including those that yield nothing.
TEST(Xstring, ConversionMatrix) {
  // "a" and "é" in each charset; 16 and 99 stand for charsets no conversion knows.
  struct Form {
    int code;
    std::string text;
  };
  // These are the same two characters in the five known charsets, so one row's text is the
  // expected result of converting another's. The UCS-2 row needs the s suffix, as its text starts
  // with a zero byte.
  const Form forms[] = {{0, "a\xE9"},
                        {3, "a\xE9"},
                        {1, "a\x05"},
                        {4,
                         "\x00"
                         "a\x00\xE9"s},
                        {32, "a\xC3\xA9"},
                        {2, "raw\x80"},
                        {16, "123"},
                        {99, "?x"}};
  auto text_of = [&](int code) {
    for (const Form &f : forms) {
      if (f.code == code) return f.text;
    }
    return std::string();
  };
  const int known[] = {0, 3, 1, 4, 32};
  for (const Form &src : forms) {
    for (const Form &dst : forms) {
      std::string want;
      const bool src_known =
          std::find(std::begin(known), std::end(known), src.code) != std::end(known);
      const bool dst_known =
          std::find(std::begin(known), std::end(known), dst.code) != std::end(known);
      // Text is copied when the charsets match, when either side is 2, when the target is unknown,
      // and from 0 to GSM. So 0 to 1 keeps "a\xE9", whereas 3 to 1 gives "a\x05", and 16 to 3
      // gives nothing.
      if (src.code == dst.code || src.code == 2 || dst.code == 2 || !dst_known ||
          (dst.code == 1 && src.code == 0)) {
        want = src.text;  // copied unchanged
      } else if (src_known) {
        want = text_of(dst.code);
      }  // else: an unknown source with a known target gives nothing
      EXPECT_EQ(convert(src.text, src.code, dst.code), want) << src.code << "->" << dst.code;
    }
  }
  vbuf_t *made = xstrcharset("a\xE9", 2, 3, 32);
  EXPECT_EQ(std::string(made->ptr, made->len), "a\xC3\xA9");
  vbuf_destroy(made);
  kyt::Vbuf untouched;
  xstrcharset2(nullptr, 4, 3, 32, untouched.get());
  xstrcharset2("abc", 3, 3, 32, nullptr);
  EXPECT_EQ(untouched.str(), "");
}

// Narrowing is all or nothing: one character without a form in the wanted charset, or an odd
// length, leaves a null pointer and code 0. Empty text does fit and yields a non-null result of
// length 0. For Latin-1 the euro sign is let through as byte A4.
TEST(Xstring, Shrink) {
  struct {
    std::string ucs2;
    int wanted;
    bool fits;
    std::string want;
  } cases[] = {
      {"\x03\x94\x00\x78"s, 1, true, "\x10x"},
      {"\x04\x16"s, 1, false, ""},
      {"\x00\xE1"s, 1, false, ""},
      {"\x20\xAC\x00{"s, 1, true, "\x1B\x65\x1B\x28"},
      {"\xFF\xFE\x41\x00"s, 1, true, "A"},
      {"\x00\xE1\x20\xAC"s, 3, true, "\xE1\xA4"},
      {"\x03\x94"s, 3, false, ""},
      {"\xD8\x3D\xDE\x00"s, 3, false, ""},
      {""s, 3, true, ""},
      {"\x00\x41\x00"s, 3, false, ""},  // odd length
      {"\x00\x41"s, 4, false, ""},
  };
  for (const auto &c : cases) {
    char *out = nullptr;
    int len = -1, code = 0;
    xstrshrink(c.ucs2.data(), static_cast<int>(c.ucs2.size()), &out, &len, c.wanted, &code);
    if (!c.fits) {
      EXPECT_EQ(out, nullptr) << c.wanted << " " << c.ucs2;
      EXPECT_EQ(code, 0);
      continue;
    }
    ASSERT_NE(out, nullptr) << c.wanted << " " << c.ucs2;
    EXPECT_EQ(std::string(out, static_cast<size_t>(len)), c.want);
    EXPECT_EQ(code, c.wanted);
    // The caller owns a successful result and releases it with ovk_free; the cases that do not fit
    // leave nothing to free.
    ovk_free(out);
  }
}

TEST(Xstring, ReadersAndForeach) {
  // Six-byte forms put the first continuation byte's low bits at the top.
  EXPECT_EQ(read_all("\xFC\x84\x80\x80\x80\x80", get_utf8), std::vector<int>{0x4000000});
  // The second byte contributes its low six bits: 0x88 gives 8, and 8 << 18 is 0x200000.
  EXPECT_EQ(read_all("\xF8\x88\x80\x80\x80", get_utf8), std::vector<int>{0x200000});
  EXPECT_EQ(read_all("\xFE\x81\x80\x80\x80\x80\x81", get_utf8), std::vector<int>{0x40000001});
  // The UTF-8 reader passes a lone surrogate through as it stands, while a byte-order mark, as in
  // the next case, is skipped.
  EXPECT_EQ(read_all("\xED\xA0\x80", get_utf8), std::vector<int>{0xD800});
  EXPECT_EQ(read_all("\xEF\xBB\xBF", get_utf8), std::vector<int>{});
  EXPECT_EQ(read_all("", get_ucs2), std::vector<int>{});
  conv_t c;
  conv_init(&c, nullptr, 4);
  EXPECT_EQ(get_ucs2(&c), -1);
  EXPECT_EQ(get_utf8(&c), -1);
  EXPECT_EQ(get_utf8(nullptr), -1);

  std::vector<int> seen;
  // The mark selects little-endian, so 3D D8 00 DE is the pair D83D DE00 and arrives as one call
  // with 0x1F600. The last argument is handed to the callback untouched.
  ucs2_foreach(
      "\xFF\xFE\x3D\xD8\x00\xDE\x41\x00", 8,
      [](void *o, int cp) { static_cast<std::vector<int> *>(o)->push_back(cp); }, &seen);
  EXPECT_EQ(seen, (std::vector<int>{0x1F600, 'A'}));
  ucs2_foreach("\x00\x41", 2, nullptr, &seen);
  ucs2_foreach(
      nullptr, 2, [](void *, int) { FAIL(); }, nullptr);
}

// A character without a form appends nothing here, not a blank as in the whole-text conversions.
// "@" is GSM code 0, so its expected text is one zero byte, which differs from the empty text of
// 0xE1.
TEST(Xstring, SingleCharacterAppends) {
  struct {
    int cp;
    std::string utf8, utf16, gsm;
  } cases[] = {
      {'A', "A"s, "\0A"s, "A"s},
      {'@', "@"s, "\0@"s, "\0"s},
      {'{', "{"s, "\0{"s, "\x1B\x28"s},
      {0xE9, "\xC3\xA9"s, "\x00\xE9"s, "\x05"s},
      {0xE1, "\xC3\xA1"s, "\x00\xE1"s, ""s},
      {0xA0, "\xC2\xA0"s, "\x00\xA0"s, " "s},
      {0x394, "\xCE\x94"s, "\x03\x94"s, "\x10"s},
      {0x3A9, "\xCE\xA9"s, "\x03\xA9"s, "\x15"s},
      {0x416, "\xD0\x96"s, "\x04\x16"s, ""s},
      {0x20AC, "\xE2\x82\xAC"s, "\x20\xAC"s, "\x1B\x65"s},
      {0x1F600, "\xF0\x9F\x98\x80"s, "\xD8\x3D\xDE\x00"s, ""s},
      {0x20000, "\xF0\xA0\x80\x80"s, "\xD8\x40\xDC\x00"s, ""s},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"s, "\xDB\xFF\xDF\xFF"s, ""s},
      {0x110000, ""s, ""s, ""s},
      {-5, ""s, ""s, ""s},
  };
  for (const auto &c : cases) {
    kyt::Vbuf u8, u16, gsm;
    vbuf_append_utf8(u8.get(), c.cp);
    vbuf_append_utf16(u16.get(), c.cp);
    const int len = vbuf_append_gsm7(gsm.get(), c.cp);
    EXPECT_EQ(u8.str(), c.utf8) << std::hex << c.cp;
    EXPECT_EQ(u16.str(), c.utf16) << std::hex << c.cp;
    EXPECT_EQ(gsm.str(), c.gsm) << std::hex << c.cp;
    // The return value counts bytes, not characters: 2 for "{", which needs the escape, and 0 when
    // nothing was appended.
    EXPECT_EQ(len, static_cast<int>(c.gsm.size()));
  }
  EXPECT_EQ(vbuf_append_utf8(nullptr, 'a'), 0);
  EXPECT_EQ(vbuf_append_utf16(nullptr, 'a'), 0);
  EXPECT_EQ(vbuf_append_gsm7(nullptr, 'a'), 0);
}

}  // namespace

// An encoder asked to read text that lies in its own output buffer (a caller converting or
// escaping a buffer onto itself) must read the text as it was, although appending moves the
// storage: AddressSanitizer reports the read of the freed block otherwise.
TEST(Xstring, EncodersReadASourceInsideTheirOutput) {
  using Encoder = void (*)(const void *, int, vbuf_t *);
  // Functions that already have this signature are listed directly. The lambdas fix a replacement
  // or charset, or reorder the arguments, and must stay without captures to convert to a plain
  // function pointer.
  const std::vector<std::pair<const char *, Encoder>> encoders = {
      {"latin1 to gsm",
       [](const void *t, int n, vbuf_t *o) { conv_iso88591_to_gsm(t, n, o, '?'); }},
      {"7bit to gsm", [](const void *t, int n, vbuf_t *o) { conv_7bit_to_gsm(t, n, o, '?'); }},
      {"gsm to latin1",
       [](const void *t, int n, vbuf_t *o) { conv_gsm_to_iso88591(t, n, o, '?'); }},
      {"gsm to ucs2", conv_gsm_to_ucs2},
      {"latin1 to ucs2", conv_latin1_to_ucs2},
      {"ucs2 to latin1", conv_ucs2_to_latin1},
      {"ucs2 to utf8", conv_ucs2_to_utf8},
      {"utf8 to ucs2", conv_utf8_to_ucs2},
      {"utf8 to latin1",
       [](const void *t, int n, vbuf_t *o) { conv_utf8_to_latin1(t, n, o, '?'); }},
      {"utf8 to gsm", [](const void *t, int n, vbuf_t *o) { conv_utf8_to_gsm(t, n, o, '?'); }},
      {"charset latin1 to utf8",
       [](const void *t, int n, vbuf_t *o) {
         xstrcharset2(t, n, CHARSET_LATIN1, CHARSET_UTF8, o);
       }},
      {"json", [](const void *t, int n, vbuf_t *o) { vbuf_append_json(o, t, n); }},
      {"json from ucs2",
       [](const void *t, int n, vbuf_t *o) { vbuf_append_json_from_ucs2(o, t, n); }},
      {"cdata from ucs2",
       [](const void *t, int n, vbuf_t *o) { vbuf_append_ucs2_cdata2(o, t, n); }},
      {"base64", [](const void *t, int n, vbuf_t *o) { xsto64(t, n, o); }},
      {"quoted-printable", [](const void *t, int n, vbuf_t *o) { xtoqp(t, n, o); }},
  };
  std::string text;
  // Alternates E9 with lower-case letters. The length is even, so the encoders that read UCS-2 see
  // whole units.
  for (int i = 0; i < 120; i++) text += static_cast<char>(i % 2 ? 'a' + i % 26 : 0xE9);
  for (const auto &[name, encode] : encoders) {
    // Both buffers start with the same text, so the results may differ only through where the
    // source lies: outside the output for expected, inside it for self.
    kyt::Vbuf expected(text), self(text);
    encode(text.data(), static_cast<int>(text.size()), expected.get());
    // Every encoder appends at least as much as the text, so the storage moves.
    encode(self.data(), self.len(), self.get());
    EXPECT_EQ(self.view(), expected.view()) << name;
  }
  kyt::Vbuf b64("aGVsbG8gd29ybGQgaGVsbG8gd29ybGQ="), q("caf=E9 au lait=3D");
  // The encoded texts are copied beforehand because decoding appends to the very buffers that hold
  // them. The decoders get no length, so they must find the end of the text before their own
  // output overwrites its terminator.
  const std::string b64text = b64.str(), qtext = q.str();
  xsfrom64(b64.c_str(), b64.get());
  xfromqp(q.c_str(), q.get(), 0);
  EXPECT_EQ(b64.view(), b64text + "hello world hello world");
  EXPECT_EQ(q.view(), qtext + "caf\xE9 au lait=");
}
