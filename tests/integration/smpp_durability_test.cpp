// The SMPP road through a real kytd when the road is broken: the server stopped and started
// again between a message and its receipt, refreshed and reloaded under load, killed under load,
// and the message centre dropping its connections while messages await their answers. The npm
// `smpp` client and centre carry the counted cases, the libsmpp34 load client and sink centre
// (bench/smppload.h, bench/smppsink.h) the loaded ones; messages and receipt records are kept in
// LevelDB.
//
// The loaded cases run at KYT_DURABILITY_RATE messages per second (10 000; 3 000 in sanitizer
// builds, about what a sanitized kytd takes in on a busy machine) for KYT_DURABILITY_SECONDS
// seconds (20; 8 in sanitizer builds, so that each stays within a minute or so).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/smppload.h"
#include "bench/smppsink.h"
#include "support/smpproad.h"
#include "support/timing.h"

namespace {

using kyt::test::PduLine;
using kyt::test::SmppRoad;
using kyt::test::SmppRoadOptions;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDefaultRate = 3000;
constexpr int kDefaultSeconds = 8;
#else
constexpr int kDefaultRate = 10000;
constexpr int kDefaultSeconds = 20;
#endif

// Polls `pred` every 20 ms until it holds or `ms` passed (the tests' deadline unless a phase of
// the load is longer).
template <typename Pred>
bool wait_for(Pred pred, int ms = kyt::test::kDeadlineMs) {
  const auto deadline = kyt::test::Clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (kyt::test::Clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int parameter(const char *name, int fallback) {
  const char *v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}
int load_rate() { return parameter("KYT_DURABILITY_RATE", kDefaultRate); }
int load_seconds() { return parameter("KYT_DURABILITY_SECONDS", kDefaultSeconds); }

// The road of these tests: smsc-out's transceiver sessions stay connected with nothing to send,
// since receipts come on them.
SmppRoadOptions road_options(std::vector<std::string> centre_args) {
  SmppRoadOptions o;
  o.centre_args = std::move(centre_args);
  o.out_keys = {"STATIC=1"};
  return o;
}

std::string submit_params(const std::string &word) {
  return R"({"source_addr":"4670000001","destination_addr":"4671{n}","short_message":")" + word +
         R"( {n}","registered_delivery":1})";
}

// kytd's ids of a client's answers; each answer 0, each id once.
std::vector<std::string> answer_ids(const std::vector<PduLine> &answers) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const PduLine &a : answers) {
    EXPECT_EQ(a.kind, "resp");
    EXPECT_EQ(a.num("status"), 0) << "seq " << a.get("seq");
    EXPECT_TRUE(seen.insert(a.get("id")).second) << "id " << a.get("id") << " given twice";
    ids.push_back(a.get("id"));
  }
  return ids;
}

// Receipts a client got, by the kytd id they carry (receipted_message_id and the text agree).
std::map<std::string, int> receipts_by_id(const kyt::test::SmppClient &client) {
  std::map<std::string, int> seen;
  for (const PduLine &p : client.lines("pdu", "deliver_sm")) {
    const std::string id = p.text("receipted_message_id");
    EXPECT_EQ(p.num("esm_class"), 4) << id;
    EXPECT_EQ(p.text("short_message").rfind("id:" + id + " ", 0), 0u) << p.text("short_message");
    seen[id]++;
  }
  return seen;
}

void expect_one_receipt_each(const std::vector<std::string> &ids,
                             const std::map<std::string, int> &receipts) {
  for (const std::string &id : ids) {
    const auto it = receipts.find(id);
    EXPECT_TRUE(it != receipts.end() && it->second == 1)
        << id << " receipted " << (it == receipts.end() ? 0 : it->second) << " times";
  }
  EXPECT_EQ(receipts.size(), ids.size()) << "receipts only for the client's own ids";
}

// Texts the npm centre read in submit_sm, and how often each.
std::map<std::string, int> centre_texts(const kyt::test::SmppCentre &centre) {
  std::map<std::string, int> seen;
  for (const PduLine &p : centre.lines("rx", "submit_sm")) seen[p.text("sm")]++;
  return seen;
}

// 500 messages answered by the centre, kytd stopped and started again, and only then the centre's
// receipts: each reaches alice once, after she bound again, with the id she was given; nothing is
// sent to the centre again and no record or queued entry is left.
TEST(SmppDurability, ReceiptsAfterARestartReachTheClientOnce) {
  constexpr int kMessages = 500;
  SmppRoad road(
      road_options({"receipts=1", "receipt_tlv=2", "id_base=7000000", "hold_receipts=1"}));
  ASSERT_TRUE(road.start());
  auto &centre = *road.centre();
  std::vector<std::string> ids;
  {
    auto alice = road.client();
    ASSERT_EQ(alice->bind("a", "alice", road.password("alice")), 0) << alice->output();
    ids = answer_ids(alice->submit_many("a", kMessages, submit_params("restart"), 0, 60000));
    ASSERT_EQ(ids.size(), static_cast<size_t>(kMessages)) << alice->output();
  }
  // Every answer of the centre read before the stop: none is left to be sent again.
  ASSERT_TRUE(road.wait_pdu_log("smsc-out", "(SUBMIT_SM_RESP) status:0 ", kMessages, 20000));
  ASSERT_EQ(road.stop(), 0) << road.log();
  EXPECT_EQ(road.store_records("qe"), 0) << "nothing queued across the restart";
  EXPECT_EQ(road.store_records("dlr"), kMessages) << "a record per message awaits its receipt";
  ASSERT_TRUE(road.start());

  auto alice = road.client();
  ASSERT_EQ(alice->bind("a", "alice", road.password("alice")), 0) << alice->output();
  // Both smsc-out sessions bound again before the receipts come.
  ASSERT_TRUE(centre.wait_count("rx", "bind_transceiver", 4, 10000));
  centre.command("receipts");
  ASSERT_TRUE(centre.wait_output("released " + std::to_string(kMessages)));
  ASSERT_TRUE(centre.wait_count("rx", "deliver_sm_resp", kMessages, 30000)) << road.log();
  ASSERT_TRUE(alice->wait_count("pdu", "deliver_sm", kMessages, 30000)) << road.log();
  // A receipt sent twice would be on its way by the time the server has stopped.
  EXPECT_EQ(road.stop(), 0) << road.log();

  expect_one_receipt_each(ids, receipts_by_id(*alice));
  const auto texts = centre_texts(centre);
  EXPECT_EQ(texts.size(), static_cast<size_t>(kMessages));
  for (const auto &[text, n] : texts) EXPECT_EQ(n, 1) << text << " sent again after the restart";
  EXPECT_EQ(road.store_records("dlr"), 0) << "every record ended with its receipt";
  EXPECT_EQ(road.store_records("qe"), 0);
}

// The centre closes three connections, each on reading a submission it leaves unanswered (answers
// come 30 ms late, so more of the window may wait with it): nothing is lost; a message goes out
// again only when kytd had not read its answer, so kytd reads exactly one answer per message, and
// those sent twice are bounded by the three dropped windows; alice gets at most one receipt per id,
// and misses only those the centre wrote into a dropped connection without getting them answered (a
// centre sends those again; this one does not).
TEST(SmppDurability, CentreDroppingConnectionsMidWindowLosesNothing) {
  constexpr int kMessages = 300;
  constexpr int kDrops = 3;
  SmppRoadOptions o =
      road_options({"receipts=1", "receipt_tlv=2", "id_base=7000000", "delay=30", "close_after=25",
                    "close_counts=submit_sm", "close_conns=" + std::to_string(kDrops)});
  // The messages of a dropped window wait RETRYTIME (30 s) before they go out again.
  o.out_keys.push_back("RETRYTIME=1");
  SmppRoad road(o);
  ASSERT_TRUE(road.start());
  auto &centre = *road.centre();
  auto alice = road.client();
  ASSERT_EQ(alice->bind("a", "alice", road.password("alice")), 0) << alice->output();
  const std::vector<std::string> ids =
      answer_ids(alice->submit_many("a", kMessages, submit_params("drop"), 0, 60000));
  ASSERT_EQ(ids.size(), static_cast<size_t>(kMessages)) << alice->output();
  ASSERT_TRUE(road.wait_pdu_log("smsc-out", "(SUBMIT_SM_RESP) status:0 ", kMessages, 30000));
  // Every receipt kytd answered has reached alice.
  ASSERT_TRUE(wait_for([&] {
    return alice->count("pdu", "deliver_sm") >= centre.count("rx", "deliver_sm_resp");
  })) << alice->count("pdu", "deliver_sm")
      << " receipts at alice, " << centre.count("rx", "deliver_sm_resp")
      << " answered at the centre";
  EXPECT_EQ(road.stop(), 0) << road.log();

  EXPECT_GE(centre.count("close", ""), static_cast<size_t>(kDrops)) << centre.output();
  const auto texts = centre_texts(centre);
  EXPECT_EQ(texts.size(), static_cast<size_t>(kMessages)) << "nothing lost";
  const size_t again = centre.count("rx", "submit_sm") - texts.size();
  EXPECT_GT(again, 0u) << "answers were missing at the drops";
  EXPECT_LE(again, static_cast<size_t>(kDrops * road.options().window))
      << "at most the dropped windows";
  EXPECT_EQ(kyt::test::count_text(road.pdu_log("smsc-out"), "(SUBMIT_SM_RESP) status:0 "),
            static_cast<size_t>(kMessages))
      << "one answer read per message: none sent again once its answer was in";

  const auto receipts = receipts_by_id(*alice);
  const std::set<std::string> mine(ids.begin(), ids.end());
  for (const auto &[id, n] : receipts) {
    EXPECT_EQ(n, 1) << id << " receipted " << n << " times";
    EXPECT_EQ(mine.count(id), 1u) << "a receipt for an id alice was not given: " << id;
  }
  const size_t unanswered =
      centre.count("tx", "deliver_sm") - centre.count("rx", "deliver_sm_resp");
  EXPECT_LE(kMessages - receipts.size(), unanswered)
      << "only receipts lost with a dropped connection are missing";
  std::cout << "sent again after " << kDrops << " drops: " << again << " of " << kMessages
            << "; receipts lost in the drops: " << kMessages - receipts.size() << "\n";
}

// The loaded road: the libsmpp34 sink as the centre (each text counted), smsc-out with 2
// transceiver sessions of window 100, smpp-in for the user "load" with a window of 100 for its
// receipts; no PDU log.
constexpr int kInWindow = 100;
SmppRoadOptions loaded_road(int sink_port) {
  SmppRoadOptions o = road_options({});
  o.centre_port = sink_port;
  o.users = {{"load", "load-pw"}};
  o.logpdu = false;
  o.window = 100;
  // Each message takes two ids (its own and its receipt's); with a synced mark per id the id lock
  // held the whole road to a few hundred messages a second.
  o.general_keys = {"IDWINDOW=10000"};
  // With one receipt outstanding per session, each waits for its answer behind the client's
  // submit_sm on the same connection: receipts trickled to the client at tens a second.
  o.in_keys = {"WINDOWSIZE=" + std::to_string(kInWindow)};
  return o;
}

// 4 transceiver sessions of window 100 asking for receipts, paced from a schedule at `rate` per
// second; a broken session binds again and goes on.
kyt::bench::SmppLoadOptions load_options(int port, std::atomic<long> *answered, int rate,
                                         kyt::bench::SmppLoadWatch *watch) {
  kyt::bench::SmppLoadOptions l;
  l.port = port;
  l.sessions = 4;
  l.window = 100;
  l.rate = rate;
  l.messages = static_cast<long>(rate) * load_seconds();
  l.system_id = "load";
  l.password = "load-pw";
  l.transceiver = true;
  l.registered_delivery = 1;
  // With a watch the test ends the wait for receipts once nothing more is owed.
  l.receipt_wait_ms = watch ? 600000 : 20000;
  l.reconnect_ms = 30000;
  l.keep_texts = true;
  l.answered_now = answered;
  l.watch = watch;
  return l;
}

// The load client on a thread of its own, its progress readable meanwhile.
struct LoadRun {
  explicit LoadRun(int port, int rate = load_rate(), kyt::bench::SmppLoadWatch *watch = nullptr)
      : options(load_options(port, &answered, rate, watch)) {
    thread = std::thread([this] {
      result = kyt::bench::smpp_load_run(options);
      ended = true;
    });
  }
  // A test that ends early ends the client's wait for receipts with it.
  ~LoadRun() {
    if (options.watch) options.watch->stop_waiting = true;
    join();
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
  // Waits until `share` of the messages were answered (or the run ended), up to a minute.
  bool reached(double share) {
    return wait_for([&] { return ended || answered.load() >= share * options.messages; }, 60000);
  }

  std::atomic<long> answered{0};
  std::atomic<bool> ended{false};
  kyt::bench::SmppLoadOptions options;
  kyt::bench::SmppLoadResult result;
  std::thread thread;
};

void print_load(const char *what, const kyt::bench::SmppLoadResult &r,
                const kyt::bench::SmppSink &sink) {
  std::cout << what << ": answered " << r.answered << ", refused " << r.refused << ", unanswered "
            << r.unanswered << ", reconnects " << r.reconnects << ", " << r.seconds
            << " s; receipts " << r.receipts << " (twice " << r.receipt_twice << ", missing "
            << r.receipts_missing << ", last after " << r.last_receipt_s << " s); centre read "
            << sink.submits() << " (twice " << sink.texts_twice() << "), receipts sent "
            << sink.receipts_sent() << ", answered " << sink.receipts_answered() << "\n";
}

// What kytd still owes the peers of a run: answered texts the centre has not read, and receipts
// the client can still get (of each answered text it has no receipt for, unless the centre lost
// every receipt it wrote for it in a connection that died before kytd answered).
struct Owed {
  long texts = 0;
  long receipts = 0;
  long total() const { return texts + receipts; }
};

Owed owed(kyt::bench::SmppLoadWatch &watch, const kyt::bench::SmppSink &sink) {
  const std::map<std::string, kyt::bench::SmppSinkText> at_centre = sink.text_records();
  std::lock_guard<std::mutex> guard(watch.lock);
  Owed o;
  for (const auto &[text, id] : watch.answered) {
    const auto it = at_centre.find(text);
    if (it == at_centre.end()) {
      o.texts++;
      o.receipts++;
    } else if (!watch.receipted.count(id) && it->second.receipts_lost < it->second.reads) {
      o.receipts++;
    }
  }
  return o;
}

// Once the client has sent everything, waits while kytd works off what it owes, for as long as
// that keeps shrinking: a stall of `stall_ms` fails, as does the end of `most_ms`.
::testing::AssertionResult drained(LoadRun &run, kyt::bench::SmppLoadWatch &watch,
                                   const kyt::bench::SmppSink &sink, int stall_ms, int most_ms) {
  if (!wait_for([&] { return watch.all_sent.load(); }, most_ms)) {
    return ::testing::AssertionFailure() << "the client was still sending after " << most_ms
                                         << " ms: " << run.answered.load() << " answered";
  }
  const auto begin = kyt::test::Clock::now();
  auto moved = begin;
  Owed left = owed(watch, sink);
  long least = left.total();
  while (left.total() > 0) {
    if (kyt::test::elapsed_ms(moved) > stall_ms || kyt::test::elapsed_ms(begin) > most_ms) {
      return ::testing::AssertionFailure()
             << "kytd still owes " << left.texts << " answered texts to the centre and "
             << left.receipts << " receipts to the client " << kyt::test::elapsed_ms(begin)
             << " ms after the client sent its last message, the last progress "
             << kyt::test::elapsed_ms(moved) << " ms ago";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    left = owed(watch, sink);
    if (left.total() < least) {
      least = left.total();
      moved = kyt::test::Clock::now();
    }
  }
  std::cout << "drained " << kyt::test::elapsed_ms(begin)
            << " ms after the client sent its last message\n";
  return ::testing::AssertionSuccess();
}

// The end of a loaded run: kytd works off what it owes (a stall of `stall_ms` fails), the client
// stops waiting for receipts, and kytd is stopped; the run's figures are printed as `what`.
void end_run(LoadRun &run, kyt::bench::SmppLoadWatch &watch, const kyt::bench::SmppSink &sink,
             SmppRoad &road, int stall_ms, const char *what) {
  EXPECT_TRUE(drained(run, watch, sink, stall_ms, 180000));
  watch.stop_waiting = true;
  run.join();
  EXPECT_EQ(road.stop(), 0) << road.log();
  print_load(what, run.result, sink);
}

// Two refreshes (every connection closed) and a reload (connections kept) while the load client
// submits at the paced rate: every message kytd answered reaches the centre exactly once, every
// receipt reaches the client exactly once, and no submit_sm is answered twice. Messages in flight
// when a refresh closed their session may go unanswered; none of them reaches the centre twice.
// Once the client has sent everything the test waits while kytd works off what it owes, as long
// as that keeps shrinking: where smsc-out sends slower than the client submits (a busy machine),
// answered messages wait in its queue when the client is done, and a fixed wait for their
// receipts counted them as lost.
//
// Sanitizer builds run at 1 000 messages per second unless KYT_DURABILITY_RATE says otherwise:
// under AddressSanitizer smsc-out sends far fewer than 10 000 a second.
TEST(SmppDurability, RefreshesAndAReloadUnderLoadLoseAndRepeatNothing) {
  kyt::bench::SmppSink sink(kyt::bench::SmppSinkOptions{.receipts = true, .track_texts = true});
  SmppRoad road(loaded_road(sink.port()));
  ASSERT_TRUE(road.start());
  kyt::bench::SmppLoadWatch watch;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  LoadRun run(road.port(), parameter("KYT_DURABILITY_RATE", 1000), &watch);
#else
  LoadRun run(road.port(), load_rate(), &watch);
#endif
  const kyt::bench::SmppLoadOptions &lo = run.options;
  const kyt::bench::SmppLoadResult &r = run.result;
  const std::pair<double, const char *> steps[] = {
      {0.2, "--refresh"}, {0.45, "--reload"}, {0.7, "--refresh"}};
  for (const auto &[share, mode] : steps) {
    EXPECT_TRUE(run.reached(share)) << run.answered.load() << " answered before " << mode;
    const kyt::test::ProcessResult rr = road.kytd().run({mode}, 70000);
    EXPECT_EQ(rr.status, 0) << mode << ": " << rr.out << rr.err;
  }
  end_run(run, watch, sink, road, 40000, "refresh, reload, refresh");

  EXPECT_EQ(r.twice, 0) << "no submit_sm answered twice";
  EXPECT_EQ(r.errors, 0);
  EXPECT_GT(r.answered, lo.messages / 2);
  const std::map<std::string, int> at_centre = sink.texts();
  long lost = 0, repeated = 0;
  for (const std::string &t : r.texts) {
    const auto it = at_centre.find(t);
    if (it == at_centre.end()) {
      lost++;
    } else if (it->second != 1) {
      repeated++;
    }
  }
  EXPECT_EQ(lost, 0) << "answered messages that never reached the centre";
  EXPECT_EQ(repeated, 0) << "answered messages that reached the centre more than once";
  EXPECT_EQ(sink.texts_twice(), 0) << "no message reached the centre twice";
  EXPECT_EQ(r.receipts, r.answered) << "a receipt for every answered message";
  EXPECT_EQ(r.receipts_missing, 0);
  EXPECT_EQ(r.receipt_twice, 0) << "no receipt twice";
  EXPECT_EQ(r.receipt_unknown, 0);
}

// kytd killed with SIGKILL five times at random moments while the load client submits, and started
// again each time (messages and records on disk), then left to work off its queue: every message
// that got its submit_sm_resp reaches the centre; one whose centre answer was not yet stored may
// arrive twice, about a window per instance and kill; its receipt reaches the client whenever
// kytd answered the centre's receipt (the centre lost the others in dead connections and, unlike a
// real one, never sends them again). A message accepted but killed before its answer may still go
// out, so the client may get receipts for ids it was never given, one per unanswered message.
TEST(SmppDurability, KilledUnderLoadEveryAnsweredMessageReachesTheCentre) {
  constexpr int kKills = 5;
  kyt::bench::SmppSink sink(kyt::bench::SmppSinkOptions{.receipts = true, .track_texts = true});
  SmppRoad road(loaded_road(sink.port()));
  ASSERT_TRUE(road.start());
  kyt::bench::SmppLoadWatch watch;
  LoadRun run(road.port(), load_rate(), &watch);
  const kyt::bench::SmppLoadOptions &lo = run.options;
  const kyt::bench::SmppLoadResult &r = run.result;
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> jitter(0, 500);
  std::cout << "random seed " << seed << "\n";
  for (int k = 1; k <= kKills; k++) {
    // Spread over the run, each at a random moment after its share was answered.
    EXPECT_TRUE(run.reached(static_cast<double>(k) / (kKills + 2)))
        << "kill " << k << ": " << run.answered.load() << " answered";
    std::this_thread::sleep_for(std::chrono::milliseconds(jitter(rng)));
    road.kytd().kill_now();
    ASSERT_TRUE(road.start()) << "start " << k + 1;
  }
  end_run(run, watch, sink, road, 30000, "five kills");

  EXPECT_EQ(r.twice, 0) << "no submit_sm answered twice";
  EXPECT_GT(r.answered, lo.messages / 2);
  const std::map<std::string, kyt::bench::SmppSinkText> at_centre = sink.text_records();
  long lost = 0, receipts_lost_by_kytd = 0;
  for (const auto &[text, id] : watch.answered) {
    const auto it = at_centre.find(text);
    if (it == at_centre.end()) {
      if (++lost <= 3) ADD_FAILURE() << "answered, never at the centre: " << text << ", id " << id;
    } else if (it->second.receipts_answered > 0 && !watch.receipted.count(id)) {
      if (++receipts_lost_by_kytd <= 3) ADD_FAILURE() << "receipt taken, never delivered: " << id;
    }
  }
  EXPECT_EQ(watch.answered.size(), static_cast<size_t>(r.answered));
  EXPECT_EQ(lost, 0) << "answered messages that never reached the centre";
  EXPECT_EQ(receipts_lost_by_kytd, 0) << "receipts kytd answered but never delivered";
  // Per instance and kill: its window, and the one answer its reader may still be recording when
  // the window has already opened for the next message.
  const long bound =
      static_cast<long>(kKills) * road.options().out_instances * (road.options().window + 1);
  EXPECT_LE(sink.texts_twice(), bound) << "messages sent again after the kills";
  EXPECT_LE(r.receipt_unknown, r.unanswered) << "receipts for ids the client was never given";
  // A receipt goes to the client again when a kill came before kytd recorded the client's answer
  // (a window per smpp-in instance), or when its message reached the centre twice.
  EXPECT_LE(r.receipt_twice, kKills * road.options().in_instances * kInWindow + sink.texts_twice());
}

}  // namespace
