// Merging of received parts on a MERGE_IN connector, against the real queue-entry, report and
// "merge" stores in a private spool directory, on fake clocks with MERGE_EXPIRES 10. What stays in
// the "merge" store is read by an independent reader (Python's plyvel) once the store is closed.
#include "policy/merge.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectormerge.h"
#include "connector/connectorqueue.h"
#include "connector/connectorreceive.h"
#include "connector/connectortype.h"
#include "connector/connectorview.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/qeinfo-db.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "policy/dlr-db.h"
#include "policy/dlrcache.h"
#include "policy/dlrtype.h"
#include "server/kytd.h"
#include "support/clocks.h"
#include "support/connectorfixture.h"
#include "support/process.h"
#include "support/queuestate.h"
#include "support/tempdir.h"

namespace {

using kyt::test::FakeClocks;

constexpr time_t kStart = 1709640000;

std::string text(const QE *qe, int key) {
  int len = 0;
  const char *t = qe_option_get2(qe, key, &len);
  return t ? std::string(t, static_cast<size_t>(len)) : "<none>";
}

std::vector<std::string> all_of(const QE *qe, int key) {
  struct Walk {
    int key;
    std::vector<std::string> out;
  } walk{key, {}};
  qe_foreach_oh_option(
      const_cast<QE *>(qe),
      [](dorv_option_t *o, void *arg) {
        auto w = static_cast<Walk *>(arg);
        if (o->key == w->key) w->out.emplace_back(kyt::view(o->vbuf));
      },
      &walk);
  return walk.out;
}

// A client's connector "in" with MERGE_IN and ROUTE=out, the outgoing "out", the report store on
// LevelDB and merging started.
class MergeIn : public kyt::test::QueueStateFixture {
 protected:
  void SetUp() override {
    QueueStateFixture::SetUp();
    if (HasFatalFailure()) return;
    dlr_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(dlr_init(), 0);
    dlr_refresh(conf);
    connector_set_merge_expires(10);
    in = make("in", CONNECTOR_TYPE_INCOMING);
    out = make("out");
    connector_setflags(in, 2, CONNECTOR_FLAG3_MERGE_IN);
    route_in("out");
    incc = connector_createchild(in);
    ct = connectorthread_create(incc, CT_ROLE_READER);
    ct->connector_flags[2] = CONNECTOR_FLAG3_MERGE_IN;
    persistfiles = 1;
    ASSERT_EQ(merge_in_init(), 0);
  }

  void TearDown() override {
    stop_merging();
    connectorthread_free(ct);
    QueueStateFixture::TearDown();
  }
  void after_connectors() override {
    dlr_shutdown();
    dlr_db_setbackend(BACKEND_TC);
    dlr_cache_clear();
    set_time_offset(0);
  }

  void stop_merging() {
    merge_in_shutdown();
    merge_in_cleanup();
  }

  // Every store closed, as a stopped server leaves the spool; what is held in memory stays.
  void close_stores() {
    stop_merging();
    dlr_shutdown();
    dlr_cache_clear();
    qe_seqno_shutdown();
    qeinfo_db_shutdown();
    qe_db_shutdown();
  }
  // The stores of the spool `dir` opened and read back as a start does: queued entries into their
  // connectors' queues, the report records, then the held parts.
  void open_stores(const std::string &dir) {
    ovk_free(spooldir);
    spooldir = xstrdup(dir.c_str());
    ASSERT_EQ(qe_db_init(), 0);
    ASSERT_EQ(qeinfo_db_init(), 0);
    ASSERT_EQ(qe_seqno_init(conf, BACKEND_LEVELDB), 0);
    ASSERT_EQ(dlr_init(), 0);
    dlr_refresh(conf);
    ASSERT_EQ(dlr_import(0), 0);
    ASSERT_EQ(qe_db_loadall(), 0);
    ASSERT_EQ(merge_in_init(), 0);
  }

  void route_in(const char *route) {
    reconfigure(in, [&](connectorconf_t *) {
      if (route) connector_option_add(in, DORV_KEY_ROUTE, route);
    });
  }

  // Part `seq` of `max` of message `ref` as the SMPP intake hands it over, asking for a final
  // report.
  QE *part(int seq, int max, const std::string &body, int ref = 7) {
    QE *qe = connector_createqe(incc);
    qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
    qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
    qe_option_add2(qe, DORV_KEY_MESSAGE, body.data(), static_cast<int>(body.size()));
    qe_option_addint(qe, DORV_KEY_DLR, DLRVALUE_FINAL);
    qe_option_addint(qe, DORV_KEY_CONCATSMSREF, ref);
    qe_option_addint(qe, DORV_KEY_CONCATSMSMAX, max);
    qe_option_addint(qe, DORV_KEY_CONCATSMSSEQ, seq);
    return qe;
  }

  // Offers a part as the intake does. The answered id ("" when not taken) and the part's own id.
  struct Offer {
    std::string answered;
    std::string id;
  };
  Offer offer(QE *qe) {
    // The entry is the merging's once taken: its id (given at creation) is read before.
    Offer o{"", qe_id_s(qe)};
    kyt::Vbuf answer;
    if (merge_in_add(ct, qe, answer.get())) {
      o.answered.assign(answer.data(), static_cast<size_t>(answer.len()));
    } else {
      qe_free(qe);
    }
    return o;
  }

  // The entries queued on `c` for no user, taken out of the queue and its store (the caller frees
  // them), as sending them would.
  static std::vector<QE *> take_queued(connector_t *c) {
    std::vector<QE *> got;
    list_t *l = connector_getqueue_for(c, nullptr, 0, nullptr, nullptr);
    while (void *p = l ? list_extractfirst(l) : nullptr) {
      qe_db_remove(static_cast<QE *>(p));
      got.push_back(static_cast<QE *>(p));
    }
    return got;
  }
  // The reports queued back on "in": MESSAGEIDIN -> "STATUS/REASONTEXT".
  std::map<std::string, std::string> reports() {
    std::map<std::string, std::string> got;
    for (QE *qe : take_queued(in)) {
      got[text(qe, DORV_KEY_MESSAGEIDIN)] =
          std::to_string(qe_option_getint(qe, DORV_KEY_STATUS, -1)) + "/" +
          text(qe, DORV_KEY_REASONTEXT);
      qe_free(qe);
    }
    return got;
  }
  // A report of the next hop for the record of `id`, arriving on an instance of "out".
  void deliver(const std::string &id) {
    if (!outcc) outcc = connector_createchild(out);
    dlr_t *d = dlr_extractbyid(id.c_str());
    ASSERT_NE(d, nullptr) << id;
    dlrinfo_t *info = dlrinfo_create();
    info->status = DORV_STATUS_DELIVERED;
    dlr_send2(outcc, d, nullptr, nullptr, info, nullptr);
    dlrinfo_free(info);
  }

  // The keys of the "merge" store, read by Python's plyvel: merging must be stopped.
  std::set<std::string> stored_keys() const {
    const auto r = kyt::test::run_process({kyt::test::kDebianPython, "-c",
                                           "import plyvel, sys\n"
                                           "db = plyvel.DB(sys.argv[1])\n"
                                           "for k, v in db: print(k.decode())\n",
                                           store->dir().path() + "/leveldb/merge"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> keys;
    size_t at = 0;
    for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      keys.insert(r.out.substr(at, nl - at));
    }
    return keys;
  }

  FakeClocks clocks{kStart};
  connector_t *in = nullptr;
  connector_t *out = nullptr;
  connectorchild_t *incc = nullptr;
  connectorchild_t *outcc = nullptr;
  connectorthread_t *ct = nullptr;
};

// Three parts within the window: each is answered with a UUID of its own; one merged entry with
// the joined text and the parts' ids goes out; its report comes back as three, one per UUID.
TEST_F(MergeIn, ThreePartsBecomeOneMessageAndOneReportBecomesThree) {
  std::vector<Offer> offers;
  for (auto [seq, body] : {std::pair{2, "lo wo"}, {1, "hel"}, {3, "rld"}}) {
    offers.push_back(offer(part(seq, 3, body)));
    ASSERT_EQ(offers.back().answered.size(), 36u) << "a UUID's text";
  }
  std::vector<QE *> sent = take_queued(out);
  ASSERT_EQ(sent.size(), 1u) << "merged by the thread that filed the last part";
  QE *merged = sent[0];
  EXPECT_EQ(text(merged, DORV_KEY_MESSAGE), "hello world");
  EXPECT_EQ(all_of(merged, DORV_KEY_PART_ID),
            (std::vector<std::string>{offers[1].id, offers[0].id, offers[2].id}));
  EXPECT_EQ(text(merged, DORV_KEY_MESSAGEIDIN), "<none>");
  ASSERT_NE(merged->udh, nullptr);
  EXPECT_EQ(merged->udh->concatmax, -1);
  ASSERT_EQ(pbuf_size(qe_merged_parts(merged)), 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(static_cast<QE *>(pbuf_getat(qe_merged_parts(merged), i))->flags &
                QE_FLAG_MERGED_PART);
  }
  const std::string merged_id = qe_id_s(merged);
  qe_free(merged);

  deliver(merged_id);
  std::map<std::string, std::string> want;
  for (const Offer &o : offers) want[o.answered] = "1/<none>";
  EXPECT_EQ(reports(), want);
  stop_merging();
  EXPECT_TRUE(stored_keys().empty()) << "copies go once merged";
}

// The Part's edge cases, each from a fresh connector state.
TEST_F(MergeIn, EdgeCases) {
  // Two of three and no third: after the window each goes alone, its id still answering receipts.
  {
    const Offer a = offer(part(1, 3, "one")), b = offer(part(3, 3, "three"));
    FakeClocks::advance(10);
    merge_connector(in, xgetsecs2("test"));
    EXPECT_TRUE(take_queued(out).empty()) << "the window is still open at its last second";
    FakeClocks::advance(1);
    ASSERT_TRUE(eventually([&] { return connector_queuesize(out, 0, 0) == 2; }))
        << "the merge thread releases them";
    std::vector<std::string> ids;
    for (QE *qe : take_queued(out)) {
      ids.push_back(qe_id_s(qe));
      EXPECT_EQ(pbuf_size(qe_merged_parts(qe)), 0);
      qe_free(qe);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{a.id, b.id}));
    deliver(a.id);
    deliver(b.id);
    EXPECT_EQ(reports(), (std::map<std::string, std::string>{{a.answered, "1/<none>"},
                                                             {b.answered, "1/<none>"}}));
  }
  // The same part number twice: the later wins and the earlier copy goes at once.
  {
    const Offer early = offer(part(1, 2, "early", 8));
    const Offer late = offer(part(1, 2, "late ", 8));
    offer(part(2, 2, "part", 8));
    std::vector<QE *> sent = take_queued(out);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(text(sent[0], DORV_KEY_MESSAGE), "late part");
    EXPECT_EQ(all_of(sent[0], DORV_KEY_PART_ID)[0], late.id);
    EXPECT_NE(early.id, late.id);
    qe_free(sent[0]);
  }
  // A part numbered above its count is not taken: it travels as an ordinary message.
  {
    const Offer o = offer(part(4, 3, "stray", 9));
    EXPECT_EQ(o.answered, "");
    EXPECT_EQ(pbuf_size(in->merge_in_entries), 0);
  }
  // Without a route: rejected with 20, and each part's client id hears it.
  {
    route_in(nullptr);
    std::vector<Offer> offers;
    for (int seq = 1; seq <= 3; seq++) offers.push_back(offer(part(seq, 3, "x", 10)));
    EXPECT_TRUE(take_queued(out).empty());
    std::map<std::string, std::string> want;
    for (const Offer &o : offers) want[o.answered] = "6/20";
    EXPECT_EQ(reports(), want);
    // A part going alone after the window hears it as well.
    const Offer alone = offer(part(1, 2, "y", 13));
    FakeClocks::advance(11);
    merge_connector(in, xgetsecs2("test"));
    EXPECT_TRUE(take_queued(out).empty());
    EXPECT_EQ(reports(), (std::map<std::string, std::string>{{alone.answered, "6/20"}}));
    route_in("out");
  }
  // TIME_OFFSET (60 minutes): filing and the thread read the same clock, so the window holds.
  {
    set_time_offset(3600);
    offer(part(1, 2, "a", 11));
    merge_connector(in, xgetsecs2("test"));
    EXPECT_TRUE(take_queued(out).empty());
    offer(part(2, 2, "b", 11));
    std::vector<QE *> sent = take_queued(out);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(text(sent[0], DORV_KEY_MESSAGE), "ab");
    qe_free(sent[0]);
  }
  stop_merging();
  EXPECT_TRUE(stored_keys().empty());
}

// A restart between parts: the stored parts come back and the message completes with the part
// that arrives after it; a stored part of a connector that is gone is dropped with its copy.
TEST_F(MergeIn, StoredPartsComeBackAfterARestart) {
  const Offer first = offer(part(1, 2, "hel"));
  connector_t *gone = make("gone", CONNECTOR_TYPE_INCOMING);
  connector_setflags(gone, 2, CONNECTOR_FLAG3_MERGE_IN);
  connectorthread_t *gonect = connectorthread_create(connector_createchild(gone), CT_ROLE_READER);
  gonect->connector_flags[2] = CONNECTOR_FLAG3_MERGE_IN;
  QE *orphan = part(1, 2, "lost", 12);
  kyt::Vbuf answer;
  ASSERT_EQ(merge_in_add(gonect, orphan, answer.get()), 1);
  const std::string orphan_id = qe_id_s(orphan);
  connectorthread_free(gonect);
  stop_merging();
  EXPECT_EQ(stored_keys(), (std::set<std::string>{first.id, orphan_id}));

  // The connectors come back without "gone", and so do their held parts' copies.
  pbuf_clear(in->merge_in_entries);
  pbuf_clear(gone->merge_in_entries);
  // A restart finds only the connectors still configured.
  connector_setflags(gone, 1, CONNECTOR_FLAG2_REMOVED);
  ASSERT_EQ(merge_in_init(), 0);
  offer(part(2, 2, "lo"));
  std::vector<QE *> sent = take_queued(out);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text(sent[0], DORV_KEY_MESSAGE), "hello");
  EXPECT_EQ(all_of(sent[0], DORV_KEY_PART_ID)[0], first.id);
  qe_free(sent[0]);
  stop_merging();
  EXPECT_EQ(stored_keys(), (std::set<std::string>{}));
  EXPECT_EQ(count_general("can't find connector `gone'"), 1u);
}

// The store refusing a write while a merged message is handed on: without its mark the message
// still goes; when its parts' copies cannot be deleted, the next start finds the merged entry
// queued and deletes them instead of merging the parts again.
TEST_F(MergeIn, AStoreThatRefusesAWriteNeitherLosesNorRepeatsAMessage) {
  struct Row {
    const char *refused;
    int nth;  // counted from the last part's offer: its copy, the mark, the deletion
    bool left_over;
  };
  int ref = 20;
  for (const Row &row : {Row{"the mark", 2, false}, Row{"the deletion", 3, true}}) {
    SCOPED_TRACE(row.refused);
    ref++;
    offer(part(1, 2, "mer", ref));
    merge_in_fail_store(row.nth);
    const Offer last = offer(part(2, 2, "ged", ref));
    ASSERT_EQ(last.answered.size(), 36u);
    std::vector<QE *> sent = kyt::test::queued_entries(out);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(text(sent[0], DORV_KEY_MESSAGE), "merged");
    const std::vector<std::string> parts = all_of(sent[0], DORV_KEY_PART_ID);
    const std::string merged_id = qe_id_s(sent[0]);
    EXPECT_EQ(count_general("the store refused the write"), static_cast<size_t>(ref - 20));
    stop_merging();
    if (row.left_over) {
      EXPECT_EQ(stored_keys(), (std::set<std::string>{parts[0], parts[1], "!merged " + merged_id}));
      // A restart: the queue holds the merged entry as a start loads it.
      ASSERT_EQ(merge_in_init(), 0);
      EXPECT_EQ(kyt::test::queued_entries(out).size(), 1u) << "not merged again";
      EXPECT_EQ(count_general("was queued before the stop"), 1u);
      stop_merging();
    }
    EXPECT_EQ(stored_keys(), (std::set<std::string>{}));
    for (QE *qe : take_queued(out)) qe_free(qe);
    ASSERT_EQ(merge_in_init(), 0);
  }
}

// Killed (SIGKILL) while a merged message is handed on, just after its mark was written and just
// after it was queued, then started again on the same spool: the message goes once, and its one
// receipt comes back as one per part.
TEST_F(MergeIn, AKillWhileAMergedMessageIsHandedOnSendsItOnce) {
  if (const char *role = kyt::test::test_child_role()) {
    // The child: files the last part on the parent's spool and stops dead at the point asked.
    std::istringstream words(role);
    std::string dir;
    static int point = 0;
    words >> dir >> point;
    close_stores();
    ASSERT_NO_FATAL_FAILURE(open_stores(dir));
    merge_in_set_pause([](int at) {
      if (at != point) return;
      static const char kPaused[] = "paused\n";
      if (write(1, kPaused, sizeof kPaused - 1) < 0) std::abort();
      for (;;) pause();
    });
    offer(part(3, 3, "rld", 30 + point));
    ADD_FAILURE() << "not paused";
    return;
  }
  kyt::test::TempDir work;
  for (int point : {MERGE_IN_PAUSE_MARKED, MERGE_IN_PAUSE_QUEUED}) {
    SCOPED_TRACE(point);
    const std::vector<Offer> before = {offer(part(1, 3, "hel", 30 + point)),
                                       offer(part(2, 3, "lo wo", 30 + point))};
    close_stores();
    {
      // The child's own temporary directories go with `work`.
      const char *tmp = std::getenv("TMPDIR");
      const std::string saved = tmp ? tmp : "";
      setenv("TMPDIR", work.path().c_str(), 1);
      auto child = kyt::test::start_test_child(store->dir().path() + " " + std::to_string(point),
                                               work.file("child" + std::to_string(point)));
      tmp ? setenv("TMPDIR", saved.c_str(), 1) : unsetenv("TMPDIR");
      ASSERT_TRUE(child->wait_for_output("paused")) << child->output();
      child->kill_now();
    }
    // The restart: nothing held in memory survives it.
    pbuf_clear(in->merge_in_entries);
    ASSERT_NO_FATAL_FAILURE(open_stores(store->dir().path()));
    std::vector<QE *> sent = take_queued(out);
    ASSERT_EQ(sent.size(), 1u) << "sent once";
    EXPECT_EQ(text(sent[0], DORV_KEY_MESSAGE), "hello world");
    EXPECT_EQ(all_of(sent[0], DORV_KEY_PART_ID).size(), 3u);
    const std::string merged_id = qe_id_s(sent[0]);
    qe_free(sent[0]);
    deliver(merged_id);
    const std::map<std::string, std::string> got = reports();
    EXPECT_EQ(got.size(), 3u) << "one receipt per part";
    for (const Offer &o : before) EXPECT_EQ(got.count(o.answered), 1u) << o.answered;
    for (const auto &[idin, status] : got) EXPECT_EQ(status, "1/<none>") << idin;
    stop_merging();
    EXPECT_EQ(stored_keys(), (std::set<std::string>{}));
    ASSERT_EQ(merge_in_init(), 0);
  }
  EXPECT_EQ(count_general("was not queued before the stop: its parts merge again"), 1u);
  EXPECT_EQ(count_general("was queued before the stop: its parts are not merged again"), 1u);
}

// 16 reader threads on 4 instances file interleaved parts of shared messages while the clock
// passes the window and the merge thread releases what is incomplete: every part leaves exactly
// once, inside a merged entry or alone, and no copy stays.
TEST_F(MergeIn, ConcurrentPartsLeaveExactlyOnce) {
  constexpr int kThreads = 16, kInstances = 4, kMessages = 60, kJobs = kMessages * 3;
  std::vector<connectorchild_t *> instances{incc};
  for (int i = 1; i < kInstances; i++) instances.push_back(connector_createchild(in));
  std::mutex ids_lock;
  std::multiset<std::string> offered;
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      connectorthread_t *mine = connectorthread_create(instances[t % kInstances], CT_ROLE_READER);
      mine->connector_flags[2] = CONNECTOR_FLAG3_MERGE_IN;
      for (int k; (k = next.fetch_add(1)) < kJobs;) {
        if (k == kJobs / 2) FakeClocks::advance(11);  // windows of earlier messages close
        const int m = k / 3, seq = k % 3 + 1;
        if (m % 4 == 0 && seq == 3) continue;  // never complete
        QE *qe = part(seq, 3, "m" + std::to_string(m) + "p" + std::to_string(seq), 100 + m);
        const std::string id = qe_id_s(qe);
        kyt::Vbuf answer;
        if (merge_in_add(mine, qe, answer.get())) {
          std::lock_guard<std::mutex> guard(ids_lock);
          offered.insert(id);
        } else {
          qe_free(qe);
          ADD_FAILURE() << "part not taken: " << id;
        }
      }
      connectorthread_free(mine);
    });
  }
  for (std::thread &t : threads) t.join();
  FakeClocks::advance(11);
  // The merge thread releases the rest; what leaves is gathered until every part is seen (or the
  // deadline passed), so that a part leaving twice shows as well as one that never leaves.
  std::multiset<std::string> left;
  eventually([&] {
    for (QE *qe : take_queued(out)) {
      if (pbuf_size(qe_merged_parts(qe)) > 0) {
        for (const std::string &id : all_of(qe, DORV_KEY_PART_ID)) left.insert(id);
      } else {
        left.insert(qe_id_s(qe));
      }
      qe_free(qe);
    }
    return left.size() >= offered.size();
  });
  EXPECT_EQ(left, offered);
  {
    kyt::MutexLock guard(in->merge_in_lock);
    EXPECT_EQ(pbuf_size(in->merge_in_entries), 0);
  }
  stop_merging();
  EXPECT_TRUE(stored_keys().empty());
}

}  // namespace
