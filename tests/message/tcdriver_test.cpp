// Store files on the real libraries: Tokyo Cabinet hash and B+ tree files, LevelDB databases,
// checked with the libraries' own independent tools (tchmgr, tcbmgr, plyvel); map_t and its map
// files.
#include "message/tcdriver.h"

#include <gtest/gtest.h>
#include <leveldb/comparator.h>
#include <leveldb/db.h>
#include <leveldb/slice.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "foundation/vbuf.h"
#include "message/ldb.h"
#include "message/storesettings.h"
#include "support/logfixture.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using kyt::test::captured_texts;
using kyt::test::read_file;
using kyt::test::run_process;
using kyt::test::write_file;

namespace {

// Every test gets its own spool directory and a log manager that captures WARNING and worse.
class Spool : public ::testing::Test {
 protected:
  kyt::test::LogFixture log;
  kyt::test::TempDir dir;

  void SetUp() override {
    spooldir = xstrdup(dir.path().c_str());
    log_capture();
  }
  void TearDown() override {
    captured_texts();
    ovk_free(spooldir);
    spooldir = nullptr;
  }
  std::string path(const std::string &name) const { return dir.file(name); }
  // The names directly in the spool directory.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(dir.path())) out.insert(e.path().filename());
    return out;
  }
  // The lines logged at WARNING or worse since the last call.
  static std::vector<std::string> logged() {
    std::vector<std::string> out = captured_texts();
    log_capture();
    return out;
  }
};

// A tool's output, or the reason it failed.
std::string tool(const std::vector<std::string> &argv, const std::string &input = "") {
  const kyt::test::ProcessResult r = run_process(argv, input);
  return r.status == 0 ? r.out : "exit " + std::to_string(r.status) + ": " + r.err;
}

// The lines of `tchmgr inform` / `tcbmgr inform` that the tuning decides.
std::vector<std::string> tuning(const std::string &text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(pos, eol - pos);
    for (const char *field : {"bucket number:", "alignment:", "free block pool:", "options:",
                              "max leaf member:", "max node member:"}) {
      if (line.rfind(field, 0) == 0) out.push_back(line);
    }
    pos = eol + 1;
  }
  return out;
}

// Files of a spool directory as "name=content ..." with the contents "junk" (no store file),
// "older" (an earlier moved file) and, in listings, "tc" for a Tokyo Cabinet file.
const char kJunk[] = "this is not a Tokyo Cabinet file\n";

std::map<std::string, std::string> parse_files(const std::string &spec) {
  std::map<std::string, std::string> out;
  std::istringstream in(spec);
  for (std::string item; in >> item;) {
    const size_t eq = item.find('=');
    out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

// The open, move and recreate rules, one row per case: what lies in the spool directory before,
// the call, its result and handle, what lies there after and what was logged.
TEST_F(Spool, OpenRules) {
  struct Case {
    const char *before;
    std::function<int(bool *handle)> call;
    int want;
    bool want_handle;
    const char *after;
    std::vector<std::string> want_logged;
  };
  auto hash = [](int flags) {
    return [flags](bool *handle) {
      TCHDB *h = reinterpret_cast<TCHDB *>(1);
      const int r = tc_init2("s", &h, -1, flags);
      *handle = h != nullptr;
      tc_close(h);
      return r;
    };
  };
  auto tree = [](int flags) {
    return [flags](bool *handle) {
      TCBDB *h = reinterpret_cast<TCBDB *>(1);
      const int r = tc_init_b("s", &h, -1, nullptr, flags);
      *handle = h != nullptr;
      tc_close_b(h);
      return r;
    };
  };
  auto plain = [](bool *handle) {
    TCHDB *h = nullptr;
    const int r = tc_open("s", &h);
    *handle = h != nullptr;
    tc_close(h);
    return r;
  };
  const std::string p = path("s.hdb"), b = path("s.bdb");
  // The library's code for a file too short for its header is 13 (read error).
  const std::string failed = "tc_init2: could not open s database, path=" + p + ", error code 13\n";
  const std::string moved = "tc_move: moving `" + p + "' to `" + p + ".broken'\n";
  const std::string failed_b =
      "tc_init_b: could not open s database, path=" + b + ", error code 13\n";
  const std::string moved_b = "tc_move: moving `" + b + "' to `" + b + ".broken'\n";
  const std::string no_open = "tc_open: could not open s database\n";
  const Case cases[] = {
      // Existing only, no file: success without a handle, nothing created.
      {"", hash(1), 0, false, "", {}},
      // A plain open creates the file.
      {"", hash(0), 0, true, "s.hdb=tc", {}},
      // A file that is not a store is moved aside and the open fails.
      {"s.hdb=junk", hash(0), -1, false, "s.hdb.broken=junk", {failed, moved}},
      // Existing only does not spare a broken file.
      {"s.hdb=junk", hash(1), -1, false, "s.hdb.broken=junk", {failed, moved}},
      // Flag 2 leaves the broken file in place.
      {"s.hdb=junk", hash(2), -1, false, "s.hdb=junk", {failed}},
      // A later failure replaces an earlier moved file.
      {"s.hdb=junk s.hdb.broken=older", hash(0), -1, false, "s.hdb.broken=junk", {failed, moved}},
      // The next plain open after a move starts a fresh file.
      {"s.hdb.broken=junk", hash(0), 0, true, "s.hdb=tc s.hdb.broken=junk", {}},
      // B+ trees: the same rules, except that a broken file is always moved, flag 2 or not.
      {"", tree(1), 0, false, "", {}},
      {"", tree(0), 0, true, "s.bdb=tc", {}},
      {"s.bdb=junk", tree(2), -1, false, "s.bdb.broken=junk", {failed_b, moved_b}},
      // tc_open never creates and never moves.
      {"", plain, -1, false, "", {no_open}},
      {"s.hdb=junk", plain, -1, false, "s.hdb=junk", {no_open}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("before `") + c.before + "', after `" + c.after + "'");
    for (const auto &e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    for (const auto &[name, content] : parse_files(c.before)) {
      write_file(path(name), content == "junk" ? kJunk : content);
    }
    logged();
    bool handle = false;
    EXPECT_EQ(c.call(&handle), c.want);
    EXPECT_EQ(handle, c.want_handle);
    std::map<std::string, std::string> after;
    for (const std::string &name : names()) {
      const std::string content = read_file(path(name));
      after[name] = content.rfind("ToKyO CaBiNeT", 0) == 0 ? "tc"
                    : content == kJunk                     ? "junk"
                                                           : content;
    }
    EXPECT_EQ(after, parse_files(c.after));
    EXPECT_EQ(logged(), c.want_logged);
  }
}

// The tuning and the records as the libraries' own tools see them.
TEST_F(Spool, FilesReadByIndependentTools) {
  TCHDB *h = nullptr;
  ASSERT_EQ(tc_init("qe", &h, -1), 0);
  ASSERT_TRUE(tchdbput(h, "k\0x", 3, "v\0\xff", 3));
  tc_close(h);
  ASSERT_EQ(tool({"tchmgr", "create", "-tl", path("ref.hdb"), "1048576"}), "");
  const std::vector<std::string> want = tuning(tool({"tchmgr", "inform", path("ref.hdb")}));
  ASSERT_EQ(want.size(), 4u);
  EXPECT_EQ(tuning(tool({"tchmgr", "inform", path("qe.hdb")})), want);
  EXPECT_EQ(tool({"tchmgr", "list", "-pv", "-px", path("qe.hdb")}), "6B 00 78\t76 00 FF\n");

  // A record written by the tool is read back through our handle.
  ASSERT_EQ(tool({"tchmgr", "put", "-sx", path("qe.hdb"), "0102", "0a0b0c"}), "");
  ASSERT_EQ(tc_init2("qe", &h, -1, TC_INIT_EXISTING), 0);
  ASSERT_NE(h, nullptr);
  int size = 0;
  void *v = tchdbget(h, "\x01\x02", 2, &size);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(static_cast<char *>(v), size), "\x0a\x0b\x0c");
  std::free(v);
  tc_close(h);

  // The B+ tree keeps no comparator: the file is ordered by the one installed before the open.
  auto reverse = [](const char *a, int as, const char *b, int bs, void *) {
    return -tccmplexical(a, as, b, bs, nullptr);
  };
  TCBDB *t = nullptr;
  ASSERT_EQ(tc_init_b("qeinfo", &t, -1, reverse, 0), 0);
  for (const char *k : {"2", "1", "3"}) ASSERT_TRUE(tcbdbput2(t, k, "x"));
  tc_close_b(t);
  ASSERT_EQ(tool({"tcbmgr", "create", "-tl", path("ref.bdb"), "-1", "-1", "1048576"}), "");
  const std::string inform = tool({"tcbmgr", "inform", path("qeinfo.bdb")});
  EXPECT_EQ(tuning(inform), tuning(tool({"tcbmgr", "inform", path("ref.bdb")})));
  EXPECT_NE(inform.find("comparison function: custom\n"), std::string::npos) << inform;
  ASSERT_EQ(tc_init_b("qeinfo", &t, -1, reverse, TC_INIT_EXISTING), 0);
  BDBCUR *cur = tcbdbcurnew(t);
  std::string order;
  for (bool ok = tcbdbcurfirst(cur); ok; ok = tcbdbcurnext(cur)) {
    char *k = tcbdbcurkey2(cur);
    order += k;
    std::free(k);
  }
  tcbdbcurdel(cur);
  tc_close_b(t);
  EXPECT_EQ(order, "321");
  EXPECT_TRUE(logged().empty());
}

// A store that found damaged records starts afresh; the old file stays beside it.
TEST_F(Spool, RecreateKeepsTheDamagedFile) {
  TCHDB *h = nullptr;
  ASSERT_EQ(tc_init("dlr", &h, -1), 0);
  ASSERT_TRUE(tchdbput2(h, "a", "old record"));
  const std::string p = path("dlr.hdb");
  EXPECT_EQ(tc_recreate("dlr", &h), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(tchdbrnum(h), 0u);
  ASSERT_TRUE(tchdbput2(h, "b", "written back"));
  tc_close(h);
  EXPECT_EQ(logged(),
            std::vector<std::string>{"tc_recreate: moving `" + p + "' to `" + p + ".broken'\n"});
  EXPECT_EQ(tool({"tchmgr", "list", "-pv", p + ".broken"}), "a\told record\n");
  EXPECT_EQ(tool({"tchmgr", "list", "-pv", p}), "b\twritten back\n");
  EXPECT_NE(log.content("general").find("tc_recreate: one or more records were corrupt or had "
                                        "expired, recreating `" +
                                        p + "'\n"),
            std::string::npos);
}

// Only an empty store file goes; the store's mutex stays usable afterwards.
TEST_F(Spool, CloseAndRemoveEmpty) {
  mutex_t *lock = mutex_create();
  for (bool with_record : {false, true}) {
    SCOPED_TRACE(with_record ? "with a record" : "empty");
    TCHDB *h = nullptr;
    TCBDB *t = nullptr;
    ASSERT_EQ(tc_init("kwsession", &h, -1), 0);
    ASSERT_EQ(tc_init_b("qeinfo", &t, -1, nullptr, 0), 0);
    if (with_record) {
      ASSERT_TRUE(tchdbput2(h, "k", "v"));
      ASSERT_TRUE(tcbdbput2(t, "k", "v"));
    }
    EXPECT_EQ(tc_close_and_remove_empty(&h, lock, "kwsession"), with_record ? 0 : 1);
    EXPECT_EQ(tc_close_and_remove_empty_b(&t, lock, "qeinfo"), with_record ? 0 : 1);
    EXPECT_EQ(h != nullptr, with_record);
    EXPECT_EQ(t != nullptr, with_record);
    EXPECT_EQ(fs::exists(path("kwsession.hdb")), with_record);
    EXPECT_EQ(fs::exists(path("qeinfo.bdb")), with_record);
    // Called again on a closed store: nothing happens.
    if (!with_record) {
      EXPECT_EQ(tc_close_and_remove_empty(&h, lock, "kwsession"), 0);
    }
    tc_close(h);
    tc_close_b(t);
    kyt::MutexLock still_usable(lock);
  }
  mutex_destroy(lock);
  EXPECT_TRUE(logged().empty());
}

// Paths with and without a spool directory.
TEST_F(Spool, Paths) {
  kyt::Vbuf b;
  tc_getdbpath("qe", b.get());
  EXPECT_EQ(b.str(), path("qe.hdb"));
  tc_getdbpath_b("qeinfo", b.get());
  EXPECT_EQ(b.str(), path("qeinfo.bdb"));
  ldb_build_path(b.get(), "throttle-a-b");
  EXPECT_EQ(b.str(), path("leveldb/throttle-a-b"));
  EXPECT_TRUE(fs::is_directory(path("leveldb")));
  char *saved = spooldir;
  spooldir = nullptr;
  tc_getdbpath("qe", b.get());
  EXPECT_EQ(b.str(), "qe.hdb");
  ldb_build_path(b.get(), "qe");
  EXPECT_EQ(b.str(), "qe");
  spooldir = saved;
}

// Runs a script with plyvel on the database at `dir` (sys.argv[1]).
std::string py_ldb(const std::string &dir, const std::string &script) {
  return tool({kyt::test::kDebianPython, "-c", "import plyvel, sys\n" + script, dir});
}

bool collect(const char *key, size_t klen, const char *value, size_t vlen, time_t now, void *arg) {
  auto *out = static_cast<std::vector<std::string> *>(arg);
  out->push_back(std::string(key, klen) + "=" + std::string(value, vlen));
  EXPECT_GT(now, 0);
  return out->size() < 2 || out->back()[0] != 's';  // "s..." stops the walk
}

// Records written, read, deleted and walked, and the same records as plyvel reads them.
TEST_F(Spool, LevelDbRecords) {
  logged();
  EXPECT_EQ(ldb_open2("qe", nullptr, false), nullptr);
  EXPECT_FALSE(fs::exists(path("leveldb/qe")));
  EXPECT_TRUE(logged().empty()) << "a missing database is no error without create";

  ldb_t *db = ldb_open("qe");
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(fs::is_directory(path("leveldb/qe")));
  const std::string bin("k\0\xff", 3);
  EXPECT_EQ(ldb_update_record3(db, bin.data(), 3, "v\0\x01", 3), 0);
  EXPECT_EQ(ldb_update_record3(db, "a", -1, "1", 1), 0);
  EXPECT_EQ(ldb_update_record3(db, "s", -1, "stop", 4), 0);
  EXPECT_EQ(ldb_update_record3(db, "z", -1, "unseen", 6), 0);
  kyt::Vbuf key("gone"), value("x");
  EXPECT_EQ(ldb_update_record(db, key.get(), value.get()), 0);
  value.clear();
  EXPECT_EQ(ldb_update_record2(db, "gone", -1, value.get()), 0) << "an empty buffer deletes";

  kyt::Vbuf out("stale");
  EXPECT_EQ(ldb_read_vbuf2(db, "gone", -1, out.get()), 0);
  EXPECT_EQ(out.str(), "") << "absent: emptied";
  EXPECT_EQ(ldb_read_vbuf2(db, bin.data(), 3, out.get()), 0);
  EXPECT_EQ(out.str(), std::string("v\0\x01", 3));
  kyt::Vbuf a("a");
  EXPECT_EQ(ldb_read_vbuf(db, a.get(), out.get()), 0);
  EXPECT_EQ(out.str(), "1");
  out.clear();
  out.append("kept");
  EXPECT_EQ(ldb_read_vbuf2(nullptr, "a", -1, out.get()), 0);
  EXPECT_EQ(ldb_read_vbuf2(db, nullptr, 0, out.get()), 0);
  EXPECT_EQ(out.str(), "kept") << "no handle or key: buffer untouched";
  EXPECT_EQ(ldb_update_record3(nullptr, "a", -1, "1", 1), 0);

  std::vector<std::string> seen;
  EXPECT_EQ(ldb_foreach(db, collect, &seen), 3) << "the record that stopped the walk counts";
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "a=1", "k" + std::string("\0\xff", 2) + "=" + std::string("v\0\x01", 3),
                      "s=stop"}));
  EXPECT_EQ(ldb_foreach(db, nullptr, nullptr), 4) << "no callback: counts";
  EXPECT_EQ(ldb_foreach(nullptr, collect, &seen), 0);

  // A second database keeps the shared options alive when the first closes.
  ldb_t *other = ldb_open("sat");
  ASSERT_NE(other, nullptr);
  ldb_close(db);
  EXPECT_EQ(ldb_update_record3(other, "x", -1, "y", 1), 0);
  EXPECT_EQ(ldb_read_vbuf2(other, "x", -1, out.get()), 0);
  EXPECT_EQ(out.str(), "y");
  ldb_close(other);
  ldb_close(nullptr);
  EXPECT_TRUE(logged().empty());

  // Byte-equal as an independent reader sees them; its own record read back through ours.
  EXPECT_EQ(py_ldb(path("leveldb/qe"),
                   "db = plyvel.DB(sys.argv[1])\n"
                   "for k, v in db: print(k.hex(), v.hex())\n"
                   "db.put(b'\\x00p', b'from plyvel\\xff')\n"
                   "db.close()\n"),
            "61 31\n6b00ff 760001\n73 73746f70\n7a 756e7365656e\n");
  db = ldb_open2("qe", nullptr, false);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(ldb_read_vbuf2(db, "\0p", 2, out.get()), 0);
  EXPECT_EQ(out.str(), "from plyvel\xff");
  ldb_close(db);
}

// A database whose table file was cut short: LevelDB itself would open it and lose the records
// only when they are read. The open fails with the library's account of the damage, and the
// store's files stay as they are for the operator.
TEST_F(Spool, LevelDbTruncatedTable) {
  ldb_t *db = ldb_open("dlr");
  ASSERT_NE(db, nullptr);
  for (int i = 0; i < 500; i++) {
    const std::string k = "id" + std::to_string(i);
    ASSERT_EQ(ldb_update_record3(db, k.data(), -1, std::string(100, 'v').data(), 100), 0);
  }
  ldb_close(db);
  db = ldb_open("dlr");  // the log becomes a table file
  ASSERT_NE(db, nullptr);
  ldb_close(db);
  const std::string d = path("leveldb/dlr");
  std::string table;
  for (const auto &e : fs::directory_iterator(d)) {
    if (e.path().extension() == ".ldb") table = e.path();
  }
  ASSERT_FALSE(table.empty());
  ASSERT_EQ(truncate(table.c_str(), 100), 0);
  auto tables = [&] {
    std::map<std::string, std::string> out;
    for (const auto &e : fs::directory_iterator(d)) {
      if (e.path().extension() == ".ldb") out[e.path().filename()] = read_file(e.path());
    }
    return out;
  };
  const auto before = tables();
  logged();
  EXPECT_EQ(ldb_open("dlr"), nullptr);
  const std::vector<std::string> errors = logged();
  ASSERT_EQ(errors.size(), 1u);
  const std::string head = "ldb_open2: leveldb_open returned error `";
  EXPECT_EQ(errors[0].rfind(head, 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find(table.substr(table.rfind('/') + 1)), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("' for `" + d + "'\n"), std::string::npos) << errors[0];
  EXPECT_EQ(tables(), before);
  EXPECT_FALSE(fs::exists(d + ".broken"));
  // Without the create flag the failure is reported all the same: the database exists.
  EXPECT_EQ(ldb_open2("dlr", nullptr, false), nullptr);
  EXPECT_EQ(logged().size(), 1u);
}

// A block damaged inside a table of the right size: the walk reports it instead of ending early
// as if the records were all there.
TEST_F(Spool, LevelDbWalkReportsDamage) {
  ldb_t *db = ldb_open("kwstore");
  ASSERT_NE(db, nullptr);
  for (int i = 0; i < 2000; i++) {
    const std::string k = "key" + std::to_string(100000 + i);
    const std::string v = "value of " + k + std::string(50, 'x');
    ASSERT_EQ(ldb_update_record3(db, k.data(), -1, v.data(), static_cast<int>(v.size())), 0);
  }
  ldb_close(db);
  db = ldb_open("kwstore");
  ASSERT_NE(db, nullptr);
  ldb_close(db);
  std::string table;
  for (const auto &e : fs::directory_iterator(path("leveldb/kwstore"))) {
    if (e.path().extension() == ".ldb") table = e.path();
  }
  ASSERT_FALSE(table.empty());
  // The first data block is compressed: a run of changed bytes in it does not decompress.
  std::string content = read_file(table);
  for (size_t i = 20; i < 60; i++) content[i] = static_cast<char>(~content[i]);
  write_file(table, content);
  logged();
  db = ldb_open("kwstore");
  ASSERT_NE(db, nullptr) << "the sizes match: only reading finds this";
  EXPECT_EQ(ldb_foreach(db, nullptr, nullptr), -1);
  const std::vector<std::string> errors = logged();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("ldb_foreach: leveldb iterator returned error `Corruption: ", 0), 0u)
      << errors[0];
  ldb_close(db);
}

// Map file lines by kind: what each stores, and which stop the file.
// Byte order, but on any thread other than the one that made it, a comparison waits while
// `hold` is set: the database's background work (a flush placing its table among the others) then
// stops inside the library, as a slow disk would stop it.
class HeldComparator : public leveldb::Comparator {
 public:
  const char *Name() const override { return "kyt.test.HeldComparator"; }
  int Compare(const leveldb::Slice &a, const leveldb::Slice &b) const override {
    if (std::this_thread::get_id() != owner_) {
      std::unique_lock lock(lock_);
      if (hold_) waiting_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_; });
    }
    return a.compare(b);
  }
  void FindShortestSeparator(std::string *, const leveldb::Slice &) const override {}
  void FindShortSuccessor(std::string *) const override {}
  void hold(bool on) {
    std::lock_guard lock(lock_);
    hold_ = on;
    changed_.notify_all();
  }
  bool wait_held() {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_; });
  }

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  bool hold_ = false;
  mutable bool waiting_ = false;
};

// Whether the database holds a table file (its memtable was flushed at least once).
bool has_table(ldb_t *db) {
  std::string tables;
  return db->GetProperty("leveldb.sstables", &tables) && tables.find("\n ") != std::string::npos;
}

// Writes a memtable's worth of records (LevelDB's 4 MiB) and one more, so that a flush is due.
void fill_memtable(ldb_t *db, const std::string &prefix) {
  const std::string value(1024, 'v');
  for (int i = 0; i < 4200; i++) {
    const std::string key = prefix + std::to_string(100000 + i);
    ASSERT_EQ(ldb_update_record3(db, key.data(), -1, value.data(), 1024), 0);
  }
}

// One database's background work does not hold up another's: while a flush of the first is
// stopped inside the library, the second flushes its full memtable all the same. (LevelDB's
// default environment runs every database's background work on one thread, in turn.)
TEST_F(Spool, LevelDbBackgroundWorkRunsSideBySide) {
  HeldComparator cmp;
  ldb_t *held = ldb_open2("held", &cmp, true);
  ldb_t *other = ldb_open("other");
  ASSERT_NE(held, nullptr);
  ASSERT_NE(other, nullptr);
  // A first table, among which the next flush places its own (a comparison).
  fill_memtable(held, "a");
  for (int i = 0; i < 3000 && !has_table(held); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(has_table(held));
  cmp.hold(true);
  fill_memtable(held, "b");
  ASSERT_TRUE(cmp.wait_held()) << "the second flush never compared keys";

  fill_memtable(other, "c");
  bool flushed = false;
  for (int i = 0; i < 3000 && !(flushed = has_table(other)); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(flushed) << "the other database's flush waited for the held one";
  cmp.hold(false);
  ldb_close(other);
  ldb_close(held);
}

TEST(MapReader, Lines) {
  struct Case {
    maptype_t kind;
    const char *line;
    int want;
    int value, value2;  // map_get_values
    const char *text;   // map_get_string or map_get_int_string; NULL: nothing stored
  };
  const Case cases[] = {
      {MAP_INT, "7 8", 0, 8, 0, nullptr},
      {MAP_INT, "7 8 9", 0, 8, 0, nullptr},  // more fields are ignored
      {MAP_INT, "7", -1, 0, 0, nullptr},     // one field: rejected
      {MAP_INT, "x 8", -1, 0, 0, nullptr},
      {MAP_INT, "7 -0x8", 0, 0, 0, nullptr},  // decimal only: "-0" then "x8" is left over
      {MAP_INT, "7 99999999999", 0, 2147483647, 0, nullptr},  // out of range saturates
      {MAP_INT_INT, "7 8", 0, 8, 0, nullptr},                 // the second value defaults to 0
      {MAP_INT_INT, "7 8 9", 0, 8, 9, nullptr},
      {MAP_INT_INT, "7", -1, 0, 0, nullptr},
      {MAP_STRING, "7 some text  here", 0, 0, 0, "some text  here"},
      {MAP_STRING, "7", -1, 0, 0, nullptr},
      {MAP_INT_STRING, "7 8 a text", 0, 8, 0, "a text"},
      {MAP_INT_STRING, "7 8", 0, 8, 0, ""},  // the text may be missing
      {MAP_INT_STRING, "7", -1, 0, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("kind ") + std::to_string(c.kind) + " line `" + c.line + "'");
    map_t *m = map_create(c.kind);
    kyt::Vbuf line(c.line);
    EXPECT_EQ(map_reader(m, line.get()), c.want);
    int v = -1, v2 = -1;
    const bool stored = c.want == 0;
    EXPECT_EQ(map_get_values(m, 7, &v, &v2), stored ? 1 : 0);
    if (stored) {
      EXPECT_EQ(v, c.value);
      EXPECT_EQ(v2, c.value2);
    }
    kyt::Vbuf text("before");
    if (c.kind == MAP_STRING) {
      EXPECT_EQ(map_get_string(m, 7, text.get()), c.text ? 1 : 0);
      if (c.text) {
        EXPECT_EQ(text.str(), std::string("before") + c.text);
      }
      EXPECT_EQ(map_get(m, 7, -5), -5) << "a text map holds no ints";
    } else if (c.kind == MAP_INT_STRING) {
      EXPECT_EQ(map_get_int_string(m, 7, -5, text.get()), stored ? c.value : -5);
      EXPECT_EQ(text.str(), c.text ? c.text : "before");
    } else if (stored) {
      EXPECT_EQ(map_get(m, 7, -5), c.value);
    }
    map_free(m);
  }
}

// The typed accessors on values of every kind, and a NULL map.
TEST(MapReader, Accessors) {
  map_t *m = map_create(MAP_INT_STRING);
  map_add_int_string(m, 1, 42, nullptr);
  map_add_int_string(m, 2, 43, "text");
  map_add_int_string(m, 2, 44, "later");  // replaces
  kyt::Vbuf out("x");
  EXPECT_EQ(map_get_int_string(m, 1, -1, out.get()), 42);
  EXPECT_EQ(out.str(), "") << "a bare int empties the buffer";
  EXPECT_EQ(map_get_int_string(m, 2, -1, out.get()), 44);
  EXPECT_EQ(out.str(), "later");
  EXPECT_EQ(map_get_int_string(m, 3, -1, out.get()), -1);
  EXPECT_EQ(out.str(), "later") << "absent: untouched";
  int v = 0, v2 = 9;
  EXPECT_EQ(map_get_values(m, 2, &v, &v2), 1);
  EXPECT_EQ(v, 44);
  EXPECT_EQ(v2, 0) << "text bytes are no second int";
  EXPECT_EQ(map_get_values(m, 2, nullptr, nullptr), 1);
  map_free(m);

  m = map_create(MAP_INT_INT);
  map_add2(m, -1, 5, 6);
  map_add(m, 4, 9);
  EXPECT_EQ(map_get(m, -1, 0), 5);
  EXPECT_EQ(map_get_values(m, 4, &v, &v2), 1);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(v2, 0) << "a single int has no second one";
  EXPECT_EQ(map_get_string(m, -1, out.get()), 0);
  map_free(m);

  EXPECT_EQ(map_get(nullptr, 1, 77), 77);
  EXPECT_EQ(map_get_values(nullptr, 1, &v, &v2), 0);
  map_add(nullptr, 1, 1);
  map_free(nullptr);
}

// A whole map file: comments, blank lines, and a bad line that stops the file.
TEST(MapReader, Files) {
  kyt::test::TempDir kytdir;
  setenv("KYTDIR", kytdir.path().c_str(), 1);
  write_file(kytdir.file("errors.map"),
             "# SMPP error code -> status and text\n"
             "\n"
             "8 3 System error   # trailing comment\n"
             "  20 4 Queue full\n"
             "88\n"
             "99 5 never read\n");
  map_t *m = map_create(MAP_INT_STRING);
  EXPECT_EQ(map_read(m, "errors.map"), -1);
  kyt::Vbuf text;
  EXPECT_EQ(map_get_int_string(m, 8, -1, text.get()), 3);
  EXPECT_EQ(text.str(), "System error");
  EXPECT_EQ(map_get_int_string(m, 20, -1, text.get()), 4);
  EXPECT_EQ(text.str(), "Queue full");
  EXPECT_EQ(map_get(m, 99, -1), -1) << "reading stopped at the bad line";
  EXPECT_EQ(map_read(m, "missing.map"), -1);
  map_free(m);

  m = map_create(MAP_INT);
  write_file(kytdir.file("net.map"), "1 10\n2 20\n1 11\n");
  EXPECT_EQ(map_read(m, kytdir.file("net.map").c_str()), 0);
  EXPECT_EQ(map_get(m, 1, 0), 11);
  EXPECT_EQ(map_get(m, 2, 0), 20);
  map_free(m);
  unsetenv("KYTDIR");
}

// Walks over maps of object pointers: insertion order; the writer's walk may drop the entry it is
// at, the reader's walk leaves the map's own iterator where it was.
TEST(TcMap, Walks) {
  TCMAP *map = tcmapnew();
  int objects[4] = {0, 1, 2, 3};
  for (int i = 0; i < 4; i++) {
    int *p = &objects[i];
    const std::string key = "k" + std::to_string(i);
    tcmapput(map, key.data(), static_cast<int>(key.size()), &p, sizeof p);
  }
  struct Walk {
    TCMAP *map;
    std::vector<int> seen;
  } walk{map, {}};
  tcmap_foreach(
      map,
      [](void *object, void *arg) {
        auto *w = static_cast<Walk *>(arg);
        const int n = *static_cast<int *>(object);
        w->seen.push_back(n);
        if (n % 2 == 0) {
          const std::string key = "k" + std::to_string(n);
          tcmapout(w->map, key.data(), static_cast<int>(key.size()));
        }
      },
      &walk);
  EXPECT_EQ(walk.seen, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(tcmaprnum(map), 2u);

  tcmapiterinit(map);
  int ksize = 0;
  ASSERT_NE(tcmapiternext(map, &ksize), nullptr);  // the iterator now stands at "k3"
  walk.seen.clear();
  tcmap_foreach_ro(
      map,
      [](void *object, void *arg) {
        static_cast<Walk *>(arg)->seen.push_back(*static_cast<int *>(object));
      },
      &walk);
  EXPECT_EQ(walk.seen, (std::vector<int>{1, 3}));
  const char *next = static_cast<const char *>(tcmapiternext(map, &ksize));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(std::string(next, ksize), "k3");
  tcmap_foreach(nullptr, nullptr, nullptr);
  tcmap_foreach_ro(map, nullptr, nullptr);
  tcmapdel(map);
}

}  // namespace
