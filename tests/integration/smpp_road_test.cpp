// The road of SMPP messages through a real kytd: alice, a client of smpp-in, submits; kytd routes
// to smsc-out, which submits to the npm message centre; the centre's receipts come back to alice
// as deliver_sm with kytd's ids. Checked on the wire of both peers, in the PDU logs, through the
// route log (DORV query) and in the stores once kytd has stopped.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/smpproad.h"
#include "support/storefiles.h"

namespace {

using kyt::test::PduLine;
using kyt::test::SmppClient;
using kyt::test::SmppRoad;
using kyt::test::SmppRoadOptions;

#if defined(__SANITIZE_THREAD__)
constexpr int kRoadMessages = 200;
#else
constexpr int kRoadMessages = 1000;
#endif

constexpr const char *kSource = "46709999999";
// Message i of a burst travels numbered 1000000 + i in its destination address and its text.
constexpr int kFirst = 1000000;
std::string destination_of(int i) { return "4671" + std::to_string(kFirst + i); }
std::string text_of(int i) { return "road message " + std::to_string(kFirst + i) + " end"; }

std::string submit_params(int registered_delivery) {
  return std::string(R"({"source_addr":")") + kSource +
         R"(","destination_addr":"4671{n}","short_message":"road message {n} end",)"
         R"("registered_delivery":)" +
         std::to_string(registered_delivery) + "}";
}

// The messages a client submitted and their answers: kytd's id of message n. Copies of a burst
// are sent in order, so the answer's sequence number less the first one is the copy's number.
struct Submitted {
  std::map<std::string, int> number_of_id;
  std::vector<std::string> id_of;
};

Submitted submit(SmppClient &client, const std::string &conn, int n, int registered_delivery) {
  Submitted s;
  const auto answers =
      client.submit_many(conn, n, submit_params(registered_delivery), kFirst, 60000);
  EXPECT_EQ(answers.size(), static_cast<size_t>(n)) << client.output();
  long first_seq = -1;
  for (const PduLine &a : answers) {
    if (first_seq < 0 || a.num("seq") < first_seq) first_seq = a.num("seq");
  }
  s.id_of.resize(n);
  for (const PduLine &a : answers) {
    EXPECT_EQ(a.kind, "resp");
    EXPECT_EQ(a.num("status"), 0) << "seq " << a.get("seq");
    const std::string id = a.get("id");
    EXPECT_FALSE(id.empty());
    const int number = static_cast<int>(a.num("seq") - first_seq);
    if (number >= 0 && number < n) s.id_of[number] = id;
    EXPECT_TRUE(s.number_of_id.emplace(id, number).second) << "id " << id << " given twice";
  }
  return s;
}

// The centre's received submissions by message number: each once, with source, destination and
// text intact.
std::map<int, int> centre_submissions(kyt::test::SmppCentre &centre, int registered_delivery) {
  std::map<int, int> seen;
  for (const PduLine &p : centre.lines("rx", "submit_sm")) {
    const std::string text = p.text("sm");
    int w = -1;
    if (sscanf(text.c_str(), "road message %d end", &w) != 1 || text != text_of(w - kFirst)) {
      ADD_FAILURE() << "text not intact: " << text;
      continue;
    }
    EXPECT_EQ(p.get("source_addr"), kSource);
    EXPECT_EQ(p.get("destination_addr"), destination_of(w - kFirst)) << text;
    EXPECT_EQ(p.num("registered_delivery"), registered_delivery) << text;
    seen[w - kFirst]++;
  }
  return seen;
}

// One receipt as alice got it, checked against what she submitted: esm_class 0x04, addresses
// swapped, kytd's id in the text and in receipted_message_id, the status word and message_state.
// Returns the message number (-1 when the id is not one of hers).
int check_receipt(const PduLine &p, const Submitted &s, const std::string &word, int state) {
  const std::string id = p.text("receipted_message_id");
  auto it = s.number_of_id.find(id);
  if (it == s.number_of_id.end()) {
    ADD_FAILURE() << "a receipt for an id alice was not given: " << id;
    return -1;
  }
  const int n = it->second;
  EXPECT_EQ(p.num("esm_class"), 4) << id;
  EXPECT_EQ(p.text("source_addr"), destination_of(n)) << id;
  EXPECT_EQ(p.text("destination_addr"), kSource) << id;
  const std::string text = p.text("short_message");
  EXPECT_EQ(text.rfind("id:" + id + " ", 0), 0u) << text;
  EXPECT_NE(text.find(" stat:" + word + " "), std::string::npos) << text;
  EXPECT_EQ(p.num("message_state"), state) << id;
  return n;
}

TEST(SmppRoad, MainRoad) {
  SmppRoad road;
  ASSERT_TRUE(road.start());
  auto alice = road.client();
  ASSERT_EQ(alice->bind("a", "alice", road.password("alice")), 0) << alice->output() << road.log();
  const Submitted sent = submit(*alice, "a", kRoadMessages, 1);
  ASSERT_EQ(sent.number_of_id.size(), static_cast<size_t>(kRoadMessages));

  auto &centre = *road.centre();
  ASSERT_TRUE(centre.wait_count("rx", "submit_sm", kRoadMessages, 30000));
  ASSERT_TRUE(alice->wait_count("pdu", "deliver_sm", kRoadMessages, 30000)) << road.log();
  // kytd answered every receipt of the centre with 0, and alice answered every one of hers.
  ASSERT_TRUE(centre.wait_count("rx", "deliver_sm_resp", kRoadMessages));
  for (const PduLine &r : centre.lines("rx", "deliver_sm_resp")) EXPECT_EQ(r.num("status"), 0);
  EXPECT_TRUE(road.wait_pdu_log("smpp-in", "(DELIVER_SM_RESP) status:0", kRoadMessages));

  const std::map<int, int> at_centre = centre_submissions(centre, 1);
  EXPECT_EQ(at_centre.size(), static_cast<size_t>(kRoadMessages));
  for (const auto &[n, times] : at_centre) EXPECT_EQ(times, 1) << "message " << n;

  std::map<int, int> receipts;
  for (const PduLine &p : alice->lines("pdu", "deliver_sm")) {
    receipts[check_receipt(p, sent, "DELIVRD", 2)]++;
  }
  EXPECT_EQ(receipts.size(), static_cast<size_t>(kRoadMessages));
  for (const auto &[n, times] : receipts) EXPECT_EQ(times, 1) << "message " << n;

  int delivered = 0;
  for (const std::string &id : sent.id_of) delivered += road.route_status(id) == 1;
  EXPECT_EQ(delivered, kRoadMessages) << "the route log says delivered for every id";

  // Bind passwords are masked in the PDU lines of both sides.
  for (const char *c : {"smpp-in", "smsc-out"}) {
    const std::string pdus = road.pdu_log(c);
    EXPECT_NE(pdus.find("PASSWORD:***"), std::string::npos) << c;
    EXPECT_EQ(pdus.find("alice-secret"), std::string::npos) << c;
    EXPECT_EQ(pdus.find("kyt-smsc"), std::string::npos) << c;
  }

  EXPECT_EQ(road.stop(), 0) << road.log() << road.kytd().output();
  EXPECT_EQ(road.store_records("qe"), 0) << "no queued entry left";
  EXPECT_EQ(road.store_records("dlr"), 0) << "no report record left";
}

// How a variant's client behaves besides submitting.
enum class Scene {
  kRoad,              // alice stays bound throughout
  kUnboundAtReceipt,  // alice unbinds after her answers and binds again once the receipts came
  kBobAsks,           // bob queries and cancels alice's first message while it is under way
  kReceiverSubmits,   // alice binds as receiver and submits
};

struct Variant {
  const char *name;
  std::vector<std::string> centre_args;  // besides the road's defaults
  bool csm;
  Scene scene;
  int registered_delivery;         // alice's wish
  int centre_registered_delivery;  // what the centre is asked for
  int extra_submits;               // submissions at the centre beyond one per message
  int receipts;                    // receipts alice gets per message
  const char *word;
  int state;
  int route_status;  // the route log's final status, -1 not checked
  int answer;        // the submit_sm_resp status alice gets
};

void PrintTo(const Variant &v, std::ostream *os) { *os << v.name; }

constexpr int kVariantMessages = 5;

class SmppRoadVariant : public ::testing::TestWithParam<Variant> {};

TEST_P(SmppRoadVariant, Road) {
  const Variant &v = GetParam();
  SmppRoadOptions o;
  o.centre_args.insert(o.centre_args.end(), v.centre_args.begin(), v.centre_args.end());
  o.csm = v.csm;
  SmppRoad road(o);
  ASSERT_TRUE(road.start());
  auto &centre = *road.centre();
  auto alice = road.client();
  const std::string bind =
      v.scene == Scene::kReceiverSubmits ? "bind_receiver" : "bind_transceiver";
  ASSERT_EQ(alice->bind("a", "alice", road.password("alice"), bind), 0)
      << alice->output() << road.log();

  if (v.answer != 0) {
    const auto answers = alice->submit_many("a", kVariantMessages, submit_params(1), kFirst);
    ASSERT_EQ(answers.size(), static_cast<size_t>(kVariantMessages)) << alice->output();
    for (const PduLine &a : answers) EXPECT_EQ(a.num("status"), v.answer);
    EXPECT_EQ(road.stop(), 0);
    EXPECT_EQ(centre.count("rx", "submit_sm"), 0u);
    EXPECT_EQ(road.store_records("qe"), 0);
    return;
  }

  const Submitted sent = submit(*alice, "a", kVariantMessages, v.registered_delivery);
  ASSERT_EQ(sent.number_of_id.size(), static_cast<size_t>(kVariantMessages));
  const std::string &first_id = sent.id_of[0];
  const std::string which =
      std::string(R"({"message_id":")") + first_id + R"(","source_addr":")" + kSource + R"("})";
  std::unique_ptr<SmppClient> bob;
  if (v.scene == Scene::kBobAsks) {
    bob = road.client();
    ASSERT_EQ(bob->bind("b", "bob", road.password("bob")), 0);
    const PduLine q = bob->request("b", "query_sm", which);
    EXPECT_EQ(q.num("status"), 0) << bob->output();
    EXPECT_EQ(q.num("message_state"), 7) << "alice's message is unknown to bob";
    const PduLine c = bob->request("b", "cancel_sm", which);
    EXPECT_EQ(c.num("status"), 17) << "nothing was cancelled, and bob is told so";
  }
  std::string conn = "a";
  if (v.scene == Scene::kUnboundAtReceipt) {
    EXPECT_EQ(alice->request("a", "unbind", "{}").kind, "resp");
    alice->close("a");
  }

  // The centre got every message (and a resend) and kytd answered each of its receipts.
  ASSERT_TRUE(centre.wait_count("rx", "submit_sm", kVariantMessages + v.extra_submits, 10000));
  ASSERT_TRUE(centre.wait_count("rx", "deliver_sm_resp", kVariantMessages, 10000));
  for (const PduLine &r : centre.lines("rx", "deliver_sm_resp")) EXPECT_EQ(r.num("status"), 0);
  const std::map<int, int> at_centre = centre_submissions(centre, v.centre_registered_delivery);
  EXPECT_EQ(at_centre.size(), static_cast<size_t>(kVariantMessages));

  if (v.scene == Scene::kUnboundAtReceipt) {
    EXPECT_EQ(alice->count("pdu", "deliver_sm", "a"), 0u) << "the receipts came after the unbind";
    conn = "a2";
    ASSERT_EQ(alice->bind(conn, "alice", road.password("alice")), 0);
  }
  const int receipts = v.receipts * kVariantMessages;
  if (receipts > 0) {
    ASSERT_TRUE(alice->wait_count("pdu", "deliver_sm", receipts, 10000, conn)) << road.log();
  }
  if (v.scene == Scene::kBobAsks) {
    const PduLine q = alice->request(conn, "query_sm", which);
    EXPECT_EQ(q.num("message_state"), 2) << "her own message, delivered";
    EXPECT_EQ(centre.count("rx", "cancel_sm"), 0u) << "bob's cancel forwarded nothing";
  }
  if (v.route_status >= 0) {
    for (const std::string &id : sent.id_of) EXPECT_EQ(road.route_status(id), v.route_status);
  }

  EXPECT_EQ(road.stop(), 0) << road.log() << road.kytd().output();
  EXPECT_EQ(centre.count("rx", "submit_sm"),
            static_cast<size_t>(kVariantMessages + v.extra_submits))
      << "sent again only after the refusal";
  // Nothing more came, nothing is left waiting: a receipt kytd should not have passed on would
  // still be queued for alice.
  std::map<int, int> got;
  for (const PduLine &p : alice->lines("pdu", "deliver_sm")) {
    got[check_receipt(p, sent, v.word, v.state)]++;
  }
  EXPECT_EQ(got.size(), static_cast<size_t>(receipts));
  for (const auto &[n, times] : got) EXPECT_EQ(times, 1) << "message " << n;
  EXPECT_EQ(road.store_records("qe"), 0) << "no queued entry left";
  EXPECT_EQ(road.store_records("dlr"), 0) << "no report record left";
}

// The centre answers at once and sends its receipt right after its answer, unless a row says
// otherwise; its receipts carry the TLVs.
INSTANTIATE_TEST_SUITE_P(
    Variants, SmppRoadVariant,
    ::testing::Values(
        // stat:UNDELIV with message_state 5 reaches alice as such; the route log says failed.
        Variant{"Undeliverable",
                {"receipt_word=UNDELIV", "receipt_state=5"},
                false,
                Scene::kRoad,
                1,
                1,
                0,
                1,
                "UNDELIV",
                5,
                3,
                0},
        // 88 (throttled) on the first submission: that message is sent once more, one receipt.
        Variant{"ThrottledOnce",
                {"status=88", "status_first=1"},
                false,
                Scene::kRoad,
                1,
                1,
                1,
                1,
                "DELIVRD",
                2,
                1,
                0},
        // No wish: the centre's receipts (sent all the same) reach nobody.
        Variant{"NoReceiptWished",
                {"receipts_always=1"},
                false,
                Scene::kRoad,
                0,
                0,
                0,
                0,
                "",
                0,
                -1,
                0},
        // A wish for failures only: a delivered receipt reaches nobody.
        Variant{
            "FailureOnlyWish", {"receipts_always=1"}, false, Scene::kRoad, 2, 2, 0, 0, "", 0, 1, 0},
        // Receipts that come while alice is unbound wait for her next bind.
        Variant{"UnboundWhenTheReceiptsCome",
                {"delay=1500"},
                false,
                Scene::kUnboundAtReceipt,
                1,
                1,
                0,
                1,
                "DELIVRD",
                2,
                1,
                0},
        // Bob can neither see nor cancel alice's message; it is delivered all the same.
        Variant{"BobQueriesAndCancelsAlicesMessage",
                {"delay=1500"},
                false,
                Scene::kBobAsks,
                1,
                1,
                0,
                1,
                "DELIVRD",
                2,
                1,
                0},
        // A receiver may not submit.
        Variant{"ReceiverSubmits", {}, false, Scene::kReceiverSubmits, 1, 1, 0, 0, "", 0, -1, 4},
        // Both connectors driven by the connection state machine.
        Variant{"ConnectionStateMachine", {}, true, Scene::kRoad, 1, 1, 0, 1, "DELIVRD", 2, 1, 0}),
    [](const ::testing::TestParamInfo<Variant> &info) { return std::string(info.param.name); });

}  // namespace

// Texts reach the centre in the alphabet their data_coding announces, whatever DCS_FOR_IA5 makes
// of a GSM text: 0 sends the GSM bytes as they came, 1 (IA5) and 3 (Latin-1) convert them, each run
// of characters the alphabet lacks becoming one blank. Latin-1 and UCS-2 texts go in their own
// codings. The centre reads each message by its data_coding as the protocol defines it.
TEST(SmppRoad, TextsArriveInTheAlphabetTheirDataCodingAnnounces) {
  struct Row {
    const char *why;
    int data_coding;    // as alice submits
    std::string bytes;  // hexadecimal, as alice submits
    // The text the centre reads (UTF-8) with DCS_FOR_IA5 0, 1 and 3; its data_coding there (-1:
    // DCS_FOR_IA5 itself).
    std::string want[3];
    int centre_coding;
  };
  const std::vector<Row> rows = {
      {"GSM letters whose ASCII bytes differ: @ is 0x00, $ 0x02, _ 0x11",
       0,
       "00200220113f",
       {"@ $ _?", "@ $ _?", "@ $ _?"},
       -1},
      {"the extension table: escape pairs in GSM, single bytes in ASCII; the euro sign is in "
       "neither "
       "ASCII nor Latin-1",
       0,
       "1b281b3c1b3d1b3e1b291b2f1b141b40201b6521",
       {"{[~]}\\^| \xe2\x82\xac!", "{[~]}\\^|  !", "{[~]}\\^|  !"},
       -1},
      {"Latin-1 letters of the GSM alphabet: a run of them is one blank in ASCII",
       0,
       "47727e1e652061757320"
       "4b7c6c6e",
       {"Gr\xc3\xbc\xc3\x9f"
        "e aus K\xc3\xb6ln",
        "Gr e aus K ln",
        "Gr\xc3\xbc\xc3\x9f"
        "e aus K\xc3\xb6ln"},
       -1},
      {"Greek capitals exist in GSM alone",
       0,
       "101213206f6b",
       {"\xce\x94\xce\xa6\xce\x93 ok", "  ok", "  ok"},
       -1},
      {"a Latin-1 text beyond GSM goes as Latin-1 with any DCS_FOR_IA5",
       3,
       "e2eaee",
       {"\xc3\xa2\xc3\xaa\xc3\xae", "\xc3\xa2\xc3\xaa\xc3\xae", "\xc3\xa2\xc3\xaa\xc3\xae"},
       3},
      {"UCS-2 goes as UCS-2",
       8,
       "041f04400438043204350442",
       {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
        "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
        "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
       8},
  };
  const int settings[3] = {0, 1, 3};
  for (int k = 0; k < 3; k++) {
    SCOPED_TRACE("DCS_FOR_IA5=" + std::to_string(settings[k]));
    SmppRoadOptions o;
    o.centre_args.insert(o.centre_args.end(), {"raw=1", "decode=1", "fields=data_coding"});
    o.out_keys = {"DCS_FOR_IA5=" + std::to_string(settings[k])};
    SmppRoad road(o);
    ASSERT_TRUE(road.start());
    auto alice = road.client();
    ASSERT_EQ(alice->bind("a", "alice", road.password("alice")), 0) << alice->output();
    for (size_t i = 0; i < rows.size(); i++) {
      const PduLine answer = alice->request(
          "a", "submit_sm",
          R"({"source_addr":"111","destination_addr":")" + std::to_string(46700 + i) +
              R"(","data_coding":)" + std::to_string(rows[i].data_coding) +
              R"(,"short_message":{"hex":")" + rows[i].bytes + R"("}})");
      EXPECT_EQ(answer.num("status"), 0) << rows[i].why << alice->output();
    }
    auto &centre = *road.centre();
    ASSERT_TRUE(centre.wait_count("rx", "submit_sm", rows.size(), 10000));
    std::map<std::string, PduLine> by_destination;
    for (const PduLine &p : centre.lines("rx", "submit_sm")) {
      by_destination[p.get("destination_addr")] = p;
    }
    for (size_t i = 0; i < rows.size(); i++) {
      const Row &r = rows[i];
      const PduLine &p = by_destination[std::to_string(46700 + i)];
      EXPECT_EQ(p.num("data_coding"), r.centre_coding < 0 ? settings[k] : r.centre_coding) << r.why;
      EXPECT_EQ(p.text("text"), r.want[k]) << r.why << ": " << p.get("sm");
    }
    EXPECT_EQ(road.stop(), 0) << road.log();
  }
}

namespace {

// An independent reader of the keyword store's entry layout: each hex value on standard input is
// a record of entries, each a run of (key, length, bytes) fields closed by key 0; a key is one
// byte, or 0xFF and four little-endian bytes; a length is four little-endian bytes. Prints one
// line per entry: its fields as key=value, in the order stored.
constexpr const char *kEntryReader = R"(import sys
for line in sys.stdin.read().split():
    b = bytes.fromhex(line)
    pos, fields = 0, []
    while pos < len(b):
        key = b[pos]; pos += 1
        if key == 0xFF:
            key = int.from_bytes(b[pos:pos + 4], 'little'); pos += 4
        n = int.from_bytes(b[pos:pos + 4], 'little'); pos += 4
        value = b[pos:pos + n].decode(); pos += n
        if key == 0:
            print(' '.join(fields)); fields = []
        else:
            fields.append('%d=%s' % (key, value))
)";

// The centre's id of each message text it received ("kw <n>"), from its rx and tx lines.
std::map<std::string, std::string> centre_ids(const kyt::test::SmppCentre &centre) {
  std::map<std::string, std::string> text_of_seq, out;
  for (const PduLine &p : centre.lines("rx", "submit_sm")) {
    text_of_seq[p.conn + "/" + p.get("seq")] = kyt::test::from_hex(p.get("sm"));
  }
  for (const PduLine &p : centre.lines("tx", "submit_sm_resp")) {
    out[text_of_seq[p.conn + "/" + p.get("seq")]] = p.get("id");
  }
  return out;
}

// Which connector keeps ids for the keyword store, and on which back-end.
struct KeywordStoreCase {
  const char *name;
  const char *backend;  // BACKEND_KWSTORE
  bool out;             // SAVE_SMSCIDS on smsc-out: added at queueing, answered at acceptance
  bool in;              // SAVE_SMSCIDS_IN on smpp-in: added at queueing only
};

void PrintTo(const KeywordStoreCase &c, std::ostream *os) { *os << c.name; }

// Each message alice submits is added to the keyword store when it is queued, under her source
// and destination as received, and, when smsc-out keeps ids, gets the centre's id when the centre
// accepts it with the addresses as sent; the entries of one pair stay in one record in the order
// sent, each naming its owner. Read after kytd stopped by the libraries' own tools and decoded
// independently.
class SmppRoadKeywordStore : public ::testing::TestWithParam<KeywordStoreCase> {};

TEST_P(SmppRoadKeywordStore, AddedAtQueueingAnsweredAtAcceptance) {
  const KeywordStoreCase &k = GetParam();
  const std::string backend = k.backend;
  SmppRoadOptions o;
  o.general_keys = {"BACKEND_KWSTORE=" + backend};
  if (k.out) o.out_keys = {"SAVE_SMSCIDS=1"};
  if (k.in) o.in_keys = {"SAVE_SMSCIDS_IN=1"};
  SmppRoad road(o);
  ASSERT_TRUE(road.start());
  auto alice = road.client();
  ASSERT_EQ(alice->bind("a", "alice", road.password("alice")), 0) << alice->output();
  constexpr int kMessages = 3;
  const auto answers =
      alice->submit_many("a", kMessages,
                         R"({"source_addr":"46709999999","destination_addr":"46711234567",)"
                         R"("short_message":"kw {n}","registered_delivery":1})");
  ASSERT_EQ(answers.size(), static_cast<size_t>(kMessages)) << alice->output();
  std::map<long, std::string> id_by_seq;
  for (const PduLine &a : answers) id_by_seq[a.num("seq")] = a.get("id");
  auto &centre = *road.centre();
  ASSERT_TRUE(centre.wait_count("tx", "submit_sm_resp", kMessages));
  for (const auto &[seq, id] : id_by_seq) {
    if (k.out) {
      ASSERT_TRUE(road.wait_log("kwstore_process_record: kw match `" + id + "'")) << road.log();
    }
  }
  const std::map<std::string, std::string> at_centre = centre_ids(centre);
  ASSERT_EQ(road.stop(), 0) << road.log();

  const kyt::test::Records records =
      backend == "TC" ? kyt::test::tc_records(road.file("spool/kwstore-1.hdb"))
                      : kyt::test::ldb_records(road.file("spool/leveldb/kwstore"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.begin()->first, "46709999999-46711234567");
  const kyt::test::ProcessResult decoded =
      kyt::test::run_process({kyt::test::kDebianPython, "-c", kEntryReader},
                             kyt::test::hex_lower(records.begin()->second) + "\n");
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  const std::vector<std::string> entries = kyt::test::lines_of(decoded.out);
  ASSERT_EQ(entries.size(), static_cast<size_t>(kMessages)) << decoded.out;
  int n = 0;
  for (const auto &[seq, id] : id_by_seq) {
    const std::string &e = entries[n];
    const size_t at = e.find(" 95=");
    ASSERT_NE(at, std::string::npos) << e;
    const size_t after = e.find(' ', at + 1);
    EXPECT_GT(std::stoll(e.substr(at + 4, after - at - 4)), 1700000000LL) << e;
    const std::string answered =
        k.out ? " 2=46709999999 8=46711234567 64=" + at_centre.at("kw " + std::to_string(n)) : "";
    EXPECT_EQ(e.substr(0, at), "1=" + id + " 163=" + id + answered + " 19=1") << e;
    EXPECT_EQ(e.substr(after), " 22=alice 59=smpp-in") << e;
    n++;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, SmppRoadKeywordStore,
                         ::testing::Values(KeywordStoreCase{"TokyoCabinet", "TC", true, false},
                                           KeywordStoreCase{"LevelDB", "LEVELDB", true, false},
                                           KeywordStoreCase{"IncomingOnly", "LEVELDB", false,
                                                            true}),
                         [](const ::testing::TestParamInfo<KeywordStoreCase> &info) {
                           return std::string(info.param.name);
                         });

// Tokyo Cabinet rotates its current file at an answer once the file has reached
// KWSTORE_ROTATE_SIZE: two messages queued together (the centre answers late) are in the file
// that the first answer rotates away, so the second answer is found only in the rotated file and
// is applied there. One instance of smsc-out reads the answers one after the other.
TEST(SmppRoad, KeywordStoreAnswerFoundInTheRotatedFile) {
  SmppRoadOptions o;
  o.centre_args.push_back("delay=1500");
  o.out_instances = 1;
  o.general_keys = {"BACKEND_KWSTORE=TC", "KWSTORE_ROTATE_SIZE=1K:5"};
  o.out_keys = {"SAVE_SMSCIDS=1"};
  SmppRoad road(o);
  ASSERT_TRUE(road.start());
  auto alice = road.client();
  ASSERT_EQ(alice->bind("a", "alice", road.password("alice")), 0) << alice->output();
  const auto answers =
      alice->submit_many("a", 2,
                         R"({"source_addr":"46709999999","destination_addr":"46711234567",)"
                         R"("short_message":"kw {n}","registered_delivery":1})");
  ASSERT_EQ(answers.size(), 2u) << alice->output();
  for (const PduLine &a : answers) {
    ASSERT_TRUE(road.wait_log("kwstore_process_record: kw match `" + a.get("id") + "'"))
        << road.log();
  }
  EXPECT_TRUE(road.wait_log("kwstore_process_all: no update in first, continuing"));
  EXPECT_TRUE(road.wait_log("kwstore_process_all: update in 2 ok"));
  ASSERT_EQ(road.stop(), 0) << road.log();
  EXPECT_TRUE(kyt::test::tc_records(road.file("spool/kwstore-1.hdb")).empty());
  const kyt::test::Records rotated = kyt::test::tc_records(road.file("spool/kwstore-2.hdb"));
  ASSERT_EQ(rotated.size(), 1u);
  const kyt::test::ProcessResult decoded =
      kyt::test::run_process({kyt::test::kDebianPython, "-c", kEntryReader},
                             kyt::test::hex_lower(rotated.begin()->second) + "\n");
  const std::vector<std::string> entries = kyt::test::lines_of(decoded.out);
  ASSERT_EQ(entries.size(), 2u) << decoded.out;
  for (const std::string &e : entries) EXPECT_NE(e.find(" 64="), std::string::npos) << e;
}

// The client steps of the README's "A first message": the lines of its section that are steps.
std::vector<std::string> readme_first_message_steps() {
  const std::string readme = kyt::test::read_file(std::string(KYT_SOURCE_DIR) + "/README.md");
  const size_t from = readme.find("## A first message");
  const size_t to = readme.find("\n## ", from + 1);
  std::vector<std::string> steps;
  if (from == std::string::npos) return steps;
  std::istringstream lines(readme.substr(from, to - from));
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("{\"conn\"");
    if (at != std::string::npos) steps.push_back(line.substr(at));
  }
  return steps;
}

// A text in an alphabet, as bytes in hexadecimal, by Python's codecs.
std::string python_encode(const std::string &utf8, const std::string &codec) {
  const auto r = kyt::test::run_process(
      {"/usr/bin/python3", "-c",
       "import sys; sys.stdout.write(sys.stdin.buffer.read().decode('utf-8').encode(sys.argv[1])"
       ".hex())",
       codec},
      utf8);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

}  // namespace

// Cancels and replaces of queued and sent messages. smsc-out sends one message at a time and the
// centre answers each after a while, so the later messages wait in the queue: alice cancels one
// still queued (gone, her deleted report after the answer), one being sent (the centre gets the
// cancel right after its answer), a sent one asking for no report (its fake record dropped, the
// cancel forwarded) and a sent one; bob's cancel of hers does nothing; replaces turn the report
// wish of queued messages on and off.
TEST(SmppRoad, CancelsAndReplacesThroughTheReportRecords) {
  SmppRoadOptions o;
  o.centre_args = {"receipts=1", "receipt_tlv=2", "id_base=7000000", "delay=600",
                   "hold_receipts=1"};
  o.out_instances = 1;
  o.window = 1;
  // Messages without a wish of their own get a fake record when they are sent.
  o.out_keys = {"DEFAULT_DLR_OUT=1"};
  SmppRoad road(o);
  ASSERT_TRUE(road.start());
  auto &centre = *road.centre();
  auto alice = road.client();
  ASSERT_EQ(alice->bind("a", "alice", road.password("alice")), 0) << alice->output();
  // 0 goes out first and waits for its answer; the others queue behind it in order.
  const int wishes[] = {1, 1, 0, 1, 0, 1};
  enum { kSending, kQueued, kFake, kSent, kTurnOn, kTurnOff };
  std::vector<std::string> ids;
  for (int i = 0; i < 6; i++) {
    const std::string params = std::string(R"({"source_addr":")") + kSource +
                               R"(","destination_addr":")" + destination_of(i) +
                               R"(","short_message":")" + text_of(i) +
                               R"(","registered_delivery":)" + std::to_string(wishes[i]) + "}";
    const PduLine a = alice->request("a", "submit_sm", params);
    ASSERT_EQ(a.num("status"), 0) << alice->output();
    ids.push_back(a.get("id"));
  }
  auto which = [&](int i) {
    return std::string(R"({"message_id":")") + ids[i] + R"(","source_addr":")" + kSource + R"("})";
  };
  // The centre's id of each message, by the sequence number of its submit_sm and the answer.
  auto centre_id = [&](int i) {
    for (const PduLine &s : centre.lines("rx", "submit_sm")) {
      if (s.get("destination_addr") != destination_of(i)) continue;
      for (const PduLine &r : centre.lines("tx", "submit_sm_resp")) {
        if (r.get("seq") == s.get("seq")) return r.get("id");
      }
    }
    return std::string();
  };

  EXPECT_EQ(alice->request("a", "cancel_sm", which(kQueued)).num("status"), 0);
  EXPECT_EQ(alice->request("a", "cancel_sm", which(kSending)).num("status"), 0);
  const PduLine on = alice->request(
      "a", "replace_sm",
      R"({"message_id":")" + ids[kTurnOn] + R"(","short_message":"on","registered_delivery":1})");
  EXPECT_EQ(on.num("status"), 0);
  const PduLine off = alice->request(
      "a", "replace_sm",
      R"({"message_id":")" + ids[kTurnOff] + R"(","short_message":"off","registered_delivery":0})");
  EXPECT_EQ(off.num("status"), 0);

  // The queued one is gone and alice hears of it after her answer.
  ASSERT_TRUE(alice->wait_count("pdu", "deliver_sm", 1)) << road.log();
  const std::vector<PduLine> all = alice->lines();
  size_t answered = all.size(), reported = all.size();
  for (size_t i = 0; i < all.size(); i++) {
    if (all[i].kind == "resp" && all[i].command.rfind("cancel_sm", 0) == 0 &&
        answered == all.size())
      answered = i;
    if (all[i].kind == "pdu" && all[i].command == "deliver_sm") reported = i;
  }
  EXPECT_LT(answered, reported) << "the answer came first";
  const PduLine deleted = alice->lines("pdu", "deliver_sm")[0];
  EXPECT_EQ(deleted.text("receipted_message_id"), ids[kQueued]);
  EXPECT_NE(deleted.text("short_message").find("stat:DELETED"), std::string::npos)
      << deleted.text("short_message");

  // The one being sent: its cancel follows the centre's answer.
  ASSERT_TRUE(centre.wait_count("rx", "cancel_sm", 1)) << road.log();
  EXPECT_EQ(centre.lines("rx", "cancel_sm")[0].get("id"), centre_id(kSending));

  // Sent ones: the fake record's and the real one's cancel go to the centre; bob's does nothing.
  ASSERT_TRUE(centre.wait_count("tx", "submit_sm_resp", 5, 10000)) << road.log();
  auto bob = road.client();
  ASSERT_EQ(bob->bind("b", "bob", road.password("bob")), 0);
  EXPECT_EQ(bob->request("b", "cancel_sm", which(kSent)).num("status"), 17);
  for (int i : {kFake, kSent}) {
    EXPECT_EQ(alice->request("a", "cancel_sm", which(i)).num("status"), 0) << i;
  }
  ASSERT_TRUE(centre.wait_count("rx", "cancel_sm", 3)) << road.log();
  std::set<std::string> cancelled;
  for (const PduLine &c : centre.lines("rx", "cancel_sm")) cancelled.insert(c.get("id"));
  EXPECT_EQ(cancelled,
            (std::set<std::string>{centre_id(kSending), centre_id(kFake), centre_id(kSent)}));
  EXPECT_EQ(centre.count("rx", "submit_sm"), 5u) << "the queued one never left";

  // The replaced wishes reached the centre.
  for (const PduLine &s : centre.lines("rx", "submit_sm")) {
    if (s.get("destination_addr") == destination_of(kTurnOn)) {
      EXPECT_EQ(s.num("registered_delivery"), 1);
    }
    if (s.get("destination_addr") == destination_of(kTurnOff)) {
      EXPECT_EQ(s.num("registered_delivery"), 0);
    }
  }
  EXPECT_EQ(road.stop(), 0) << road.log() << road.kytd().output();
  // Records still waiting for the centre's receipts: the one cancelled while sending, the sent
  // one and the one whose report was turned on; the cancelled fake one and the one whose wish was
  // turned off (no longer without a wish of its own) are gone.
  EXPECT_EQ(road.store_records("dlr"), 3) << road.log();
}

// An operator's first message: the README's own steps on a copy of the sample as shipped (only
// its ports moved) against the npm message centre, with texts of every alphabet beside them. Each
// arrives intact at the centre, read by its data_coding, and each receipt comes back.
TEST(SmppRoad, TheReadmesFirstMessageOnTheSample) {
  const std::vector<std::string> readme = readme_first_message_steps();
  ASSERT_EQ(readme.size(), 5u) << "connect, bind, submit, expect the receipt, unbind";
  kyt::test::Kytd kytd;
  kyt::test::TempDir peers;
  kyt::test::SmppCentre centre({"port=" + std::to_string(kytd.port("smsc-out")), "receipts=1",
                                "raw=1", "decode=1", "fields=data_coding"},
                               peers.file("centre.out"));
  ASSERT_NE(centre.port(), 0) << centre.output();
  ASSERT_TRUE(kytd.start()) << kytd.log() << kytd.output();

  struct Text {
    const char *why;
    int data_coding;
    std::string utf8;   // what the centre must read
    std::string bytes;  // as the client submits them, hexadecimal
  };
  const std::string latin1 =
      "Gr\xc3\xbc\xc3\x9f"
      "e, \xc3\xa2\xc3\xaa\xc3\xae \xc2\xa3";
  const std::string ucs2 =
      "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe4\xbd\xa0\xe5\xa5\xbd";
  const Text texts[] = {
      // GSM 03.38 default alphabet, unpacked: Ä 0x5b, ß 0x1e, § 0x5f, Δ 0x10, Φ 0x12, Γ 0x13, and
      // from the extension table € 0x1b65, [ 0x1b3c, ] 0x1b3e, { 0x1b28, } 0x1b29.
      {"GSM letters and the extension table", 0,
       "\xc3\x84\xc3\x9f\xc2\xa7 \xce\x94\xce\xa6\xce\x93 \xe2\x82\xac[]{}",
       "5b1e5f20101213201b651b3c1b3e1b281b29"},
      {"Latin-1", 3, latin1, python_encode(latin1, "latin-1")},
      {"UCS-2", 8, ucs2, python_encode(ucs2, "utf-16-be")},
  };

  kyt::test::SmppClient client(kytd.port("smpp-in"), peers.file("client.out"));
  std::vector<std::string> steps;
  for (const std::string &s : readme) {
    std::string step = s;
    const size_t port = step.find("\"connect\":2775");
    if (port != std::string::npos) {
      step.replace(port, 14, "\"connect\":" + std::to_string(kytd.port("smpp-in")));
    }
    if (step.find("\"unbind\"") != std::string::npos) {
      // The mixed texts go after the README's message, before its unbind.
      for (size_t i = 0; i < std::size(texts); i++) {
        steps.push_back(R"({"conn":"a","send":"submit_sm","params":{"source_addr":"4670000001",)"
                        R"("destination_addr":")" +
                        std::to_string(4670000010 + i) + R"(","registered_delivery":1,)" +
                        R"("data_coding":)" + std::to_string(texts[i].data_coding) +
                        R"(,"short_message":{"hex":")" + texts[i].bytes + R"("}}})");
      }
      steps.push_back(R"({"conn":"a","expect":"deliver_sm","count":)" +
                      std::to_string(1 + std::size(texts)) + R"(,"wait":10000})");
    }
    steps.push_back(step);
  }
  int last = 0;
  for (const std::string &s : steps) last = client.step(s);
  ASSERT_TRUE(client.wait_step(last, 30000)) << client.output() << kytd.log();

  // Every submission answered with an id, and a receipt for each of them.
  std::set<std::string> ids;
  for (const PduLine &r : client.lines("resp", "submit_sm_resp")) {
    EXPECT_EQ(r.num("status"), 0) << client.output();
    ids.insert(r.get("id"));
  }
  EXPECT_EQ(ids.size(), 1 + std::size(texts)) << client.output();
  std::set<std::string> receipted;
  for (const PduLine &p : client.lines("pdu", "deliver_sm")) {
    const std::string text = p.text("short_message");
    const size_t at = text.find("id:");
    if (at != std::string::npos) receipted.insert(text.substr(at + 3, text.find(' ', at) - at - 3));
    EXPECT_NE(text.find("stat:DELIVRD"), std::string::npos) << text;
  }
  EXPECT_EQ(receipted, ids) << client.output();

  std::map<std::string, PduLine> at_centre;
  for (const PduLine &p : centre.lines("rx", "submit_sm")) at_centre[p.get("destination_addr")] = p;
  EXPECT_EQ(at_centre["4670000002"].text("text"), "Hello from kyt") << centre.output();
  for (size_t i = 0; i < std::size(texts); i++) {
    const PduLine &p = at_centre[std::to_string(4670000010 + i)];
    EXPECT_EQ(p.num("data_coding"), texts[i].data_coding) << texts[i].why;
    EXPECT_EQ(p.text("text"), texts[i].utf8) << texts[i].why << ": " << p.get("sm");
  }
  EXPECT_EQ(kytd.stop(), 0) << kytd.log();
}

namespace {

// A road without stores whose smsc-out has one instance of `window` and the pause mark `bound`;
// its sessions run with reader threads or as state machines (`csm`).
SmppRoadOptions paused_road(std::vector<std::string> centre_args, int bound, int window, bool csm) {
  SmppRoadOptions o;
  o.csm = csm;
  o.centre_args = std::move(centre_args);
  o.persist = false;
  o.logpdu = false;
  o.out_instances = 1;
  o.window = window;
  o.out_keys = {"MAXQUEUESIZE_PAUSE=" + std::to_string(bound)};
  return o;
}

// A centre that stops answering backs smsc-out's queue up to MAXQUEUESIZE_PAUSE: the sessions that
// feed it stop reading, so kytd accepts no more than the bound, the centre's window and one request
// per session in hand, however much the clients send; once the centre answers again the road
// drains, the sessions read on and every message arrives once.
// Each case runs with reader threads and with state machines: both pause the same way.
class SmppRoadPause : public ::testing::TestWithParam<bool> {};

TEST_P(SmppRoadPause, ACentreThatStopsAnsweringPausesTheSessionsFeedingIt) {
  constexpr int kBound = 40;
  constexpr int kWindow = 5;
  constexpr int kPerClient = 150;
  SmppRoad road(paused_road({"stall=1", "id_base=7000000"}, kBound, kWindow, GetParam()));
  ASSERT_TRUE(road.start());
  auto client = road.client();
  ASSERT_EQ(client->bind("a", "alice", road.password("alice")), 0);
  ASSERT_EQ(client->bind("b", "bob", road.password("bob")), 0);
  auto burst = [](const char *conn) {
    return std::string(R"({"conn":")") + conn + R"(","burst":)" + std::to_string(kPerClient) +
           R"(,"send":"submit_sm","wait":60000,"params":)" + submit_params(0) + "}";
  };
  client->step(R"({"all":[)" + burst("a") + "," + burst("b") + "]}");
  ASSERT_TRUE(road.centre()->wait_count("rx", "submit_sm", kWindow));
  ASSERT_TRUE(road.wait_log("entries queued, incoming sessions routing here pause"));
  ASSERT_TRUE(client->wait_count("resp", "submit_sm_resp", kBound));
  EXPECT_LE(client->count("resp", "submit_sm_resp"), static_cast<size_t>(kBound + kWindow + 2));
  EXPECT_EQ(road.centre()->count("rx", "submit_sm"), static_cast<size_t>(kWindow));

  road.centre()->command("answer");
  ASSERT_TRUE(client->wait_count("resp", "submit_sm_resp", 2 * kPerClient));
  ASSERT_TRUE(road.centre()->wait_count("rx", "submit_sm", 2 * kPerClient));
  EXPECT_TRUE(road.wait_log("incoming sessions read again"));
  std::set<std::string> texts;
  for (const PduLine &p : road.centre()->lines("rx", "submit_sm")) texts.insert(p.text("sm"));
  EXPECT_EQ(texts.size(), static_cast<size_t>(kPerClient)) << "each text once per client";
  EXPECT_EQ(road.centre()->count("rx", "submit_sm"), static_cast<size_t>(2 * kPerClient));
  EXPECT_EQ(road.stop(), 0);
}

// A paused session still takes its client's answers: receipts for what the centre delivered
// before it stopped reach the paused client one after another through smpp-in's window of one,
// where they would wait for the drain (and pile up in memory under a long overload). The
// submissions read meanwhile are held back, not routed, and each reaches the centre once.
TEST_P(SmppRoadPause, APausedSessionStillTakesItsClientsAnswersToReceipts) {
  constexpr int kBound = 40;
  constexpr int kWindow = 5;
  constexpr int kEarly = 8;  // answered, their receipts held, before the centre stalls
  constexpr int kBurst = 150;
  SmppRoad road(paused_road(
      {"stall_after=" + std::to_string(kEarly), "receipts=1", "hold_receipts=1", "id_base=7100000"},
      kBound, kWindow, GetParam()));
  ASSERT_TRUE(road.start());
  auto client = road.client();
  ASSERT_EQ(client->bind("a", "alice", road.password("alice")), 0);
  client->step(R"({"conn":"a","burst":)" + std::to_string(kBurst) +
               R"(,"send":"submit_sm","wait":60000,"params":)" + submit_params(1) + "}");
  ASSERT_TRUE(road.centre()->wait_count("rx", "submit_sm", kEarly + kWindow));
  ASSERT_TRUE(road.wait_log("entries queued, incoming sessions routing here pause"));

  road.centre()->command("receipts");
  ASSERT_TRUE(client->wait_count("pdu", "deliver_sm", kEarly)) << client->output();
  EXPECT_LE(client->count("resp", "submit_sm_resp"),
            static_cast<size_t>(kEarly + kBound + kWindow + 2));
  EXPECT_EQ(road.centre()->count("rx", "submit_sm"), static_cast<size_t>(kEarly + kWindow));

  road.centre()->command("answer");
  ASSERT_TRUE(client->wait_count("resp", "submit_sm_resp", kBurst));
  ASSERT_TRUE(road.centre()->wait_count("rx", "submit_sm", kBurst));
  std::set<std::string> texts;
  for (const PduLine &p : road.centre()->lines("rx", "submit_sm")) texts.insert(p.text("sm"));
  EXPECT_EQ(texts.size(), static_cast<size_t>(kBurst)) << "each text once";
  EXPECT_EQ(road.centre()->count("rx", "submit_sm"), static_cast<size_t>(kBurst));
  EXPECT_EQ(road.stop(), 0);
}

// A client that takes nothing sent to it holds its own session back: once more receipts wait for
// it than smpp-in's own MAXQUEUESIZE_PAUSE and the first has been free to go for a second, its
// session reads no new submissions, however fast the centre takes them, so that what waits for a
// slow client cannot grow without bound. Once it answers again the receipts drain, it is read
// again and every message and receipt arrives once.
TEST_P(SmppRoadPause, AClientThatTakesNoReceiptsHoldsItsOwnSessionBack) {
  constexpr int kBound = 20;
  constexpr int kFirstBurst = 40;  // its receipts are more than the bound
  constexpr int kLastBurst = 100;
  SmppRoadOptions o = paused_road({"receipts=1", "id_base=7200000"}, 1000, 10, GetParam());
  o.in_keys = {"MAXQUEUESIZE_PAUSE=" + std::to_string(kBound)};
  o.general_keys = {"DLR_DELAY=0"};
  SmppRoad road(o);
  ASSERT_TRUE(road.start());
  auto alice = road.client();
  ASSERT_EQ(alice->bind("a", "alice", road.password("alice")), 0);
  alice->wait_step(alice->step(R"({"conn":"a","hold":true})"));
  const auto first = alice->submit_many("a", kFirstBurst, submit_params(1), kFirst, 60000);
  ASSERT_EQ(first.size(), static_cast<size_t>(kFirstBurst));

  // One message at a time until one is left unanswered: the session has stopped reading.
  const std::string paused = "entries wait for user `alice', the session reads no new requests";
  int sent = kFirstBurst;
  while (sent < 1000) {
    const auto one = alice->submit_many("a", 1, submit_params(1), kFirst + sent++, 2000);
    if (!one.empty() && one.front().kind == "noanswer" &&
        road.log().find(paused) != std::string::npos) {
      break;
    }
  }
  ASSERT_TRUE(road.wait_log(paused, 1));
  const size_t answered = alice->count("resp", "submit_sm_resp");
  EXPECT_EQ(answered, static_cast<size_t>(sent - 1));

  const int last =
      alice->step(R"({"conn":"a","burst":)" + std::to_string(kLastBurst) + R"(,"first":)" +
                  std::to_string(kFirst + sent) + R"(,"send":"submit_sm","wait":60000,"params":)" +
                  submit_params(1) + "}");
  // bob is not held back: by the time his message is through, alice's reader has had her burst.
  auto bob = road.client();
  ASSERT_EQ(bob->bind("b", "bob", road.password("bob")), 0);
  EXPECT_EQ(bob->request("b", "submit_sm", submit_params(0)).num("status"), 0);
  EXPECT_EQ(alice->count("resp", "submit_sm_resp"), answered);

  alice->step(R"({"conn":"a","hold":false,"now":true})");
  ASSERT_TRUE(alice->wait_step(last, 60000));
  const int all = sent + kLastBurst;
  ASSERT_TRUE(alice->wait_count("resp", "submit_sm_resp", all));
  ASSERT_TRUE(alice->wait_count("pdu", "deliver_sm", all)) << road.log();
  EXPECT_TRUE(road.wait_log("entries for user `alice', the session reads again"));
  ASSERT_TRUE(road.centre()->wait_count("rx", "submit_sm", all + 1));
  std::set<std::string> texts;
  for (const PduLine &p : road.centre()->lines("rx", "submit_sm")) texts.insert(p.text("sm"));
  EXPECT_EQ(texts.size(), static_cast<size_t>(all + 1)) << "each text once, bob's besides";
  EXPECT_EQ(road.stop(), 0);
  std::set<std::string> receipted;
  for (const PduLine &p : alice->lines("pdu", "deliver_sm")) {
    receipted.insert(p.text("receipted_message_id"));
  }
  EXPECT_EQ(receipted.size(), static_cast<size_t>(all)) << "one receipt per message";
}

INSTANTIATE_TEST_SUITE_P(Sessions, SmppRoadPause, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return i.param ? "StateMachine" : "Readers";
                         });

}  // namespace
