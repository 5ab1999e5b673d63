/*
 * Pins down the string helpers by handing them literals and comparing the text, pointer or number
 * that comes back. The tests share no state, so each can run alone. Null, empty and blank input is
 * tried beside ordinary text, because callers may rely on those results. Where a helper could pass
 * by leaving its output untouched, the output is first filled with a value the check would reject.
 */
#include "foundation/strutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Strutil, CopiesAndTrims) {
  char out[64];
  xtolower("AbC-Ä1", out);
  EXPECT_STREQ(out, "abc-Ä1");
  xtoupper("AbC-ä1", out);
  EXPECT_STREQ(out, "ABC-ä1");
  xtolower(nullptr, out);
  EXPECT_STREQ(out, "");
  xtoupper("x", nullptr);
  xtrim(" \t\r\n\v\fa b \n", out);
  EXPECT_STREQ(out, "a b");
  xtrim(" \t ", out);
  EXPECT_STREQ(out, "");
  xtrim(nullptr, out);
  EXPECT_STREQ(out, "");
  char text[] = "  a \t b\t  ";
  left_justify(text);
  EXPECT_STREQ(text, "a \t b\t");
  char blanks[] = "   ";
  left_justify(blanks);
  EXPECT_STREQ(blanks, "");
  left_justify(nullptr);
  // Source and destination are the same buffer here, so the trim must cope with its text moving
  // forward over itself.
  std::strcpy(out, "  trimmed in place ");
  xtrim(out, out);
  EXPECT_STREQ(out, "trimmed in place");

  // A bounded copy keeps what fits with its NUL and writes nothing past `size`.
  char small[5] = {'x', 'x', 'x', 'x', 'x'};
  xstrcopy(small, 4, "abcdef");
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(small[4], 'x');
  xstrcopy(small, sizeof small, "ab");
  EXPECT_STREQ(small, "ab");
  xstrcopy(small, sizeof small, nullptr);
  EXPECT_STREQ(small, "");
  // The buffer already reads as empty, so a first byte is planted to prove that size 1 still
  // writes the NUL.
  small[0] = 'y';
  xstrcopy(small, 1, "abc");
  EXPECT_STREQ(small, "");
  small[0] = 'z';
  xstrcopy(small, 0, "abc");
  EXPECT_EQ(small[0], 'z');
}

TEST(Strutil, Scanning) {
  const char *t = " \t\nword";
  EXPECT_EQ(skip_space(t), t + 3);
  EXPECT_STREQ(skip_space("   "), "");
  EXPECT_EQ(skip_space(nullptr), nullptr);

  char word[32];
  const char *line = "key=value=more";
  // Only the first separator splits: the word is "key" and the result points at "value=more", four
  // characters in.
  const char *rest = xsgetword(line, '=', word);
  EXPECT_STREQ(word, "key");
  EXPECT_EQ(rest, line + 4);
  EXPECT_EQ(xsgetword("alone", '=', word), nullptr);
  EXPECT_STREQ(word, "alone");
  EXPECT_STREQ(xsgetword("=x", '=', word), "x");
  EXPECT_STREQ(word, "");
  EXPECT_EQ(xsgetword(nullptr, '=', word), nullptr);
  EXPECT_EQ(xsgetword("a=b", '=', nullptr), nullptr);

  int s = -1, e = -1;
  // The range 2 to 9 covers "  cd \t "; trimming both ends leaves "cd" at 4 and 5, with the end
  // index 6 exclusive.
  xstrclean("ab  cd \t ef", 2, 9, &s, &e);
  EXPECT_EQ(s, 4);
  EXPECT_EQ(e, 6);
  xstrclean("    ", 0, 4, &s, &e);
  EXPECT_EQ(s, e);
  xstrclean("x", 0, 1, nullptr, &e);
  EXPECT_EQ(e, 1);
}

TEST(Strutil, Ranges) {
  struct {
    const char *text;
    long low, high;
  } cases[] = {{"10-20", 10, 20}, {"0x10", 16, 16}, {"7", 7, 7},    {"010-0x1F", 8, 31},
               {"-5", 0, 5},      {"5-", 5, 0},     {nullptr, 0, 0}};
  for (const auto &c : cases) {
    long low = -1, high = -1;
    xparse_range(c.text, &low, &high);
    EXPECT_EQ(low, c.low) << (c.text ? c.text : "(null)");
    EXPECT_EQ(high, c.high) << (c.text ? c.text : "(null)");
  }
  long high = 0;
  xparse_range("3-4", nullptr, &high);
  EXPECT_EQ(high, 4);
}

TEST(Strutil, Predicates) {
  EXPECT_STREQ(xgetnotnull(nullptr), "");
  EXPECT_STREQ(xgetnotnull("x"), "x");
  // The std::string keeps the literal's closing NUL out of the loop.
  for (char c : std::string("*?[]")) EXPECT_EQ(xstr_iswildcardchar(c), 1);
  EXPECT_EQ(xstr_iswildcardchar('a'), 0);
  EXPECT_EQ(xstr_containswildcard("ab[c"), 1);
  EXPECT_EQ(xstr_containswildcard("abc"), 0);
  EXPECT_EQ(xstr_containswildcard(nullptr), 0);
  EXPECT_EQ(string_ends_with("abc", "bc"), 1);
  // A suffix must be shorter than the text, so a full match gives 0.
  EXPECT_EQ(string_ends_with("abc", "abc"), 0);
  EXPECT_EQ(string_ends_with("abc", ""), 1);
  EXPECT_EQ(string_ends_with("abc", "xbc"), 0);
  EXPECT_EQ(string_ends_with(nullptr, "x"), 0);
  EXPECT_EQ(string_equals("submit_sm", "submit", 6), 1);
  // The count must equal the second text's length: "submit_" has seven characters, not six.
  EXPECT_EQ(string_equals("submit_sm", "submit_", 6), 0);
  EXPECT_EQ(string_equals("sub", "submit", 6), 0);
  EXPECT_EQ(string_equals(nullptr, "a", 1), 0);
  char a[] = "same";
  EXPECT_EQ(string_compare(a, "same"), 1);
  EXPECT_EQ(string_compare(a, "other"), 0);
  EXPECT_EQ(string_compare(nullptr, "same"), 0);
}

}  // namespace
