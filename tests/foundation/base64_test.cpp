/*
 * Checks the base64 encoders and decoder against Python's base64 module, then against fixed
 * vectors and odd input. Random byte strings go through both encoders; Python decodes the line
 * form and produces its own unbroken form for comparison, and our decoder reads both forms back.
 * The two small helpers wrap the buffer interface so that the tests can work with strings.
 */
#include "foundation/base64.h"

#include <gtest/gtest.h>

#include <random>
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

// The length is passed along, so input with zero bytes is encoded whole.
std::string to64(const std::string &in, int (*encode)(const void *, int, vbuf_t *)) {
  kyt::Vbuf b;
  encode(in.data(), static_cast<int>(in.size()), b.get());
  return b.str();
}

std::string from64(const std::string &text) {
  kyt::Vbuf b;
  xsfrom64(text.c_str(), b.get());
  return b.str();
}

std::vector<std::string> random_inputs() {
  std::mt19937 rng(6);
  std::vector<std::string> inputs;
  // 54 bytes make exactly one line of 72 characters (54 / 3 * 4), so the lengths sit just below,
  // on and above one and two full lines, besides the short ones that need padding.
  for (int n : {0, 1, 2, 3, 4, 5, 53, 54, 55, 107, 108, 109, 200, 1000}) {
    std::string s(static_cast<size_t>(n), '\0');
    for (char &c : s) c = static_cast<char>(rng());
    inputs.push_back(s);
  }
  return inputs;
}

// The unbroken form is byte for byte Python's b64encode; the line form is the same cut into lines
// of 72 with CR LF after each full line; Python's decoder reads the line form back.
TEST(Base64, AgreesWithPython) {
  const std::vector<std::string> inputs = random_inputs();
  std::string batch;
  // A zero byte cannot occur in base64 text, so it separates the encodings even though they
  // contain line breaks. The script drops the empty piece after the last one.
  for (const std::string &in : inputs) batch += to64(in, xsto64) + '\0';
  const auto r = run_process({kDebianPython, "-c",
                              "import sys, base64\n"
                              "data = sys.stdin.buffer.read().split(b'\\0')[:-1]\n"
                              "for d in data: print(base64.decodebytes(d).hex())\n"
                              "print('--')\n"},
                             batch);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want;
  for (const std::string &in : inputs) want += hex_lower(in) + '\n';
  EXPECT_EQ(r.out, want + "--\n");

  std::string hexes;
  // The leading x keeps the empty input visible: a blank line would vanish in Python's split().
  // The script cuts it off again with h[1:].
  for (const std::string &in : inputs) hexes += 'x' + hex_lower(in) + '\n';
  const auto py = run_process({kDebianPython, "-c",
                               "import sys, base64\n"
                               "for h in sys.stdin.read().split():\n"
                               "  print(base64.b64encode(bytes.fromhex(h[1:])).decode())\n"},
                              hexes);
  ASSERT_EQ(py.status, 0) << py.err;
  std::string ours;
  for (const std::string &in : inputs) {
    const std::string one = to64(in, xsto64_oneline);
    ours += one + '\n';
    std::string lines;
    for (size_t i = 0; i < one.size(); i += 72) {
      lines += one.substr(i, 72);
      // A full line gets its CR LF even when nothing follows: 54 bytes give 72 characters plus a
      // line break, while 55 bytes give one full line and then 4 characters without a break.
      if (i + 72 <= one.size()) lines += "\r\n";
    }
    EXPECT_EQ(to64(in, xsto64), lines) << in.size();
    EXPECT_EQ(from64(lines), in) << in.size();
    EXPECT_EQ(from64(one), in) << in.size();
  }
  EXPECT_EQ(py.out, ours);
}

TEST(Base64, Rfc4648VectorsAndDecoding) {
  const char *vectors[][2] = {{"", ""},
                              {"f", "Zg=="},
                              {"fo", "Zm8="},
                              {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};
  for (const auto &v : vectors) {
    EXPECT_EQ(to64(v[0], xsto64_oneline), v[1]);
    EXPECT_EQ(from64(v[1]), v[0]);
  }
  EXPECT_EQ(to64(std::string(54, 'a'), xsto64).size(), 74u);
  // A character outside the alphabet counts as 63, and so does a blank inside a group: in "Zm 9v"
  // the third byte is built from 63 and 61, (63 & 3) << 6 | 61 = 0xFD.
  struct {
    const char *text;
    std::string want;
  } cases[] = {
      {"Zm9v\r\nYmFy", "foobar"},
      {"  Zm9v\tYmFy\n", "foobar"},
      {"Zm9vYg==Zm9v", "foob"},  // decoding stops at the first "="
      {"Zm9vY", "foo"},          // a lone last character gives nothing
      {"Zm9vYmE", "fooba"},
      {"Zm 9v", "fo\xFD"s},    // white space inside a group is not skipped
      {"Zm9\xC3", "fo\x7F"s},  // outside the alphabet: treated as "/", never read out of bounds
  };
  for (const auto &c : cases) EXPECT_EQ(from64(c.text), c.want) << c.text;
  EXPECT_EQ(char64('A'), 0);
  EXPECT_EQ(char64('/'), 63);
  EXPECT_EQ(char64('='), -1);
  EXPECT_EQ(char64(0xC3), -1);
  // -61 is the byte 0xC3 as a signed char, so both ways of passing it must give the same answer.
  EXPECT_EQ(char64(-61), -1);
  kyt::Vbuf b;
  EXPECT_EQ(xsfrom64(nullptr, b.get()), 0);
  EXPECT_EQ(xsto64(nullptr, 3, b.get()), 0);
  EXPECT_EQ(xsfrom64("Zg==", nullptr), 0);
}

}  // namespace
