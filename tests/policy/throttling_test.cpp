// Named throttles made from real THROTTLE sections: what operators write and what the throttle
// gets (with the lines they see), the verdicts and their texts, counters stored in LevelDB and
// restored after a restart, the conversion of counters when LIMIT changes, the reader of damaged
// records, and the trims of stored and in-memory counters.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "foundation/dynconf3.h"
#include "message/dorv.h"
#include "message/ldb.h"
#include "message/queuetype.h"
#include "message/storesettings.h"
#include "policy/throttlingpriv.h"
#include "support/connectorfixture.h"
#include "support/storefiles.h"
#include "support/tempdir.h"

namespace {

using kyt::test::write_file;

constexpr time_t kStart = 1709640000;

class Throttling : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    setenv("KYTDIR", kytdir.path().c_str(), 1);
    spooldir = xstrdup(kytdir.path().c_str());
    dorv_init_options();
    dynconf3_init();
  }
  void TearDown() override {
    throttling_cleanup();
    if (conf) dynconf3_discard(conf);
    dynconf3_destroy();
    dorv_options_shutdown();
    ovk_free(spooldir);
    spooldir = nullptr;
    unsetenv("KYTDIR");
    ConnectorFixture::TearDown();
  }

  // Reads server.cfg holding `text` and runs the configuration pass over it.
  bool configure(const std::string &text) {
    write_file(kytdir.file("server.cfg"), text);
    if (conf) dynconf3_discard(conf);
    conf = dynconf3_new();
    if (conf) throttling_init(conf);
    return conf != nullptr;
  }

  static QE *message(const char *from, const char *to, const char *user = nullptr) {
    QE *qe = qe_create_at(kStart);
    if (from) qe_option_add(qe, DORV_KEY_SOURCEADDR, from);
    if (to) qe_option_add(qe, DORV_KEY_DESTADDR, to);
    if (user) qe_option_add(qe, DORV_KEY_USERNAME, user);
    return qe;
  }

  struct Outcome {
    int verdict;
    int delay;
    std::string text;
    std::string reroute;
  };
  static Outcome check(const char *name, const char *from, const char *to, time_t now,
                       int incoming = 1) {
    QE *qe = message(from, to);
    throttling_result_t r;
    throttling_result_init(&r);
    const int v = throttling_check(name, qe, incoming, now, &r);
    Outcome o{v, r.delay, vbuf_notnull(&r.status_info_text), vbuf_notnull(&r.reroute_to)};
    throttling_result_cleanup(&r);
    qe_free(qe);
    return o;
  }

  kyt::test::TempDir kytdir;
  dynconf3_t *conf = nullptr;
};

std::string section(const std::string &name, const std::string &body) {
  return "THROTTLE " + name + " <\n" + body + ">\n";
}

// What operators write, and what the throttle gets; invalid sections leave no throttle.
TEST_F(Throttling, Sections) {
  make("target");
  const std::string longkeys = [] {
    std::string k;
    for (int i = 0; i < 256; i++) k += (i ? "," : "") + std::string("SOURCEADDR");
    return k;
  }();
  struct Row {
    const char *why;
    std::string body;
    bool valid;
    throttling_mode_t mode;
    int timespan, limit, limit2, nkeys;
    std::string logged;  // a line the pass writes at WARNING or worse, or "" for none expected
  } rows[] = {
      {"a plain throttle", "KEYS=SOURCEADDR,DESTADDR\nTIMESPAN=1m\nLIMIT=2\nMODE=REJECT\n", true,
       TM_REJECT, 60, 2, 1, 2, ""},
      {"REROUTE without its target", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=1\nMODE=REROUTE\n", false,
       TM_DEALERS_CHOICE, 0, 0, 0, 0,
       "throttle section `t' uses REROUTE, but the syntax is MODE=REROUTE:targetConnector"},
      {"REROUTE: and nothing", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=1\nMODE=REROUTE:\n", false,
       TM_DEALERS_CHOICE, 0, 0, 0, 0,
       "throttle section `t' uses REROUTE without any target after ':'."},
      {"REROUTE to no connector", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=1\nMODE=REROUTE:nosuch\n",
       false, TM_DEALERS_CHOICE, 0, 0, 0, 0,
       "throttle section `t' uses REROUTE with target `nosuch', but that connector does not "
       "exist."},
      {"REROUTE to a connector", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=1\nMODE=REROUTE:target\n", true,
       TM_REROUTE, 60, 1, 1, 1, ""},
      {"a mode in lower case", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=1\nMODE=reject\n", false,
       TM_DEALERS_CHOICE, 0, 0, 0, 0, "unknown MODE `reject' in throttle section `t'"},
      {"an unknown key", "KEYS=DESTADDR NOSUCHKEY\nTIMESPAN=1m\nLIMIT=1\n", false,
       TM_DEALERS_CHOICE, 0, 0, 0, 0, ""},
      {"256 keys", "KEYS=" + longkeys + "\nTIMESPAN=1m\nLIMIT=1\n", false, TM_DEALERS_CHOICE, 0, 0,
       0, 0, "too many keys given for throttle section `t'"},
      {"no key: one counter for all", "KEYS=,\nTIMESPAN=1m\nLIMIT=1\nMODE=LOG\n", true, TM_LOG, 60,
       1, 1, 0, "no keys given for throttle section `t'"},
      {"keys by number and blank", "KEYS=8 9\nTIMESPAN=1m\nLIMIT=1\nMODE=DROP\n", true, TM_DROP, 60,
       1, 1, 2, ""},
      {"a bare 30 is a minute", "KEYS=DESTADDR\nTIMESPAN=30\nLIMIT=1\n", true, TM_DEALERS_CHOICE,
       60, 1, 1, 1, ""},
      {"30s is 30 seconds", "KEYS=DESTADDR\nTIMESPAN=30s\nLIMIT=1\nMODE=DELAY\n", true, TM_DELAY,
       30, 1, 1, 1, ""},
      {"two weeks are lowered to one", "KEYS=DESTADDR\nTIMESPAN=2w\nLIMIT=1\n", true,
       TM_DEALERS_CHOICE, 604800, 1, 1, 1, ""},
      {"two numbers", "KEYS=DESTADDR\nTIMESPAN=1m 2m\nLIMIT=1\n", false, TM_DEALERS_CHOICE, 0, 0, 0,
       0, "invalid TIMESPAN value `1m 2m' for throttle section `t'"},
      {"LIMIT 256", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=256\n", true, TM_DEALERS_CHOICE, 60, 256, 1,
       1, ""},
      {"LIMIT 257 folds back", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=257\n", true, TM_DEALERS_CHOICE,
       60, 256, 1, 1, ""},
      {"LIMIT 997", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=997\n", true, TM_DEALERS_CHOICE, 60, 249, 4,
       1, ""},
      {"LIMIT 1000", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=1000\n", true, TM_DEALERS_CHOICE, 60, 250,
       4, 1, ""},
      {"LIMIT 1001", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=1001\n", true, TM_DEALERS_CHOICE, 60, 143,
       7, 1, ""},
      {"LIMIT 65536", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=65536\n", true, TM_DEALERS_CHOICE, 60, 256,
       256, 1, ""},
      {"LIMIT 65535 finds no divisor", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=65535\n", true,
       TM_DEALERS_CHOICE, 60, 255, 256, 1, ""},
      {"LIMIT 100000", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=100000\n", true, TM_DEALERS_CHOICE, 60,
       256, 256, 1, "throttle section `t' has invalid LIMIT value 100000, lowered to 65536"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    throttling_cleanup();
    log_capture();
    ASSERT_TRUE(configure(section("t", r.body)));
    const std::vector<std::string> lines = kyt::test::captured_texts();
    auto t = throttling_find("t");
    ASSERT_EQ(r.valid, t != nullptr);
    if (!r.logged.empty()) {
      bool seen = false;
      for (const std::string &l : lines) seen |= l.find(r.logged) != std::string::npos;
      EXPECT_TRUE(seen) << r.logged;
    }
    if (!r.valid) continue;
    EXPECT_EQ(r.mode, t->mode);
    EXPECT_EQ(r.timespan, static_cast<int>(t->timespan));
    EXPECT_EQ(r.limit, t->limit);
    EXPECT_EQ(r.limit2, t->limit2);
    EXPECT_EQ(r.nkeys, t->nkeys);
  }
}

// The summary in the throttle's own log, a name with "/" in the store's and the file's name, and
// a bad new section dropping a throttle that was valid.
TEST_F(Throttling, SummaryAndRemoval) {
  make("spare");
  ASSERT_TRUE(
      configure(section("per/dest", "KEYS=SOURCEADDR,DESTADDR\nTIMESPAN=1d1h\nLIMIT=1\n") +
                section("one", "KEYS=DESTADDR\nTIMESPAN=90s\nLIMIT=1\nMODE=REROUTE:spare\n")));
  // 1d1h is no rotation value: that section is dropped.
  EXPECT_EQ(nullptr, throttling_find("per/dest"));
  ASSERT_TRUE(
      configure(section("per/dest", "KEYS=SOURCEADDR,DESTADDR\nTIMESPAN=90000\nLIMIT=1000\n") +
                section("one", "KEYS=DESTADDR\nTIMESPAN=90s\nLIMIT=1\nMODE=REROUTE:spare\n")));
  ASSERT_NE(nullptr, throttling_find("per/dest"));
  const auto summary = [&](const char *file) {
    std::vector<std::string> out;
    for (const std::string &l : log.lines(file)) {
      const size_t at = l.find("Using mode");
      if (at != std::string::npos) out.push_back(l.substr(at));
    }
    return out;
  };
  EXPECT_EQ(std::vector<std::string>{"Using mode `DEALERS CHOICE' allowing 1000 messages over 1 "
                                     "day, 1 hour, using 2 message options: SOURCEADDR, DESTADDR"},
            summary("throttle.per-dest"));
  EXPECT_EQ(std::vector<std::string>(2,
                                     "Using mode `REROUTE' (with target `spare') allowing 1 "
                                     "message over 1 minute, 30 seconds, using 1 message "
                                     "option: DESTADDR"),
            summary("throttle.one"));
  EXPECT_TRUE(std::filesystem::exists(kytdir.file("leveldb/throttle-per-dest")));

  // A throttle held by a check when a bad section removes it stays usable for that check.
  auto held = throttling_find("one");
  ASSERT_TRUE(
      configure(section("one", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=1\nMODE=REROUTE:gone\n")));
  EXPECT_EQ(nullptr, throttling_find("one"));
  EXPECT_EQ(1u, count_general("removing invalid throttle `one'"));
  EXPECT_EQ(THROTTLING_PASS, check("one", "A", "B", kStart).verdict) << "unknown names pass";
  EXPECT_EQ(TM_REROUTE, held->mode);
}

// The Part's examples of verdicts, through the general lists and by name.
TEST_F(Throttling, Verdicts) {
  make("slow");
  ASSERT_TRUE(configure(
      "THROTTLE_IN=perdest\nTHROTTLE_OUT=perdest\n" +
      section("perdest", "KEYS=SOURCEADDR,DESTADDR\nTIMESPAN=1m\nLIMIT=2\nMODE=REJECT\n") +
      section("choice", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=1\n") +
      section("delay", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=2\nMODE=DELAY\n") +
      section("drop", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=1\nMODE=DROP\nREASON=too many\n") +
      section("log", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=1\nMODE=LOG\n") +
      section("reroute", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=1\nMODE=REROUTE:slow\n")));

  EXPECT_EQ(THROTTLING_PASS, check(nullptr, "A", "B", kStart).verdict);
  EXPECT_EQ(THROTTLING_PASS, check(nullptr, "A", "B", kStart + 10).verdict);
  Outcome third = check(nullptr, "A", "B", kStart + 20);
  EXPECT_EQ(THROTTLING_REJECT, third.verdict);
  EXPECT_EQ("REJECT by perdest", third.text);
  EXPECT_EQ(THROTTLING_PASS, check(nullptr, "A", "C", kStart + 20).verdict) << "another key";
  EXPECT_EQ(THROTTLING_REJECT, check(nullptr, "A", "B", kStart + 60).verdict) << "60 s is in";
  // The rejected ones were not counted: the second slot still holds kStart + 10.
  EXPECT_EQ(THROTTLING_PASS, check(nullptr, "A", "B", kStart + 61).verdict);
  EXPECT_EQ(THROTTLING_REJECT, check(nullptr, "A", "B", kStart + 62).verdict);
  EXPECT_EQ(THROTTLING_PASS, check(nullptr, "A", "B", kStart + 71).verdict);

  // Without MODE: rejected when received, delayed when sent.
  EXPECT_EQ(THROTTLING_PASS, check("choice", "A", "B", kStart).verdict);
  EXPECT_EQ(THROTTLING_REJECT, check("choice", "A", "B", kStart + 5, 1).verdict);
  Outcome sent = check("choice", "A", "B", kStart + 5, 0);
  EXPECT_EQ(THROTTLING_PASS, sent.verdict);
  EXPECT_EQ(56, sent.delay);

  // DELAY: until the oldest counted message leaves the window, plus 1.
  check("delay", "A", "B", kStart);
  check("delay", "A", "B", kStart + 30);
  EXPECT_EQ(21, check("delay", "A", "B", kStart + 40).delay);

  check("drop", "A", "B", kStart);
  Outcome dropped = check("drop", "A", "B", kStart + 1);
  EXPECT_EQ(THROTTLING_DROP, dropped.verdict);
  EXPECT_EQ("too many", dropped.text) << "REASON is the text of a drop";

  check("log", "A", "B", kStart);
  EXPECT_EQ(THROTTLING_PASS, check("log", "A", "B", kStart + 1).verdict);

  check("reroute", "A", "B", kStart);
  Outcome rerouted = check("reroute", "A", "B", kStart + 1);
  EXPECT_EQ(THROTTLING_REROUTE, rerouted.verdict);
  EXPECT_EQ("slow", rerouted.reroute);
  EXPECT_EQ("REROUTE by reroute", rerouted.text);

  EXPECT_EQ(THROTTLING_PASS, check("nosuch", "A", "B", kStart).verdict);
  EXPECT_EQ(1u, count("ignoring non-existent throttle `nosuch'"));
  std::vector<std::string> lines = log.lines("throttle.perdest");
  ASSERT_FALSE(lines.empty());
  const std::string last = lines.back();
  EXPECT_EQ("Rejecting message from A to B, will accept messages again after 2024-03-05 12:01:11.",
            last.substr(last.find("Rejecting")));
}

// Counters outlive a restart in their store, and the limit holds across it.
TEST_F(Throttling, CountersOutliveARestart) {
  const std::string cfg = section("p", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=1000\nMODE=REJECT\n");
  ASSERT_TRUE(configure(cfg));
  for (int i = 0; i < 600; i++)
    ASSERT_EQ(THROTTLING_PASS, check("p", "A", "B", kStart + i / 20).verdict);
  throttling_cleanup();
  ASSERT_TRUE(configure(cfg));
  for (int i = 0; i < 400; i++)
    ASSERT_EQ(THROTTLING_PASS, check("p", "A", "B", kStart + 40).verdict);
  EXPECT_EQ(THROTTLING_REJECT, check("p", "A", "B", kStart + 40).verdict);
  EXPECT_EQ(THROTTLING_PASS, check("p", "A", "C", kStart + 40).verdict);
}

// Converting a counter for a new LIMIT keeps the newest times.
TEST_F(Throttling, Conversion) {
  struct Row {
    const char *why;
    int limit, limit2;  // before
    int used;           // slots written, one a second from 1
    int to_limit, to_limit2;
    std::vector<uint32_t> slots;  // after, from slot 0
    int next;
  } rows[] = {
      {"same size", 3, 1, 3, 3, 1, {1, 2, 3}, 0},
      {"to a smaller ring keeps the newest", 4, 1, 4, 2, 1, {3, 4}, 0},
      {"half full, finer", 4, 2, 2, 4, 1, {1, 1, 2, 2}, 0},
      {"coarser", 4, 1, 4, 2, 2, {2, 4}, 0},
      {"half-full ring to a coarser one", 10, 1, 5, 5, 2, {2, 4, 0, 0, 0}, 2},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    throttling_entry_t *e = throttling_entry_new(r.limit, r.limit2);
    for (int i = 0; i < r.used; i++) {
      for (int k = 0; k < r.limit2; k++) throttling_entry_add_ts(e, i + 1);
    }
    throttling_entry_update_limit(e, r.to_limit, r.to_limit2);
    EXPECT_EQ(std::vector<uint32_t>(e->timestamps, e->timestamps + e->limit), r.slots);
    EXPECT_EQ(r.next, e->next);
    EXPECT_EQ(0, e->counter);
    throttling_entry_free(e);
  }
}

// Records as another writer may make them, and damaged ones.
TEST_F(Throttling, RecordsRead) {
  struct Row {
    const char *why;
    std::vector<uint8_t> bytes;
    bool parses;
    std::vector<uint32_t> slots;  // limit 3
    int next, counter, limit2;
  } rows[] = {
      {"definite map",
       {0xa1, 0x65, 't', 'i', 'm', 'e', 's', 0x82, 0x01, 0x02},
       true,
       {1, 2, 0},
       2,
       0,
       1},
      {"indefinite map and array, more times than the ring",
       {0xbf, 0x65, 't', 'i', 'm', 'e', 's', 0x9f, 1, 2, 3, 4, 0xff, 0xff},
       true,
       {2, 3, 4},
       0,
       0,
       1},
      {"non-text keys and negative numbers skipped",
       {0xa3, 0x01, 0x02, 0x65, 't', 'i', 'm', 'e', 's',  0x83, 0x20, 0x05,
        0x06, 0x66, 'l',  'i',  'm', 'i', 't', '2', 0x19, 0x00, 0x04},
       true,
       {5, 6, 0},
       2,
       0,
       4},
      {"counter at any width",
       {0xa2, 0x67, 'c', 'o', 'u', 'n', 't', 'e', 'r', 0x02, 0x66, 'l', 'i', 'm', 'i', 't', '2',
        0x04},
       true,
       {0, 0, 0},
       0,
       2,
       4},
      {"not a map", {0x82, 0x01, 0x02}, false, {}, 0, 0, 0},
      {"an array longer than the record",
       {0xa1, 0x65, 't', 'i', 'm', 'e', 's', 0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0x01},
       false,
       {},
       0,
       0,
       0},
      {"cut short", {0xbf, 0x65, 't', 'i', 'm', 'e', 's', 0x9f, 1}, false, {}, 0, 0, 0},
      {"resolution out of range",
       {0xa1, 0x66, 'l', 'i', 'm', 'i', 't', '2', 0x19, 0x01, 0x01},
       false,
       {},
       0,
       0,
       0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    throttling_entry_t *e = throttling_entry_from_cbor(r.bytes.data(), r.bytes.size(), 3);
    ASSERT_EQ(r.parses, e != nullptr);
    if (!e) continue;
    EXPECT_EQ(std::vector<uint32_t>(e->timestamps, e->timestamps + e->limit), r.slots);
    EXPECT_EQ(r.next, e->next);
    EXPECT_EQ(r.counter, e->counter);
    EXPECT_EQ(r.limit2, e->limit2);
    throttling_entry_free(e);
  }
}

// What the writer stores: times from the oldest slot, "counter" and "limit2" as 16-bit integers
// only with a resolution above 1.
TEST_F(Throttling, RecordsWritten) {
  throttling_entry_t *e = throttling_entry_new(3, 1);
  for (uint32_t t : {10u, 300u, 70000u, 11u}) throttling_entry_add_ts(e, t);
  vbuf_t out;
  vbuf_init0(&out);
  throttling_entry_to_cbor(e, &out);
  const std::vector<uint8_t> want = {0xbf, 0x65, 't',  'i',  'm',  'e',  's',  0x83, 0x19,
                                     0x01, 0x2c, 0x1a, 0x00, 0x01, 0x11, 0x70, 0x0b, 0xff};
  EXPECT_EQ(want, std::vector<uint8_t>(vbuf_notnull(&out), vbuf_notnull(&out) + vbuf_length(&out)));
  throttling_entry_free(e);
  e = throttling_entry_new(2, 4);
  throttling_entry_add_ts(e, 5);
  vbuf_init(&out);
  throttling_entry_to_cbor(e, &out);
  const std::vector<uint8_t> want2 = {0xbf, 0x65, 't', 'i', 'm', 'e',  's',  0x81, 0x05, 0x67, 'c',
                                      'o',  'u',  'n', 't', 'e', 'r',  0x19, 0x00, 0x01, 0x66, 'l',
                                      'i',  'm',  'i', 't', '2', 0x19, 0x00, 0x04, 0xff};
  EXPECT_EQ(want2,
            std::vector<uint8_t>(vbuf_notnull(&out), vbuf_notnull(&out) + vbuf_length(&out)));
  vbuf_freeptr(&out);
  throttling_entry_free(e);
}

// Stale stored records all go over enough passes, each pass examining a bounded number; counters
// in memory go only once the earliest staleness time has come.
TEST_F(Throttling, Trim) {
  ASSERT_TRUE(configure(section("p", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=1\n")));
  auto t = throttling_find("p");
  ASSERT_NE(nullptr, t);
  // 100 000 records on disk alone, as a restart leaves them: half stale at kStart + 61.
  const int n = 100000;
  for (int from = 0; from < n; from += 1000) {
    std::vector<std::string> keys, values;
    std::vector<ldb_record_t> batch;
    for (int i = from; i < from + 1000; i++) {
      char key[33];
      snprintf(key, sizeof key, "%032d", i);
      throttling_entry_t *e = throttling_entry_new(1, 1);
      throttling_entry_add_ts(e, kStart + (i % 2 ? 30 : 0));
      kyt::Vbuf v;
      throttling_entry_to_cbor(e, v.get());
      throttling_entry_free(e);
      keys.emplace_back(key, 32);
      values.emplace_back(v.str());
    }
    for (size_t i = 0; i < keys.size(); i++) {
      batch.push_back({keys[i].data(), 32, values[i].data(), static_cast<int>(values[i].size())});
    }
    ASSERT_EQ(0, ldb_write_records(t->db, batch.data(), static_cast<int>(batch.size())));
  }
  check("p", "A", "0", kStart + 61);  // one counter in memory
  const auto stored = [&] { return ldb_foreach(t->db, nullptr, nullptr); };
  // Each pass examines at most its batch and resumes after the last key it examined: one walk
  // over the store takes n / 64 passes.
  throttling_set_trim_batch(64);
  for (int pass = 0; pass <= n / 64 + 1; pass++) throttling_trim_one(t.get(), kStart + 61);
  throttling_set_trim_batch(0);
  EXPECT_EQ(n / 2 + 1, stored());

  // In memory: the counter of kStart + 61 is stale at kStart + 121, not before.
  log.set_time(kStart + 120);
  throttling_trim();
  EXPECT_EQ(1u, t->entries.size());
  log.set_time(kStart + 121);
  throttling_trim();
  EXPECT_EQ(0u, t->entries.size());
  EXPECT_EQ(1u, count("throttle `p' trimmed 1 record"));
}

}  // namespace

namespace {

// The store's records as Python's plyvel and cbor2 read them: one line per record, the key's hex
// and the decoded map as Python prints it.
std::string decoded(const std::string &dir) {
  return kyt::test::plyvel(dir,
                           "import cbor2\n"
                           "for k, v in db:\n"
                           "    print(k.hex(), sorted(cbor2.loads(v).items()))\n");
}

std::string digest(const std::string &text) {
  return kyt::test::tool_output(
      {kyt::test::kDebianPython, "-c",
       "import hashlib, sys\nprint(hashlib.sha256(sys.argv[1].encode()).hexdigest(), end='')",
       text});
}

// Records as an independent decoder reads them, and records an independent encoder wrote, with
// the limit holding across the restart in between.
TEST_F(Throttling, RecordsThroughIndependentPeers) {
  const std::string cfg =
      section("coarse", "KEYS=SOURCEADDR,DESTADDR\nTIMESPAN=1m\nLIMIT=1000\nMODE=REJECT\n") +
      section("fine", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=3\nMODE=REJECT\n");
  ASSERT_TRUE(configure(cfg));
  for (int i = 0; i < 6; i++) check("coarse", "A", "B", kStart + i);
  for (int i = 0; i < 4; i++) check("fine", nullptr, "B", kStart + 100 * i);
  throttling_cleanup();
  const std::string t = std::to_string(kStart);
  EXPECT_EQ(digest("A/B/") + " [('counter', 2), ('limit2', 4), ('times', [" + t + ", " +
                std::to_string(kStart + 4) + "])]\n",
            decoded(kytdir.file("leveldb/throttle-coarse")));
  EXPECT_EQ(digest("B/") + " [('times', [" + std::to_string(kStart + 100) + ", " +
                std::to_string(kStart + 200) + ", " + std::to_string(kStart + 300) + "])]\n",
            decoded(kytdir.file("leveldb/throttle-fine")));

  // Written by cbor2: an indefinite map, a key that is no text, a negative number among the
  // times and more times than the ring holds.
  const std::string times = "[" + std::to_string(kStart) + ", -5, " + std::to_string(kStart + 1) +
                            ", " + std::to_string(kStart + 2) + ", " + std::to_string(kStart + 3) +
                            "]";
  EXPECT_EQ("", kyt::test::plyvel(kytdir.file("leveldb/throttle-fine"),
                                  "import cbor2\n"
                                  "v = b'\\xbf' + cbor2.dumps(7) + cbor2.dumps('x') + "
                                  "cbor2.dumps('times') + cbor2.dumps(" +
                                      times +
                                      ") + b'\\xff'\n"
                                      "db.put(bytes.fromhex('" +
                                      digest("C/") + "'), v)\n"));
  ASSERT_TRUE(configure(cfg));
  // The ring holds kStart + 1 to kStart + 3: full until kStart + 61 has passed.
  EXPECT_EQ(THROTTLING_REJECT, check("fine", nullptr, "C", kStart + 61).verdict);
  EXPECT_EQ(THROTTLING_PASS, check("fine", nullptr, "C", kStart + 62).verdict);
  EXPECT_EQ(THROTTLING_REJECT, check("fine", nullptr, "C", kStart + 62).verdict);
  // 994 more fit into the coarse counter after the restart (6 + 994 = 1000), not one beyond.
  for (int i = 0; i < 994; i++) {
    ASSERT_EQ(THROTTLING_PASS, check("coarse", "A", "B", kStart + 30).verdict) << i;
  }
  EXPECT_EQ(THROTTLING_REJECT, check("coarse", "A", "B", kStart + 30).verdict);
}

}  // namespace

namespace {

// Eight threads on one throttle: on a shared key exactly the limit passes; then, while trims run
// and refreshes change LIMIT and finally remove the section, checks go on undisturbed.
TEST_F(Throttling, ThreadsShareAThrottle) {
  const auto cfg = [](int limit) {
    return section(
        "p", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=" + std::to_string(limit) + "\nMODE=REJECT\n");
  };
  ASSERT_TRUE(configure(cfg(50)));
  std::atomic<int> passed{0};
  {
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; k++) {
      threads.emplace_back([&] {
        for (int i = 0; i < 100; i++)
          passed += check("p", "A", "shared", kStart).verdict == THROTTLING_PASS;
      });
    }
    for (std::thread &t : threads) t.join();
  }
  EXPECT_EQ(50, passed.load());
  std::atomic<bool> stop{false};
  std::atomic<int> checks{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; k++) {
    threads.emplace_back([&, k] {
      const std::string own = "own" + std::to_string(k);
      for (int i = 0; !stop || i < 200; i++) {
        check("p", "A", (i % 2 ? own : std::string("shared")).c_str(), kStart + i / 50);
        checks++;
      }
    });
  }
  std::thread trimmer([&] {
    while (!stop) {
      if (auto t = throttling_find("p")) throttling_trim_one(t.get(), kStart + 30);
    }
  });
  for (int limit : {1000, 10, 300, 65536}) {
    ASSERT_TRUE(configure(cfg(limit)));
  }
  ASSERT_TRUE(configure(section("p", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=1\nMODE=NONE\n")));
  EXPECT_EQ(nullptr, throttling_find("p"));
  stop = true;
  for (std::thread &t : threads) t.join();
  trimmer.join();
  EXPECT_GE(checks.load(), 1600);
}

}  // namespace

namespace {

// A model of the conversion rule written apart from the code, in Python: old slots from the oldest
// used one, each worth its old resolution; a new slot with the current old slot's time whenever
// the running total reaches the new resolution; new slots from position 0, wrapping round.
const char *const kConversionModel = R"(
import sys
slots = [int(x) for x in sys.argv[1].split(',')]
nxt, old_r, new_limit, new_r = (int(x) for x in sys.argv[2:6])
limit = len(slots)
start = next((p for p in ((nxt + i) % limit for i in range(limit)) if slots[p]), None)
out, pos, total = [0] * new_limit, 0, 0
if start is not None:
    for i in range(limit):
        t = slots[(start + i) % limit]
        if not t:
            break
        total += old_r
        while total >= new_r:
            out[pos] = t
            pos = (pos + 1) % new_limit
            total -= new_r
print(','.join(map(str, out)), pos, end='')
)";

std::string joined(const throttling_entry_t *e) {
  std::string out;
  for (int i = 0; i < e->limit; i++) out += (i ? "," : "") + std::to_string(e->timestamps[i]);
  return out;
}

// LIMIT changes on full and half-full counters, against the model.
TEST_F(Throttling, ConversionAgainstAModel) {
  struct Row {
    const char *why;
    std::vector<long> limits;  // LIMIT values in turn
    int messages;              // counted under the first, one a second
  } rows[] = {
      {"1000 to 100 and back, full", {1000, 100, 1000}, 1000},
      {"1000 to 100 and back, half full", {1000, 100, 1000}, 500},
      {"10 to 300, full", {10, 300}, 10},
      {"10 to 300, half full", {10, 300}, 5},
      {"300 to 10, a ring that wrapped", {300, 10}, 290},
  };
  throttling_config_t c;
  vbuf_append(&c.name, "m");
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    throttling_config_set_limit(&c, r.limits[0]);
    throttling_entry_t *e = throttling_entry_new(c.limit, c.limit2);
    for (int i = 0; i < r.messages; i++) throttling_entry_add_ts(e, kStart + i);
    for (size_t k = 1; k < r.limits.size(); k++) {
      throttling_config_set_limit(&c, r.limits[k]);
      const std::string want = kyt::test::tool_output(
          {kyt::test::kDebianPython, "-c", kConversionModel, joined(e), std::to_string(e->next),
           std::to_string(e->limit2), std::to_string(c.limit), std::to_string(c.limit2)});
      throttling_entry_update_limit(e, c.limit, c.limit2);
      EXPECT_EQ(want, joined(e) + " " + std::to_string(e->next)) << r.limits[k];
    }
    throttling_entry_free(e);
  }
}

}  // namespace
