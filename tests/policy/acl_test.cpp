// Address access lists read from files: actions and user types as the two kinds of list take
// them, runs of exact addresses and patterns in file order, and what a lookup answers.
#include "policy/acl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/logfixture.h"
#include "support/tempdir.h"

namespace {

// Each test writes a small list to a temporary file, loads it with acl_load and compares the
// answers of xacl_get with a table of expected actions. The fixture keeps the current list and
// frees it, so a test may load several in turn. Some tests also count log messages, which show a
// forced value or a parse error that the answers alone would not, and one looks into the loaded
// entries themselves.
constexpr int S = ACL_USER_SOURCEADDR, D = ACL_USER_DESTADDR;
constexpr acl_action_t NONE = ACL_ACCESS_NONE, OK = ACL_ACCESS_OK, LOG = ACL_ACCESS_LOG,
                       REJECT = ACL_ACCESS_REJECT;

class Acl : public ::testing::Test {
 protected:
  // The debug level is needed because one test counts a trie lookup message in the debug log.
  void SetUp() override { log.apply_loglevel(XLOG_DEBUG2); }
  void TearDown() override { acl_destroy(acl); }

  // Loads a list file of that kind holding `content`.
  acl_t *load(const std::string &content, int type) {
    // The first load of a test passes null here, so acl_destroy has to accept it. A later load
    // frees the previous list, and entry pointers taken from that list must not be used
    // afterwards.
    acl_destroy(acl);
    // The name depends on the type alone, which lets a test rebuild the path to find it in a log
    // message.
    const std::string path = dir.file(type == ACL_TYPE_WHITE ? "white.lst" : "black.lst");
    kyt::test::write_file(path, content);
    acl = acl_load(path.c_str(), type);
    return acl;
  }

  size_t count(const std::string &file, const std::string &text) const {
    size_t n = 0;
    // The comparison adds 0 or 1, so a line counts once however often it holds the text.
    for (const std::string &line : log.lines(file)) n += line.find(text) != std::string::npos;
    return n;
  }

  kyt::test::LogFixture log;
  kyt::test::TempDir dir;
  // The fixture owns this list; TearDown frees it while the log and the directory still exist.
  acl_t *acl = nullptr;
};

struct Lookup {
  const char *address;
  int usertype;
  acl_action_t action;
  const char *why;
};

void expect_lookups(const acl_t *acl, const std::vector<Lookup> &rows) {
  for (const Lookup &r : rows) {
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
    EXPECT_EQ(xacl_get(acl, r.address, r.usertype), r.action)
        << r.address << " as " << r.usertype << ": " << r.why;
  }
}

TEST_F(Acl, WhiteListActions) {
  load(
      "4670123\tOK\n"
      "4670124\n"
      "4670125\tLOG\n"
      "4670*\tREJECT\n"
      "4680 1\tOK   # a comment; the blank belongs to the address\n"
      "4690 OK\n",
      ACL_TYPE_WHITE);
  // The order of the lines matters: 4670123 also matches 4670*, but its exact entry stands earlier
  // and gives OK, while 4670999 is left to the pattern.
  expect_lookups(acl, {
                          {"4670123", S, OK, "OK with a tab"},
                          {"4670124", S, OK, "no action: a white list's default"},
                          {"4670125", S, LOG, "LOG"},
                          {"4670999", S, REJECT, "REJECT is forced to reject on a white list"},
                          {"4680 1", S, OK, "blanks up to the tab are the address"},
                          {"4690 OK", S, OK, "without a tab the whole line is the address"},
                          {"4690", S, NONE, "...so the word is no action"},
                          {"4780", S, NONE, "not listed"},
                          {"4670123", D, OK, "a list of sources only has nothing on destinations"},
                      });
  EXPECT_EQ(count("general", "Invalid action `REJECT' for address `4670*' forcing REJECT"), 1u);
}

TEST_F(Acl, BlackListActions) {
  load("4670123\tOK\n4670124\n4670125\tLOG\n4670126\tREJECT\n", ACL_TYPE_BLACK);
  expect_lookups(acl, {
                          {"4670123", S, REJECT, "OK is forced to reject on a black list"},
                          {"4670124", S, REJECT, "no action: a black list's default"},
                          {"4670125", S, LOG, "LOG"},
                          {"4670126", S, REJECT, "REJECT"},
                          {"4670127", S, NONE, "not listed"},
                      });
  EXPECT_EQ(count("general", "Invalid action `OK' for address `4670123' forcing REJECT"), 1u);
  // The wider text also matches just once, so the missing action, LOG and REJECT were all accepted
  // without a complaint.
  EXPECT_EQ(count("general", "Invalid action"), 1u);
}

TEST_F(Acl, UserTypes) {
  load("4670123\tLOG\tdestaddr\n4670124\tLOG\tDESTADDR\n", ACL_TYPE_WHITE);
  expect_lookups(acl, {
                          {"4670123", D, LOG, "a destination entry"},
                          {"4670124", D, LOG, "the user type in any case"},
                          {"4670125", D, NONE, "not listed"},
                          {"4670123", S, OK, "only destination entries: every source passes"},
                          {"9999", S, OK, "...any source at all"},
                          {"4670123", 2, NONE, "no such user type"},
                      });
  load("4670123\tLOG\tsourceaddr\n4670124\tLOG\treceiver\n", ACL_TYPE_BLACK);
  // The OK for 4670124 as a destination shows that the list holds no destination entries. Had
  // `receiver' produced one, the answer would be LOG.
  expect_lookups(acl, {
                          {"4670123", S, LOG, "an explicit source entry"},
                          {"4670124", S, LOG, "an unknown user type is forced to source"},
                          {"4670124", D, OK, "...and so is not a destination entry"},
                      });
  EXPECT_EQ(
      count("general", "Invalid usertype `receiver' for address `4670124' forcing SOURCEADDR"), 1u);
}

TEST_F(Acl, RunsAndPatternsKeepFileOrder) {
  load("A\nB\tLOG\nC*\nD\n", ACL_TYPE_WHITE);
  // A and B share one trie; the pattern stands alone; D starts a run of its own.
  const pbuf_t *list = acl->sourceaddrlist;
  // Four lines give three entries: the trie of A and B, the pattern C*, and D. This is an ASSERT
  // because the checks below index up to entry 2.
  ASSERT_EQ(pbuf_size(list), 3);
  auto entry = [&](int i) { return static_cast<const aclentry_t *>(pbuf_getat(list, i)); };
  // A run of several addresses has a tree and no user; a run of one, like D below, keeps its
  // address in user.
  EXPECT_NE(entry(0)->tree, nullptr);
  EXPECT_EQ(entry(0)->user, nullptr);
  EXPECT_EQ(entry(1)->flags, ACLENTRY_FLAG_WILDCARD);
  EXPECT_STREQ(entry(2)->user, "D");
  expect_lookups(acl, {
                          {"A", S, OK, "from the trie"},
                          {"B", S, LOG, "from the trie, with its own action"},
                          {"C1", S, OK, "the pattern"},
                          {"D", S, OK, "the single entry"},
                          {"AB", S, NONE, "a trie key is a whole address"},
                          {"", S, NONE, "an empty address matches no exact entry"},
                      });
  // Only the lookup of A can log this text, since the one for AB names "user AB".
  EXPECT_EQ(count("debug", "looking for user A in tree"), 1u);

  // The first entry that matches decides: an exact address before a pattern, and after one.
  load("4670\tLOG\n46*\n4671\tLOG\n", ACL_TYPE_BLACK);
  // 46* has no action and takes the black list's REJECT, which tells its answers apart from the
  // LOG of the exact entries. 4671 matches both and gets REJECT because the pattern is reached
  // first.
  expect_lookups(acl, {
                          {"4670", S, LOG, "the exact entry comes first"},
                          {"4671", S, REJECT, "the pattern comes first"},
                          {"4672", S, REJECT, "the pattern"},
                      });

  // In one run an address given twice keeps its later action.
  load("4670\tLOG\n4671\n4670\n", ACL_TYPE_BLACK);
  // Inside a run the rule is the reverse of that between entries: 4670 is first LOG, then given
  // again without an action, and ends as REJECT.
  expect_lookups(acl, {{"4670", S, REJECT, "the later line wins"}});
}

TEST_F(Acl, Patterns) {
  load("46*?\n47[0-4]?\n48[!0]*\n", ACL_TYPE_BLACK);
  // No line has an action, so REJECT means that a pattern matched and NONE that none did. The
  // prefixes 46, 47 and 48 keep the patterns apart, so each row tests a single one. For 467 the
  // star takes nothing and the question mark takes the 7.
  expect_lookups(acl, {
                          {"46", S, NONE, "\"*?\" needs a character"},
                          {"467", S, REJECT, "...and takes one"},
                          {"4712", S, REJECT, "a range"},
                          {"4752", S, NONE, "outside the range"},
                          {"471", S, NONE, "the \"?\" needs its character"},
                          {"481", S, REJECT, "a negated set"},
                          {"480", S, NONE, "...that excludes"},
                      });
}

TEST_F(Acl, ReadingStopsAtABadLine) {
  // This has to be the name load() gives a black list, as the expected message contains the full
  // path.
  const std::string path = dir.file("black.lst");
  load("# numbers\n\n4670\n\tLOG\n4671\n", ACL_TYPE_BLACK);
  expect_lookups(acl, {{"4670", S, REJECT, "read before the bad line"},
                       {"4671", S, NONE, "after it: never read"}});
  // The comment and the blank line count as rows, which makes the line starting with a tab row 4.
  EXPECT_EQ(count("general", "Parse failed on row 4 in file " + path + ": `\tLOG'"), 1u);
}

TEST_F(Acl, MissingFileGivesAnEmptyList) {
  // Set directly because load() would create the file. The pointer is still null here, so no
  // earlier list is lost, and TearDown frees the new one.
  acl = acl_load(dir.file("absent.lst").c_str(), ACL_TYPE_WHITE);
  ASSERT_NE(acl, nullptr);
  // A destination gets NONE here, unlike in a list that has source entries only, where it gets OK.
  expect_lookups(acl, {{"4670", S, NONE, "an empty list knows no address"},
                       {"4670", D, NONE, "of either kind"}});
  // A null file name gives no list at all, whereas a missing file gives an empty one.
  EXPECT_EQ(acl_load(nullptr, ACL_TYPE_WHITE), nullptr);
  EXPECT_EQ(xacl_get(nullptr, "4670", S), NONE);
  EXPECT_EQ(xacl_get(acl, nullptr, S), NONE);
}

}  // namespace
