/*
 * Checks the Punycode encoder and decoder against the published samples of RFC 3492 and against
 * each other. Each sample pairs a text with its expected encoding; small helpers turn the text
 * into the code point and flag arrays that the C functions take, and the sample is then encoded
 * and decoded with and without case flags. A second test gives the functions too little room,
 * malformed text and numbers too large, and expects the matching status. The size arguments work
 * both ways: the caller sets the room, and a successful call leaves the length there.
 */
#include "foundation/punycode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The samples of RFC 3492 section 7.1. Upper-case characters of the RFC's annotation ask for
// upper case; in (I) the first Cyrillic letter is so marked, which shows as the "D" of its output.
struct Sample {
  std::u32string text;
  std::string encoded;
  // An index into text, counted in code points. The default equals no index, so samples that leave
  // it out get flags for their ASCII capitals alone.
  size_t flagged = SIZE_MAX;  // a non-basic character the RFC marks upper case
};

const Sample samples[] = {
    {U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628"
     U"\u064A\u061F",
     "egbpdaj6bu4bxfgehfvwxn"},
    {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
    {U"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587", "ihqwctvzc91f659drss3x8bo0yb"},
    {U"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a"},
    {U"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1\u05E8"
     U"\u05D9\u05DD\u05E2\u05D1\u05E8\u05D9\u05EA",
     "4dbcagdahymbxekheh6e0a7fei0b"},
    {U"\u092F\u0939\u0932\u094B\u0917\u0939\u093F\u0928\u094D\u0926\u0940\u0915\u094D\u092F\u094B"
     U"\u0902\u0928\u0939\u0940\u0902\u092C\u094B\u0932\u0938\u0915\u0924\u0947\u0939\u0948\u0902",
     "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
    {U"\u306A\u305C\u307F\u3093\u306A\u65E5\u672C\u8A9E\u3092\u8A71\u3057\u3066\u304F\u308C\u306A"
     U"\u3044\u306E\u304B",
     "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
    {U"\uC138\uACC4\uC758\uBAA8\uB4E0\uC0AC\uB78C\uB4E4\uC774\uD55C\uAD6D\uC5B4\uB97C\uC774\uD574"
     U"\uD55C\uB2E4\uBA74\uC5BC\uB9C8\uB098\uC88B\uC744\uAE4C",
     "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"},
    {U"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433\u043E"
     U"\u0432\u043E\u0440\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
     "b1abfaaepdrnnbgefbaDotcwatmq2g4l", 0},
    {U"Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol",
     "PorqunopuedensimplementehablarenEspaol-fmd56a"},
    {U"T\u1EA1isaoh\u1ECDkh\u00F4ngth\u1EC3ch\u1EC9n\u00F3iti\u1EBFngVi\u1EC7t",
     "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
    {U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
    {U"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS",
     "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
    {U"Hello-Another-Way-\u305D\u308C\u305E\u308C\u306E\u5834\u6240",
     "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
    {U"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B\u0032", "2-u9tlzr9756bt3uc0v"},
    {U"Maji\u3067Koi\u3059\u308B5\u79D2\u524D", "MajiKoi5-783gue6qz075azm5e"},
    {U"\u30D1\u30D5\u30A3\u30FCde\u30EB\u30F3\u30D0", "de-jg4avhby1noc0d"},
    {U"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp"},
    {U"-> $1.00 <-", "-> $1.00 <--"},
};

std::vector<punycode_uint> points(const std::u32string &s) { return {s.begin(), s.end()}; }

// Gives one flag per code point, so the result is as long as the array from points(). For the
// sample encoded as 3B-ww4c5e180e575a65lsy2b only index 2, the B, is set.
std::vector<unsigned char> flags_of(const Sample &s) {
  std::vector<unsigned char> flags;
  for (size_t i = 0; i < s.text.size(); i++) {
    flags.push_back((s.text[i] >= 'A' && s.text[i] <= 'Z') || i == s.flagged);
  }
  return flags;
}

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

TEST(Punycode, Rfc3492Samples) {
  for (const Sample &s : samples) {
    const auto in = points(s.text);
    const auto flags = flags_of(s);
    char out[128];
    // Room on the way in, length on the way out, so it has to be set again before the next call.
    punycode_uint len = sizeof out;
    ASSERT_EQ(
        punycode_encode(static_cast<punycode_uint>(in.size()), in.data(), flags.data(), &len, out),
        punycode_success);
    EXPECT_EQ(std::string(out, len), s.encoded);

    // Without case flags basic characters stay as given and the digits are lower case.
    len = sizeof out;
    ASSERT_EQ(punycode_encode(static_cast<punycode_uint>(in.size()), in.data(), nullptr, &len, out),
              punycode_success);
    // The flagged Cyrillic letter now yields "d" where the sample has "D"; lowering both sides
    // removes that difference.
    EXPECT_EQ(lower(std::string(out, len)), lower(s.encoded));

    punycode_uint decoded[128];
    unsigned char decoded_flags[128];
    punycode_uint count = 128;
    ASSERT_EQ(punycode_decode(static_cast<punycode_uint>(s.encoded.size()), s.encoded.data(),
                              &count, decoded, decoded_flags),
              punycode_success)
        << s.encoded;
    // Decoding has to restore the exact code points, and the flags as well: capitals among the
    // basic characters, and the marked letter from the case of its digits.
    EXPECT_EQ(std::vector<punycode_uint>(decoded, decoded + count), in) << s.encoded;
    EXPECT_EQ(std::vector<unsigned char>(decoded_flags, decoded_flags + count), flags);
    // The previous call left the length of the text here, so the full room is restored. The null
    // argument shows that flags are optional for the decoder too.
    count = 128;
    ASSERT_EQ(punycode_decode(static_cast<punycode_uint>(s.encoded.size()), s.encoded.data(),
                              &count, decoded, nullptr),
              punycode_success);
  }
}

TEST(Punycode, Failures) {
  const auto in = points(U"b\u00FCcher");
  char out[16];
  punycode_uint len = sizeof out;
  ASSERT_EQ(punycode_encode(6, in.data(), nullptr, &len, out), punycode_success);
  EXPECT_EQ(std::string(out, len), "bcher-kva");
  // The encoded form has 9 characters, so every room from 0 to 8 must be refused, however much of
  // the output would fit.
  for (punycode_uint room = 0; room < 9; room++) {
    len = room;
    EXPECT_EQ(punycode_encode(6, in.data(), nullptr, &len, out), punycode_big_output) << room;
  }
  // The step from 0x80 up to 0xFFFFFFFF is multiplied by the number of insertion positions, here
  // 2, which no longer fits in 32 bits.
  const punycode_uint huge[] = {0x80, 0xFFFFFFFF, 0xFFFFFFFF};
  len = sizeof out;
  EXPECT_EQ(punycode_encode(3, huge, nullptr, &len, out), punycode_overflow);

  // The bad inputs are a non-basic byte before the delimiter, a character that is no digit, and a
  // number that stops while more digits are due. In the overflow case each 9 is the highest digit,
  // 35, so the number never ends and grows until it no longer fits.
  struct {
    const char *text;
    punycode_status status;
  } cases[] = {
      {"bcher-kva", punycode_success},    {"b\xC3\xBC-kva", punycode_bad_input},
      {"bcher-kv!", punycode_bad_input},  {"bcher-k", punycode_bad_input},  // truncated number
      {"99999999999", punycode_overflow}, {"", punycode_success},
  };
  for (const auto &c : cases) {
    punycode_uint decoded[16];
    punycode_uint count = 16;
    EXPECT_EQ(punycode_decode(static_cast<punycode_uint>(std::string(c.text).size()), c.text,
                              &count, decoded, nullptr),
              c.status)
        << c.text;
  }
  // "bcher-kva" decodes to 6 code points; its 5 basic characters alone already exceed the room of
  // 4.
  punycode_uint decoded[4];
  punycode_uint count = 4;
  EXPECT_EQ(punycode_decode(9, "bcher-kva", &count, decoded, nullptr), punycode_big_output);
}

}  // namespace
