/*
 * Checks the regular-expression matcher and the wildcard matcher, each against a table of expected
 * results and against an independent implementation. One table of grammar cases serves two tests:
 * the first compares it with the matcher directly, the second feeds the same cases to the
 * pcre2test program and compares the parsed output. The wildcard function is compared with fnmatch
 * on generated patterns. The remaining tests cover failed set-ups, reuse of a matcher, the host
 * and port helpers, and the limits on backtracking.
 */
#include "foundation/matcher.h"

// pcre2.h requires this to be defined before it is included; 8 selects the functions for 8-bit
// strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <pcre2.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/pcre2test.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

// The grammars as the list files' formats define them, written out here so that a change to the
// module's own shows; pcre2test sees these.
const char *const kGrammars[REGEXP_MATCHER_COUNT] = {
    "([^\t]+)(\\s+(OK|LOG|REJECT)(\\s+([^\\s]+))?)?|\\s*$",
    "(\\[([^]]+)\\]|([^:]+))(:([0-9a-z-+]+))?",
    "([^\\s]+)\\s+([^\\s]+)\\s*|^>\\s*|\\s*$",
    "([%><])?\\s*([^\\s]+)|\\s*$",
    "((!)([^\\s]+)\\s*(.*))|(([%><@?])?\\s*([^\\s!]+)\\s+([^\\s]+)\\s*(.*))|\\s*$",
    "([^\\s]+)\\s+([^\\s]+)\\s*(.*)|\\s*$",
    "([^\\s]+)\\s+([^\\s]+)|\\s*$",
    "([^\\s]+)\\s+(.+)|\\s*$",
    "\\s*([^\\s]+)\\s*=\\s*(.*\\S)\\s*|\\s*$",
    "\\s*([^\\s]+)\\s*=\\s*([^;\\s]+)\\s*(;\\s*(.+)?)?",
    "\\s*([^,\\s]+)[,\\s]*",
    "([^;\\s]+)\\s*(;\\s*(.+)?)?",
};

struct Case {
  int grammar;
  std::string text;
  // As in PCRE2, one more than the highest group that took part, or -1 for no match. "[::1]:8080"
  // gives 6 because group 5 holds the port, although group 3 was skipped.
  int rc;
  std::map<int, std::string> groups;  // groups readers use ("" for one that must be empty)
};

const std::vector<Case> &cases() {
  // Built once, on the first call, and constant from then on, so pointers to its elements stay
  // valid. Several rows pin down which alternative wins: ">" alone matches a branch without groups
  // and returns 1, whereas "> x" is read as an ordinary pair of words. "123 conn1" returns 10
  // since the last group matches an empty text.
  static const std::vector<Case> all = {
      {REGEXP_MATCHER_ACLENTRY,
       "4917*\tREJECT\tspam",
       6,
       {{1, "4917*"}, {3, "REJECT"}, {5, "spam"}}},
      {REGEXP_MATCHER_ACLENTRY, "a b c", 2, {{0, "a b c"}, {1, "a b c"}}},
      {REGEXP_MATCHER_ACLENTRY, "", 1, {}},
      {REGEXP_MATCHER_HOST_PORT, "[::1]:8080", 6, {{2, "::1"}, {5, "8080"}}},
      {REGEXP_MATCHER_HOST_PORT, "example:smtp", 6, {{3, "example"}, {5, "smtp"}}},
      {REGEXP_MATCHER_HOST_PORT, "mail.example.org", 4, {{3, "mail.example.org"}}},
      {REGEXP_MATCHER_MAPPING_ENTRY, "123  456 ", 3, {{1, "123"}, {2, "456"}}},
      {REGEXP_MATCHER_MAPPING_ENTRY, ">", 1, {{0, ">"}, {1, ""}}},
      {REGEXP_MATCHER_MAPPING_ENTRY, "> x", 3, {{1, ">"}, {2, "x"}}},
      {REGEXP_MATCHER_MAPPING_ENTRY, "  ", 1, {{0, "  "}}},
      {REGEXP_MATCHER_MAPPING_ENTRY, "lonely", -1, {}},
      {REGEXP_MATCHER_ROUTE_PREFIX, "> 4917", 3, {{1, ">"}, {2, "4917"}}},
      {REGEXP_MATCHER_ROUTE_PREFIX, "4917", 3, {{1, ""}, {2, "4917"}}},
      {REGEXP_MATCHER_ROUTE_LIST,
       "!foo bar",
       5,
       {{1, "!foo bar"}, {2, "!"}, {3, "foo"}, {4, "bar"}}},
      {REGEXP_MATCHER_ROUTE_LIST,
       "> 123 conn1 x",
       10,
       {{5, "> 123 conn1 x"}, {6, ">"}, {7, "123"}, {8, "conn1"}, {9, "x"}}},
      {REGEXP_MATCHER_ROUTE_LIST,
       "123 conn1",
       10,
       {{2, ""}, {6, ""}, {7, "123"}, {8, "conn1"}, {9, ""}}},
      {REGEXP_MATCHER_USERLIST,
       "alice secret 10 extra",
       4,
       {{1, "alice"}, {2, "secret"}, {3, "10 extra"}}},
      {REGEXP_MATCHER_WORD_WORD, "a b c", 3, {{0, "a b"}, {1, "a"}, {2, "b"}}},
      {REGEXP_MATCHER_WORD_REST, "key  the rest ", 3, {{1, "key"}, {2, "the rest "}}},
      {REGEXP_MATCHER_KEY_EQ_VALUE, "  key = a b  ", 3, {{1, "key"}, {2, "a b"}}},
      {REGEXP_MATCHER_KEY_EQ_VALUE, "", 1, {}},
      {REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST,
       "charset = utf-8; q=1",
       5,
       {{1, "charset"}, {2, "utf-8"}, {3, "; q=1"}, {4, "q=1"}}},
      {REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST, "k=v", 3, {{1, "k"}, {2, "v"}}},
      {REGEXP_MATCHER_LIST_HEAD, "a, b c", 2, {{0, "a, "}, {1, "a"}}},
      {REGEXP_MATCHER_LIST_HEAD, ", ", -1, {}},
      {REGEXP_MATCHER_VALUE_SEMI_REST, "text/plain ;", 3, {{1, "text/plain"}, {2, ";"}}},
  };
  return all;
}

struct Matcher {
  regexp_matcher_t m{};
  // EXPECT is used because a constructor cannot contain a fatal gtest assertion. The destructor
  // releases the pattern even when an ASSERT leaves the test early.
  explicit Matcher(int grammar) { EXPECT_EQ(matcher_init(&m, grammar), 0); }
  ~Matcher() { matcher_destroy(&m); }
};

TEST(Matcher, GrammarTable) {
  for (int g = 0; g < REGEXP_MATCHER_COUNT; g++) {
    EXPECT_STREQ(matcher_grammar(g), kGrammars[g]) << "grammar " << g;
  }
  // The first number past the table has no grammar and yields null.
  EXPECT_EQ(matcher_grammar(REGEXP_MATCHER_COUNT), nullptr);
  for (const Case &c : cases()) {
    Matcher m(c.grammar);
    SCOPED_TRACE("grammar " + std::to_string(c.grammar) + " on `" + c.text + "'");
    // Fatal, since the groups are not worth comparing when the return code already differs.
    ASSERT_EQ(matcher_match(&m.m, c.text.c_str()), c.rc);
    for (const auto &[group, text] : c.groups) {
      EXPECT_STREQ(matcher_result(&m.m, group), text.c_str()) << "group " << group;
    }
  }
}

// pcre2test, PCRE2's own test driver, runs every case of the table: our compile and match
// options and group extraction must give what it gives.
TEST(Matcher, AgreesWithPcre2test) {
  kyt::test::TempDir dir;
  std::string script;
  std::vector<const Case *> sent;  // pcre2test cannot be given an empty subject line
  for (const Case &c : cases()) {
    if (c.text.empty()) continue;
    sent.push_back(&c);
    // The slash delimits the pattern, which works as long as no grammar contains one. The blank
    // line added after the subject ends the list of subjects, so that the next line is read as a
    // pattern.
    script += "/" + std::string(kGrammars[c.grammar]) + "/anchored\n";
    script += kyt::test::pcre2test_subject(c.text) + "\n\n";
  }
  kyt::test::write_file(dir.file("cases.txt"), script);
  // The -q option keeps the version banner out of the output that is parsed below.
  const auto result = kyt::test::run_process({"pcre2test", "-q", dir.file("cases.txt")});
  ASSERT_EQ(result.status, 0) << result.err;
  // Per subject: the groups printed after its echo ("<unset>" for a group that took no part),
  // or nothing after "No match".
  std::vector<std::vector<std::string>> printed;
  size_t pos = 0;
  while (pos < result.out.size()) {
    size_t eol = result.out.find('\n', pos);
    if (eol == std::string::npos) eol = result.out.size();
    const std::string line = result.out.substr(pos, eol - pos);
    pos = eol + 1;
    // An echoed subject starts a new entry. If "No match" follows, nothing is added, and the empty
    // entry later stands for a return code of -1.
    if (line.rfind("\\x", 0) == 0) {
      printed.emplace_back();
      continue;
    }
    const size_t digits = line.find_first_not_of(' ');
    const size_t colon = line.find(": ");
    // Accepts only lines of the form "number: text". In " 0: a b" the digits start at 1 and the
    // first non-digit is the colon at 2, so the line counts; echoed patterns and "No match" fall
    // through.
    if (printed.empty() || digits == std::string::npos || colon == std::string::npos ||
        line.find_first_not_of("0123456789", digits) != colon) {
      continue;
    }
    const std::string text = line.substr(colon + 2);
    // An unset group becomes an empty string because matcher_result gives the same for one.
    printed.back().push_back(text == "<unset>" ? "" : kyt::test::pcre2test_unescape(text));
  }
  // Must hold before the loop below, which pairs both lists by index.
  ASSERT_EQ(printed.size(), sent.size()) << result.out;
  for (size_t k = 0; k < sent.size(); k++) {
    const Case &c = *sent[k];
    SCOPED_TRACE("grammar " + std::to_string(c.grammar) + " on `" + c.text + "'");
    Matcher m(c.grammar);
    const int rc = matcher_match(&m.m, c.text.c_str());
    if (printed[k].empty()) {
      EXPECT_EQ(rc, -1);
      continue;
    }
    // pcre2test prints the groups from 0 up to the highest one that took part, so the number of
    // printed lines equals the return code.
    ASSERT_EQ(rc, static_cast<int>(printed[k].size()));
    for (int g = 0; g < rc; g++) EXPECT_EQ(matcher_result(&m.m, g), printed[k][g]) << g;
  }
}

TEST(Matcher, OwnPatternsAndFailures) {
  regexp_matcher_t m{};
  EXPECT_EQ(matcher_init(&m, REGEXP_MATCHER_COUNT), -1);
  EXPECT_EQ(matcher_init(&m, -1), -1);
  EXPECT_EQ(matcher_init_regexp(&m, "(unclosed"), -1);
  // A failed compile leaves no pattern behind. The same object is then matched, destroyed and set
  // up again below, so each of these must work on an empty matcher.
  EXPECT_EQ(m.regexp, nullptr);
  EXPECT_EQ(matcher_match(&m, "x"), -1);  // a matcher without pattern never matches
  EXPECT_STREQ(matcher_result(&m, 1), "");
  matcher_destroy(&m);
  EXPECT_EQ(matcher_init_regexp(nullptr, "x"), -1);
  EXPECT_EQ(matcher_init_regexp(&m, nullptr), -1);
  EXPECT_EQ(matcher_match(nullptr, "x"), -1);
  // Null only for a missing matcher; an existing one without a result gives an empty string, as
  // checked above.
  EXPECT_EQ(matcher_result(nullptr, 0), nullptr);

  // Anchored at the start only; more groups than the ten preset slots; results replaced.
  ASSERT_EQ(matcher_init_regexp(&m, "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)"), 0);
  // The pattern does occur at offset 1, but a match has to start at the first character.
  EXPECT_EQ(matcher_match(&m, "xabcdefghijkl"), -1);
  // Thirteen is the whole match plus twelve groups; the trailing "tail" does no harm and is not
  // part of group 0.
  EXPECT_EQ(matcher_match(&m, "abcdefghijkltail"), 13);
  EXPECT_STREQ(matcher_result(&m, 12), "l");
  EXPECT_STREQ(matcher_result(&m, 0), "abcdefghijkl");
  EXPECT_EQ(matcher_match(&m, "nothing"), -1);
  // A failed match must clear the groups of the one before, so that no reader picks up old text.
  EXPECT_STREQ(matcher_result(&m, 12), "");
  matcher_destroy(&m);

  Matcher hp(REGEXP_MATCHER_HOST_PORT);
  // The highest group is 2, the host without its brackets. The port group took no part, and the
  // port helper reports that as null, where matcher_result would give an empty string.
  ASSERT_EQ(matcher_match(&hp.m, "[fe80::1]"), 3);
  EXPECT_STREQ(matcher_result_host(&hp.m), "fe80::1");
  EXPECT_EQ(matcher_result_port(&hp.m), nullptr);
  // Without brackets the host is in group 3; the host helper finds it in either place.
  ASSERT_EQ(matcher_match(&hp.m, "relay:2525"), 6);
  EXPECT_STREQ(matcher_result_host(&hp.m), "relay");
  EXPECT_STREQ(matcher_result_port(&hp.m), "2525");
}

// Configured patterns run on peer texts: one that backtracks without end gives up at the limits
// (at once, not after PCRE2's default ten million steps), and a plain one still matches a long
// text.
TEST(Matcher, LimitsStopBacktracking) {
  // Forty letters can be divided among the repeats of "(a+)+" in 2^39 ways, all in vain because of
  // the final b. The two "(a|b)*c" rows bracket the depth limit: 2000 repeats must pass and 30000
  // must not. In the long text ".*" has to give back only one character.
  struct {
    const char *pattern;
    std::string text;
    int rc;
    const char *why;
  } rows[] = {
      {"(a+)+$", std::string(40, 'a') + "b", PCRE2_ERROR_MATCHLIMIT, "exponential backtracking"},
      {"(a|b)*c", std::string(30000, 'a'), PCRE2_ERROR_DEPTHLIMIT, "a group repeated too deep"},
      {"(.*)x", std::string(60000, 'a') + "x", 2, "a long text, little backtracking"},
      {"(a|b)*c", std::string(2000, 'b') + "c", 2, "a group repeated within the depth"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    regexp_matcher_t m{};
    ASSERT_EQ(matcher_init_regexp(&m, r.pattern), 0);
    EXPECT_EQ(matcher_match(&m, r.text.c_str()), r.rc);
    matcher_destroy(&m);
  }
  // Two calls return the same pointer, so the context is shared and not created per call.
  EXPECT_EQ(matcher_match_context(), matcher_match_context());
}

TEST(Wildcard, Cases) {
  // A "]" directly after "[" or "[!" is a member of the set, and a "-" before the closing bracket
  // stands for itself. A "[" that is never closed is an ordinary character, so "[abc" matches only
  // that text. "[z-a]" contains z, "-" and a, but not m.
  struct {
    const char *pattern, *text;
    int match;
  } table[] = {
      {"a*c", "abbc", 1}, {"a*c", "abb", 0},    {"*", "", 1},         {"", "", 1},
      {"", "a", 0},       {"[!a-c]x", "dx", 1}, {"[!a-c]x", "bx", 0}, {"[]a]", "]", 1},
      {"[a-]", "a", 1},   {"[a-]", "-", 1},     {"[a-]", "b", 0},     {"a?c", "abc", 1},
      {"a?c", "ac", 0},   {"*?", "", 0},        {"*??", "a", 0},      {"*?*", "ab", 1},
      {"49*", "4917", 1}, {"49*7", "4917", 1},  {"*1*1*", "a1b1", 1}, {"*1*1*", "a1b", 0},
      {"[z-a]", "z", 1},  {"[z-a]", "-", 1},    {"[z-a]", "m", 0},    {"[abc", "[abc", 1},
      {"[abc", "a", 0},   {"***", "x", 1},      {"a*", "A", 0},       {"[!]]", "]", 0},
  };
  for (const auto &c : table) {
    EXPECT_EQ(xstr_wildcardmatch(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
  }
  // A null argument is no match, even for "*", which matches the empty string.
  EXPECT_EQ(xstr_wildcardmatch(nullptr, ""), 0);
  EXPECT_EQ(xstr_wildcardmatch("*", nullptr), 0);
}

// A set holding a descending or one-character range "x-y" (y not "]"): the matcher makes x, "-"
// and y members where fnmatch makes an empty or one-character range.
bool has_non_ascending_range(const std::string &p) {
  for (size_t i = 0; i < p.size(); i++) {
    if (p[i] != '[') continue;
    size_t j = i + 1;
    // Steps over the negation and then over a leading "]", which is a member and does not close
    // the set.
    if (j < p.size() && p[j] == '!') j++;
    if (j < p.size() && p[j] == ']') j++;
    for (; j < p.size() && p[j] != ']'; j++) {
      // Every position is tried as the start of a range, and an unclosed "[b-a" counts as well.
      // Answering true too often is harmless: the caller merely skips that comparison.
      if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']' &&
          static_cast<unsigned char>(p[j]) >= static_cast<unsigned char>(p[j + 2])) {
        return true;
      }
    }
  }
  return false;
}

TEST(Wildcard, AgreesWithFnmatch) {
  // Few characters, most of them special, make sets, stars and matches frequent even in short
  // strings.
  const char alphabet[] = "ab-*?[]!";
  const char letters[] = "ab-]!";
  // A fixed seed makes each run produce the same patterns, so a failure can be repeated. It must
  // not be 0, as the shifts and xors below would then yield 0 for ever.
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&state](int n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<int>(state % static_cast<uint64_t>(n));
  };
  int compared = 0;
  for (int round = 0; round < 20000; round++) {
    std::string pattern, text;
    // Up to six characters, possibly none. The - 1 leaves out the array's terminating null
    // character.
    for (int i = next(7); i > 0; i--) pattern += alphabet[next(sizeof alphabet - 1)];
    for (int i = next(6); i > 0; i--) text += letters[next(sizeof letters - 1)];
    if (has_non_ascending_range(pattern)) continue;
    // fnmatch returns 0 for a match, hence the reversal. FNM_NOESCAPE makes a backslash an
    // ordinary character.
    const int expected = fnmatch(pattern.c_str(), text.c_str(), FNM_NOESCAPE) == 0 ? 1 : 0;
    ASSERT_EQ(xstr_wildcardmatch(pattern.c_str(), text.c_str()), expected)
        << "pattern `" << pattern << "' text `" << text << "'";
    compared++;
  }
  // Guards against the filter above skipping so many patterns that the comparison would prove
  // little.
  EXPECT_GT(compared, 15000);
}

}  // namespace
