// SMPP receipts: the receipt pattern's groups, receipt times, the status maps, the UCP-to-SMPP
// error map with its file, and receipts parsed by many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <kyt/qetype.h>
#include "message/dorv.h"
#include "message/tcdriver.h"
#include "smsc/smpp.h"
#include "support/clocks.h"
#include "support/logfixture.h"
#include "support/tempdir.h"

namespace {

// The receipt pattern is compiled once for the whole suite because the matching depends on it, and
// a nonzero result fails the suite's setup. The status and error map tests further down are plain
// tests, since they look up values and match no receipt text.
class SmppReceipt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(smpp_initialize_regexps(), 0); }
};

// A null start marks a group that took no part in the match; a set start with length 0 marks a
// group that matched nothing. Keeping the two apart lets "id: done date:1 stat:X" show an empty id
// but "<unset>" for its missing submit date.
std::string group(const smpp_dlr_match_t &m, int g) {
  return m.start[g] ? std::string(m.start[g], static_cast<size_t>(m.len[g])) : "<unset>";
}

// The groups as "id|submit|done|stat|err|mcc|mnc|text".
std::string groups(const std::string &text) {
  // Not initialised, so it may be read only once the result below is known not to be negative.
  smpp_dlr_match_t m;
  const int r = smpp_match_dlr_body(text.data(), static_cast<int>(text.size()), &m);
  if (r < 0) return "no match";
  std::string out;
  // The fields begin at group 1. The expected strings hold eight of them, so SMPP_DLR_GROUPS has
  // to be 9, and a group added to the pattern adds a field to each matching row below.
  for (int g = 1; g < SMPP_DLR_GROUPS; g++) out += (g > 1 ? "|" : "") + group(m, g);
  return out;
}

TEST_F(SmppReceipt, PatternGroups) {
  struct Case {
    const char *why;
    std::string text;
    std::string want;
  };
  // The id and stat parts and the done date are present in all the rows that match, while sub,
  // dlvrd, submit date, err, the network codes and text can be absent. The IMSI digits are stepped
  // over without a group of their own: they appear in no field, yet the text after them is still
  // found.
  const std::vector<Case> cases = {
      {"the common form",
       "id:123 sub:001 dlvrd:001 submit date:2403011200 done date:2403011201 stat:DELIVRD "
       "err:000 text:hello",
       "123|2403011200|2403011201|DELIVRD|000|<unset>|<unset>|hello"},
      {"without sub and dlvrd",
       "id:123 submit date:2403011200 done date:2403011201 stat:DELIVRD err:000 text:hello",
       "123|2403011200|2403011201|DELIVRD|000|<unset>|<unset>|hello"},
      {"Submit date and Text in capitals",
       "id:123 sub:001 dlvrd:001 Submit date:2403011200 done date:2403011201 stat:DELIVRD "
       "err:000 Text:hello",
       "123|2403011200|2403011201|DELIVRD|000|<unset>|<unset>|hello"},
      {"network codes after the error",
       "id:9 submit date:2403011200 done date:2403011201 stat:UNDELIV err:034 MCC:240 MNC:01 "
       "IMSI:240011234567890 text:x y",
       "9|2403011200|2403011201|UNDELIV|034|240|01|x y"},
      {"no submit date, no error, no text", "id:abc done date:2403011201 stat:EXPIRED",
       "abc|<unset>|2403011201|EXPIRED|<unset>|<unset>|<unset>|<unset>"},
      {"an empty id matches with an empty group", "id: done date:1 stat:X",
       "|<unset>|1|X|<unset>|<unset>|<unset>|<unset>"},
      {"no done date", "id:1 submit date:2403011200 stat:DELIVRD", "no match"},
      {"not a receipt", "hello", "no match"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(groups(c.text), c.want);
  }
  smpp_dlr_match_t m;
  // A null text of length 0 must give a negative result, the same sign that groups() reads as "no
  // match".
  EXPECT_LT(smpp_match_dlr_body(nullptr, 0, &m), 0);
}

TEST_F(SmppReceipt, Dates) {
  // Pins the zone to UTC, so the texts without an offset give the same time_t on a machine set to
  // another zone.
  kyt::test::ScopedTz tz("UTC");
  struct Case {
    const char *text;
    time_t want;
  };
  const time_t noon = 1709294400;  // 2024-03-01 12:00:00 UTC
  // Ten digits run from the two-digit year to the minute, twelve add seconds, and fourteen begin
  // with a four-digit year. The longest form adds a tenth of a second, two digits of quarter hours
  // and a sign: "04+" is 4 * 900 = 3600 seconds ahead of UTC, so the result is noon - 3600, and
  // "08-" is 7200 behind, so noon + 7200. Eight digits are too few and give -1.
  const std::vector<Case> cases = {
      {"2403011200", noon},
      {"240301120030", noon + 30},
      {"20240301120000", noon},
      {"240301120000004+", noon - 3600},
      {"240301120000008-", noon + 7200},
      {"", -1},
      {"abcdefghij", -1},
      {"24030112", -1},
      {nullptr, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "NULL");
    EXPECT_EQ(smpp_parsedate(c.text), c.want);
  }
}

// A receipt text parsed into a fresh record: "<handled> <status> <keyword> <sdate> <ddate>
// <statustext> <err> <mcc> <mnc> <infotext>", "-" for an empty text.
std::string parsed(const std::string &text) {
  dlrinfo_t *info = dlrinfo_create();
  // The record is pointed at the caller's bytes and nothing is copied here, so text has to stay
  // alive until the fields have been read.
  info->mess = text.data();
  info->messlen = static_cast<int>(text.size());
  smpp_ctx_t ctx{};
  ctx.nameno = "(smsc1,0)";
  const int handled = smpp_handle_dlr_body(&ctx, info);
  // Fields are counted bytes, so the length is used rather than a terminator. An unset field and
  // an empty one both come out as "-".
  auto t = [](const vbuf_t &b) { return b.len ? std::string(b.ptr, b.len) : std::string("-"); };
  std::string out = std::to_string(handled) + " " + std::to_string(info->status) + " " +
                    t(info->keyword) + " " + std::to_string(info->sdate) + " " +
                    std::to_string(info->ddate) + " " + t(info->statustext) + " " + t(info->err) +
                    " " + t(info->mcc) + " " + t(info->mnc) + " " + t(info->infotext);
  // By now out holds its own copies of the fields, so the record can go before the string is
  // returned.
  dlrinfo_free(info);
  return out;
}

// 2024-03-01 12:00 and 12:01 UTC.
constexpr time_t kNoon = 1709294400;
// Gives "1709294400 1709294460", the sdate and ddate part of parsed(). Rows where one of the dates
// is missing, bad or equal to the other spell the pair out instead.
const std::string kDates = std::to_string(kNoon) + " " + std::to_string(kNoon + 60);

// The widths are 10 + 3 + 3 + 10 + 10 + 7 + 3 = 46 bytes, one more than the 45 that the
// fixed-width form has to exceed. With FAILED in place of DELIVRD the same layout is 45 bytes and
// is not read.
const std::string kComverseDelivered =
    "0123456789"
    "001"
    "001"
    "2403011200"
    "2403011201"
    "DELIVRD"
    "000";

TEST_F(SmppReceipt, Texts) {
  kyt::test::ScopedTz tz("UTC");
  struct Case {
    const char *why;
    std::string text;
    std::string want;
  };
  // A missing date leaves the record's 0, while a date that cannot be read becomes -1, and neither
  // stops the receipt from being handled. An unknown status word does: the id, word and error are
  // filled in but the dates stay 0. The fixed-width form sets the id, status and dates and leaves
  // the word and error empty, hence the run of "-".
  const std::vector<Case> cases = {
      {"the common form",
       "id:123 sub:001 dlvrd:001 submit date:2403011200 done date:2403011201 stat:DELIVRD "
       "err:000 text:hello",
       "1 1 123 " + kDates + " DELIVRD 000 - - hello"},
      {"without sub: and dlvrd:",
       "id:123 submit date:2403011200 done date:2403011201 stat:DELIVRD err:000 text:hello",
       "1 1 123 " + kDates + " DELIVRD 000 - - hello"},
      {"Submit date and Text in capitals",
       "id:123 sub:001 dlvrd:001 Submit date:2403011200 done date:2403011201 stat:DELIVRD "
       "err:000 Text:hello",
       "1 1 123 " + kDates + " DELIVRD 000 - - hello"},
      {"ACCEPTD is relayed", "id:7 submit date:2403011200 done date:2403011201 stat:ACCEPTD",
       "1 10 7 " + kDates + " ACCEPTD - - - -"},
      {"network codes", "id:7 done date:2403011201 stat:UNDELIV err:034 MCC:240 MNC:01 IMSI:1",
       "1 3 7 0 " + std::to_string(kNoon + 60) + " UNDELIV 034 240 01 -"},
      {"an unknown status word: not handled, dates left alone",
       "id:7 submit date:2403011200 done date:2403011201 stat:XYZ err:001",
       "0 0 7 0 0 XYZ 001 - - -"},
      {"a done date equal to the submit date takes its value",
       "id:7 submit date:2403011200 done date:2403011200 stat:EXPIRED",
       "1 5 7 " + std::to_string(kNoon) + " " + std::to_string(kNoon) + " EXPIRED - - - -"},
      {"a bad submit date is -1, the receipt still counts",
       "id:7 submit date:24xx011200 done date:2403011201 stat:DELIVRD",
       "1 1 7 -1 " + std::to_string(kNoon + 60) + " DELIVRD - - - -"},
      {"a bad done date", "id:7 submit date:2403011200 done date:tomorrow stat:REJECTD",
       "1 6 7 " + std::to_string(kNoon) + " -1 REJECTD - - - -"},
      {"too short for the common form", "id:", "0 0 - 0 0 - - - - -"},
      {"not beginning with id:",
       "ID:123 submit date:2403011200 done date:2403011201 stat:DELIVRD err:000 text:hello",
       "0 0 - 0 0 - - - - -"},
      {"the fixed-width form at 46 bytes", kComverseDelivered,
       "1 1 0123456789 " + kDates + " - - - - -"},
      {"the fixed-width form is read only past 45 bytes",
       "0123456789"
       "001"
       "001"
       "2403011200"
       "2403011201"
       "FAILED"
       "000",
       "0 0 - 0 0 - - - - -"},
      {"FAILED with a byte more",
       "0123456789"
       "001"
       "001"
       "2403011200"
       "2403011201"
       "FAILED"
       "000 ",
       "1 3 0123456789 " + kDates + " - - - - -"},
      {"a word the fixed-width form does not know leaves the status",
       "0123456789"
       "001"
       "001"
       "2403011200"
       "2403011201"
       "ACCEPTD"
       "000",
       "1 0 0123456789 " + kDates + " - - - - -"},
      {"a field missing",
       "0123456789"
       "001"
       "001"
       "2403011200"
       "2403011201"
       "DELIVRD"
       "xx0",
       "0 0 - 0 0 - - - - -"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(parsed(c.text), c.want);
  }
  // Counted bytes: nothing past messlen is read.
  dlrinfo_t *info = dlrinfo_create();
  // The text ends in "abcdef" and the length given below is 3 short, so a parser that ran on to
  // the terminator would return "abcdef" instead of "abc".
  const std::string text = "id:1 done date:2403011201 stat:DELIVRD text:abcdef";
  info->mess = text.data();
  info->messlen = static_cast<int>(text.size()) - 3;
  // A null context must be accepted as well, with the same result for a valid receipt.
  EXPECT_EQ(smpp_handle_dlr_body(nullptr, info), 1);
  EXPECT_EQ(std::string(info->infotext.ptr, info->infotext.len), "abc");
  dlrinfo_free(info);
}

// Reader threads share the compiled pattern; each has its own match data.
TEST_F(SmppReceipt, EightThreads) {
  // The time zone belongs to the whole process, so it is set before a thread starts. Being
  // declared first, it is also restored last, after the threads have been joined.
  kyt::test::ScopedTz tz("UTC");
  const std::string normal_tail = " " + kDates + " DELIVRD 000 - - hello";
  const std::string comverse_want = "1 1 0123456789 " + kDates + " - - - - -";
  // The workers just count mismatches, and one check after the join reports them. The counter is
  // atomic because eight threads may raise it at once.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    // t is captured by value because the loop changes it while earlier threads run. The rest is
    // captured by reference and stays valid until the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; i++) {
        // The ids do not overlap: thread 3 uses 3000 to 3299 and thread 4 starts at 4000. Match
        // data shared between threads would therefore show up as another thread's id.
        const std::string id = std::to_string(t * 1000 + i);
        const std::string got =
            parsed("id:" + id +
                   " sub:001 dlvrd:001 submit date:2403011200 done date:2403011201 "
                   "stat:DELIVRD err:000 text:hello");
        if (got != "1 1 " + id + normal_tail) wrong++;
        if (parsed(kComverseDelivered) != comverse_want) wrong++;
      }
    });
  }
  // Joining comes before the counter is read and before the locals used by the threads go out of
  // scope.
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SmppStatus, Maps) {
  // DORV status -> message_state and receipt word.
  const std::vector<std::tuple<int, int, const char *>> from_dorv = {
      {1, 2, "DELIVRD"},  {2, 1, "UNKNOWN"},  {3, 5, "UNDELIV"}, {4, 4, "DELETED"},
      {5, 3, "EXPIRED"},  {6, 8, "REJECTD"},  {7, 4, "DELETED"}, {8, 1, "UNKNOWN"},
      {10, 1, "BUFFERD"}, {0, 7, "UNKNOWN"},  {9, 7, "UNKNOWN"}, {11, 7, "UNKNOWN"},
      {12, 7, "UNKNOWN"}, {-1, 7, "UNKNOWN"},
  };
  // Values outside the known statuses, such as 0, 9, 11 and -1, fall to state 7 with the word
  // UNKNOWN. State and word are separate maps: 8 and 10 both give state 1, but the words UNKNOWN
  // and BUFFERD.
  for (const auto &[dorv, state, word] : from_dorv) {
    SCOPED_TRACE(dorv);
    EXPECT_EQ(smpp_statusfromdorv(dorv), state);
    EXPECT_STREQ(smpp_statustextfromdorv(dorv), word);
  }
  // message_state -> DORV status.
  const int to_dorv[] = {11, 2, 1, 5, 4, 3, 10, 3, 6, 11};
  // The index is the message_state; 0, 9 and the -1 below fall outside the known states and give
  // 11. This is not the inverse of the map above: DORV 10 becomes state 1, which comes back as 2.
  for (int state = 0; state <= 9; state++) {
    EXPECT_EQ(smpp_statustodorv(state), to_dorv[state]) << state;
  }
  EXPECT_EQ(smpp_statustodorv(-1), 11);
  // Receipt words; the fixed-width form knows fewer.
  const std::vector<std::tuple<const char *, int, int>> words = {
      {"DELIVRD", 1, 1},  {"UNDELIV", 3, 3},   {"FAILED", 3, 3},  {"UNKNOWN", 3, 0},
      {"EXPIRED", 5, 5},  {"DELETED", 4, 4},   {"REJECTD", 6, 6}, {"BUFFERD", 10, 0},
      {"ACCEPTD", 10, 0}, {"ENROUTE", 10, 10}, {"delivrd", 0, 0}, {"DELIVRDX", 0, 0},
      {"", 0, 0},
  };
  // The last argument selects the fixed-width form's shorter word list, where UNKNOWN gives 0
  // instead of 3. Words must match in full and in upper case, so "delivrd" and "DELIVRDX" give 0
  // in both forms.
  for (const auto &[word, normal, comverse] : words) {
    SCOPED_TRACE(word);
    EXPECT_EQ(smpp_receipt_status(word, -1, 0), normal);
    EXPECT_EQ(smpp_receipt_status(word, -1, 1), comverse);
  }
}

TEST(SmppStatus, UcpToSmppMap) {
  kyt::test::LogFixture log;
  map_t *map = nullptr;
  // Creates the map when the slot is null; the call further down on a filled slot must leave it
  // alone.
  populate_ucp_to_smpp_map(&map);
  ASSERT_NE(map, nullptr);
  const std::vector<std::pair<int, int>> builtin = {
      {1, 8},   {2, 255},  {3, 3},    {4, 3},    {5, 100},  {6, 11},   {7, 13},
      {8, 255}, {11, 255}, {12, 6},   {13, 6},   {14, 255}, {21, 255}, {22, 98},
      {23, 21}, {24, 194}, {25, 255}, {26, 21},  {27, 12},  {28, 255}, {30, 255},
      {31, 21}, {32, 21},  {33, 255}, {38, 255}, {103, 21}, {104, 20},
  };
  for (const auto &[ucp, smpp] : builtin) EXPECT_EQ(map_get(map, ucp, -1), smpp) << ucp;
  // The third argument is what map_get returns for an absent key. No pair maps to -1, so it cannot
  // be mistaken for a stored status.
  for (int missing : {0, 39, 100, 102, 105}) EXPECT_EQ(map_get(map, missing, -1), -1) << missing;

  kyt::test::TempDir dir;
  // The file covers three cases: 1 and 22 replace built-in pairs (8 and 98), 40 has no built-in
  // pair, and the first line is a comment to be skipped.
  kyt::test::write_file(dir.file("ucp.map"), "# UCP error, SMPP status\n1 88\n22 97\n40 5\n");
  EXPECT_EQ(smpp_read_ucp_to_smpp_map(&map, dir.file("ucp.map").c_str()), 0);
  EXPECT_EQ(map_get(map, 1, -1), 88) << "overridden";
  EXPECT_EQ(map_get(map, 22, -1), 97) << "overridden";
  EXPECT_EQ(map_get(map, 40, -1), 5) << "added";
  EXPECT_EQ(map_get(map, 2, -1), 255) << "kept";
  // If the built-in pairs were written again here, the file's 88 for error 1 would fall back to 8.
  populate_ucp_to_smpp_map(&map);
  EXPECT_EQ(map_get(map, 1, -1), 88) << "a filled slot stays";
  smpp_cleanup_connector(&map);
  EXPECT_EQ(map, nullptr);
  // The slot is already null, so this checks that a second cleanup does no harm.
  smpp_cleanup_connector(&map);

  // A file read into an empty slot starts from the built-in pairs.
  EXPECT_EQ(smpp_read_ucp_to_smpp_map(&map, dir.file("ucp.map").c_str()), 0);
  // Key 104 comes from the built-in pairs alone and key 40 from the file alone, so together they
  // show that both sources were loaded.
  EXPECT_EQ(map_get(map, 104, -1), 20);
  EXPECT_EQ(map_get(map, 40, -1), 5);
  EXPECT_EQ(smpp_read_ucp_to_smpp_map(&map, dir.file("missing.map").c_str()), -1);
  EXPECT_EQ(map_get(map, 104, -1), 20) << "a missing file changes nothing";
  smpp_cleanup_connector(&map);
}

}  // namespace
