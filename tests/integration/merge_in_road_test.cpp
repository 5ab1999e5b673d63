// Parts merged on reception through a real kytd: alice submits the three parts of a concatenated
// message to smpp-in (MERGE_IN); each answer carries an id of its own, the npm centre receives one
// message with the joined text, and its one receipt comes back to alice as three, one per id.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/smpproad.h"

namespace {

using kyt::test::PduLine;
using kyt::test::SmppRoad;
using kyt::test::SmppRoadOptions;

std::string hex_of(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Python's encoding of a UTF-8 text: "utf-16-be" for UCS2.
std::string python_encode(const std::string &utf8, const char *codec) {
  const auto r = kyt::test::run_process(
      {kyt::test::kDebianPython, "-c",
       std::string("import sys; sys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8')"
                   ".encode('") +
           codec + "'))"},
      utf8);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

struct Part {
  int data_coding;
  const char *utf8;
};

struct Row {
  const char *name;
  std::string udh_head;  // the concatenation element up to the part count and sequence
  std::vector<Part> parts;
  // What the centre receives: the code the joined text is in, announced as smsc-out announces any
  // text in that code (GSM7 as DCS_FOR_IA5, 1 unless set; UCS2 as 8), so the merged message and a
  // single message of that code arrive alike.
  int data_coding;
  std::vector<std::string> out_keys = {};
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

// Submits part `seq` of `n` (UDH head as in Row) as alice on "a": the answer's id, "" on refusal.
std::string submit_part(kyt::test::SmppClient &client, const std::string &udh_head, int n, int seq,
                        const Part &p) {
  const std::string body = python_encode(p.utf8, p.data_coding == 8 ? "utf-16-be" : "ascii");
  char tail[8];
  snprintf(tail, sizeof tail, "%02x%02x", n, seq);
  const std::string params =
      R"({"source_addr":"46709999999","destination_addr":"46711234567","esm_class":64,)"
      R"("registered_delivery":1,"data_coding":)" +
      std::to_string(p.data_coding) + R"(,"short_message":{"hex":")" + udh_head + tail +
      hex_of(body) + R"("}})";
  const PduLine answer = client.request("a", "submit_sm", params);
  EXPECT_EQ(answer.num("status"), 0) << client.output();
  return answer.num("status") == 0 ? answer.get("id") : "";
}

class MergeInRoad : public ::testing::TestWithParam<Row> {};

TEST_P(MergeInRoad, PartsGoAsOneAndTheReceiptComesBackPerPart) {
  const Row &row = GetParam();
  SmppRoadOptions o;
  o.in_keys = {"MERGE_IN=1"};
  o.centre_args.insert(o.centre_args.end(), {"raw=1", "decode=1", "fields=data_coding"});
  o.out_keys = row.out_keys;
  SmppRoad road(o);
  ASSERT_TRUE(road.start());
  auto alice = road.client();
  ASSERT_EQ(alice->bind("a", "alice", road.password("alice")), 0) << alice->output();

  std::string joined;
  std::set<std::string> ids;
  const int n = static_cast<int>(row.parts.size());
  for (int i = 0; i < n; i++) {
    const Part &p = row.parts[static_cast<size_t>(i)];
    const std::string id = submit_part(*alice, row.udh_head, n, i + 1, p);
    EXPECT_EQ(id.size(), 36u) << "a UUID: " << id;
    EXPECT_TRUE(ids.insert(id).second) << "each part has its own id";
    joined += p.utf8;
  }

  auto &centre = *road.centre();
  ASSERT_TRUE(centre.wait_count("rx", "submit_sm", 1)) << road.log();
  ASSERT_TRUE(alice->wait_count("pdu", "deliver_sm", 3)) << road.log();
  const std::vector<PduLine> at_centre = centre.lines("rx", "submit_sm");
  ASSERT_EQ(at_centre.size(), 1u) << "one merged message";
  EXPECT_EQ(at_centre[0].num("data_coding"), row.data_coding);
  EXPECT_EQ(at_centre[0].text("text"), joined);
  if (row.data_coding == 8) {
    EXPECT_EQ(at_centre[0].text("sm"), python_encode(joined, "utf-16-be"));
  }
  EXPECT_EQ(at_centre[0].num("esm_class") & 0x40, 0) << "no longer a part";
  // A single message in the joined text's code (a UCS2 text GSM cannot hold), for comparison.
  const bool ucs2 = row.data_coding == 8;
  const std::string single =
      ucs2 ? python_encode("\xd0\xbc\xd0\xb8\xd1\x80", "utf-16-be") : "single";
  EXPECT_EQ(alice
                ->request("a", "submit_sm",
                          R"({"source_addr":"46709999999","destination_addr":"46711234568",)"
                          R"("data_coding":)" +
                              std::to_string(ucs2 ? 8 : 0) + R"(,"short_message":{"hex":")" +
                              hex_of(single) + R"("}})")
                .num("status"),
            0);
  ASSERT_TRUE(centre.wait_count("rx", "submit_sm", 2)) << road.log();
  EXPECT_EQ(centre.lines("rx", "submit_sm")[1].num("data_coding"), row.data_coding)
      << "a single message in that code";

  std::set<std::string> receipted;
  for (const PduLine &r : alice->lines("pdu", "deliver_sm")) {
    receipted.insert(r.text("receipted_message_id"));
    EXPECT_NE(r.text("short_message").find("stat:DELIVRD"), std::string::npos);
  }
  EXPECT_EQ(receipted, ids);
  EXPECT_EQ(road.stop(), 0) << road.log();
  EXPECT_EQ(road.store_records("merge"), 0) << "the parts' copies went once merged";
}

INSTANTIATE_TEST_SUITE_P(
    References, MergeInRoad,
    ::testing::Values(
        Row{"EightBitReference", "050003a7", {{0, "merged "}, {0, "text "}, {0, "here"}}, 1},
        Row{"GsmPartsWhereGsm7IsAnnouncedAsZero",
            "050003a8",
            {{0, "zero "}, {0, "as "}, {0, "sent"}},
            0,
            {"DCS_FOR_IA5=0"}},
        Row{"SixteenBitReferenceGsmAndUcs2",
            "06080412a7",
            {{0, "Hello "}, {8, "\xd0\xbc\xd0\xb8\xd1\x80"}, {0, " ok"}},
            8}),
    [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

// kytd killed (SIGKILL) after the second of three answered parts: both copies are in the store,
// the restarted server files them again, the third part completes the message and nothing is
// left in the store.
TEST(MergeInCrash, PartsAnsweredBeforeAKillAreMergedAfterTheRestart) {
  SmppRoadOptions o;
  o.in_keys = {"MERGE_IN=1"};
  o.centre_args.insert(o.centre_args.end(), {"raw=1", "decode=1"});
  SmppRoad road(o);
  ASSERT_TRUE(road.start());
  const std::vector<Part> parts = {{0, "kept "}, {0, "over a "}, {0, "kill"}};
  auto alice = road.client();
  ASSERT_EQ(alice->bind("a", "alice", road.password("alice")), 0) << alice->output();
  std::set<std::string> ids;
  for (int seq = 1; seq <= 2; seq++) {
    ids.insert(submit_part(*alice, "050003b1", 3, seq, parts[seq - 1]));
  }
  road.kytd().kill_now();
  EXPECT_EQ(road.store_records("merge"), 2);

  ASSERT_TRUE(road.start()) << road.log();
  alice = road.client();
  ASSERT_EQ(alice->bind("a", "alice", road.password("alice")), 0) << alice->output();
  ids.insert(submit_part(*alice, "050003b1", 3, 3, parts[2]));
  ASSERT_EQ(ids.size(), 3u);
  auto &centre = *road.centre();
  ASSERT_TRUE(centre.wait_count("rx", "submit_sm", 1)) << road.log();
  const std::vector<PduLine> at_centre = centre.lines("rx", "submit_sm");
  ASSERT_EQ(at_centre.size(), 1u);
  EXPECT_EQ(at_centre[0].text("text"), "kept over a kill");
  // The parts filed again still want their receipts: one per id, the two from before the kill
  // included.
  ASSERT_TRUE(alice->wait_count("pdu", "deliver_sm", 3)) << road.log();
  std::set<std::string> receipted;
  for (const PduLine &r : alice->lines("pdu", "deliver_sm")) {
    receipted.insert(r.text("receipted_message_id"));
  }
  EXPECT_EQ(receipted, ids);
  EXPECT_EQ(road.stop(), 0) << road.log();
  EXPECT_EQ(road.store_records("merge"), 0);
}

}  // namespace
