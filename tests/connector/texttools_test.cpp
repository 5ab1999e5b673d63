// The three text tools of connectors: byte-sequence mapping files, substitution lists and keyword
// parsing.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <kyt/dorvtype.h>
#include <kyt/memory.h>
#include "connector/mapping.h"
#include "connector/parsemessage.h"
#include "connector/sublist.h"
#include "foundation/charset.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "support/connectorfixture.h"
#include "support/pcre2test.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using namespace std::string_literals;

// Ties the tools to a directory of their own: gtest builds a new fixture object for each test, so
// a test begins with an empty temporary directory, and KYTDIR names it for as long as the test
// runs.
class TextTools : public kyt::test::ConnectorFixture {
 protected:
  static void SetUpTestSuite() { dorv_init_options(); }

  void SetUp() override {
    ConnectorFixture::SetUp();
    // The directory is a member and so exists before SetUp runs. setenv copies the path, but the
    // variable belongs to the whole process, which is why TearDown removes it before the base
    // class cleans up.
    setenv("KYTDIR", dir.path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KYTDIR");
    ConnectorFixture::TearDown();
  }

  // Loads `content` as the mapping file "map.txt" of the installation directory.
  mapping_t *load(const std::string &content) {
    // A second call overwrites the file of the first. Mappings already loaded stay usable, as
    // MappingAppendsAndGrows shows by holding two at once. The caller frees the result, which is
    // NULL when the file is refused.
    kyt::test::write_file(dir.file("map.txt"), content);
    return mapping_load("map.txt");
  }

  kyt::test::TempDir dir;
};

std::string apply(const mapping_t *m, int type, const std::string &text) {
  kyt::Vbuf src(text), dst;
  const int rc = mapping_apply(m, type, src.get(), dst.get());
  return rc < 0 ? "<none>" : dst.str();
}

// ---- Mapping files ----

TEST_F(TextTools, MappingFiles) {
  struct Row {
    const char *file;
    bool loads;
    // An unset optional skips the check, which lets in_mapped be NULL in such rows. A row that
    // does set a text must give the expected string too, because the comparison reads it.
    std::optional<std::string> in_text;  // the IN block applied to a text (none: not checked)
    const char *in_mapped;
    std::optional<std::string> out_text;  // the OUT block
    const char *out_mapped;
    const char *log;  // a line the load writes (NULL: none checked)
    const char *why;
  } rows[] = {
      {"IN <\n41 5A\n>\nOUT <\n\"ab\" \"\"\n>\n", true, "CAB", "CZB", "xaby", "xy", nullptr,
       "both blocks; an empty replacement deletes"},
      {"IN <\n41 5A\n>\nIN <\n42 59\n>\n", true, "AB", "AY", "AB", "<none>", nullptr,
       "a later IN block replaces the earlier one; no OUT block"},
      {"# comment\n\nIN <   # trailing comment\n41 5A 5B\n>\n", true, "A", "Z", std::nullopt,
       nullptr, nullptr, "comments, blank lines and a third word are ignored"},
      {"IN <\n41 5A\n41,42 58,59\n>\n", true, "AB", "ZB", std::nullopt, nullptr, nullptr,
       "the first listed entry that matches wins, not the longest"},
      {"IN <\n41,42 58\n>\n", true, "xA", "xA", std::nullopt, nullptr, nullptr,
       "a sequence running past the end of the text does not match"},
      {"IN <\n\"ab\",41 5A\n>\n", true, "abA", "ZA", std::nullopt, nullptr, nullptr,
       "a quoted text ends the value"},
      {"IN <\n\"ab 5A\n>\n", true, "ab"s + '\0' + "c", "Zc", std::nullopt, nullptr, nullptr,
       "an unclosed quote takes the rest of the word and a zero byte"},
      {"IN <\n41 5A\n", false, std::nullopt, nullptr, std::nullopt, nullptr,
       "mapping_load: File `map.txt' seems to be missing a final '>'", "no final \">\""},
      {"IN <\n4,1 5A\n>\n", false, std::nullopt, nullptr, std::nullopt, nullptr,
       "mapping_parse: Invalid hex value: `4,1' in a mapping file.", "single digits"},
      {"IN <\n41 5A\n414 5A\n>\n", false, std::nullopt, nullptr, std::nullopt, nullptr,
       "mapping_load_line: syntax error on line 3 in mapping file `map.txt'",
       "a third digit without a comma"},
      {"IN <\n41 x\n>\n", false, std::nullopt, nullptr, std::nullopt, nullptr,
       "syntax error on line 2", "a replacement that is no value"},
      {"IN <\n\"\" 5A\n>\n", false, std::nullopt, nullptr, std::nullopt, nullptr,
       "syntax error on line 2", "an empty sequence to find"},
      {"#\n\nIN <\nfoo\n>\n", false, std::nullopt, nullptr, std::nullopt, nullptr,
       "syntax error on line 4 in mapping file `map.txt'", "one word; lines count from the top"},
      {"FOO <\n", false, std::nullopt, nullptr, std::nullopt, nullptr, "syntax error on line 1",
       "an unknown block"},
      {">\n", false, std::nullopt, nullptr, std::nullopt, nullptr, "syntax error on line 1",
       "\">\" outside a block"},
      {" IN <\n41 5A\n>\n", false, std::nullopt, nullptr, std::nullopt, nullptr,
       "syntax error on line 1", "a line must begin with its first word"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    const size_t before = r.log ? count(r.log) : 0;
    mapping_t *m = load(r.file);
    // The flush must come between the load and the count, so that the line just logged is there to
    // be found. It also settles the starting count of the next row.
    logserver_flush();
    EXPECT_EQ(m != nullptr, r.loads);
    if (r.log) {
      EXPECT_EQ(count(r.log), before + 1) << r.log;
    }
    // Only a syntax error is followed by the message that shows the row. The missing final ">" and
    // the invalid hex value are logged in other words and are left out here.
    if (!r.loads && r.log && std::string(r.log).find("syntax") != std::string::npos) {
      EXPECT_GE(count("Parse failed on row"), 1u);
    }
    if (r.in_text) {
      EXPECT_EQ(apply(m, MAPPINGTYPE_IN, *r.in_text), r.in_mapped);
    }
    if (r.out_text) {
      EXPECT_EQ(apply(m, MAPPINGTYPE_OUT, *r.out_text), r.out_mapped);
    }
    // Rows that are refused come here with a NULL mapping, so mapping_free has to accept NULL.
    mapping_free(m);
  }
  // Mapping lines hold no secret: a failing one is shown whole.
  EXPECT_GE(count("Parse failed on row 3 in file " + dir.file("map.txt") + ": `414 5A'"), 1u);
  EXPECT_EQ(mapping_load("missing.txt"), nullptr);
  EXPECT_EQ(mapping_load(nullptr), nullptr);
  // An absolute name is taken as it stands.
  kyt::test::TempDir elsewhere;
  // This directory is not the one KYTDIR names, so the file is found only if the absolute path is
  // used without the installation directory in front.
  kyt::test::write_file(elsewhere.file("m"), "OUT <\n61 62,63\n>\n");
  mapping_t *m = mapping_load(elsewhere.file("m").c_str());
  // Each "a" (61) becomes the two bytes 62,63, that is "bc", and the other letters are copied: b,
  // bc, n, bc, n, bc.
  EXPECT_EQ(apply(m, MAPPINGTYPE_OUT, "banana"), "bbcnbcnbc");
  EXPECT_EQ(apply(m, MAPPINGTYPE_IN, "banana"), "<none>");
  // 3 is neither of the two block types, and it is answered like a block the file doesn't have.
  EXPECT_EQ(apply(m, 3, "banana"), "<none>");
  EXPECT_EQ(apply(nullptr, MAPPINGTYPE_OUT, "banana"), "<none>");
  mapping_free(m);
}

TEST_F(TextTools, MappingAppendsAndGrows) {
  // The second entry finds a zero byte. It can match only if the text is bounded by its length and
  // not by a terminator.
  mapping_t *m = load("IN <\n41 \"" + std::string(40, 'z') + "\"\n00 \"@\"\n>\n");
  ASSERT_NE(m, nullptr);
  // A mapping may expand the text far past any starting size.
  kyt::Vbuf src(std::string(2000, 'A') + '\0'), dst("head:");
  // Output is appended to what the buffer holds, and the result is the length of the whole buffer:
  // 5 for "head:", 2000 times 40 for the letters and 1 for the "@", 80006 in all.
  EXPECT_EQ(mapping_apply(m, MAPPINGTYPE_IN, src.get(), dst.get()), 5 + 2000 * 40 + 1);
  EXPECT_EQ(dst.str(), "head:" + std::string(80000, 'z') + "@");
  // Replacements are not scanned again.
  mapping_t *again = load("OUT <\n61 62\n62 63\n>\n");
  // "a" becomes "b" and the scan moves on to the next source byte, where "b" becomes "c". Scanning
  // the replacement again would give "cc".
  EXPECT_EQ(apply(again, MAPPINGTYPE_OUT, "ab"), "bc");
  mapping_free(again);
  mapping_free(m);
}

// Checks the grammar of a single value without a file around it. The result is the number of bytes
// decoded, so 0 is a valid empty value and only -1 is a refusal. A comma at the end is accepted,
// as in "41,", but one at the start is not.
TEST_F(TextTools, MappingValues) {
  struct {
    const char *value;
    int rc;
    // A std::string and not a C string, because the unclosed quote yields a zero byte that has to
    // be compared: "x" plus that byte makes the length 2.
    std::string bytes;
  } rows[] = {
      {"41", 1, "A"},        {"41,42,0a", 3, "AB\n"}, {"41,", 1, "A"}, {"\"a,b\"", 3, "a,b"},
      {"\"\"", 0, ""},       {"41,\"x\"", 2, "Ax"},   {"4", -1, ""},   {"4,1", -1, ""},
      {"414", -1, ""},       {"41;42", -1, ""},       {"g1", -1, ""},  {",41", -1, ""},
      {"\"ab\"cd", 2, "ab"}, {"\"x", 2, "x"s + '\0'},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.value);
    kyt::Vbuf buf;
    EXPECT_EQ(mapping_parse(r.value, buf.get()), r.rc);
    // After a refusal the content of the buffer is left open; only the return code counts.
    if (r.rc >= 0) {
      EXPECT_EQ(buf.str(), r.bytes);
    }
  }
  // The two sides of an entry follow different rules. The sequence to find must have at least one
  // byte, while the replacement may be empty, which deletes what was found; both must parse.
  EXPECT_EQ(mapping_createentry("\"\"", "41"), nullptr);
  EXPECT_EQ(mapping_createentry("41", "4"), nullptr);
  mappingentry_t *e = mapping_createentry("41", "\"\"");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->out.len, 0u);
  mappingentry_free(e);
}

// ---- Substitutions ----

std::string run(const sublist_t *list, const std::string &subject, int *count = nullptr) {
  // The buffer starts with a marker so that a list which writes nothing, such as a NULL one, can
  // be told from one whose result is an empty text.
  kyt::Vbuf out("untouched");
  // The subject goes in with its length, so subjects holding zero bytes are processed to their
  // end.
  const int n = sublist_exec(list, subject.data(), static_cast<int>(subject.size()), out.get());
  if (count) *count = n;
  return out.str();
}

std::string run_one(const char *cmd, const std::string &subject) {
  sublist_t *list = nullptr;
  // The length -1 stands for the whole zero-terminated command. When the command is refused no
  // list has been made, so there is nothing to free on this path.
  if (sublist_append(&list, cmd, -1) != 0) return "<dropped>";
  const std::string out = run(list, subject);
  sublist_free(list);
  return out;
}

// PCRE2's own test driver substitutes each subject with the same pattern, flags and replacement
// that the command gives: our grammar must hand PCRE2 exactly those.
TEST_F(TextTools, SubstitutionsAgreeWithPcre2test) {
  // Both programs are held against the same expected text, so a row fails if either one differs.
  // The rows also fix the command grammar: the closing delimiter may be missing, "/", "," and ":"
  // all delimit, and unknown flag letters are skipped, so "xgqi" works as "gi".
  struct Row {
    const char *cmd;
    std::string subject;
    const char *pcre2test;  // the same substitution in pcre2test's words
    const char *expected;
  } rows[] = {
      {"s/^00/+/", "0049", "/^00/replace=+", "+49"},
      {"s/a/b/g", "banana", "/a/global,replace=b", "bbnbnb"},
      {"s/A/b/i", "xaAa", "/A/i,replace=b", "xbAa"},
      {"s/A/b/ig", "xaAa", "/A/i,global,replace=b", "xbbb"},
      {"s/A/b/xgqi", "aA", "/A/i,global,replace=b", "bb"},
      {"s,(\\d+),<$1>,", "ab12cd34", "/(\\d+)/replace=<$1>", "ab<12>cd34"},
      {"s:(\\d+):#$1#:g", "ab12cd34", "/(\\d+)/global,replace=#$1#", "ab#12#cd#34#"},
      {"s/(?<cc>\\+\\d\\d)/${cc}-/", "+4912", "/(?<cc>\\+\\d\\d)/replace=${cc}-", "+49-12"},
      {"s/x/y/", "abc", "/x/replace=y", "abc"},
      {"s/^/00/", "123", "/^/replace=00", "00123"},
      {"s/a/$$/g", "cat", "/a/global,replace=$$", "c$t"},
      {"s/a/b", "aa", "/a/replace=b", "ba"},
      {"s,a,b", "aa", "/a/replace=b", "ba"},
      {"s/\\s+$/./", "trailing   ", "/\\s+$/replace=.", "trailing."},
      {"s/(\\w+) (\\w+)/$2 $1/", "hello world", "/(\\w+) (\\w+)/replace=$2 $1", "world hello"},
  };
  kyt::test::TempDir tmp;
  std::string script;
  for (const Row &r : rows) {
    script += std::string(r.pcre2test) + "\n";
    // The empty line ends the subjects of a pattern. Without it pcre2test would read the next
    // pattern as one more subject.
    script += kyt::test::pcre2test_subject(r.subject) + "\n\n";
  }
  kyt::test::write_file(tmp.file("subst.txt"), script);
  // With -q pcre2test leaves out its version line.
  const auto result = kyt::test::run_process({"pcre2test", "-q", tmp.file("subst.txt")});
  ASSERT_EQ(result.status, 0) << result.err;
  // Each substitution prints " N: result" after the echo of its subject.
  std::vector<std::string> printed;
  size_t pos = 0;
  while (pos < result.out.size()) {
    size_t eol = result.out.find('\n', pos);
    // A last line without a line feed runs to the end of the output; pos then lies past the end
    // and the loop stops.
    if (eol == std::string::npos) eol = result.out.size();
    const std::string line = result.out.substr(pos, eol - pos);
    pos = eol + 1;
    const size_t colon = line.find(": ");
    // Accepts a line only if it starts with a blank and has nothing but blanks and digits before
    // its first ": ". From " 1: +49" it takes "+49". Echoed patterns start with "/" and fail the
    // first test, and a ": " inside a result does no harm because the first one is used.
    if (line.size() > 1 && line[0] == ' ' && colon != std::string::npos &&
        line.find_first_not_of(" 0123456789") == colon) {
      printed.push_back(kyt::test::pcre2test_unescape(line.substr(colon + 2)));
    }
  }
  // Results are paired with rows by position, so a missing or extra one would shift all that
  // follow. This has to end the test before the indexing below.
  ASSERT_EQ(printed.size(), std::size(rows)) << result.out;
  for (size_t i = 0; i < std::size(rows); i++) {
    SCOPED_TRACE(rows[i].cmd);
    EXPECT_EQ(printed[i], rows[i].expected);
    EXPECT_EQ(run_one(rows[i].cmd, rows[i].subject), rows[i].expected);
  }
}

TEST_F(TextTools, SubstitutionLists) {
  // Text that is no command is dropped when the list is built; no list is made for it.
  sublist_t *list = nullptr;
  EXPECT_EQ(sublist_append(&list, "x/a/b/", -1), -1);
  // The bar is not accepted as a delimiter, although the command is otherwise well formed.
  EXPECT_EQ(sublist_append(&list, "s|a|b|", -1), -1);
  EXPECT_EQ(sublist_append(&list, "", -1), -1);
  EXPECT_EQ(sublist_append(&list, nullptr, -1), -1);
  // The list is created by the first command that is accepted, so after refusals alone the pointer
  // is still NULL, and running it below leaves the output buffer as it was.
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count("pcre2_match returned -1 for `x/a/b/'"), 1u);
  EXPECT_EQ(run(list, "abc"), "untouched");

  // Each command works on the result of the one before; every command counts as run.
  ASSERT_EQ(sublist_append(&list, "s/1/2/", -1), 0);
  // The first six characters are "s/2/3/"; the letters after them are outside the given length.
  ASSERT_EQ(sublist_append(&list, "s/2/3/xyz", 6), 0);  // the length counts
  EXPECT_EQ(sublist_size(list), 2);
  int n = 0;
  // The first command turns "1" into "2" and the second turns that into "3". In the other order
  // the result would be "2".
  EXPECT_EQ(run(list, "1", &n), "3");
  EXPECT_EQ(n, 2);
  EXPECT_EQ(run(list, "abc", &n), "abc");
  EXPECT_EQ(n, 2);
  // An empty subject still replaces the old content of the output buffer: the marker set by run is
  // gone.
  EXPECT_EQ(run(list, "", &n), "");
  EXPECT_EQ(n, 2);
  // The subject may be the output buffer itself.
  kyt::Vbuf same("121");
  // Neither command has the g flag, so each changes one place: "121" becomes "221" and then "321".
  EXPECT_EQ(sublist_exec(list, same.data(), same.len(), same.get()), 2);
  EXPECT_EQ(same.str(), "321");
  sublist_free(list);
}

TEST_F(TextTools, SubstitutionsLeaveTextIntact) {
  struct {
    const char *cmd;
    std::string subject, expected;
    const char *why;
  } rows[] = {
      {"s/(/x/", "a(b", "a(b", "a pattern that does not compile is kept and changes nothing"},
      {"s/a\\/b/c/", "a\\/b", "a\\/b", "no escape for the delimiter: pattern a\\, flags c/"},
      {"s/a/$2/", "cat", "cat", "a replacement naming a group the pattern lacks"},
      {"s/(a+)+$/X/", std::string(40, 'a') + "b", std::string(40, 'a') + "b",
       "backtracking stops at the match limit"},
      {"s/(a|b)*c/X/", std::string(30000, 'a'), std::string(30000, 'a'),
       "a group repeated past the depth limit"},
      {"s/a/bbbbbbbbbbbbbbbbbbbb/g", std::string(1000, 'a'), std::string(20000, 'b'),
       "the output outgrows its first room"},
      {"s/\\x00/@/g", "a"s + '\0' + "b", "a@b", "texts may hold zero bytes"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    sublist_t *list = nullptr;
    // Success here means only that the text has the form of a command. A pattern PCRE2 can't
    // compile is still added to the list, and it counts as run below, which is why n is 1 in every
    // row.
    ASSERT_EQ(sublist_append(&list, r.cmd, -1), 0);
    int n = 0;
    EXPECT_EQ(run(list, r.subject, &n), r.expected);
    EXPECT_EQ(n, 1);
    sublist_free(list);
  }
  // The backslash doesn't protect the delimiter, so the fields are cut at each "/": the pattern is
  // "a\", the replacement "b" and the rest is flags. A pattern ending in a backslash doesn't
  // compile, hence the NULL code beside a filled replacement and command.
  subst_t *s = subst_create("s/a\\/b/c/", -1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, nullptr);
  EXPECT_EQ(kyt::view(s->replacement), "b");
  EXPECT_EQ(kyt::view(s->cmd), "s/a\\/b/c/");
  kyt::Vbuf out;
  EXPECT_EQ(subst_exec(nullptr, out.get(), out.get()), -1);
  subst_free(s);
  EXPECT_GE(count("`s/(/x/' leaves texts unchanged: pcre2_compile returned error"), 1u);
}

// A configuration's lists and mapping serve every instance thread at once.
TEST_F(TextTools, SharedByThreads) {
  sublist_t *list = nullptr;
  ASSERT_EQ(sublist_append(&list, "s/(\\d+)/<$1>/g", -1), 0);
  // Named groups are numbered along with the others: x, y and z are 1 to 3, and w to p are 4 to
  // 11. "$11" must be read as group eleven, which is "p"; group one followed by a "1" would give
  // "x1".
  ASSERT_EQ(sublist_append(&list, "s/(?<a>x)(?<b>y)(?<c>z)(w)(v)(u)(t)(s)(r)(q)(p)/$11/", -1), 0);
  mapping_t *m = load("OUT <\n61 62\n>\n");
  // The threads only count their mismatches, and the main thread checks the total after joining
  // them.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // The list and the mapping are shared without a lock, while run and apply give each call its
    // own output buffer. The lambda captures locals by reference, so the threads must be joined
    // before these are freed.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        if (run(list, "a1b22xyzwvutsrqp") != "a<1>b<22>p") wrong++;
        if (apply(m, MAPPINGTYPE_OUT, "banana") != "bbnbnb") wrong++;
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  sublist_free(list);
  mapping_free(m);
}

// ---- Keyword parsing ----

struct Parsed {
  std::vector<std::pair<int, std::string>> options;
  int added;
};

// Runs the parser on an empty option set and returns what it stored, in order, along with the
// count it reported.
Parsed parse(const char *model, const std::string &text, int kwmaxlen = 140,
             int charset = CHARSET_LATIN1) {
  dorv_oh_t oh;
  dorv_oh_init(&oh, 0);
  Parsed p;
  p.added =
      parse_message(&oh, model, text.data(), static_cast<int>(text.size()), kwmaxlen, charset);
  for (int i = 0; i < oh.noptions; i++) {
    int len = 0;
    const char *v = dorv_option_get2(oh.options[i], &len);
    // The value is copied with its length into a string, so the result stays valid once the option
    // set is destroyed below; a NULL value is taken as an empty one.
    p.options.emplace_back(oh.options[i]->key, std::string(v ? v : "", static_cast<size_t>(len)));
  }
  dorv_oh_destroy(&oh);
  return p;
}

using Options = std::vector<std::pair<int, std::string>>;
constexpr int KW = DORV_KEY_KEYWORD, MSG = DORV_KEY_MESSAGE, DEST = DORV_KEY_DESTADDR;

TEST_F(TextTools, KeywordParsing) {
  // The expected options are listed in the order they are stored. MESSAGE is rebuilt from the
  // stored keyword, the separator that followed it in the text and what is left: "INFO,4670 hello"
  // gives "INFO,hello", since DESTADDR has taken "4670" and its blank.
  struct Row {
    const char *model;
    std::string text;
    int kwmaxlen, charset;
    Options expected;
    const char *why;
  } rows[] = {
      {"KEYWORD MESSAGE",
       "INFO weather today",
       140,
       CHARSET_LATIN1,
       {{KW, "INFO"}, {MSG, "INFO weather today"}},
       "keyword, then the rebuilt message"},
      {"KEYWORD MESSAGE",
       "INFO ",
       140,
       CHARSET_LATIN1,
       {{KW, "INFO"}},
       "a trailing blank: no MESSAGE"},
      {"KEYWORD MESSAGE", "INFO", 140, CHARSET_LATIN1, {{KW, "INFO"}}, "the keyword alone"},
      {"KEYWORD MESSAGE",
       "WEATHER today",
       3,
       CHARSET_LATIN1,
       {{KW, "WEA"}, {MSG, "WEA today"}},
       "a long keyword is cut in both"},
      {"116 16",
       "INFO hi",
       140,
       CHARSET_LATIN1,
       {{KW, "INFO"}, {MSG, "INFO hi"}},
       "keywords by number"},
      {"MESSAGE", "all of it", 140, CHARSET_LATIN1, {{MSG, "all of it"}}, "the whole text"},
      {"FOO KEYWORD MESSAGE",
       "INFO hi",
       140,
       CHARSET_LATIN1,
       {{KW, "INFO"}, {MSG, "INFO hi"}},
       "an unknown keyword consumes nothing"},
      {"ORIGIN KEYWORD MESSAGE",
       "abc INFO hi",
       140,
       CHARSET_LATIN1,
       {{KW, "INFO"}, {MSG, "INFO hi"}},
       "ORIGIN is consumed, not stored"},
      {"KEYWORD,DESTADDR MESSAGE",
       "INFO,4670 hello",
       140,
       CHARSET_LATIN1,
       {{KW, "INFO"}, {DEST, "4670"}, {MSG, "INFO,hello"}},
       "another separator"},
      {"KEYWORD,MESSAGE",
       "IN FO,x",
       140,
       CHARSET_LATIN1,
       {{KW, "IN FO"}, {MSG, "IN FO,x"}},
       "a blank ends nothing when the separator is a comma"},
      {"KEYWORD,MESSAGE",
       "INFO\tx",
       140,
       CHARSET_LATIN1,
       {{KW, "INFO"}, {MSG, "INFO\tx"}},
       "Latin-1: a control character ends a value"},
      {"KEYWORD MESSAGE",
       "INFO\nx",
       140,
       CHARSET_LATIN1,
       {{KW, "INFO"}, {MSG, "INFO\nx"}},
       "Latin-1: a line feed ends it"},
      {"KEYWORD MESSAGE",
       "AB\x09"
       "CD EF",
       140,
       CHARSET_GSM,
       {{KW,
         "AB\x09"
         "CD"},
        {MSG,
         "AB\x09"
         "CD EF"}},
       "GSM: 0x09 is a letter, not a tab"},
      {"KEYWORD MESSAGE",
       "INFO\nx",
       140,
       CHARSET_GSM,
       {{KW, "INFO"}, {MSG, "INFO\nx"}},
       "GSM with a blank separator: a line feed ends it"},
      {"KEYWORD,MESSAGE",
       "IN\nFO,x",
       140,
       CHARSET_GSM,
       {{KW, "IN\nFO"}, {MSG, "IN\nFO,x"}},
       "GSM with another separator: a line feed is text"},
      {"DESTADDR MESSAGE",
       "\x04t rest",
       140,
       CHARSET_GSM,
       {{DEST, "\xe8t"}, {MSG, "rest"}},
       "other keywords are converted to Latin-1"},
      {"KEYWORD DESTADDR MESSAGE",
       "INFO",
       140,
       CHARSET_LATIN1,
       {{KW, "INFO"}},
       "once the text is used up, nothing more is added"},
      {"", "INFO", 140, CHARSET_LATIN1, {}, "an empty model"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    const Parsed p = parse(r.model, r.text, r.kwmaxlen, r.charset);
    EXPECT_EQ(p.options, r.expected);
    // The return value counts options stored, not words of the model used up: the ORIGIN row
    // consumes three words of its model but reports 2.
    EXPECT_EQ(p.added, static_cast<int>(r.expected.size()));
  }
  EXPECT_EQ(parse_message(nullptr, "MESSAGE", "x", 1, 140, CHARSET_LATIN1), 0);

  // Keywords of the model: letters and digits, cut at 256, then one separator.
  char keyword[PARSE_KEYWORD_MAX + 1];
  int separator = 0;
  const std::string model = std::string(300, 'K') + ";MESSAGE";
  // Of the 300 letters 256 are kept and the other 44 are skipped, not left for the next call: the
  // separator found is ";" and the second call starts at "MESSAGE".
  const char *next = parse_getkeyword(model.c_str(), keyword, &separator);
  EXPECT_EQ(std::string(keyword), std::string(256, 'K'));
  EXPECT_EQ(separator, ';');
  next = parse_getkeyword(next, keyword, &separator);
  EXPECT_STREQ(keyword, "MESSAGE");
  // At the end of the model no separator follows, which is reported as -1. The position returned
  // is still not NULL; only the next call, with nothing left to read, returns NULL, so a loop over
  // the model doesn't lose its last keyword.
  EXPECT_EQ(separator, -1);
  EXPECT_EQ(parse_getkeyword(next, keyword, &separator), nullptr);
}

}  // namespace
