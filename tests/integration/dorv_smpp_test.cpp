// DORV clients of a real kytd whose messages travel over SMPP: submissions reach an independent
// message centre (the npm package `smpp`, tests/support/smpp-centre.js) byte for byte, the
// centre's receipts come back to the DORV user and are pulled over DORV, and delivery reports a
// DORV client injects reach an SMPP client (tests/support/smpp-client.js) of the same kytd.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/dorvclient.h"
#include "support/kytdfixture.h"
#include "support/loopback.h"
#include "support/pduline.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using kyt::test::dorv_hex;
using kyt::test::DorvClient;
using kyt::test::DorvFrame;

// DORV keywords and operations the tests speak.
enum Key {
  kId = 1,
  kSourceAddr = 2,
  kDestAddr = 8,
  kUdh = 14,
  kMessage = 16,
  kVp = 18,
  kDlr = 19,
  kDelTime = 20,
  kMsgType = 25,
  kCharcode = 28,
  kRoute = 38,
  kRetcode = 40,
  kMessageState = 52,
  kQueueSize = 86,
  kUdhi = 106,
  kDcs = 113,
  kOrigId = 140,
  kXUsername = 119,
  kMessageId = 153,
};
enum Op { kSend = 2, kGetFirst = 29, kConfirm = 30, kRequest = 26 };

const std::string kSupport = std::string(KYT_SOURCE_DIR) + "/tests/support/";

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

using PeerLine = kyt::test::PduLine;

// A peer script running beside the test, its output read as PeerLines.
class Peer {
 public:
  Peer(const kyt::test::TempDir &dir, const std::string &name,
       const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"node", kSupport + name};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_ = std::make_unique<kyt::test::BackgroundProcess>(argv, dir.file(name + ".out"));
  }
  std::vector<PeerLine> lines(const std::string &kind, const std::string &command) const {
    std::vector<PeerLine> out;
    for (PeerLine &p : kyt::test::parse_pdu_lines(proc_->output())) {
      if (p.kind == kind && (command.empty() || p.command == command)) out.push_back(std::move(p));
    }
    return out;
  }
  // Waits for at least `n` such lines (kytd's outgoing connector connects on its first message:
  // the first one takes a while).
  bool wait(const std::string &kind, const std::string &command, size_t n) const {
    return kyt::test::eventually([&] { return lines(kind, command).size() >= n; });
  }
  kyt::test::BackgroundProcess &process() { return *proc_; }
  std::string output() const { return proc_->output(); }

 private:
  std::unique_ptr<kyt::test::BackgroundProcess> proc_;
};

// The npm centre behind the sample's smsc-out; it prints "port <n>" once it listens.
int centre_port(const Peer &centre) {
  int port = 0;
  kyt::test::eventually([&] {
    const std::string out = centre.output();
    const size_t at = out.find("port ");
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      port = std::atoi(out.c_str() + at + 5);
    }
    return port != 0;
  });
  return port;
}

// The wall clock in seconds.
long long now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An SMPP absolute time "YYMMDDhhmmsstnnp" in seconds since the epoch, -1 for anything else.
long long smpp_time(const std::string &t) {
  if (t.size() != 16 || (t[15] != '+' && t[15] != '-')) return -1;
  const auto num = [&](size_t at) { return std::atoi(t.substr(at, 2).c_str()); };
  std::tm tm{};
  tm.tm_year = 100 + num(0);
  tm.tm_mon = num(2) - 1;
  tm.tm_mday = num(4);
  tm.tm_hour = num(6);
  tm.tm_min = num(8);
  tm.tm_sec = num(10);
  // The time is local to an offset of nn quarter hours from UTC.
  const long long offset = num(13) * 900LL;
  return static_cast<long long>(timegm(&tm)) + (t[15] == '+' ? -offset : offset);
}

// How often `text` occurs in `in`.
size_t count(const std::string &in, const std::string &text) {
  size_t n = 0;
  for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) n++;
  return n;
}

class DorvSmpp : public ::testing::Test {
 protected:
  void TearDown() override {
    if (kytd) {
      EXPECT_EQ(kytd->stop(), 0) << kytd->log();
    }
  }

  // The centre with `args` (it prints the raw bytes, the data coding, the sender's TON and NPI and
  // the two times of what it reads), and kytd on the sample with its smsc-out pointed at it;
  // `extra` is appended to server.cfg, `env` adds to the environment.
  void start(std::vector<std::string> args, const std::string &extra = "",
             const std::map<std::string, std::string> &env = {}) {
    args.push_back("raw=1");
    args.push_back(
        "fields=data_coding,source_addr_ton,source_addr_npi,validity_period,"
        "schedule_delivery_time");
    centre = std::make_unique<Peer>(dir, "smpp-centre.js", args);
    const int cport = centre_port(*centre);
    ASSERT_GT(cport, 0) << centre->output();
    dorv_port = kyt::test::free_tcp_port();
    kyt::test::KytdOptions o;
    o.extra_config = extra;
    o.env = env;
    o.env["KYT_CONNECTOR_dorv__ADDRESS"] = "127.0.0.1:" + std::to_string(dorv_port);
    o.env["KYT_CONNECTOR_smsc-out__ADDRESS"] = "127.0.0.1:" + std::to_string(cport);
    kytd = std::make_unique<kyt::test::Kytd>(o);
    // A second, ordinary user beside the sample's admin.
    kyt::test::write_file(kytd->file("dorv-users"),
                          kyt::test::read_file(kytd->file("dorv-users")) + "bob bob-pw USER\n");
    chmod(kytd->file("dorv-users").c_str(), 0600);
    ASSERT_TRUE(kytd->start()) << kytd->log();
  }

  // Every log file of kytd (the general log and each connector's), each under its name.
  std::string logs() const {
    std::string out;
    for (const auto &e : std::filesystem::directory_iterator(kytd->file("log"))) {
      if (!e.is_regular_file()) continue;
      out += "==> " + e.path().filename().string() + "\n" + kyt::test::read_file(e.path());
    }
    return out;
  }

  // A session of the sample's admin on the dorv connector (or the one on `port`).
  std::unique_ptr<DorvClient> logon(int port = 0) {
    auto c = std::make_unique<DorvClient>(port ? port : dorv_port);
    const auto a = c->logon("admin", "change-me");
    EXPECT_TRUE(a && a->retcode() == 0) << kytd->log();
    return c;
  }

  // The environment that gives the dorv connector a retry scheme: a client's failure code has
  // the entry retried after a fifth of a second (without one, the entry fails at once).
  std::map<std::string, std::string> retried() const {
    kyt::test::write_file(dir.file("retry-dorv"), "M* * 1 0 0 0.2 1\n");
    return {{"KYT_CONNECTOR_dorv__RETRYSCHEME", dir.file("retry-dorv")}};
  }

  // kytd with a centre that sends receipts and the dorv connector's retry scheme (the test's
  // short one, or with `sample_scheme` the sample's own); a message submitted with a report
  // request (its id in `receipted`) and the centre's receipt sent. The admin's session.
  std::unique_ptr<DorvClient> logon_after_receipt(bool sample_scheme = false) {
    start({"receipts=1"}, "", sample_scheme ? std::map<std::string, std::string>{} : retried());
    auto c = logon();
    receipted = submit(*c, {{kSourceAddr, "4670000001"},
                            {kDestAddr, "4670000002"},
                            {kMessage, dorv_hex("ping")},
                            {kDlr, "1"}});
    EXPECT_FALSE(receipted.empty()) << kytd->log();
    EXPECT_TRUE(centre->wait("tx", "deliver_sm", 1)) << centre->output() << kytd->log();
    return c;
  }

  // SENDMESSAGE of these options: the new message's id, "" when refused.
  static std::string submit(DorvClient &c, const std::vector<std::pair<int, std::string>> &opts) {
    const auto a = c.call(DorvFrame{kSend, opts});
    if (!a || a->retcode() != 0) return "";
    return a->get(kId);
  }

  // GETFIRSTMESSAGE until it hands out an entry (within `ms`): the answer.
  std::optional<DorvFrame> first_entry(DorvClient &c, int ms = kyt::test::kDeadlineMs) {
    for (int waited = 0; waited < ms; waited += 50) {
      auto a = c.call(DorvFrame{kGetFirst, {}});
      if (!a) return a;
      if (a->has(kId)) return a;
      pause_ms(50);
    }
    return std::nullopt;
  }

  kyt::test::TempDir dir;
  std::unique_ptr<Peer> centre;
  std::unique_ptr<kyt::test::Kytd> kytd;
  int dorv_port = 0;
  std::string receipted;
};

// What a DORV client submits, by SENDMESSAGE or in a batch, reaches the centre as it was given:
// the message bytes behind the header (however the header came), the header indicator, the data
// coding the text's character set asks for, registered_delivery from the report request, the
// sender with its TON and NPI. Binary bytes that are DORV's own delimiters (STX, ETX, LF) travel
// untouched in their hexadecimal form.
TEST_F(DorvSmpp, SubmissionsReachTheCentreByteForByte) {
  start({});
  using Fields = std::map<std::string, std::string>;
  struct Row {
    const char *why;
    std::vector<std::pair<int, std::string>> options;
    Fields want;  // as the centre prints them: sm in lower-case hexadecimal, numbers in decimal
    // validity_period and schedule_delivery_time: seconds after the submission, -1 for none.
    int vp = -1, deltime = -1;
  };
  const std::vector<Row> rows = {
      {"8-bit data behind a port-addressing header, report requested",
       {{kUdh, "0605040B8423F0"}, {kMessage, "00FF7F800A0D0302"}, {kCharcode, "8BIT"}, {kDlr, "1"}},
       {{"sm",
         "0605040b8423f0"
         "00ff7f800a0d0302"},
        {"esm_class", "64"},
        {"data_coding", "245"},
        {"registered_delivery", "1"}}},
      {"GSM text whose message bytes begin with the header (UDHI), no report; GSM text is "
       "announced as DCS_FOR_IA5 says (0 in the sample: the centre's default alphabet)",
       {{kUdhi, "1"}, {kMessage, "050003A70201" + dorv_hex("Hello 42")}},
       {{"sm", "050003a70201" + lower(dorv_hex("Hello 42"))},
        {"esm_class", "64"},
        {"data_coding", "0"},
        {"registered_delivery", "0"}}},
      {"UCS-2 text beyond the GSM alphabet with a concatenation header, report requested",
       {{kUdh, "050003A70202"}, {kMessage, "041F04400438"}, {kCharcode, "UCS2"}, {kDlr, "1"}},
       {{"sm",
         "050003a70202"
         "041f04400438"},
        {"esm_class", "64"},
        {"data_coding", "8"},
        {"registered_delivery", "1"}}},
      {"8-bit data announced by the data coding alone",
       {{kUdh, "0605040B8423F0"}, {kMessage, "FF00"}, {kDcs, "4"}, {kDlr, "1"}},
       {{"sm",
         "0605040b8423f0"
         "ff00"},
        {"esm_class", "64"},
        {"data_coding", "245"}}},
      {"an alphanumeric sender with its TON and NPI, plain text, a validity period and a "
       "delivery time in seconds",
       {{kSourceAddr, "KYTInfo"},
        {3, "5"},
        {4, "0"},
        {kMessage, dorv_hex("abc")},
        {kVp, "600"},
        {kDelTime, "120"}},
       {{"source_addr", "KYTInfo"},
        {"source_addr_ton", "5"},
        {"source_addr_npi", "0"},
        {"sm", lower(dorv_hex("abc"))},
        {"esm_class", "0"}},
       600,
       120},
  };
  // Each row once by SENDMESSAGE (destinations ...100 + row) and once inside a batch (...200 +
  // row), whose frame with invalid hexadecimal (...299) is refused while the others go on.
  const auto message = [&](const Row &r, long long dest) {
    DorvFrame f{kSend, r.options};
    bool source = false;
    for (const auto &[k, v] : r.options) source = source || k == kSourceAddr;
    if (!source) f.add(kSourceAddr, "4670000001");
    f.add(kDestAddr, dest);
    return f;
  };
  auto c = logon();
  const long long submitted = now();
  std::string batch;
  for (size_t i = 0; i < rows.size(); i++) {
    const auto a = c->call(message(rows[i], 4670000100 + i));
    ASSERT_TRUE(a.has_value()) << rows[i].why;
    EXPECT_EQ(a->retcode(), 0) << rows[i].why << "\n" << kytd->log();
    batch += kyt::test::dorv_frame_bytes(message(rows[i], 4670000200 + i));
    if (i == 1) {
      batch += kyt::test::dorv_frame_bytes(DorvFrame{
          kSend, {{kSourceAddr, "4670000001"}, {kDestAddr, "4670000299"}, {kMessage, "0G"}}});
    }
  }
  const auto begin = c->call(DorvFrame{4, {}});
  ASSERT_TRUE(begin && begin->retcode() == 0);
  ASSERT_TRUE(c->send_bytes(batch + kyt::test::dorv_frame_bytes(DorvFrame{5, {}})));
  const auto end = c->read();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->op, 105);
  EXPECT_EQ(end->retcode(), 11) << "the refused frame's code";

  ASSERT_TRUE(centre->wait("rx", "submit_sm", 2 * rows.size())) << centre->output() << kytd->log();
  pause_ms(200);
  const auto got = centre->lines("rx", "submit_sm");
  EXPECT_EQ(got.size(), 2 * rows.size()) << "the refused frame never reaches the centre";
  for (long long base : {4670000100LL, 4670000200LL}) {
    for (size_t i = 0; i < rows.size(); i++) {
      const Row &r = rows[i];
      const std::string dest = std::to_string(base + static_cast<long long>(i));
      const PeerLine *line = nullptr;
      for (const PeerLine &l : got) {
        if (l.get("destination_addr") == dest) line = &l;
      }
      ASSERT_NE(line, nullptr) << r.why << " to " << dest << "\n" << centre->output();
      Fields want = r.want;
      want.emplace("source_addr", "4670000001");
      for (const auto &[key, after] : {std::pair<std::string, int>{"validity_period", r.vp},
                                       {"schedule_delivery_time", r.deltime}}) {
        if (after < 0) {
          EXPECT_FALSE(line->has(key)) << r.why << ": " << key << " " << line->get(key);
          continue;
        }
        const long long t = smpp_time(line->get(key));
        EXPECT_GE(t, submitted + after - 1) << r.why << ": " << key << " " << line->get(key);
        EXPECT_LE(t, submitted + after + 10) << r.why << ": " << key << " " << line->get(key);
      }
      for (const auto &[k, v] : want) {
        EXPECT_EQ(line->get(k), v) << r.why << " to " << dest << ": " << k;
      }
    }
  }
}

// CONFIRMMESSAGE with the client's code; the bare answer's RETCODE.
int confirm(DorvClient &c, const std::string &id, int code) {
  const auto a = c.call(DorvFrame{kConfirm, {{kId, id}, {kRetcode, std::to_string(code)}}});
  return a ? a->retcode() : -1000;
}

// The centre's receipt of a DORV submission comes back queued for the DORV user. The client takes
// it with GETFIRSTMESSAGE and settles it with CONFIRMMESSAGE: a code other than 0 has it retried
// and handed out again, 0 delivers it and it is gone; the held entry is settled only by its own id,
// a session that ends while holding it leaves it to the next session, and no other user gets it.
TEST_F(DorvSmpp, ReceiptIsPulledAndConfirmed) {
  auto c = logon_after_receipt();
  const std::string id = receipted;
  ASSERT_FALSE(id.empty());

  const auto first = first_entry(*c);
  ASSERT_TRUE(first.has_value()) << kytd->log();
  EXPECT_EQ(first->retcode(), 0);
  EXPECT_EQ(first->get(kMsgType), "5") << "a delivery report";
  EXPECT_EQ(first->get(kOrigId), id) << "naming the submitted message";
  EXPECT_EQ(first->get(61), "1") << "delivered";
  EXPECT_EQ(first->keys().back(), kQueueSize) << "QUEUESIZE last";
  const std::string report = first->get(kId);

  c->close();
  c = logon();
  const auto next = first_entry(*c);
  ASSERT_TRUE(next.has_value()) << "the report held by the ended session\n" << logs();
  EXPECT_EQ(next->get(kId), report);
  EXPECT_EQ(c->call(DorvFrame{kGetFirst, {}})->retcode(), 6) << "one held entry at a time";
  EXPECT_EQ(confirm(*c, id, 0), 7) << "the submission's id is not the held entry's";
  EXPECT_EQ(c->call(DorvFrame{kConfirm, {{kRetcode, "0"}}})->retcode(), 7) << "no id";
  EXPECT_EQ(confirm(*c, report, 5), 0) << "code 5: retried";
  {
    // Queued again within the hold: still the admin's, never another user's.
    DorvClient bob(dorv_port);
    const auto on = bob.logon("bob", "bob-pw");
    ASSERT_TRUE(on && on->retcode() == 0);
    const auto other = first_entry(bob, 1000);
    EXPECT_FALSE(other.has_value()) << "another user's report: " << other->get(kId);
  }

  const auto again = first_entry(*c);
  ASSERT_TRUE(again.has_value()) << "the retried report is handed out again\n" << logs();
  EXPECT_EQ(again->get(kId), report);
  EXPECT_EQ(confirm(*c, report, 0), 0) << "code 0: delivered";
  EXPECT_EQ(confirm(*c, report, 0), 6) << "nothing held any more";

  pause_ms(1000);  // past the retry time: a delivered report does not come back
  const auto none = c->call(DorvFrame{kGetFirst, {}});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has(kId)) << kytd->log();
  EXPECT_EQ(none->get(kQueueSize), "0");
  EXPECT_EQ(centre->lines("rx", "submit_sm").size(), 1u) << "the report never went to the centre";
}

// The sample installation's own retry scheme: a receipt the client refuses with a code other than
// 0 waits in the client's queue for its retry instead of being dropped.
TEST_F(DorvSmpp, TheSampleKeepsAReportItsClientRefuses) {
  auto c = logon_after_receipt(true);
  const auto first = first_entry(*c);
  ASSERT_TRUE(first.has_value()) << kytd->log();
  EXPECT_EQ(first->get(kOrigId), receipted);
  EXPECT_EQ(confirm(*c, first->get(kId), 5), 0);
  const auto held = c->call(DorvFrame{kGetFirst, {}});
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->has(kId)) << "the report is held until its retry";
  EXPECT_EQ(held->get(kQueueSize), "1") << "the refused report is kept\n" << logs();
}

// REQUESTMESSAGE hands the receipt out as a SENDMESSAGE the client answers: a code other than 0
// has it retried and handed out again by a later request, 0 delivers it.
TEST_F(DorvSmpp, ReceiptIsPulledByRequestMessage) {
  auto c = logon_after_receipt();
  const std::string id = receipted;
  ASSERT_FALSE(id.empty());

  // REQUESTMESSAGE until a message follows its answer (within `ms`); the client answers it with
  // `code`. The message, or nothing.
  const auto request = [&](int code, int ms) -> std::optional<DorvFrame> {
    for (int waited = 0; waited < ms; waited += 500) {
      const auto a = c->call(DorvFrame{kRequest, {{kQueueSize, "1"}}});
      if (!a) return std::nullopt;
      EXPECT_EQ(a->op, 100 + kRequest);
      EXPECT_EQ(a->retcode(), 0);
      // The message follows the answer at once; waiting long enough keeps a further request from
      // being taken for the client's answer.
      if (auto m = c->read(500)) {
        EXPECT_EQ(m->op, kSend);
        EXPECT_EQ(m->keys().front(), kRetcode) << "RETCODE 0 first";
        if (!c->send(DorvFrame{100 + kSend, {{kRetcode, std::to_string(code)}}})) return {};
        return m;
      }
    }
    return std::nullopt;
  };
  const auto first = request(3, 5000);
  ASSERT_TRUE(first.has_value()) << kytd->log();
  EXPECT_EQ(first->get(kMsgType), "5");
  EXPECT_EQ(first->get(kOrigId), id);
  const auto again = request(0, 5000);
  ASSERT_TRUE(again.has_value()) << "retried after code 3\n" << kytd->log();
  EXPECT_EQ(again->get(kId), first->get(kId));
  EXPECT_FALSE(request(0, 1500).has_value()) << "delivered after code 0";
  // The session goes on: the answers were read as answers, not as operations.
  const auto a = c->call(DorvFrame{kGetFirst, {}});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->retcode(), 0);
  EXPECT_FALSE(a->has(kId));
}

// A report a DORV client injects on a connector with ALLOW_INJECT_DLR settles an SMPP client's
// message when it names the centre's id of that message and both its addresses: the client gets
// its deliver_sm receipt. Without the flag, with a wrong or missing address or with another id
// nothing is injected, the client gets nothing and the answer is 0 all the same.
TEST_F(DorvSmpp, InjectedReportReachesTheSmppClient) {
  const int inject_port = kyt::test::free_tcp_port();
  start({"ids=dec", "id_base=7001"},
        "CONNECTOR dorv-inject <\nPROTOCOL=DORV\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
            std::to_string(inject_port) + "\nUSERS=dorv-users\nALLOW_INJECT_DLR=1\n>\n");
  Peer client(dir, "smpp-client.js", {});
  const std::string in = std::to_string(kytd->port("smpp-in"));
  client.process().write_input(
      R"({"conn":"a","connect":)" + in + "}\n" +
      R"({"conn":"a","send":"bind_transceiver","params":{"system_id":"client1","password":"changeme"}})"
      "\n"
      R"({"conn":"a","send":"submit_sm","params":{"source_addr":"4670111","destination_addr":"4670222",)"
      R"("registered_delivery":1,"short_message":{"hex":"6869"}}})"
      "\n"
      R"({"conn":"a","sleep":20000})"
      "\n");
  client.process().close_input();
  ASSERT_TRUE(client.wait("resp", "submit_sm_resp", 1)) << client.output() << kytd->log();
  const auto resp = client.lines("resp", "submit_sm_resp").front();
  ASSERT_EQ(resp.get("status"), "0") << client.output();
  const std::string ours = resp.get("id");
  ASSERT_TRUE(centre->wait("tx", "submit_sm_resp", 1)) << centre->output();

  struct Row {
    const char *why;
    bool flag;
    std::string origid, source, dest;
    const char *log;  // what kytd logs instead of injecting
  };
  const char *unmatched = "matched no message";
  const std::vector<Row> rows = {
      {"a connector without ALLOW_INJECT_DLR", false, "7001", "4670111", "4670222",
       "injecting delivery report not allowed"},
      {"a wrong destination", true, "7001", "4670111", "4670999", unmatched},
      {"the addresses swapped", true, "7001", "4670222", "4670111", unmatched},
      {"no source address", true, "7001", "", "4670222", unmatched},
      {"our own id instead of the centre's", true, ours, "4670111", "4670222", unmatched},
  };
  auto plain = logon();
  auto trusted = logon(inject_port);
  for (const Row &r : rows) {
    std::vector<std::pair<int, std::string>> report = {
        {kMsgType, "5"}, {kOrigId, r.origid}, {kMessageState, "DELIVERED"}};
    if (!r.source.empty()) report.emplace_back(kSourceAddr, r.source);
    report.emplace_back(kDestAddr, r.dest);
    const size_t before = count(kytd->log(), r.log);
    const auto a = (r.flag ? trusted : plain)->call(DorvFrame{kSend, report});
    ASSERT_TRUE(a.has_value()) << r.why;
    EXPECT_EQ(a->retcode(), 0) << r.why;
    // The log is written a moment later.
    kyt::test::eventually([&] { return count(kytd->log(), r.log) > before; });
    EXPECT_EQ(count(kytd->log(), r.log), before + 1) << r.why << "\n" << kytd->log();
  }
  EXPECT_TRUE(client.lines("pdu", "deliver_sm").empty()) << client.output();

  const auto a = trusted->call(DorvFrame{kSend,
                                         {{kMsgType, "5"},
                                          {kOrigId, "7001"},
                                          {kMessageState, "DELIVERED"},
                                          {kSourceAddr, "4670111"},
                                          {kDestAddr, "4670222"}}});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->retcode(), 0);
  ASSERT_TRUE(client.wait("pdu", "deliver_sm", 1)) << client.output() << logs();
  const PeerLine d = client.lines("pdu", "deliver_sm").front();
  EXPECT_EQ(d.get("esm_class"), "4") << "a delivery receipt";
  EXPECT_EQ(d.get("source_addr"), lower(dorv_hex("4670222"))) << "the client prints texts in hex";
  EXPECT_EQ(d.get("destination_addr"), lower(dorv_hex("4670111")));
  const std::string text = d.get("short_message");
  EXPECT_NE(text.find(lower(dorv_hex("id:" + ours))), std::string::npos) << text;
  EXPECT_NE(text.find(lower(dorv_hex("stat:DELIVRD"))), std::string::npos) << text;
  pause_ms(500);
  EXPECT_EQ(client.lines("pdu", "deliver_sm").size(), 1u) << "one report";
}

// The smpp-in client "client1" bound as a transceiver, printing what kytd delivers to it for 20
// seconds.
std::unique_ptr<Peer> bound_client1(const kyt::test::TempDir &dir, const kyt::test::Kytd &kytd,
                                    const std::string &submit = "") {
  auto client = std::make_unique<Peer>(dir, "smpp-client.js", std::vector<std::string>{});
  client->process().write_input(
      R"({"conn":"a","connect":)" + std::to_string(kytd.port("smpp-in")) + "}\n" +
      R"({"conn":"a","send":"bind_transceiver","params":{"system_id":"client1","password":"changeme"}})"
      "\n" +
      submit + R"({"conn":"a","sleep":20000})" + "\n");
  client->process().close_input();
  return client;
}

// Routing into another client's session takes ROUTE's permission (0x80000) and XUSERNAME's (1024)
// as well as the DORV connector's ALLOWROUTE: a USER's SENDMESSAGE naming smpp-in and client1 is
// refused with 10 and client1 gets nothing; the sample's ADMIN holds both and reaches client1.
TEST_F(DorvSmpp, OnlyUsersAllowedToRouteReachAnotherClientsSession) {
  start({});
  auto client = bound_client1(dir, *kytd);
  ASSERT_TRUE(client->wait("resp", "bind_transceiver_resp", 1)) << client->output();
  DorvClient bob(dorv_port);
  const auto on = bob.logon("bob", "bob-pw");
  ASSERT_TRUE(on && on->retcode() == 0);
  auto admin = logon();
  const auto message = [](const std::string &text, bool route, bool xusername) {
    DorvFrame f{kSend, {{kSourceAddr, "4670000001"}, {kDestAddr, "4670111"}}};
    f.add(kMessage, dorv_hex(text));
    if (route) f.add(kRoute, "smpp-in");
    if (xusername) f.add(kXUsername, "client1");
    return f;
  };
  struct Row {
    const char *why;
    DorvClient *who;
    bool route, xusername;
    int code;
  } rows[] = {
      {"a USER naming the route and the client", &bob, true, true, 10},
      {"a USER naming the route", &bob, true, false, 10},
      {"a USER naming the client", &bob, false, true, 10},
      {"the ADMIN", admin.get(), true, true, 0},
  };
  for (const Row &r : rows) {
    const auto a = r.who->call(message(r.why, r.route, r.xusername));
    ASSERT_TRUE(a.has_value()) << r.why;
    EXPECT_EQ(a->retcode(), r.code) << r.why << "\n" << kytd->log();
  }
  ASSERT_TRUE(client->wait("pdu", "deliver_sm", 1)) << client->output() << logs();
  pause_ms(500);
  const auto delivered = client->lines("pdu", "deliver_sm");
  ASSERT_EQ(delivered.size(), 1u) << client->output();
  EXPECT_EQ(delivered.front().get("short_message"), lower(dorv_hex("the ADMIN")));
}

// A cancel (MSGTYPE 14) or replace (17) sent over DORV reaches the centre only for messages of
// the user who sends it, or from a user who may delete others' messages: a USER naming client1's
// message by the centre's id, or by its addresses, is refused with 10 before anything is sent;
// his own message's cancel and the ADMIN's cancel of client1's reach the centre.
TEST_F(DorvSmpp, CancelsReachTheCentreOnlyForTheSendersOwnMessages) {
  start({"ids=dec", "id_base=7001"});
  auto client = bound_client1(
      dir, *kytd,
      R"({"conn":"a","send":"submit_sm","params":{"source_addr":"4670111","destination_addr":"4670222",)"
      R"("registered_delivery":1,"short_message":{"hex":"6869"}}})"
      "\n");
  ASSERT_TRUE(centre->wait("tx", "submit_sm_resp", 1)) << centre->output() << kytd->log();
  DorvClient bob(dorv_port);
  const auto on = bob.logon("bob", "bob-pw");
  ASSERT_TRUE(on && on->retcode() == 0);
  ASSERT_FALSE(submit(bob, {{kSourceAddr, "4670333"},
                            {kDestAddr, "4670444"},
                            {kMessage, dorv_hex("bob's")},
                            {kDlr, "1"}})
                   .empty());
  ASSERT_TRUE(centre->wait("tx", "submit_sm_resp", 2)) << centre->output() << kytd->log();
  auto admin = logon();
  struct Row {
    const char *why;
    DorvClient *who;
    std::vector<std::pair<int, std::string>> options;
    int code;
  } rows[] = {
      {"a USER cancelling client1's message by its id",
       &bob,
       {{kMsgType, "14"}, {kMessageId, "7001"}},
       10},
      {"a USER replacing client1's message",
       &bob,
       {{kMsgType, "17"}, {kMessageId, "7001"}, {kDestAddr, "4670222"}, {kMessage, "4869"}},
       10},
      {"a USER cancelling client1's message by its addresses",
       &bob,
       {{kMsgType, "14"}, {kSourceAddr, "4670111"}, {kDestAddr, "4670222"}},
       10},
      {"a USER cancelling his own message", &bob, {{kMsgType, "14"}, {kMessageId, "7002"}}, 0},
      {"the ADMIN cancelling client1's message",
       admin.get(),
       {{kMsgType, "14"}, {kMessageId, "7001"}},
       0},
  };
  for (const Row &r : rows) {
    const auto a = r.who->call(DorvFrame{kSend, r.options});
    ASSERT_TRUE(a.has_value()) << r.why;
    EXPECT_EQ(a->retcode(), r.code) << r.why << "\n" << kytd->log();
  }
  ASSERT_TRUE(centre->wait("rx", "cancel_sm", 2)) << centre->output() << logs();
  pause_ms(500);
  std::vector<std::string> cancelled;
  for (const PeerLine &l : centre->lines("rx", "cancel_sm")) cancelled.push_back(l.get("id"));
  EXPECT_EQ(cancelled, (std::vector<std::string>{"7002", "7001"})) << centre->output();
  EXPECT_TRUE(centre->lines("rx", "replace_sm").empty()) << centre->output();
}

}  // namespace
