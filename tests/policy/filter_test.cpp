// Message filters: condition lines read and matched against entries as routing-list "?" lines and
// price lists use them, expressions that run away on long values, and filter-list files read at
// their first match and again after a refresh, with matching threads around a refresh.
#include "policy/filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "support/logfixture.h"
#include "support/tempdir.h"

namespace {

using Fill = std::function<void(QE *)>;

// Keeps the pointer, not a copy of the text, so d must outlive the returned Fill. The callers here
// pass string literals.
Fill dest(const char *d) {
  return [d](QE *qe) { qe_option_add(qe, DORV_KEY_DESTADDR, d); };
}
// Runs a before b on the same entry, so options go on in that order. A row can thus put a
// parameter with another tag in front of the one that has to be found.
Fill both(Fill a, Fill b) {
  return [a, b](QE *qe) {
    a(qe);
    b(qe);
  };
}
// Sets the type by replacing, so the entry ends up with t even if it already carried a type.
Fill msgtype(int t) {
  return [t](QE *qe) { qe_option_replaceint(qe, DORV_KEY_MSGTYPE, t); };
}
Fill custom(const char *name, const char *value) {
  return [name, value](QE *qe) { qe_option_add_custom(qe, name, -1, value, -1); };
}
// The text is "tag:value" with the tag in decimal or 0x form. 0x1400 is 5120, so "0x1400:0102" and
// "5120:0102" mean the same parameter.
Fill tlv(const char *text) {
  return [text](QE *qe) { qe_option_add(qe, DORV_KEY_SMPPOPTION, text); };
}
const Fill nothing = [](QE *) {};

// Gives each test an initialised option table, a filter-list registry and a temporary directory of
// its own, so list files written by one test are not seen by the next.
class Filter : public ::testing::Test {
 protected:
  void SetUp() override {
    log.apply_loglevel(XLOG_DEBUG2);
    dorv_init_options();
    // Lists asked for by a bare name such as "prices" are found in this directory. It is set
    // before the lists are initialised.
    setenv("KYTDIR", dir.path().c_str(), 1);
    filterlists_init();
  }
  void TearDown() override {
    // The reverse of SetUp: the lists go while the option table they were parsed against still
    // exists.
    filterlists_cleanup();
    unsetenv("KYTDIR");
    dorv_options_shutdown();
  }

  // -1 when the line does not parse, else whether its conditions hold for the filled entry.
  static int holds(const char *line, const Fill &fill) {
    // Parsing comes before the entry is created, so the early return has nothing to free.
    pbuf_t *conditions = conditions_parse(line);
    if (!conditions) return -1;
    QE *qe = qe_create();
    fill(qe);
    const int r = conditions_match(conditions, qe, nullptr);
    qe_free0(qe);
    pbuf_free(conditions);
    return r;
  }

  // The result a list gives the destination, or "-" for none.
  static std::string price(filterlist_t *list, const char *destination) {
    QE *qe = qe_create();
    qe_option_add(qe, DORV_KEY_DESTADDR, destination);
    kyt::Vbuf result;
    // A marker that tells "no match" from "no match, but the buffer was written to". On a match
    // the marker must be gone: a result appended to it would read "stale0.10" and fail the
    // comparison in the caller.
    result.append("stale");
    const int r = filterlist_match(list, qe, result.get());
    qe_free0(qe);
    return r ? result.str() : (result.str() == "stale" ? "-" : "result touched");
  }

  kyt::test::LogFixture log;
  kyt::test::TempDir dir;
};

struct Row {
  const char *line;
  Fill fill;
  int expect;  // 1 holds, 0 does not, -1 the line does not parse
  const char *why;
};

TEST_F(Filter, ConditionLines) {
  // Two rules for missing options show here. An absent ordinary option meets =, ^ and $, while an
  // absent custom option or SMPP parameter fails even =. Key 8 is DESTADDR, so "0x8^47" giving 0
  // and not -1 shows that the hexadecimal key was parsed and compared. "MSGTYPE<10" with 9 holds
  // because 9 is less than 10, though as text "9" sorts after "10".
  const Row rows[] = {
      {"DESTADDR^46,MSGTYPE=1", dest("46701234567"), 1, "a normal message to 46"},
      {"DESTADDR^46,MSGTYPE=1", dest("4570123456"), 0, "another country"},
      {"DESTADDR^46,MSGTYPE=1", both(dest("46701234567"), msgtype(2)), 0, "another type"},
      {"DESTADDR ^ 46", dest("46701234567"), 1, "blanks around the operator"},
      {"DESTADDR^46, MSGTYPE=1", dest("46701234567"), 1, "blanks after a comma"},
      {"DESTADDR^46 ", dest("46701234567"), 0, "a trailing blank belongs to the value"},
      {"DESTADDR^46 ", dest("46 701"), 1, "...and is compared"},
      {"DESTADDR^46,", dest("46701234567"), 1, "a trailing comma"},
      {"DESTADDR=", dest("4570123456"), 1, "nothing after the operator: an empty list"},
      {"MSGTYPE=2,DESTADDR=", msgtype(2), 1, "the dropped last condition leaves the others"},
      {"8^46", dest("46701234567"), 1, "a key by number"},
      {"010^46", dest("46701234567"), 1, "a leading 0 is octal: 8"},
      {"0x8^47", dest("46701234567"), 0, "a leading 0x is hexadecimal: 8"},
      {"SERVICETYPE=abc", nothing, 1, "an absent option meets = whatever the value"},
      {"SERVICETYPE^abc", nothing, 1, "...and ^"},
      {"SERVICETYPE$abc", nothing, 1, "...and $"},
      {"SERVICETYPE<abc", nothing, 0, "...not <"},
      {"SERVICETYPE>abc", nothing, 0, "...nor >"},
      {"SERVICETYPE~^$", nothing, 1, "~ runs on the empty text"},
      {"DESTADDR<47", dest("46701234567"), 1, "texts compare byte-wise"},
      {"DESTADDR>47", dest("46701234567"), 0, "...both ways"},
      {"DESTADDR$567", dest("46701234567"), 1, "ends with"},
      {"DESTADDR$46701234567890", dest("46701234567"), 0, "ends with a longer text"},
      {"MSGTYPE<10", msgtype(9), 1, "integers compare as numbers, not as text"},
      {"MSGTYPE>1", msgtype(2), 1, "greater"},
      {"MSGTYPE=01", msgtype(1), 1, "the value read as a number"},
      {"MSGTYPE^1", msgtype(12), 1, "^ on an integer uses its text"},
      {"MSGTYPE$2", msgtype(12), 1, "...and $"},
      {"DESTADDR~^46[0-9]+$", dest("46701234567"), 1, "an expression"},
      {"DESTADDR~^46[0-9]+$", dest("4670x"), 0, "...that does not match"},
      {"DESTADDR~70", dest("46701234567"), 1, "an expression matches anywhere"},
      {"MSGTYPE~1", msgtype(1), 0, "no expression on an integer option"},
      {"*campaign=spring", custom("campaign", "spring"), 1, "a custom option"},
      {"*campaign=spring", custom("camp", "spring"), 0, "another custom name"},
      {"*campaign=spring", custom("campaign", "summer"), 0, "another value"},
      {"*campaign=spring", nothing, 0, "no custom option fails even ="},
      {"DESTADDR^46,*campaign^spr", both(dest("4670"), custom("campaign", "spring")), 1,
       "a custom name after a comma"},
      {"5120=0102", tlv("5120:0102"), 1, "an SMPP optional parameter"},
      {"5120=0102", tlv("5121:0102"), 0, "another tag"},
      {"5120=0102", nothing, 0, "no parameter fails even ="},
      {"5120=0102", both(tlv("5121:0102"), tlv("0x1400:0102")), 1, "any value of the tag"},
      {"0x1400^01", tlv("5120:0102"), 1, "a tag written in hexadecimal"},
      {"5120=0102", tlv("5120-0102"), 0, "a value without colon"},
      {"5120~^01", tlv("5120:0102"), 1, "an expression on a parameter"},
      {"", nothing, -1, "an empty line"},
      {"DESTADDR", nothing, -1, "a key without operator"},
      {"DESTADDR!46", nothing, -1, "an unknown operator"},
      {"NOSUCHKEY=1", nothing, -1, "an unknown name"},
      {"destaddr=1", nothing, -1, "names are upper case"},
      {"=46", nothing, -1, "an empty key"},
      {"DESTADDR~(46", nothing, -1, "an expression that does not compile"},
      {"DESTADDR=46,,MSGTYPE=1", nothing, -1, "an empty condition between commas"},
  };
  // EXPECT lets the loop go on after a failing row, and the row's line and reason are printed to
  // find it in the table.
  for (const Row &r : rows) {
    EXPECT_EQ(holds(r.line, r.fill), r.expect) << "`" << r.line << "': " << r.why;
  }
}

// The position is where parsing stopped, counted from 0. In "DESTADDR^46,NOSUCH=1" the unknown
// name fills 12 to 17, so 18 is the character after it. In "MSGTYPE ? 1" the blank at 7 is skipped
// and 8 is the question mark. For a bad expression the offset counts within the expression, not
// the line.
TEST_F(Filter, ParseErrorsNameWhereAndWhy) {
  struct Case {
    const char *line;
    const char *error;
  } cases[] = {
      {"", "parse error at pos 0: "},
      {"DESTADDR^46,NOSUCH=1", "parse error at pos 18: DESTADDR^46,NOSUCH=1"},
      {"DESTADDR", "unknown operator at pos 8: DESTADDR"},
      {"MSGTYPE ? 1", "unknown operator at pos 8: MSGTYPE ? 1"},
      {"DESTADDR~[", "regexp `[' error at 1: `missing terminating ] for character class'"},
  };
  for (const Case &c : cases) {
    // Starts a new capture for each line, so that the count of one below belongs to this line
    // alone.
    log_capture();
    EXPECT_EQ(conditions_parse(c.line), nullptr) << c.line;
    const std::vector<std::string> texts = kyt::test::captured_texts();
    // Must be an ASSERT: texts[0] is read next and does not exist when nothing was logged.
    ASSERT_EQ(texts.size(), 1u) << c.line;
    EXPECT_NE(texts[0].find(c.error), std::string::npos) << texts[0];
  }
  // This line parses, since the expression itself is valid. The mismatch with an integer option
  // shows up only when matching, so the result is 0 and not -1.
  log_capture();
  EXPECT_EQ(holds("MSGTYPE~1", nothing), 0);
  const std::vector<std::string> texts = kyt::test::captured_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("unsupported value type for regexp matching of key 25"),
            std::string::npos);
}

// A custom option whose length byte claims more than it holds is no option to compare, and no
// read past its end.
TEST_F(Filter, ACustomOptionLongerThanItsText) {
  // Writes the stored form of a custom option by hand: one byte with the length of the name, then
  // the name, then the value up to the end of the option.
  const auto raw = [](std::string bytes) {
    return [bytes](QE *qe) {
      qe_option_add2(qe, DORV_CUSTOM_OPTION, bytes.data(), static_cast<int>(bytes.size()));
    };
  };
  // Length 8 covers "campaign" and leaves "x" as the value. The literal is split because a
  // hexadecimal escape takes in all hex digits that follow, and the c and a of "campaign" are such
  // digits.
  EXPECT_EQ(holds("*campaign$x", raw(std::string("\x08") + "campaignx")), 1);
  // 0xc8 claims a name of 200 bytes where 9 follow.
  EXPECT_EQ(holds("*campaign$x", raw(std::string("\xc8") + "campaignx")), 0);
  EXPECT_EQ(holds("*campaign~^$", raw(std::string("\x08") + "campaign")), 1)
      << "a name filling the option: an empty value";
  // The closest overrun: a length of 9 with 8 bytes behind it, against the exact fit above.
  EXPECT_EQ(holds("*campaign~^$", raw(std::string("\x09") + "campaign")), 0);
  // Built with a count because the literal "\0" converted to a string would come out empty and
  // lose the length byte.
  EXPECT_EQ(holds("*~x", raw(std::string(1, '\0') + "x")), 1) << "an empty name";
}

// An expression that backtracks without end gives up at the match limit: no match, one WARNING,
// and the repeats summarised instead of logged one by one.
TEST_F(Filter, ARunawayExpressionIsNoMatchLoggedOnce) {
  periodic_init();
  pbuf_t *conditions = conditions_parse("DESTADDR~(a+)+$,MSGTYPE=1");
  ASSERT_NE(conditions, nullptr);
  QE *qe = qe_create();
  // The nested repeats can split the run of a's in exponentially many ways, and the "!" at the end
  // makes each of them fail at $.
  qe_option_add(qe, DORV_KEY_DESTADDR, (std::string(10000, 'a') + "!").c_str());
  log_capture();
  for (int i = 0; i < 5; i++) EXPECT_EQ(conditions_match(conditions, qe, nullptr), 0);
  std::vector<std::string> texts = kyt::test::captured_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("regexp `(a+)+$' on key 8 reached the"), std::string::npos) << texts[0];
  // Five matches gave one logged line, and the four repeats share a single counter entry, hence 1
  // and not 4.
  EXPECT_EQ(periodic_count(), 1) << "the repeats are counted for a summary";

  // Same parsed conditions, new value: reaching the limit must not spoil the compiled expression
  // for later entries.
  qe_option_replace(qe, DORV_KEY_DESTADDR, "aaaa");
  EXPECT_EQ(conditions_match(conditions, qe, nullptr), 1) << "the expression still works";
  qe_free0(qe);
  pbuf_free(conditions);
  // Drops the pending summary so that it does not carry over into another test.
  periodic_clear();
}

TEST_F(Filter, APriceList) {
  // The first matching line wins, so the order matters. "46801" passes by the 0.05 line, whose
  // value is "46" plus three blanks, and gets "0.07 sek". If the CR stayed in the value, "46991"
  // would miss 4699 and also fall through to "0.07 sek".
  kyt::test::write_file(dir.file("prices"),
                        "# price per destination\n"
                        "0.10\tDESTADDR^4670\n"
                        "\n"
                        "0.05\tDESTADDR^46   # the blanks before the comment are kept\n"
                        "0.03\tDESTADDR^4699\r\n"
                        "0.07 sek\tDESTADDR^46\n"
                        "0.01\tDESTADDR=\n");
  filterlist_t *list = filterlist_findbyname("prices");
  EXPECT_EQ(filterlist_findbyname("prices"), list) << "one list per name";
  EXPECT_EQ(price(list, "46701"), "0.10");
  EXPECT_EQ(price(list, "46   1"), "0.05");
  EXPECT_EQ(price(list, "46801"), "0.07 sek") << "the result is the whole text before the tab";
  EXPECT_EQ(price(list, "46991"), "0.03") << "a line ending in CR LF";
  EXPECT_EQ(price(list, "4570"), "0.01") << "a line without conditions meets every entry";

  // Read once: a changed file counts after the next refresh.
  kyt::test::write_file(dir.file("prices"), "0.20\tDESTADDR^46\n");
  EXPECT_EQ(price(list, "46701"), "0.10");
  filterlists_refresh();
  EXPECT_EQ(price(list, "46701"), "0.20");
  // The new file has no line that meets every entry, so the old 0.01 must be gone too.
  EXPECT_EQ(price(list, "4570"), "-");
}

TEST_F(Filter, ABrokenListMatchesNothingUntilMended) {
  const std::string path = dir.file("broken");
  kyt::test::write_file(path, "0.10\tDESTADDR^4670\n0.05 DESTADDR^46\n0.01\tDESTADDR=\n");
  filterlist_t *list = filterlist_findbyname(path.c_str());
  log_capture();
  EXPECT_EQ(price(list, "46701"), "-") << "the line read before the fault does not count";
  EXPECT_EQ(price(list, "46701"), "-") << "every match tries again";
  std::vector<std::string> texts = kyt::test::captured_texts();
  // One message per match: a failed read is not remembered as an empty list.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("missing Tab on line 2 in " + path), std::string::npos) << texts[0];

  kyt::test::write_file(path, "0.10\tDESTADDR^4670\n0.05\tDESTADDR^46,\n0.01\tDESTADDR=\n");
  EXPECT_EQ(price(list, "46801"), "0.05");

  kyt::test::write_file(path, "0.10\tDESTADDR^4670\n0.05\tDESTADDR^46,NOSUCH=1\n");
  // Needed this time, because the mended list was read and would go on answering from memory.
  filterlists_refresh();
  EXPECT_EQ(price(list, "46701"), "-") << "a line whose conditions do not parse";

  std::filesystem::remove(path);
  filterlists_refresh();
  log_capture();
  EXPECT_EQ(price(list, "46701"), "-");
  texts = kyt::test::captured_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("can't open " + path), std::string::npos) << texts[0];
  // A null list is simply no match, and the entry and result may be null as well.
  EXPECT_EQ(filterlist_match(nullptr, nullptr, nullptr), 0);
}

// Charging threads share a list while refreshes make it read again: every answer is whole.
TEST_F(Filter, MatchesAroundRefreshes) {
  log.apply_loglevel(XLOG_INFO);
  std::string content;
  // Fifty lines that cannot match 46701 stand before the one that does, so a thread seeing a
  // partly read list would get "-" instead of 0.05.
  for (int i = 0; i < 50; i++)
    content += "0." + std::to_string(i) + "\tDESTADDR^99" + std::to_string(i) + "\n";
  content += "0.05\tDESTADDR^46\n";
  kyt::test::write_file(dir.file("shared"), content);
  filterlist_t *list = filterlist_findbyname("shared");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; i++) {
        // price() makes its own entry and buffer on each call, so the threads share just the list
        // and this atomic counter.
        if (price(list, "46701") != "0.05") wrong++;
      }
    });
  }
  std::thread refresher([&] {
    while (!stop) filterlists_refresh();
  });
  for (std::thread &t : threads) t.join();
  // Set after the matching threads are done, so refreshes run for as long as they match, and
  // before the join below, which would otherwise wait forever.
  stop = true;
  refresher.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
