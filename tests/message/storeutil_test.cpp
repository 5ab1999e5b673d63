// What every entity store must survive, on both back-ends: a full file system (a small tmpfs in a
// private mount namespace), a process killed while saving and removing, and eight threads working
// on shared keys at once.
#include "message/storeutil.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectortype.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/qeinfo-db.h"
#include "message/queuetype.h"
#include "message/storage.h"
#include "policy/dlr-db.h"
#include "policy/kwsession-db.h"
#include "policy/kwstore-db.h"
#include "support/loopback.h"
#include "support/qestore.h"
#include "support/storefiles.h"
#include "support/timing.h"

namespace {

constexpr time_t kNow = 1709640000;  // the log fixture's clock

namespace fs = std::filesystem;

// The packed options of an entry.
std::string pack(QE *qe) {
  kyt::Vbuf b;
  storage_pack_qe(b.get(), qe);
  return b.str();
}

QE *entry(const std::string &id) {
  QE *qe = qe_create_at(kNow);
  qe_set_id_text(qe, id.data(), static_cast<int>(id.size()));
  qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
  qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
  qe_option_add(qe, DORV_KEY_MESSAGE, "a message that takes some room in the record");
  qe_option_add(qe, DORV_KEY_USERNAME, "alice");
  return qe;
}

dlr_t *report(const std::string &id) {
  dlr_t *d = dlr_create();
  d->id = xstrdup(id.c_str());
  d->created = kNow;
  d->expires = kNow + 3600;
  d->keyword = xstrdup(("next-" + id).c_str());
  return d;
}

kwentry_t *sent(const std::string &kw) {
  kwentry_t *e = kwentry_create_with_key(nullptr);
  e->kw = xstrdup(kw.c_str());
  e->sent_at = kNow;
  return e;
}

// Every store of one back-end, opened and closed together.
void select_all(backend_t b) {
  qe_db_setbackend(b);
  qeinfo_db_setbackend(b);
  dlr_db_setbackend(b);
  kwsession_db_setbackend(b);
  kwstore_db_setbackend(b);
}

std::string init_all() {
  return std::to_string(qe_db_init()) + " " + std::to_string(qeinfo_db_init()) + " " +
         std::to_string(dlr_db_init()) + " " + std::to_string(kwsession_db_init()) + " " +
         std::to_string(kwstore_db_init());
}

void shutdown_all() {
  qe_db_shutdown();
  qeinfo_db_shutdown();
  dlr_db_shutdown();
  kwsession_db_shutdown();
  kwstore_db_shutdown();
}

class Stores : public kyt::test::SpoolTest, public ::testing::WithParamInterface<backend_t> {
 protected:
  static void SetUpTestSuite() {
    list_register_defaults();
    dorv_init_options();
  }
  static void TearDownTestSuite() { dorv_options_shutdown(); }
  // Sessions route to it: one that routes nowhere is not loaded again.
  void SetUp() override {
    kyt::test::SpoolTest::SetUp();
    connector_add(connector_create("smsc1"));
  }
  void TearDown() override {
    shutdown_all();
    select_all(BACKEND_TC);
    kwstore_db_setbackend(BACKEND_NONE);
    dlr_cache_clear();
    kwsessions_clear();
    connectors_clear();
    kyt::test::SpoolTest::TearDown();
  }
  backend_t backend() const { return GetParam(); }
  // The rounds of the killed-writer tests with `threads` writers in the child.
  void killed_rounds(int threads);
};

// One record of each store under a key of its own, carrying `payload` bytes: 0, or the save's
// non-zero result (the status-info store reports nothing: a line it logged counts as -1).
struct Saver {
  const char *store;
  std::function<int(const std::string &key, const std::string &payload)> save;
  // 1 when the record of `key` is back after a restart (the stores loaded).
  std::function<bool(const std::string &key)> found;
};

std::vector<Saver> savers(std::set<std::string> &qe_ids, std::set<std::string> &dlr_ids,
                          std::set<std::string> &session_keys) {
  return {
      {"qe",
       [](const std::string &key, const std::string &payload) {
         QE *qe = entry(key);
         qe_option_add(qe, DORV_KEY_BILLINGID, payload.c_str());
         const int r = qe_db_save(nullptr, qe, nullptr);
         qe_free2(qe, 0);
         return r;
       },
       [&qe_ids](const std::string &key) { return qe_ids.count(key) == 1; }},
      {"qeinfo",
       [](const std::string &key, const std::string &payload) {
         QE *qe = entry(key);
         qe_option_add(qe, DORV_KEY_XUSERNAME, payload.c_str());
         // The lines stay for the test to read.
         const int before = pbuf_size(log_capture());
         qeinfo_db_update(qe, DORV_STATUS_QUEUED);
         qeinfo_db_flush();  // written in the background otherwise
         const bool logged = pbuf_size(log_capture()) > before;
         qe_free0(qe);
         return logged ? -1 : 0;
       },
       [](const std::string &key) {
         qeinfo_t qi;
         qeinfo_init(&qi);
         const int r = qeinfo_db_find(key.c_str(), &qi);
         qeinfo_destroy(&qi);
         return r == 1;
       }},
      {"dlr",
       [](const std::string &key, const std::string &payload) {
         dlr_t *d = report(key);
         d->sourceaddr = xstrdup(payload.c_str());
         const int r = dlr_db_save(d);
         dlr_free(d);
         return r;
       },
       [&dlr_ids](const std::string &key) { return dlr_ids.count(key) == 1; }},
      {"kwsession",
       [](const std::string &key, const std::string &payload) {
         kwsession_t *s = kwsession_create(payload.c_str(), key.c_str());
         s->target = routetarget_create();
         rle_addout(s->target, "smsc1", nullptr);
         const int r = kwsession_db_save(s);
         kwsession_destroy(s);
         return r;
       },
       [&session_keys](const std::string &key) { return session_keys.count(key) == 1; }},
      {"kwstore",
       [](const std::string &key, const std::string &payload) {
         kwentry_t *e = sent(key);
         e->dest_out = xstrdup(payload.c_str());
         const int r = kwstore_db_add(e, "4670000000", key.c_str(), nullptr, 1);
         kwentry_free(e);
         return r;
       },
       [](const std::string &key) {
         pbuf_t *list = kwstore_db_get("4670000000", key.c_str(), key.c_str(), 1);
         const bool back = pbuf_size(list) == 1;
         pbuf_free(list);
         return back;
       }},
  };
}

// Fills the file system that holds `file` to its last block.
void fill(const std::string &file) {
  FILE *filler = std::fopen(file.c_str(), "a");
  const std::string block(4096, 'x');
  while (filler && std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
         std::fflush(filler) == 0) {
  }
  if (filler) std::fclose(filler);
  // What a block does not hold.
  filler = std::fopen(file.c_str(), "a");
  while (filler && std::fputc('x', filler) != EOF && std::fflush(filler) == 0) {
  }
  if (filler) std::fclose(filler);
}

// The child of FullFileSystem, in a process of its own: the spool directory `dir` a tmpfs (the
// hash files take 8 MiB each at creation and keep some MiB reserved ahead), filled to the last
// block and emptied again. The report of what each phase saw, or "SKIP " and why.
std::string full_file_system(backend_t b, const std::string &dir) {
  const std::string error = kyt::test::tiny_tmpfs(dir, "192m");
  if (!error.empty()) return "SKIP " + error;
  const std::string filler = dir + "/filler";
  auto logged = [] {
    std::vector<std::string> lines = kyt::test::captured_texts();
    log_capture();
    return lines;
  };
  select_all(b);
  std::string report = "init " + init_all() + "\n";
  std::set<std::string> qe_ids, dlr_ids, session_keys;
  const std::vector<Saver> stores = savers(qe_ids, dlr_ids, session_keys);
  std::map<std::string, std::vector<std::string>> saved;  // per store: keys whose save gave 0
  int64_t next = 3000000000000000;
  auto save = [&](const Saver &s, const std::string &payload) {
    const std::string key = std::to_string(next++);
    const int r = s.save(key, payload);
    if (r == 0) saved[s.store].push_back(key);
    return r;
  };
  auto each = [&](const char *phase) {
    for (const Saver &s : stores) {
      report += std::string(phase) + " " + s.store + " " + std::to_string(save(s, "small"));
      report += logged().empty() ? "\n" : " logged\n";
    }
  };
  each("before");
  fill(filler);
  // Large records, then small ones, use up what was reserved ahead; then every save fails.
  const std::string large(32000, 'p');
  for (const Saver &s : stores) {
    int r = 0;
    for (int i = 0; i < 1000 && r == 0; i++) r = save(s, large);
    r = 0;
    for (int i = 0; i < 5000 && r == 0; i++) r = save(s, "small");
    report += std::string("full ") + s.store + " " + std::to_string(r);
    report += logged().empty() ? "\n" : " logged\n";
  }
  each("still full");
  // Eight writers at once, whose saves share batches: a batch that cannot be written refuses
  // every save in it, and none is told it is stored.
  auto together = [&](const char *phase) {
    for (const Saver &s : stores) {
      // The status-info store tells its callers nothing, and its saver reads log lines that the
      // other writers add meanwhile.
      if (std::string(s.store) == "qeinfo") continue;
      constexpr int kWriters = 8;
      std::vector<std::string> keys;
      for (int t = 0; t < kWriters; t++) keys.push_back(std::to_string(next++));
      std::vector<int> results(kWriters, 99);
      std::vector<std::thread> writers;
      for (int t = 0; t < kWriters; t++) {
        writers.emplace_back([&, t] { results[t] = s.save(keys[t], "small"); });
      }
      for (std::thread &w : writers) w.join();
      int stored = 0;
      for (int t = 0; t < kWriters; t++) {
        if (results[t] == 0) {
          stored++;
          saved[s.store].push_back(keys[t]);
        }
      }
      report += std::string(phase) + " " + s.store + " stored " + std::to_string(stored);
      report += logged().empty() ? "\n" : " logged\n";
    }
  };
  together("together full");
  unlink(filler.c_str());
  // A LevelDB database is opened again at most once a second after a failed write.
  kyt::test::FakeClocks::advance_monotonic(2 * kyt::test::FakeClocks::kSecond);
  each("room");
  together("together room");
  fill(filler);
  shutdown_all();
  report += "closed while full\n";
  unlink(filler.c_str());
  report += "restart " + init_all() + "\n";
  each("after restart");
  qe_ids = kyt::test::stored_qe_ids(b);
  dlr_db_loadall(0);
  dlr_cache_foreach(
      [](dlr_t *d, void *arg) { static_cast<std::set<std::string> *>(arg)->insert(d->id); },
      &dlr_ids);
  kwsession_db_loadall();
  kwsessions_foreach(
      [](kwsession_t *s, void *arg) {
        static_cast<std::set<std::string> *>(arg)->insert(std::string(kyt::view(s->destaddr)));
      },
      &session_keys);
  for (const Saver &s : stores) {
    int missing = 0;
    for (const std::string &key : saved[s.store]) missing += s.found(key) ? 0 : 1;
    report += std::string("back ") + s.store + " missing " + std::to_string(missing) + "\n";
  }
  for (const std::string &l : logged()) report += "logged " + l;
  return report;
}

// A full file system: every store's save fails with a logged line once no block is left (also what
// was reserved ahead is used up), nothing stored before is lost (also when the stores are closed
// while the file system is full), the process does not crash, and saves work again once there is
// room, without a restart. Runs in a child with its own mount namespace.
TEST_P(Stores, FullFileSystem) {
  const backend_t b = backend();
  if (kyt::test::report_as_spool_child(
          [b](const std::string &dir) { return full_file_system(b, dir); })) {
    return;
  }
  const kyt::test::TestChildReport child = kyt::test::run_test_child(spool.path(), 60000);
  if (child.skipped()) {
    if (kyt::test::running_in_ci()) FAIL() << child.report;
    GTEST_SKIP() << child.report;
  }
  ASSERT_EQ(child.status, 0) << "the child's output:\n" << child.output;
  const std::string &report = child.report;
  std::string want = "init 0 0 0 0 0\n";
  const char *names[] = {"qe", "qeinfo", "dlr", "kwsession", "kwstore"};
  for (const char *phase : {"before", "full", "still full", "together full", "room",
                            "together room", "closed", "after restart", "back"}) {
    if (std::string(phase) == "closed") {
      want += "closed while full\nrestart 0 0 0 0 0\n";
      continue;
    }
    for (const char *store : names) {
      const bool together = std::string(phase).rfind("together", 0) == 0;
      if (together && std::string(store) == "qeinfo") continue;
      want += std::string(phase) + " " + store;
      if (std::string(phase) == "together full") {
        want += " stored 0 logged\n";
      } else if (std::string(phase) == "together room") {
        want += " stored 8\n";
      } else if (std::string(phase) == "full" || std::string(phase) == "still full") {
        want += " -1 logged\n";
      } else if (std::string(phase) == "back") {
        want += " missing 0\n";
      } else {
        want += " 0\n";
      }
    }
  }
  EXPECT_EQ(report, want);
}

// The child of the killed-writer tests, in a process of its own, until it is killed: `threads`
// threads save entries (thread t from `next` + t * 10^9 on) and remove two of three of their own
// at random, printing "S <id>" after a save returned 0, "r <id>" before a removal and "R <id>"
// after it returned 0. With several threads the saves share batches.
[[noreturn]] void save_and_remove(backend_t b, int64_t next, unsigned seed, int threads) {
  qe_db_setbackend(b);
  if (qe_db_init() != 0) _exit(2);
  auto tell = [](char op, int64_t id) {
    const std::string line = std::string(1, op) + " " + std::to_string(id) + "\n";
    if (write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
  };
  auto work = [&](int t) {
    std::mt19937 rng(seed + static_cast<unsigned>(t));
    std::vector<QE *> saved;
    for (int64_t id = next + t * int64_t{1000000000};; id++) {
      QE *qe = entry(std::to_string(id));
      if (qe_db_save(nullptr, qe, nullptr) != 0) _exit(4);
      tell('S', id);
      saved.push_back(qe);
      if (rng() % 3 != 0) {
        const size_t at = rng() % saved.size();
        QE *gone = saved[at];
        saved.erase(saved.begin() + static_cast<long>(at));
        tell('r', qe_id_i(gone));
        if (qe_db_remove(gone) != 0) _exit(5);
        tell('R', qe_id_i(gone));
      }
    }
  };
  for (int t = 1; t < threads; t++) std::thread(work, t).detach();
  work(0);
  _exit(6);
}

// A child saves entries and removes most of them until it is killed (SIGKILL) at a random moment;
// after the store is opened again, every entry whose save returned 0 is back unless its removal
// had started, none whose removal returned 0 is, none comes twice (a killed writer
// leaves removed and moved records where a walk of a Tokyo Cabinet file finds them), and every
// record decodes (nothing half-written is loaded). Several rounds on the files the previous child
// left.
void Stores::killed_rounds(int threads) {
  const backend_t b = backend();
  const std::string spool_dir = spool.path();
  if (const char *role = kyt::test::test_child_role()) {
    // The child: role "<spool directory> <first id> <seed>".
    std::istringstream in(role);
    std::string dir;
    int64_t next = 0;
    unsigned seed = 0;
    in >> dir >> next >> seed;
    ovk_free(spooldir);
    spooldir = xstrdup(dir.c_str());
    save_and_remove(b, next, seed, threads);
  }
  const unsigned seed =
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  kyt::test::TempDir work;
  std::set<std::string> present, absent;
  int64_t next = 3000000000000000;
  for (int round = 0; round < 5; round++) {
    const std::string output = work.file("round" + std::to_string(round));
    auto child = kyt::test::start_test_child(
        spool_dir + " " + std::to_string(next) + " " + std::to_string(rng()), output);
    ASSERT_TRUE(child->started());
    ASSERT_TRUE(child->wait_for_output("\nS ")) << child->output();
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    child->kill_now();
    ASSERT_EQ(child->wait_exit(0), 128 + SIGKILL) << "the child ended by itself:\n"
                                                  << child->output();
    // A line the kill cut short names no whole id: the thread it came from did nothing more.
    std::string told = child->output();
    told.erase(told.rfind('\n') == std::string::npos ? 0 : told.rfind('\n') + 1);
    std::istringstream lines(told);
    for (std::string line; std::getline(lines, line);) {
      char op = 0;
      long long id = 0;
      if (std::sscanf(line.c_str(), "%c %lld", &op, &id) != 2) continue;
      const std::string text = std::to_string(id);
      if (op == 'S') present.insert(text);
      if (op == 'r') present.erase(text);
      if (op == 'R') absent.insert(text);
      // Every thread's ids start above the last round's.
      if (op == 'S') next = std::max<int64_t>(next, id % 1000000000 + 3000000000000000 + 1);
    }
    qe_db_setbackend(b);
    ASSERT_EQ(qe_db_init(), 0) << "round " << round;
    // Every entry loaded, each once.
    std::multiset<std::string> loaded;
    auto collect = [](QE *qe, const char *, void *arg) {
      static_cast<std::multiset<std::string> *>(arg)->insert(qe_id_s(qe));
      qe_free2(qe, 0);
      return 0;
    };
    if (b == BACKEND_TC) {
      qe_tc_loadall_with(collect, &loaded);
    } else {
      qe_leveldb_loadall_with(collect, &loaded);
    }
    const std::set<std::string> back(loaded.begin(), loaded.end());
    EXPECT_EQ(back.size(), loaded.size()) << "entries loaded twice";
    qe_db_shutdown();
    for (const std::string &id : present) EXPECT_EQ(back.count(id), 1u) << id << " lost";
    for (const std::string &id : absent) EXPECT_EQ(back.count(id), 0u) << id << " came back";
    if (HasFailure()) break;
  }
  EXPECT_EQ(logged(), std::vector<std::string>{}) << "a record that does not decode";
}

TEST_P(Stores, KilledWhileSavingAndRemoving) { killed_rounds(1); }

// As above with four writers, whose saves and removals go to the store in shared batches: the
// kill lands while batches are being written.
TEST_P(Stores, KilledWhileBatchesAreWritten) { killed_rounds(4); }

// What a writer killed inside a removal or a rewrite leaves in a Tokyo Cabinet file, made here
// from two copies of the file taken around the calls: the newer copy with the older one's records
// (the library's layout: a 256-byte header and 8 bytes per bucket with the 64-bit option,
// 1,048,576 buckets, before the records). The removed record and the old
// copy of the rewritten one are still there, though their keys no longer lead to them; tchmgr's
// walk finds them. The store rewrites such a file at its next open: the removed entry does not
// come back and the rewritten one comes once, with its new value.
class TcLeftBehind : public Stores {};

TEST_F(TcLeftBehind, RemovedAndMovedRecords) {
  qe_db_setbackend(BACKEND_TC);
  ASSERT_EQ(qe_db_init(), 0);
  for (int i = 1; i <= 5; i++) {
    QE *qe = entry(std::to_string(i));
    ASSERT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
    qe_free2(qe, 0);
  }
  const std::string before = kyt::test::read_file(path("qe.hdb"));
  QE *removed = entry("3");
  removed->flags |= QE_FLAG_STORED_TC;
  ASSERT_EQ(qe_db_remove(removed), 0);
  qe_free2(removed, 0);
  QE *rewritten = entry("1");
  qe_option_add(rewritten, DORV_KEY_BILLINGID, std::string(500, 'b').c_str());
  ASSERT_EQ(qe_db_save(nullptr, rewritten, nullptr), 0);
  const std::string after = kyt::test::read_file(path("qe.hdb"));
  qe_db_shutdown();

  constexpr size_t kRecords = 256 + 8 * 1048576;
  std::string left = after;
  for (size_t i = kRecords; i < std::min(before.size(), after.size()); i++) left[i] = before[i];
  kyt::test::write_file(path("qe.hdb"), left);
  std::vector<std::string> walked;
  for (const std::string &line :
       kyt::test::lines_of(kyt::test::tool_output({"tchmgr", "list", "-nl", path("qe.hdb")}))) {
    walked.push_back(line);
  }
  std::sort(walked.begin(), walked.end());
  ASSERT_EQ(walked, (std::vector<std::string>{"1", "1", "2", "3", "4", "5"}))
      << "the copies should hold what a killed writer leaves";

  ASSERT_EQ(qe_db_init(), 0);
  std::multiset<std::string> loaded;
  std::string value_of_1;
  std::pair<std::multiset<std::string> *, std::string *> into{&loaded, &value_of_1};
  qe_tc_loadall_with(
      [](QE *qe, const char *, void *arg) {
        auto out = static_cast<std::pair<std::multiset<std::string> *, std::string *> *>(arg);
        out->first->insert(qe_id_s(qe));
        if (std::string(qe_id_s(qe)) == "1") *out->second = pack(qe);
        qe_free2(qe, 0);
        return 0;
      },
      &into);
  EXPECT_EQ(loaded, (std::multiset<std::string>{"1", "2", "4", "5"}));
  EXPECT_EQ(value_of_1, pack(rewritten));
  qe_db_shutdown();
  const kyt::test::Records records = kyt::test::tc_records(path("qe.hdb"));
  EXPECT_EQ(records.size(), 4u) << "rewritten without what was left behind";
  EXPECT_FALSE(fs::exists(path("qe-clean.hdb")));
  qe_free2(rewritten, 0);
  EXPECT_EQ(logged(), std::vector<std::string>{});
}

// Eight threads at once: each saves entries and reports and removes every other one, records the
// status of ids shared by all and of its own, and adds keyword-store entries under keys shared by
// all, answering every other one. Afterwards, and after a restart, every count is exact and no
// entry is lost.
TEST_P(Stores, EightThreads) {
  const backend_t b = backend();
  select_all(b);
  ASSERT_EQ(init_all(), "0 0 0 0 0");
  constexpr int kThreads = 8, kEach = 60, kSharedIds = 16, kSharedKeys = 4;
  auto id_of = [](int t, int i) { return std::to_string(3000000000000000 + t * 1000 + i); };
  auto shared_id = [](int n) { return std::to_string(3100000000000000 + n); };
  auto key_of = [](int n) { return "dst" + std::to_string(n); };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        const std::string id = id_of(t, i);
        QE *qe = entry(id);
        dlr_t *d = report(id);
        if (qe_db_save(nullptr, qe, nullptr) != 0 || dlr_db_save(d) != 0) failures++;
        qeinfo_db_update(qe, DORV_STATUS_QUEUED);
        QE *shared = entry(shared_id((t + i) % kSharedIds));
        qeinfo_db_update(shared, DORV_STATUS_INPROCESS);
        qeinfo_db_set_status(qe_id_s(shared), DORV_STATUS_DELIVERED);
        qeinfo_db_trim(1000000, kNow + i);
        kwentry_t *e = sent(id);
        const std::string key = key_of(i % kSharedKeys);
        if (kwstore_db_add(e, "4670000000", key.c_str(), nullptr, 1) != 0) failures++;
        if (i % 2 == 1) {
          if (qe_db_remove(qe) != 0 || dlr_db_remove(d) != 0) failures++;
          e->kw_out = xstrdup(("out-" + id).c_str());
          if (kwstore_db_add(e, "4670000000", key.c_str(), id.c_str(), 1) != 0) failures++;
        }
        kwentry_free(e);
        qe_free2(shared, 0);
        qe_free2(qe, 0);
        dlr_free(d);
      }
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  std::set<std::string> kept, all;
  for (int t = 0; t < kThreads; t++) {
    for (int i = 0; i < kEach; i++) {
      all.insert(id_of(t, i));
      if (i % 2 == 0) kept.insert(id_of(t, i));
    }
  }
  for (int restart = 0; restart < 2; restart++) {
    SCOPED_TRACE(restart ? "after a restart" : "before a restart");
    if (restart) {
      shutdown_all();
      ASSERT_EQ(init_all(), "0 0 0 0 0");
    }
    EXPECT_EQ(kyt::test::stored_qe_ids(b), kept);
    if (b == BACKEND_LEVELDB) {
      EXPECT_EQ(qeinfo_leveldb_count(), kThreads * kEach + kSharedIds);
    }
    qeinfo_t qi;
    qeinfo_init(&qi);
    int found = 0;
    for (const std::string &id : all) found += qeinfo_db_find(id.c_str(), &qi);
    for (int n = 0; n < kSharedIds; n++) {
      found += qeinfo_db_find(shared_id(n).c_str(), &qi);
      EXPECT_EQ(qi.status, DORV_STATUS_DELIVERED);
    }
    qeinfo_destroy(&qi);
    EXPECT_EQ(found, kThreads * kEach + kSharedIds);
    std::map<std::string, std::string> entries;  // kw -> kw_out
    int count = 0;
    for (int n = 0; n < kSharedKeys; n++) {
      pbuf_t *list = kwstore_db_get("4670000000", key_of(n).c_str(), nullptr, 1);
      for (int k = 0; k < pbuf_size(list); k++, count++) {
        auto e = static_cast<kwentry_t *>(pbuf_getat(list, k));
        entries[e->kw] = e->kw_out ? e->kw_out : "";
      }
      pbuf_free(list);
    }
    EXPECT_EQ(count, kThreads * kEach) << "every entry once";
    EXPECT_EQ(entries.size(), all.size());
    for (const auto &[kw, out] : entries) {
      EXPECT_EQ(out, kept.count(kw) ? "" : "out-" + kw) << kw;
    }
  }
  dlr_db_loadall(0);
  std::set<std::string> dlr_ids;
  dlr_cache_foreach(
      [](dlr_t *d, void *arg) { static_cast<std::set<std::string> *>(arg)->insert(d->id); },
      &dlr_ids);
  EXPECT_EQ(dlr_ids, kept);
  EXPECT_EQ(logged(), std::vector<std::string>{});
}

// The group commit of a LevelDB store: while one batch is being written (held here inside its
// linker), the writes of seven other threads fill the next batch, which one of them writes once
// the first is done; each write returns only after its own batch was written, with that batch's
// result. A batch that fails fails every write in it and none of its records is stored; the store
// takes writes again afterwards.
class GroupCommit : public kyt::test::SpoolTest {};

// A store's linker that records the marks of every batch, can hold one batch until released (the
// writes made meanwhile queue for the next) and can refuse batches.
class HeldBatches {
 public:
  explicit HeldBatches(kyt::store::LdbStore *store) {
    store->set_linker([this](const std::vector<std::string> &marks,
                             const std::function<int(const ldb_record_t *, int)> &write) {
      std::unique_lock hold(lock_);
      seen_.push_back(marks);
      changed_.notify_all();
      if (hold_next_) {
        hold_next_ = false;
        changed_.wait(hold, [&] { return released_; });
      }
      return refuse_ ? -1 : write(nullptr, 0);
    });
  }
  // The next batch waits for release().
  void hold_next() {
    std::lock_guard hold(lock_);
    hold_next_ = true;
    released_ = false;
  }
  void release() {
    std::lock_guard hold(lock_);
    released_ = true;
    changed_.notify_all();
  }
  void refuse(bool on) {
    std::lock_guard hold(lock_);
    refuse_ = on;
  }
  bool wait_batches(size_t n) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
  }
  size_t batches() {
    std::lock_guard hold(lock_);
    return seen_.size();
  }
  std::vector<std::string> marks(size_t batch) {
    std::lock_guard hold(lock_);
    return batch < seen_.size() ? seen_[batch] : std::vector<std::string>{};
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool hold_next_ = false;
  bool released_ = false;
  bool refuse_ = false;
  std::vector<std::vector<std::string>> seen_;
};

TEST_F(GroupCommit, WritesThatWaitShareTheNextBatch) {
  struct Row {
    const char *why;
    int second_batch_result;  // what the linker makes of the second batch
  } rows[] = {
      {"written", 0},
      {"refused", -1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    kyt::store::LdbStore store(row.second_batch_result == 0 ? "written" : "refused");
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    int batches = 0;
    std::vector<std::vector<std::string>> seen;  // the marks of each batch
    store.set_linker([&](const std::vector<std::string> &marks,
                         const std::function<int(const ldb_record_t *, int)> &write) {
      std::unique_lock hold(lock);
      const int batch = batches++;
      seen.push_back(marks);
      changed.notify_all();
      if (batch == 0) changed.wait(hold, [&] { return release; });
      if (batch == 1 && row.second_batch_result != 0) return row.second_batch_result;
      return write(nullptr, 0);
    });
    ASSERT_EQ(store.open(), 0);
    constexpr int kThreads = 8;
    std::vector<int> results(kThreads, 99);
    std::vector<std::thread> threads;
    auto writer = [&](int t) {
      const std::string key = "key" + std::to_string(t);
      const std::string value = "value" + std::to_string(t);
      const ldb_record_t r{key.data(), static_cast<int>(key.size()), value.data(),
                           static_cast<int>(value.size())};
      results[static_cast<size_t>(t)] = store.write_records(&r, 1, key);
    };
    threads.emplace_back(writer, 0);
    {
      std::unique_lock hold(lock);
      ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return batches == 1; }));
    }
    for (int t = 1; t < kThreads; t++) threads.emplace_back(writer, t);
    for (int i = 0; i < 10000 && store.queued() < kThreads - 1; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(store.queued(), kThreads - 1);
    EXPECT_EQ(results[1], 99) << "a write returned before its batch was written";
    {
      std::lock_guard hold(lock);
      release = true;
      changed.notify_all();
    }
    for (std::thread &th : threads) th.join();
    ASSERT_EQ(seen.size(), 2u) << "one batch for the seven writes that waited";
    EXPECT_EQ(seen[0], std::vector<std::string>{"key0"});
    std::vector<std::string> second = seen[1];
    std::sort(second.begin(), second.end());
    EXPECT_EQ(second,
              (std::vector<std::string>{"key1", "key2", "key3", "key4", "key5", "key6", "key7"}));
    EXPECT_EQ(results[0], 0);
    for (int t = 1; t < kThreads; t++) {
      EXPECT_EQ(results[static_cast<size_t>(t)], row.second_batch_result) << t;
      kyt::Vbuf value;
      ASSERT_EQ(store.read("key" + std::to_string(t), value.get()), 0);
      EXPECT_EQ(value.str(), row.second_batch_result == 0 ? "value" + std::to_string(t) : "");
    }
    // The next write after a refused batch: the store is opened again when due, then takes it.
    kyt::test::FakeClocks::advance_monotonic(2 * kyt::test::FakeClocks::kSecond);
    const ldb_record_t again{"again", 5, "1", 1};
    EXPECT_EQ(store.write_records(&again, 1), 0);
    store.close();
    logged();
  }
}

// Writes queued under a caller's own lock (enqueue) and waited for outside it: while a batch is
// being written, two changes of one key queued in turn and a write with only a mark join the next
// batch in the order they were queued; the later value is the one stored, the marks reach the
// linker in that order, and no wait returns before the batch was written.
TEST_F(GroupCommit, QueuedWritesKeepTheirOrder) {
  kyt::store::LdbStore store("queued");
  HeldBatches batches(&store);
  batches.hold_next();
  ASSERT_EQ(store.open(), 0);
  std::thread first([&] {
    const ldb_record_t r{"held", 4, "0", 1};
    EXPECT_EQ(store.write_records(&r, 1, "held"), 0);
  });
  ASSERT_TRUE(batches.wait_batches(1));
  kyt::store::LdbStore::Ticket tickets[3];
  const ldb_record_t older{"key", 3, "older", 5};
  const ldb_record_t newer{"key", 3, "newer", 5};
  ASSERT_EQ(store.enqueue(&older, 1, "older", &tickets[0]), 0);
  ASSERT_EQ(store.enqueue(nullptr, 0, "mark only", &tickets[1]), 0);
  ASSERT_EQ(store.enqueue(&newer, 1, {}, &tickets[2]), 0);
  EXPECT_EQ(store.queued(), 3);
  std::atomic<int> waited{0};
  std::vector<std::thread> waiters;
  for (auto &t : tickets) {
    waiters.emplace_back([&, ticket = std::move(t)]() mutable {
      EXPECT_EQ(store.wait(std::move(ticket)), 0);
      waited++;
    });
  }
  EXPECT_EQ(waited.load(), 0) << "a wait returned before its batch was written";
  batches.release();
  first.join();
  for (std::thread &w : waiters) w.join();
  ASSERT_EQ(batches.batches(), 2u);
  EXPECT_EQ(batches.marks(1), (std::vector<std::string>{"older", "mark only"}));
  kyt::Vbuf value;
  ASSERT_EQ(store.read("key", value.get()), 0);
  EXPECT_EQ(value.str(), "newer");
  store.close();
}

// Eight threads writing at once, each write waiting for its batch (awake for a while, then
// asleep), or each thread keeping a window of queued writes in flight and waiting for the oldest
// (tickets reused, and waited for while later ones are queued): every write returns, with the
// result of the batch that held it. With some batches refused, a write told it succeeded has its
// record stored and a refused one has not.
TEST_F(GroupCommit, BusyWritersGetTheirOwnBatchResult) {
  struct Row {
    const char *why;
    int refuse_every;  // the linker refuses every n-th batch; 0 none
    int window;        // queued writes in flight per thread; 0: each waits in write_records
  } rows[] = {
      {"all written", 0, 0},
      {"some refused", 3, 0},
      {"windows, some refused", 3, 16},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    kyt::store::LdbStore store(row.why);
    std::mutex lock;
    std::map<std::string, int> batch_result;  // each write's mark: the result of its batch
    int batches = 0;
    store.set_linker([&](const std::vector<std::string> &marks,
                         const std::function<int(const ldb_record_t *, int)> &write) {
      std::lock_guard hold(lock);
      const bool refuse = row.refuse_every > 0 && ++batches % row.refuse_every == 0;
      const int r = refuse ? -1 : write(nullptr, 0);
      for (const std::string &m : marks) batch_result[m] = r;
      return r;
    });
    ASSERT_EQ(store.open(), 0);
    constexpr int kThreads = 8, kWrites = 300;
    std::vector<std::map<std::string, int>> returned(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        auto &mine = returned[static_cast<size_t>(t)];
        std::deque<std::pair<std::string, kyt::store::LdbStore::Ticket>> in_flight;
        auto wait_oldest = [&] {
          mine[in_flight.front().first] = store.wait(std::move(in_flight.front().second));
          in_flight.pop_front();
        };
        for (int i = 0; i < kWrites; i++) {
          const std::string key = std::to_string(t) + "-" + std::to_string(i);
          const ldb_record_t r{key.data(), static_cast<int>(key.size()), "v", 1};
          if (row.window == 0) {
            mine[key] = store.write_records(&r, 1, key);
            continue;
          }
          if (static_cast<int>(in_flight.size()) == row.window) wait_oldest();
          in_flight.emplace_back(key, nullptr);
          EXPECT_EQ(store.enqueue(&r, 1, key, &in_flight.back().second), 0);
        }
        while (!in_flight.empty()) wait_oldest();
      });
    }
    for (std::thread &th : threads) th.join();
    int refused = 0;
    for (const auto &mine : returned) {
      for (const auto &[key, r] : mine) {
        ASSERT_EQ(batch_result.count(key), 1u) << key;
        EXPECT_EQ(r, batch_result[key]) << key;
        refused += r != 0;
        kyt::Vbuf value;
        ASSERT_EQ(store.read(key, value.get()), 0);
        EXPECT_EQ(value.str(), r == 0 ? "v" : "") << key;
      }
    }
    EXPECT_EQ(refused > 0, row.refuse_every > 0);
    store.close();
    logged();
  }
}

// Posted writes are not waited for. Posted while a batch is being written, a removal and a save
// return at once and join the next batch with the write queued after them, in order (the later
// write of their key wins); posted while nobody writes, the caller writes it; a batch that fails
// logs the posted records it lost.
TEST_F(GroupCommit, PostedWritesRideTheNextBatch) {
  kyt::store::LdbStore store("posted");
  HeldBatches batches(&store);
  auto value_of = [&](const char *key) {
    kyt::Vbuf value;
    EXPECT_EQ(store.read(key, value.get()), 0);
    return value.str();
  };
  ASSERT_EQ(store.open(), 0);
  const ldb_record_t gone{"gone", 4, "1", 1};
  ASSERT_EQ(store.write_records(&gone, 1, "first"), 0);
  ASSERT_EQ(batches.batches(), 1u);
  batches.hold_next();
  std::thread held([&] {
    const ldb_record_t r{"held", 4, "0", 1};
    EXPECT_EQ(store.write_records(&r, 1, "held"), 0);
  });
  ASSERT_TRUE(batches.wait_batches(2));
  EXPECT_EQ(store.post_remove("gone"), 0) << "returns while a batch is being written";
  EXPECT_EQ(store.post("key", 3, "posted", 6), 0);
  EXPECT_EQ(store.post("kept", 4, "posted", 6), 0);
  std::thread after([&] {
    const ldb_record_t r{"key", 3, "later", 5};
    EXPECT_EQ(store.write_records(&r, 1, "later"), 0);
  });
  EXPECT_TRUE(kyt::test::eventually([&] { return store.queued() == 4; }));
  batches.release();
  held.join();
  after.join();
  // The first write's batch, the held one, and the next.
  ASSERT_EQ(batches.batches(), 3u) << "the posted writes joined the next batch";
  EXPECT_EQ(batches.marks(2), std::vector<std::string>{"later"});
  EXPECT_EQ(value_of("gone"), "");
  EXPECT_EQ(value_of("key"), "later");
  EXPECT_EQ(value_of("kept"), "posted");

  // Nobody writing: written by the call.
  EXPECT_EQ(store.post_remove("kept"), 0);
  EXPECT_EQ(batches.batches(), 4u);
  EXPECT_EQ(value_of("kept"), "");

  batches.refuse(true);
  EXPECT_EQ(store.post_remove("key"), 0);
  EXPECT_EQ(batches.batches(), 5u);
  EXPECT_TRUE(
      has_line(kyt::test::captured_texts(), "1 posted records of `posted' were not written"));
  batches.refuse(false);
  kyt::test::FakeClocks::advance_monotonic(2 * kyt::test::FakeClocks::kSecond);
  EXPECT_EQ(store.post_remove("key"), 0);
  EXPECT_EQ(value_of("key"), "");
  store.close();
  logged();
}

// Writes gathered on one thread over a run of units: none is written while the run goes on, the
// thread waits once per store when the gathering settles (one batch each), then what follows each
// write runs in the order the writes were made, then the steps left for once a unit is kept. A
// write that fails refuses its unit, whose step never runs; a post waits for the gathered writes.
// Outside a gathering a write is waited for where it is made and its step runs at once; a
// gathering opened inside another joins it.
TEST_F(GroupCommit, GatheredWritesAreWaitedForOnceWhenTheGatheringSettles) {
  kyt::store::LdbStore a("gathered-a");
  kyt::store::LdbStore b("gathered-b");
  HeldBatches a_batches(&a);
  HeldBatches b_batches(&b);
  ASSERT_EQ(a.open(), 0);
  ASSERT_EQ(b.open(), 0);
  std::vector<std::string> ran;
  struct Step {
    std::vector<std::string> *ran;
    std::string name;
    int unit;
  };
  auto then = [](void *arg, int result) {
    auto *s = static_cast<Step *>(arg);
    s->ran->push_back(s->name + "=" + std::to_string(result));
    if (result != 0) kyt::store::Gathering::refuse(s->unit);
  };
  auto kept = [](void *arg) {
    auto *s = static_cast<Step *>(arg);
    s->ran->push_back(s->name);
  };
  auto record = [](const char *key) {
    return ldb_record_t{key, static_cast<int>(std::strlen(key)), "v", 1};
  };
  Step a1{&ran, "a1", 1}, a2{&ran, "a2", 2}, a3{&ran, "a3", 4};
  Step kept1{&ran, "kept1", 1}, kept2{&ran, "kept2", 2}, kept3{&ran, "kept3", 3};
  Step kept4{&ran, "kept4", 4};
  const ldb_record_t before = record("b0");
  ASSERT_EQ(b.write_records(&before, 1), 0);
  ASSERT_EQ(b_batches.batches(), 1u);
  {
    kyt::store::Gathering gathering;
    kyt::store::Gathering::next_unit();
    const ldb_record_t r1 = record("a1"), r2 = record("a2"), rb = record("b1");
    EXPECT_EQ(a.write_then(&r1, 1, then, &a1), 0);
    EXPECT_EQ(b.write_then(&rb, 1, nullptr, nullptr), 0);
    EXPECT_EQ(b.post_remove("b0"), 0);  // held until the gathered writes are written
    kyt::store::when_kept(kept, &kept1);
    kyt::store::Gathering::next_unit();
    {
      kyt::store::Gathering inner;  // joins
      EXPECT_EQ(a.write_then(&r2, 1, then, &a2), 0);
    }
    kyt::store::when_kept(kept, &kept2);
    kyt::store::Gathering::next_unit();
    kyt::store::when_kept(kept, &kept3);  // nothing gathered for it: at once
    EXPECT_EQ(ran, std::vector<std::string>{"kept3"});
    EXPECT_EQ(a.queued(), 2);
    EXPECT_EQ(b.queued(), 1);
    EXPECT_EQ(a_batches.batches() + b_batches.batches(), 1u) << "nothing written before settling";
    kyt::store::Gathering::settle();
    EXPECT_EQ(ran, (std::vector<std::string>{"kept3", "a1=0", "a2=0", "kept1", "kept2"}));
    EXPECT_EQ(a_batches.batches(), 1u) << "one batch for the store's two writes";
    EXPECT_EQ(b_batches.batches(), 3u) << "the gathered write, then the post";
    kyt::Vbuf removed;
    EXPECT_EQ(b.read("b0", removed.get()), 0);
    EXPECT_EQ(removed.str(), "");

    ran.clear();
    kyt::store::Gathering::next_unit();
    ASSERT_EQ(kyt::store::Gathering::unit(), 4);
    const ldb_record_t r3 = record("a3");
    a_batches.refuse(true);
    EXPECT_EQ(a.write_then(&r3, 1, then, &a3), 0);
    kyt::store::when_kept(kept, &kept4);
    kyt::Vbuf value;
    EXPECT_EQ(a.read("a1", value.get()), 0) << "a read waits for the thread's writes first";
    EXPECT_EQ(ran, std::vector<std::string>{}) << "but runs nothing that follows them";
    a_batches.refuse(false);
  }
  EXPECT_EQ(ran, std::vector<std::string>{"a3=-1"}) << "the refused unit's step never ran";
  EXPECT_FALSE(kyt::store::Gathering::open());

  ran.clear();
  kyt::test::FakeClocks::advance_monotonic(2 * kyt::test::FakeClocks::kSecond);
  const ldb_record_t r4 = record("a4");
  EXPECT_EQ(a.write_then(&r4, 1, then, &a1), 0);
  kyt::store::when_kept(kept, &kept1);
  EXPECT_EQ(ran, (std::vector<std::string>{"a1=0", "kept1"})) << "no gathering: at once";
  a.close();
  b.close();
  logged();
}

INSTANTIATE_TEST_SUITE_P(Both, Stores, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         kyt::test::BackendName());

}  // namespace
