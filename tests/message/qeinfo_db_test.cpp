// The status-info store: records on both back-ends as tcbmgr and plyvel read them, the LevelDB
// chain in order of arrival and its trims, the count across restarts, the B+ tree's order and
// trim, the migration from an old qeinfo.bdb, the chain under concurrent updates and trims, and
// the LevelDB store's changes held in memory until its flusher writes them (also on a full file
// system).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "foundation/vbuf.h"
#include "foundation/xstring.h"
#include "message/dorv.h"
#include "message/qeinfo-db.h"
#include "message/storage.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/storefiles.h"

namespace fs = std::filesystem;
using kyt::test::Records;

namespace {

constexpr time_t kStart = 1700000000;

QE *entry(const std::string &id, const char *user = "alice", const char *xuser = nullptr) {
  QE *qe = qe_create_at(kStart);
  qe_set_id_text(qe, id.data(), static_cast<int>(id.size()));
  qe_option_addtime(qe, DORV_KEY_STARTSECS, kStart);
  if (user) qe_option_add(qe, DORV_KEY_USERNAME, user);
  if (xuser) qe_option_add(qe, DORV_KEY_XUSERNAME, xuser);
  return qe;
}

std::string packed(int status, time_t start, const char *user) {
  qeinfo_t qi;
  qeinfo_init(&qi);
  qi.status = status;
  qi.startsecs = start;
  vbuf_append(&qi.username, user);
  kyt::Vbuf b;
  storage_pack_qeinfo(b.get(), &qi);
  qeinfo_destroy(&qi);
  return b.str();
}

// Records the status of a new entry of that id.
void update(const std::string &id, int status, const char *xuser = nullptr) {
  QE *qe = entry(id, "alice", xuser);
  qeinfo_db_update(qe, status);
  qe_free0(qe);
}

// The status found for the id, or -1.
int status_of(const std::string &id) {
  qeinfo_t qi;
  qeinfo_init(&qi);
  const int status = qeinfo_db_find(id.c_str(), &qi) ? qi.status : -1;
  qeinfo_destroy(&qi);
  return status;
}

class QeinfoStore : public kyt::test::SpoolTest {
 protected:
  static void SetUpTestSuite() { dorv_init_options(); }
  static void TearDownTestSuite() { dorv_options_shutdown(); }
  void TearDown() override {
    qeinfo_db_shutdown();
    qeinfo_leveldb_setinterval(0);
    qeinfo_db_setbackend(BACKEND_TC);
    kyt::test::SpoolTest::TearDown();
  }
  void open(backend_t backend) {
    qeinfo_db_setbackend(backend);
    ASSERT_EQ(qeinfo_db_init(), 0);
  }
  // The LevelDB database as plyvel reads it (the store closed meanwhile).
  Records leveldb() {
    qeinfo_db_shutdown();
    Records r = kyt::test::ldb_records(ldb_dir("qeinfo"));
    EXPECT_EQ(qeinfo_db_init(), 0);
    return r;
  }
  // The chain's records and keys for ids from..to (a removed id leaves nothing).
  static Records chain(int from, int to) {
    Records r;
    for (int i = from; i <= to; i++) {
      const std::string id = std::to_string(i);
      r[id] = packed(DORV_STATUS_QUEUED, kStart, "alice");
      r[i == from ? "first" : "next-" + std::to_string(i - 1)] = id;
    }
    r["last"] = std::to_string(to);
    return r;
  }
};

class QeinfoBackends : public QeinfoStore, public ::testing::WithParamInterface<backend_t> {};

// Update, status change and look-up, on both back-ends.
TEST_P(QeinfoBackends, UpdateSetStatusFind) {
  open(GetParam());
  QE *qe = entry("3000000000000001", "alice", "reseller");
  qeinfo_db_update(qe, DORV_STATUS_QUEUED);
  qe_option_replacetime(qe, DORV_KEY_STARTSECS, kStart + 60);
  qeinfo_db_update(qe, DORV_STATUS_INPROCESS);
  qeinfo_db_set_status("3000000000000001", DORV_STATUS_DELIVERED);
  qeinfo_db_set_status("3000000000000009", DORV_STATUS_DELIVERED);  // no record: nothing
  qe_free0(qe);

  qeinfo_t qi;
  qeinfo_init(&qi);
  ASSERT_EQ(qeinfo_db_find("3000000000000001", &qi), 1);
  EXPECT_EQ(qi.status, DORV_STATUS_DELIVERED);
  EXPECT_EQ(qi.startsecs, kStart) << "the first start time stays";
  EXPECT_EQ(kyt::view(qi.username), "reseller");
  EXPECT_EQ(qeinfo_db_find("3000000000000009", &qi), 0);
  EXPECT_EQ(qeinfo_db_find(nullptr, &qi), 0);
  qeinfo_destroy(&qi);

  // The B+ tree's own order makes it unreadable to tcbmgr: a restart reads it back instead.
  if (GetParam() == BACKEND_LEVELDB) {
    EXPECT_EQ(leveldb().at("3000000000000001"), packed(DORV_STATUS_DELIVERED, kStart, "reseller"));
  }
  qeinfo_db_shutdown();
  ASSERT_EQ(qeinfo_db_init(), 0);
  qeinfo_init(&qi);
  ASSERT_EQ(qeinfo_db_find("3000000000000001", &qi), 1);
  EXPECT_EQ(qi.status, DORV_STATUS_DELIVERED);
  qeinfo_destroy(&qi);
  EXPECT_TRUE(logged().empty());
}

INSTANTIATE_TEST_SUITE_P(Both, QeinfoBackends, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         kyt::test::BackendName());

// The LevelDB chain: "first" -> id1 -> ... -> idN with "last" = idN; a trim removes the oldest with
// their links; at most one trim per second; the count and the last id survive a restart.
TEST_F(QeinfoStore, LevelDbChain) {
  open(BACKEND_LEVELDB);
  for (int i = 1; i <= 5; i++) update(std::to_string(i), DORV_STATUS_QUEUED);
  update("3", DORV_STATUS_QUEUED);  // known already: not linked again
  EXPECT_EQ(leveldb(), chain(1, 5));
  EXPECT_EQ(qeinfo_leveldb_count(), 5);

  qeinfo_db_trim(3, kStart);
  EXPECT_EQ(qeinfo_leveldb_count(), 3);
  qeinfo_db_trim(1, kStart);
  EXPECT_EQ(qeinfo_leveldb_count(), 3) << "trimmed this second already";
  EXPECT_EQ(leveldb(), chain(3, 5));

  qeinfo_db_shutdown();
  ASSERT_EQ(qeinfo_db_init(), 0);
  EXPECT_EQ(qeinfo_leveldb_count(), 3);
  update("4", DORV_STATUS_QUEUED);  // stored before the restart: not linked again
  update("6", DORV_STATUS_QUEUED);
  EXPECT_EQ(leveldb(), chain(3, 6));

  // Trimmed to nothing, the chain starts afresh at "first".
  qeinfo_db_trim(0, kStart + 1);
  EXPECT_EQ(leveldb(), Records{});
  update("7", DORV_STATUS_QUEUED);
  update("8", DORV_STATUS_QUEUED);
  EXPECT_EQ(leveldb(), chain(7, 8));
  qeinfo_db_trim(1, kStart + 2);
  EXPECT_EQ(leveldb(), chain(8, 8));

  // A record missing from the chain is stepped over; the trim removes as many as were due.
  qeinfo_db_trim(0, kStart + 3);
  for (int i = 9; i <= 12; i++) update(std::to_string(i), DORV_STATUS_QUEUED);
  qeinfo_db_shutdown();
  kyt::test::plyvel(ldb_dir("qeinfo"), "db.delete(b'10')\n");
  ASSERT_EQ(qeinfo_db_init(), 0);
  EXPECT_EQ(qeinfo_leveldb_count(), 3);
  qeinfo_db_trim(1, kStart + 4);
  EXPECT_EQ(leveldb(), chain(12, 12));
  EXPECT_EQ(qeinfo_leveldb_count(), 1);
  EXPECT_TRUE(logged().empty());
}

// The B+ tree keeps the shorter key first: ids 9, 10 and 100 trimmed to two lose 9; at most one
// trim per second.
TEST_F(QeinfoStore, TreeOrderAndTrim) {
  open(BACKEND_TC);
  for (const char *id : {"100", "9", "10"}) update(id, DORV_STATUS_QUEUED);
  qeinfo_db_trim(2, kStart);
  qeinfo_db_trim(1, kStart);  // trimmed this second already
  auto present = [] {
    std::vector<std::string> out;
    qeinfo_t qi;
    qeinfo_init(&qi);
    for (const char *id : {"9", "10", "100"}) {
      if (qeinfo_db_find(id, &qi)) out.push_back(id);
    }
    qeinfo_destroy(&qi);
    return out;
  };
  EXPECT_EQ(present(), (std::vector<std::string>{"10", "100"}));
  qeinfo_db_shutdown();
  ASSERT_EQ(qeinfo_db_init(), 0);
  qeinfo_db_trim(1, kStart + 1);
  EXPECT_EQ(present(), (std::vector<std::string>{"100"}));
  EXPECT_TRUE(logged().empty());
}

// With LevelDB selected an old qeinfo.bdb answers look-ups; a record updated moves into the chain;
// trims make room in the old tree for what LevelDB does not hold; the empty tree is deleted.
TEST_F(QeinfoStore, MigrationFromOldTree) {
  open(BACKEND_TC);
  for (const char *id : {"1", "2", "3"}) update(id, DORV_STATUS_QUEUED);
  qeinfo_db_shutdown();

  open(BACKEND_LEVELDB);
  qeinfo_t qi;
  qeinfo_init(&qi);
  EXPECT_EQ(qeinfo_db_find("1", &qi), 1) << "read from the old tree";
  qeinfo_db_set_status("2", DORV_STATUS_DELIVERED);
  update("3", DORV_STATUS_FAILED);
  EXPECT_EQ(qeinfo_leveldb_count(), 2);
  ASSERT_EQ(qeinfo_db_find("2", &qi), 1);
  EXPECT_EQ(qi.status, DORV_STATUS_DELIVERED);
  EXPECT_EQ(qi.startsecs, kStart);
  qeinfo_destroy(&qi);

  qeinfo_db_trim(3, kStart);  // room for one: the old tree keeps its newest
  EXPECT_TRUE(fs::exists(path("qeinfo.bdb")));
  qeinfo_init(&qi);
  EXPECT_EQ(qeinfo_db_find("1", &qi), 0);
  qeinfo_destroy(&qi);
  qeinfo_db_trim(2, kStart + 1);  // no room left: the old tree goes
  EXPECT_FALSE(fs::exists(path("qeinfo.bdb")));
  const Records db = leveldb();
  EXPECT_EQ(db.at("first"), "2");
  EXPECT_EQ(db.at("next-2"), "3");
  EXPECT_EQ(db.at("last"), "3");
  EXPECT_TRUE(logged().empty());
}

// Many threads update and set the status of the same or of different ids while a trim runs. Each
// thread's ops on one id alternate update and set_status, so a record that survives holds the
// status of some thread's last op on it (its owner's, for ids of one thread). Whatever the trim
// left forms one chain from "first" to "last" holding exactly the stored records, as many as the
// count says: a record written back after the trim removed it, or an id linked twice, breaks that,
// and a trim to nothing then leaves it behind.
struct ConcurrentRow {
  const char *name;
  bool shared_ids;     // every thread works on the same ids, else each on its own
  bool from_tree;      // the ids start in an old qeinfo.bdb
  unsigned keep;       // the trim's maximum while the threads run
  bool later = false;  // trimmed by the flusher (qeinfo_db_trim_later), without waiting
};

class QeinfoConcurrent : public QeinfoStore, public ::testing::WithParamInterface<ConcurrentRow> {};

TEST_P(QeinfoConcurrent, ChainCountAndStatusesHold) {
  const ConcurrentRow row = GetParam();
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;  // even: every thread ends with set_status
  const int ids_per_thread = row.shared_ids ? 4 : 25;
  const int total = row.shared_ids ? ids_per_thread : kThreads * ids_per_thread;
  auto id_of = [&](int thread, int i) {
    return std::to_string(1000 + (row.shared_ids ? i : thread * ids_per_thread + i));
  };
  auto status_of = [](int thread, int round) { return 100 * (thread + 1) + round; };

  if (row.from_tree) {
    open(BACKEND_TC);
    for (int i = 0; i < total; i++) update(std::to_string(1000 + i), DORV_STATUS_QUEUED);
    qeinfo_db_shutdown();
  }
  open(BACKEND_LEVELDB);

  std::atomic<int> running{kThreads};
  std::thread trimmer([&] {
    for (time_t now = kStart; running.load() > 0; now++) {
      if (row.later) {
        qeinfo_db_trim_later(row.keep, now);
      } else {
        qeinfo_db_trim(row.keep, now);
      }
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        for (int i = 0; i < ids_per_thread; i++) {
          if (r % 2 == 0) {
            update(id_of(t, i), status_of(t, r));
          } else {
            qeinfo_db_set_status(id_of(t, i).c_str(), status_of(t, r));
          }
        }
      }
      running--;
    });
  }
  for (std::thread &t : threads) t.join();
  trimmer.join();

  const int count = qeinfo_leveldb_count();
  const Records db = leveldb();
  std::vector<std::string> chain;
  for (auto at = db.find("first"); at != db.end() && chain.size() <= db.size();
       at = db.find("next-" + chain.back())) {
    chain.push_back(at->second);
  }
  std::set<std::string> stored;
  for (const auto &[key, value] : db) {
    if (key != "first" && key != "last" && key.rfind("next-", 0) != 0) stored.insert(key);
  }
  EXPECT_EQ(std::set<std::string>(chain.begin(), chain.end()), stored);
  EXPECT_EQ(chain.size(), stored.size()) << "an id linked twice";
  EXPECT_EQ(count, static_cast<int>(stored.size()));
  if (!chain.empty()) {
    EXPECT_EQ(db.at("last"), chain.back());
  }
  if (row.keep >= static_cast<unsigned>(total)) {
    EXPECT_EQ(static_cast<int>(stored.size()), total) << "nothing was due for the trim";
  }
  for (const std::string &id : stored) {
    std::set<std::string> finals;
    for (int t = 0; t < kThreads; t++) {
      for (int i = 0; i < ids_per_thread; i++) {
        if (id_of(t, i) == id) finals.insert(packed(status_of(t, kRounds - 1), kStart, "alice"));
      }
    }
    EXPECT_EQ(finals.count(db.at(id)), 1u) << "id " << id << " lost its last status";
  }

  qeinfo_db_trim(0, kStart + 100000000);
  EXPECT_EQ(leveldb(), Records{}) << "a record outside the chain escaped the trim";
  EXPECT_EQ(qeinfo_leveldb_count(), 0);
  EXPECT_FALSE(fs::exists(path("qeinfo.bdb")));
  EXPECT_TRUE(logged().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, QeinfoConcurrent,
    ::testing::Values(ConcurrentRow{"OwnIdsNothingDue", false, false, 1000},
                      ConcurrentRow{"OwnIdsTrimmed", false, false, 40},
                      ConcurrentRow{"SharedIdsNothingDue", true, false, 1000},
                      ConcurrentRow{"SharedIdsTrimmed", true, false, 2},
                      ConcurrentRow{"SharedIdsFromOldTree", true, true, 1000},
                      ConcurrentRow{"OwnIdsFromOldTreeTrimmed", false, true, 40},
                      // The chain runs out again and again while new ids are being linked.
                      ConcurrentRow{"OwnIdsTrimmedToNothing", false, false, 0},
                      ConcurrentRow{"SharedIdsTrimmedToNothing", true, false, 0},
                      // The flusher trims between its writes while the threads change records.
                      ConcurrentRow{"OwnIdsTrimmedLater", false, false, 40, true},
                      ConcurrentRow{"SharedIdsTrimmedToNothingLater", true, false, 0, true}),
    [](const ::testing::TestParamInfo<ConcurrentRow> &info) { return info.param.name; });

// A status change is made in memory and written by the flusher: a find sees it at once, before
// any write; the states an id goes through before a round are written once, as the last of them;
// ids new to the store are linked as their records are written; shutdown writes what is left.
TEST_F(QeinfoStore, ChangesAreSeenAtOnceAndWrittenOnceARound) {
  open(BACKEND_LEVELDB);
  qeinfo_leveldb_setinterval(600000);  // no round but those asked for
  struct Step {
    const char *id;
    bool update;  // else set_status
    int status;
    int found;  // the status a find gives right after, -1: none
  };
  const Step steps[] = {
      {"1", true, DORV_STATUS_QUEUED, DORV_STATUS_QUEUED},
      {"1", true, DORV_STATUS_INPROCESS, DORV_STATUS_INPROCESS},
      {"2", true, DORV_STATUS_QUEUED, DORV_STATUS_QUEUED},
      {"1", false, DORV_STATUS_RELAYED, DORV_STATUS_RELAYED},
      {"3", false, DORV_STATUS_DELIVERED, -1},  // no record: none made
      {"1", false, DORV_STATUS_DELIVERED, DORV_STATUS_DELIVERED},
  };
  const int64_t before = qeinfo_leveldb_written();
  for (const Step &step : steps) {
    SCOPED_TRACE(std::string(step.id) + " " + std::to_string(step.status));
    if (step.update) {
      update(step.id, step.status);
    } else {
      qeinfo_db_set_status(step.id, step.status);
    }
    EXPECT_EQ(status_of(step.id), step.found);
  }
  EXPECT_EQ(qeinfo_leveldb_written(), before) << "written before a round";
  qeinfo_db_flush();
  EXPECT_EQ(qeinfo_leveldb_written() - before, 2) << "each id once, whatever its states";
  qeinfo_db_set_status("2", DORV_STATUS_FAILED);
  EXPECT_EQ(status_of("2"), DORV_STATUS_FAILED);
  Records want = chain(1, 2);
  want["1"] = packed(DORV_STATUS_DELIVERED, kStart, "alice");
  want["2"] = packed(DORV_STATUS_FAILED, kStart, "alice");
  EXPECT_EQ(leveldb(), want) << "the last change written at shutdown";
  EXPECT_EQ(qeinfo_leveldb_written() - before, 3);
  EXPECT_TRUE(logged().empty());
}

// Takes every free page of the file system that holds `file`.
void take_free_space(const std::string &file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
  if (fd < 0) return;
  off_t end = 0;
  for (off_t step = 1 << 20; step >= 4096; step /= 16) {
    while (posix_fallocate(fd, end, step) == 0) end += step;
  }
  ::close(fd);
}

// The child of FullFileSystemKeepsChanges, in a process of its own: the spool directory `dir` a
// small tmpfs, filled up and emptied again. What each phase saw, or "SKIP " and why.
std::string keep_changes_while_full(const std::string &dir) {
  const std::string error = kyt::test::tiny_tmpfs(dir, "16m");
  if (!error.empty()) return "SKIP " + error;
  auto logged = [] {
    std::vector<std::string> lines = kyt::test::captured_texts();
    log_capture();
    return lines;
  };
  auto quiet = [&] { return logged().empty() ? " quiet\n" : " logged\n"; };
  qeinfo_db_setbackend(BACKEND_LEVELDB);
  std::string report = "init " + std::to_string(qeinfo_db_init()) + "\n";
  qeinfo_leveldb_setinterval(600000);
  update("1", DORV_STATUS_QUEUED);
  qeinfo_db_flush();
  report += std::string("before") + quiet();
  const std::string filler = dir + "/filler";
  take_free_space(filler);
  // Records too large for what the store's files have left, until a write fails.
  const std::string large(32000, 'u');
  int last = 1;
  bool failed = false;
  while (!failed && last < 100) {
    update(std::to_string(++last), DORV_STATUS_QUEUED, large.c_str());
    qeinfo_db_flush();
    failed = !logged().empty();
  }
  report += failed ? "full logged\n" : "full never failed\n";
  const int64_t written = qeinfo_leveldb_written();
  qeinfo_db_set_status(std::to_string(last).c_str(), DORV_STATUS_DELIVERED);
  qeinfo_db_set_status("1", DORV_STATUS_DELIVERED);
  qeinfo_db_flush();
  report += std::string("still full") + quiet();
  report += "found " + std::to_string(status_of(std::to_string(last))) + " " +
            std::to_string(status_of("1")) + "\n";
  unlink(filler.c_str());
  // A LevelDB database is opened again at most once a second after a failed write.
  kyt::test::FakeClocks::advance_monotonic(2 * kyt::test::FakeClocks::kSecond);
  qeinfo_db_flush();
  report += "room written " + std::to_string(qeinfo_leveldb_written() - written) + quiet();
  qeinfo_db_shutdown();
  report += "restart " + std::to_string(qeinfo_db_init()) + "\n";
  int found = 0;
  for (int i = 1; i <= last; i++) found += status_of(std::to_string(i)) >= 0 ? 1 : 0;
  report += "back " + std::to_string(found == last) + " count " +
            std::to_string(qeinfo_leveldb_count() == last) + " found " +
            std::to_string(status_of(std::to_string(last))) + " " + std::to_string(status_of("1")) +
            quiet();
  qeinfo_db_shutdown();
  return report;
}

// The flusher's write failing on a full file system: the changes stay in memory, where finds see
// them, and are written once there is room, without a restart; a restart then finds every one.
TEST_F(QeinfoStore, FullFileSystemKeepsChanges) {
  if (kyt::test::report_as_spool_child(keep_changes_while_full)) return;
  const kyt::test::TestChildReport child = kyt::test::run_test_child(spool.path(), 60000);
  if (child.skipped()) {
    if (kyt::test::running_in_ci()) FAIL() << child.report;
    GTEST_SKIP() << child.report;
  }
  ASSERT_EQ(child.status, 0) << "the child's output:\n" << child.output;
  const std::string delivered = std::to_string(DORV_STATUS_DELIVERED);
  EXPECT_EQ(child.report, "init 0\nbefore quiet\nfull logged\nstill full logged\nfound " +
                              delivered + " " + delivered +
                              "\nroom written 2 quiet\nrestart 0\nback 1 count 1 found " +
                              delivered + " " + delivered + " quiet\n");
}

}  // namespace
