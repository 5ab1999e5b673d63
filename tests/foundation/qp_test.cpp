/*
 * Checks quoted-printable encoding and decoding, first with tables of single rules, then against
 * Python's quopri module as an independent implementation. The helpers wrap the C functions, which
 * write into a buffer, so that tests can compare plain strings. The comparison with Python sends
 * many random texts through one process, separated by NUL bytes, once in each direction.
 */
#include "foundation/qp.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <kyt/vbuftype.h>
#include "foundation/vbuf.h"
#include "support/process.h"

namespace {

using kyt::test::kDebianPython;
using kyt::test::run_process;
using namespace std::string_literals;

std::string encode(const std::string &in) {
  kyt::Vbuf b;
  xtoqp(in.data(), static_cast<int>(in.size()), b.get());
  return b.str();
}

// The input is passed as a C string, so it ends at its first NUL byte; a nonzero header makes "_"
// a blank.
std::string decode(const std::string &in, int header = 0) {
  kyt::Vbuf b;
  xfromqp(in.c_str(), b.get(), header);
  return b.str();
}

// Drops the CR of each CR LF. Every pass erases one character, so the loop ends.
std::string lf(std::string s) {
  for (size_t i; (i = s.find("\r\n")) != std::string::npos;) s.erase(i, 1);
  return s;
}

// Text that does not end with a line end gets a closing "=", a soft break that decodes to nothing.
// A blank before a line end is followed by a soft break, so that no line ends in a blank. For the
// length, 71 letters and "=3D" make 74 characters, and the soft break's "=" is the 75th.
TEST(Qp, EncodeRules) {
  struct {
    std::string in, want;
  } cases[] = {
      {"a=b", "a=3Db="},
      {"x \ny", "x =\r\n\r\ny="},
      {"x\t\ny", "x\t=\r\n\r\ny="},
      {"l1\nFrom here", "l1\r\n=46rom here="},
      {"From here", "From here="},  // not on the first line
      {"a\r\nb", "a\r\nb="},
      {"a\rb", "a\rb="},
      {".\n.x", "=2E\r\n=2Ex="},
      {"\x01\x7F\xE9~", "=01=7F=E9~="},
      {"a\n", "a\r\n"},
      {"", ""},
      {std::string(73, 'a'), std::string(73, 'a') + "=\r\n"},
      {std::string(74, 'a'), std::string(73, 'a') + "=\r\na="},
      {std::string(71, 'a') + "==", std::string(71, 'a') + "=3D=\r\n=3D="},
  };
  for (const auto &c : cases) EXPECT_EQ(encode(c.in), c.want) << c.in;
}

// A malformed escape such as "=4g" becomes a NUL byte, which is why that expected string needs its
// length kept by the s suffix. An escape cut off by the end of the text is dropped.
TEST(Qp, DecodeRules) {
  struct {
    std::string in;
    int header;
    std::string want;
  } cases[] = {
      {"a=3Db=\r\nc", 0, "a=bc"}, {"a=\nb", 0, "ab"}, {"a=\rb", 0, "ab"},
      {"a_b", 1, "a b"},          {"a_b", 0, "a_b"},  {"=4g=41", 0, "\x00\x41"s},
      {"ab=4", 0, "ab"},          {"ab=", 0, "ab"},   {"=e9=E9", 0, "\xE9\xE9"},
  };
  for (const auto &c : cases) EXPECT_EQ(decode(c.in, c.header), c.want) << c.in;
  kyt::Vbuf b;
  EXPECT_EQ(xfromqp(nullptr, b.get(), 0), 0);
  EXPECT_EQ(xtoqp(nullptr, 2, b.get()), 0);
  EXPECT_EQ(xfromqp("a", nullptr, 0), 0);
}

// Mixed texts of blanks, line ends, "From ", dots, "=", controls and 8-bit bytes: Python's quopri
// decodes what we encode to the text with LF line ends as CR LF, and we decode what quopri encodes.
TEST(Qp, AgreesWithPython) {
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(6);
  const std::vector<std::string> pieces = {"From ", ".",     " ",    "\t",   "\n", "\r\n", "=",
                                           "x",     "word ", "\xE9", "\x01", "~",  "_"};
  std::vector<std::string> texts;
  for (int i = 0; i < 40; i++) {
    std::string t;
    const int n = static_cast<int>(rng() % 120);
    for (int k = 0; k < n; k++) t += pieces[rng() % pieces.size()];
    texts.push_back(t);
  }
  std::string batch, raw;
  for (const std::string &t : texts) {
    // No piece contains a NUL byte, so NUL can separate the texts. The scripts drop the empty
    // element that split leaves after the last one.
    batch += encode(t) + '\0';
    raw += t + '\0';
  }
  const auto r = run_process({kDebianPython, "-c",
                              "import sys, quopri\n"
                              "for d in sys.stdin.buffer.read().split(b'\\0')[:-1]:\n"
                              "  sys.stdout.buffer.write(quopri.decodestring(d) + b'\\0')\n"},
                             batch);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want;
  for (const std::string &t : texts) {
    for (size_t i = 0; i < t.size(); i++) {
      // A bare LF is expected back as CR LF; one that already follows a CR must not gain a second.
      if (t[i] == '\n' && (i == 0 || t[i - 1] != '\r')) want += '\r';
      want += t[i];
    }
    want += '\0';
  }
  EXPECT_EQ(r.out, want);

  const auto py = run_process({kDebianPython, "-c",
                               "import sys, quopri\n"
                               "for d in sys.stdin.buffer.read().split(b'\\0')[:-1]:\n"
                               "  sys.stdout.buffer.write(quopri.encodestring(d) + b'\\0')\n"},
                              raw);
  ASSERT_EQ(py.status, 0) << py.err;
  size_t pos = 0;
  for (const std::string &t : texts) {
    const size_t end = py.out.find('\0', pos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(lf(decode(py.out.substr(pos, end - pos))), lf(t));  // quopri picks one line end
    pos = end + 1;
  }
}

}  // namespace
