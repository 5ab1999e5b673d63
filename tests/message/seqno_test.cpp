// Message ids: start-up from every store the counter may be in, the node part, the reserved
// window, a killed issuer, a full file system and concurrent issuers. Older stores are made and
// read by the libraries' own tools (tchmgr, plyvel).
#include "message/seqno.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "server/kytd.h"
#include "support/logfixture.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using kyt::test::captured_texts;

// Every sync of the program, counted by the path of the file synced, then done by the C library:
// LevelDB syncs its log with fdatasync, Tokyo Cabinet its file with fsync.
namespace {

// The wrapped syncs can run on several threads at once, as in ConcurrentIssuers, so both the
// counting and the reading of the counts take this lock.
std::mutex synced_lock;
// The counts grow over the whole run and nothing resets them, so a test notes a count first and
// compares the difference afterwards.
std::map<std::string, int> synced_paths;  // guarded by synced_lock

// Turns a descriptor into a path by reading its /proc/self/fd link, because fsync and fdatasync
// are given no name. The link holds the resolved path, which is why the tests build their prefixes
// with fs::canonical. If the link cannot be read, the sync goes uncounted but the wrapper still
// performs it.
void note_sync(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  // readlink writes no terminating NUL, so the length it returns is what bounds the string built
  // below.
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return;
  std::lock_guard<std::mutex> hold(synced_lock);
  synced_paths[std::string(path, static_cast<size_t>(n))]++;
}

// Syncs so far of the files whose path starts with `prefix`.
int syncs_under(const std::string &prefix) {
  // A prefix ending in a slash sums all files of a directory, which suits LevelDB with its several
  // files, while a full file name picks out one store file.
  std::lock_guard<std::mutex> hold(synced_lock);
  int n = 0;
  // With start position 0 rfind can match at the beginning alone, so this is a starts-with test
  // that does not search the rest of the path.
  for (const auto &[path, count] : synced_paths) n += path.rfind(prefix, 0) == 0 ? count : 0;
  return n;
}

// RTLD_NEXT asks the dynamic linker for the definition after the one in this program. A lookup in
// the default order could find the wrapper below again, which would then call itself without end.
template <class F>
F next_definition(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Being defined in the program with C linkage, this takes the place of the C library's function
// for calls the dynamic linker resolves by name. The sync is counted before it is made, so one
// that fails counts too. The real function is looked up on the first call, and C++ lets one thread
// alone initialise the static pointer.
extern "C" int fsync(int fd) {
  static const auto real = next_definition<int (*)(int)>("fsync");
  note_sync(fd);
  return real(fd);
}

// Works as fsync above, with its own pointer. Both feed the same counts, so a test need not know
// which of the two calls a store uses.
extern "C" int fdatasync(int fd) {
  static const auto real = next_definition<int (*)(int)>("fdatasync");
  note_sync(fd);
  return real(fd);
}
using kyt::test::read_file;
using kyt::test::write_file;

namespace {

// Gives the tool's output on success, otherwise a text made of the exit status and the error
// output. A caller can compare a single string, and a failed tool shows its reason in the
// assertion message.
std::string tool(const std::vector<std::string> &argv) {
  const kyt::test::ProcessResult r = kyt::test::run_process(argv);
  return r.status == 0 ? r.out : "exit " + std::to_string(r.status) + ": " + r.err;
}

// Each test gets an empty spool directory for the counter's stores and a separate installation
// directory for server.cfg and the oldest seqno file. configure() has to come before start(),
// which hands conf to qe_seqno_init.
class Ids : public ::testing::Test {
 public:  // the rows of the table tests reach in
  kyt::test::LogFixture log;
  kyt::test::TempDir spool, kytdir;
  // Owned by the fixture: configure() replaces it and TearDown discards it. It is null until the
  // first configure().
  dynconf3_t *conf = nullptr;

  void SetUp() override {
    spooldir = xstrdup(spool.path().c_str());
    setenv("KYTDIR", kytdir.path().c_str(), 1);
    dynconf3_init();
    log_capture();
  }
  void TearDown() override {
    // The generator stops first, while the spool directory name and the configuration it was
    // started with still exist. This also runs after tests that shut it down themselves, so a
    // second shutdown has to be accepted.
    qe_seqno_shutdown();
    captured_texts();
    dynconf3_discard(conf);
    dynconf3_destroy();
    unsetenv("KYTDIR");
    ovk_free(spooldir);
    spooldir = nullptr;
    // These globals outlive the fixture. The value -1 is also the default in Start, so a --seqno
    // or a schema set by one test does not reach the next.
    seqno_start = -1;
    globalprofile_schema = -1;
  }
  // May be called several times in a test, each call replacing the previous configuration. A
  // failed ASSERT leaves just this helper, and the calling test carries on.
  void configure(const std::string &server_cfg) {
    dynconf3_discard(conf);
    write_file(kytdir.file("server.cfg"), server_cfg);
    conf = dynconf3_new();
    ASSERT_NE(conf, nullptr) << server_cfg;
  }
  int start(backend_t backend = BACKEND_LEVELDB) { return qe_seqno_init(conf, backend); }
  std::string in_spool(const std::string &name) const { return spool.file(name); }
  // Takes the texts captured so far and starts a new capture, so each call covers what was logged
  // since the one before. Some tests call it for that effect alone, to drop messages that do not
  // matter to them.
  static std::vector<std::string> logged() {
    std::vector<std::string> out = captured_texts();
    log_capture();
    return out;
  }

  // The older stores, made by the libraries' own tools.
  void make_tc(const std::string &hex_value) {
    // The value is given as raw little-endian bytes: bc02000000000000 is 0x2bc, a counter of 700,
    // so the next id is 701. With -x tchmgr takes the key in hexadecimal as well, and 7365716e6f
    // spells seqno.
    const std::string p = in_spool("seqno.hdb");
    ASSERT_EQ(tool({"tchmgr", "create", p}), "");
    ASSERT_EQ(tool({"tchmgr", "put", "-sx", p, "7365716e6f", hex_value}), "");
  }
  // The bytes come back in hexadecimal with a line feed, so a counter of 701, 0x2bd, reads as BD
  // 02 followed by six 00 bytes.
  std::string tc_value() const {
    return tool({"tchmgr", "get", "-px", in_spool("seqno.hdb"), "seqno"});
  }
  // LevelDB creates the directory of its database but not a missing parent, so leveldb is made
  // first. The counter is stored as decimal text here, not as binary as in the Tokyo Cabinet file.
  void make_ldb(const std::string &value) {
    fs::create_directories(in_spool("leveldb"));
    ASSERT_EQ(plyvel("db = plyvel.DB(sys.argv[1], create_if_missing=True)\n"
                     "db.put(b'seqno', sys.argv[2].encode())\n"
                     "db.close()\n",
                     value),
              "");
  }
  // Python prints a bytes literal, so a stored 500 comes back as b'500' and a line feed. LevelDB
  // locks an open database against other processes, so the generator must have closed it before
  // this is called.
  std::string ldb_value() const {
    return plyvel("db = plyvel.DB(sys.argv[1])\nprint(db.get(b'seqno'))\ndb.close()\n");
  }
  // The script finds the database path in sys.argv[1] and arg in sys.argv[2]. Passing them as
  // arguments spares any quoting inside the Python text.
  std::string plyvel(const std::string &script, const std::string &arg = "") const {
    return tool({kyt::test::kDebianPython, "-c", "import plyvel, sys\n" + script,
                 in_spool("leveldb/seqno"), arg});
  }
};

// One row of StartFromEveryStore: what lies in the spool directory, the configuration and the
// command line; then the start's result, the ids issued, seqno2 afterwards and what was logged.
struct Start {
  // The setters return the row itself, so a row is written as a chain that names just what differs
  // from the defaults below.
  explicit Start(const char *why) : why(why) {}
  Start &cfg(std::string v) { return set(&Start::server_cfg, std::move(v)); }
  Start &prepare(std::function<void(Ids *)> v) { return set(&Start::before, std::move(v)); }
  Start &seqno_start(int64_t v) { return set(&Start::start_value, v); }
  Start &schema(int v) { return set(&Start::schema_version, v); }
  Start &refused() { return set(&Start::want_init, -1); }
  Start &ids(std::vector<int64_t> v) { return set(&Start::want_ids, std::move(v)); }
  Start &uuid() { return set(&Start::want_uuid, true); }
  Start &seqno2(std::string v) { return set(&Start::want_seqno2, std::move(v)); }
  // WARNING and worse, in order; a trailing "*" matches a prefix.
  Start &logged(std::vector<std::string> v) { return set(&Start::want_logged, std::move(v)); }
  // A line of the general file (INFO).
  Start &info(std::string v) { return set(&Start::want_info, std::move(v)); }
  // Checks after shutdown.
  Start &after(std::function<void(Ids *)> v) { return set(&Start::check, std::move(v)); }

  const char *why;
  std::string server_cfg;
  // Runs when the directories have been emptied and the configuration loaded, right before the
  // start.
  std::function<void(Ids *)> before;
  // -1 stands for a command line without --seqno. 0 could not serve as that default, because it is
  // a value the start has to refuse.
  int64_t start_value = -1;
  int schema_version = -1;
  int want_init = 0;
  std::vector<int64_t> want_ids;
  bool want_uuid = false;
  std::string want_seqno2;  // "" when not checked
  std::vector<std::string> want_logged;
  std::string want_info;
  std::function<void(Ids *)> check;

 private:
  // The field's type and the argument's type are deduced separately, so an int may set an int64_t
  // field and a vector is moved in rather than copied.
  template <typename T, typename V>
  Start &set(T Start::*field, V &&v) {
    this->*field = std::forward<V>(v);
    return *this;
  }
};

TEST_F(Ids, StartFromEveryStore) {
  // The content is copied into the returned closure, because the row runs it long after the string
  // made for this call is gone.
  auto seqno2 = [](const std::string &content) {
    return [content](Ids *t) { write_file(t->in_spool("seqno2"), content); };
  };
  // A directory under the file's name makes opening it for writing fail with EISDIR. That holds
  // for root too, whom permission bits would not stop.
  auto unopenable = [](Ids *t) { fs::create_directory(t->in_spool("seqno2")); };
  const std::string s2 = in_spool("seqno2");
  const std::string open_error = "qe_seqno_init: could not open `" + s2 + "': Is a directory\n";
  const std::string no_store =
      "qe_seqno_init: no store for the message-id counter can be written, ids would be reused "
      "after a restart\n";
  // An id is the node times 10^15 plus the counter: node 3 and counter 1 give 3000000000000001. A
  // stored number counts as used, so 41 in seqno2 makes 42 the first id, while --seqno 1000 issues
  // 1000 itself. Without IDWINDOW each id writes its own mark, one above it: after 42 and 43 the
  // file holds 44. A changed NODEID replaces the node part and keeps the counter, so
  // 5000000000000041 goes on as 7000000000000042.
  const Start cases[] = {
      Start("NODEID 3, fresh spool: the first id and the mark above it")
          .cfg("NODEID=3\n")
          .ids({3000000000000001})
          .seqno2("3000000000000002\n")
          .info("NODEID set to 3\n"),
      Start("a stored counter continues").prepare(seqno2("41\n")).ids({42, 43}).seqno2("44\n"),
      Start("--seqno 1000 with NODEID 2")
          .cfg("NODEID=2\n")
          .prepare(seqno2("5\n"))
          .seqno_start(1000)
          .ids({2000000000001000})
          .seqno2("2000000000001001\n"),
      Start("--seqno 0 would issue the id that means none: refused")
          .seqno_start(0)
          .refused()
          .logged({"qe_seqno_init: --seqno must be 1 or more: 0 would issue the id that means "
                   "none\n"}),
      Start("stored node 5, NODEID 7: the counter goes on under node 7")
          .cfg("NODEID=7\n")
          .prepare(seqno2("5000000000000041\n"))
          .ids({7000000000000042})
          .seqno2("7000000000000043\n")
          .info("NODEID changed from 5 to 7\n"),
      Start("NODEID lowered: the shorter mark is written over the longer, read up to its LF")
          .prepare(seqno2("5000000000000041\n"))
          .ids({42})
          .seqno2("43\n0000000000041\n")
          .info("NODEID changed from 5 to 0\n"),
      Start("NODEID 9000: ERROR and node 0")
          .cfg("NODEID=9000\n")
          .ids({1})
          .seqno2("2\n")
          .logged({"qe_seqno_get_nodeid: NODEID can not be higher than 8999 => value 9000 "
                   "ignored\n"}),
      Start("UUID at schema 46: text ids are UUIDs").cfg("UUID\n").schema(46).ids({1, 2}).uuid(),
      Start("UUID at schema 45: WARNING and decimal ids")
          .cfg("UUID\n")
          .schema(45)
          .ids({1})
          .logged({"qe_seqno_init: global option UUID requires database schema 46 or later, but "
                   "the database has schema 45. Please upgrade the schema or remove the UUID "
                   "option. The UUID option is now ignored.\n"}),
      Start("seqno2 holding no number: counted from 0, said at WARNING")
          .prepare(seqno2("abc\n"))
          .ids({1})
          .seqno2("2\nc\n")
          .logged({"qe_seqno_init: `" + s2 + "' holds no number\n"}),
      Start("old seqno file in the spool directory: read, secured in seqno2, deleted")
          .prepare([](Ids *t) { write_file(t->in_spool("seqno"), "900\nignored\n"); })
          .ids({901})
          .seqno2("902\n")
          .after([](Ids *t) { EXPECT_FALSE(fs::exists(t->in_spool("seqno"))); }),
      Start("old seqno file in the installation directory")
          .prepare([](Ids *t) { write_file(t->kytdir.file("seqno"), "77"); })
          .ids({78})
          .seqno2("79\n")
          .after([](Ids *t) { EXPECT_FALSE(fs::exists(t->kytdir.file("seqno"))); }),
      Start("Tokyo Cabinet store, 8 bytes: it keeps receiving marks, and the counter at the end")
          .prepare([](Ids *t) { t->make_tc("bc02000000000000"); })
          .ids({701})
          .seqno2("702\n")
          .after([](Ids *t) { EXPECT_EQ(t->tc_value(), "BD 02 00 00 00 00 00 00\n"); }),
      Start("Tokyo Cabinet store of an older version, 4 bytes")
          .prepare([](Ids *t) { t->make_tc("2c010000"); })
          .ids({301})
          .seqno2("302\n"),
      Start("--seqno replaces the Tokyo Cabinet store")
          .prepare([](Ids *t) { t->make_tc("bc02000000000000"); })
          .seqno_start(50)
          .ids({50})
          .seqno2("51\n")
          .after([](Ids *t) { EXPECT_EQ(t->tc_value(), "32 00 00 00 00 00 00 00\n"); }),
      Start("LevelDB store is read, then closed for good: seqno2 is the store")
          .prepare([](Ids *t) { t->make_ldb("500"); })
          .ids({501})
          .seqno2("502\n")
          .after([](Ids *t) { EXPECT_EQ(t->ldb_value(), "b'500'\n"); }),
      Start("seqno2 cannot be opened and nothing else exists: refused")
          .prepare(unopenable)
          .refused()
          .logged({open_error, no_store}),
      Start("seqno2 cannot be opened: an existing LevelDB store takes the marks")
          .prepare([=](Ids *t) {
            unopenable(t);
            t->make_ldb("500");
          })
          .ids({501, 502})
          .logged({open_error})
          .after([](Ids *t) { EXPECT_EQ(t->ldb_value(), "b'502'\n"); }),
      Start("a LevelDB store that cannot be opened: refused, nothing deleted")
          .prepare([](Ids *t) {
            // A CURRENT file naming a manifest that does not exist makes LevelDB see a damaged
            // database. Opening it then fails instead of creating a new one.
            fs::create_directories(t->in_spool("leveldb/seqno"));
            write_file(t->in_spool("leveldb/seqno/CURRENT"), "MANIFEST-000009\n");
          })
          .refused()
          .logged({"ldb_open2: leveldb_open returned error `*"})
          .after([](Ids *t) { EXPECT_TRUE(fs::exists(t->in_spool("leveldb/seqno/CURRENT"))); }),
      Start("LevelDB and Tokyo Cabinet stores: the file wins, LevelDB's first mark retires it")
          .prepare([=](Ids *t) {
            unopenable(t);
            t->make_ldb("100");
            // c8 is 200, above LevelDB's 100, so the first id of 201 tells which of the two stores
            // was read.
            t->make_tc("c800000000000000");
          })
          .ids({201, 202})
          .logged({open_error})
          .after([](Ids *t) {
            EXPECT_FALSE(fs::exists(t->in_spool("seqno.hdb")));
            EXPECT_EQ(t->ldb_value(), "b'202'\n");
          }),
  };
  // The rows share one fixture, so each iteration has to end with the generator shut down and the
  // captured log drained.
  for (const Start &c : cases) {
    SCOPED_TRACE(c.why);
    // Only the contents go; the directories stay, as spooldir and KYTDIR still name them.
    for (const fs::path &d : {fs::path(spool.path()), fs::path(kytdir.path())}) {
      for (const auto &e : fs::directory_iterator(d)) fs::remove_all(e.path());
    }
    configure(c.server_cfg);
    if (c.before) c.before(this);
    seqno_start = c.start_value;
    globalprofile_schema = c.schema_version;
    // Drops whatever the preparation logged, so the comparison below covers the start, the ids and
    // the shutdown.
    logged();
    // The general log keeps growing from row to row. Its earlier content is cut off below,
    // otherwise a line from a previous row could satisfy this one.
    const std::string general_before = log.content("general");
    ASSERT_EQ(start(), c.want_init);
    std::vector<int64_t> ids;
    // A refused row lists no ids, so nothing is asked of a generator that did not start.
    for (size_t i = 0; i < c.want_ids.size(); i++) {
      int64_t id = 0;
      char text[SEQNO_IDTEXT_SIZE];
      ASSERT_EQ(xgetseqno(&id, text), 0);
      ids.push_back(id);
      const std::string decimal = std::to_string(id);
      if (c.want_uuid) {
        // 32 hexadecimal digits and four hyphens make 36. In the 8-4-4-4-12 layout the version
        // digit stands at index 8+1+4+1 = 14.
        EXPECT_EQ(std::strlen(text), 36u) << text;
        EXPECT_EQ(std::string(text).find_first_not_of("0123456789abcdef-"), std::string::npos);
        EXPECT_EQ(text[14], '4') << "a random UUID: " << text;
      } else {
        EXPECT_EQ(std::string(text), decimal);
      }
    }
    EXPECT_EQ(ids, c.want_ids);
    if (!c.want_seqno2.empty()) {
      // Read while the generator is still running, so this is the mark an issued id relied on.
      // Marks go over the start of the file without cutting it: 43 and a line feed written over
      // 5000000000000041 leave 0000000000041 behind, and 2 with a line feed over abc leaves the c.
      EXPECT_EQ(read_file(in_spool("seqno2")), c.want_seqno2);
    }
    // The row's check comes after this, because it may open a store with another process, and an
    // older store that is still in use ends up with the last id issued.
    qe_seqno_shutdown();
    const std::vector<std::string> got = logged();
    // Comparing the number of messages first makes an unexpected warning fail the row and keeps
    // the index into want_logged in range.
    ASSERT_EQ(got.size(), c.want_logged.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); i++) {
      const std::string &want = c.want_logged[i];
      if (!want.empty() && want.back() == '*') {
        EXPECT_EQ(got[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << got[i];
      } else {
        EXPECT_EQ(got[i], want);
      }
    }
    if (!c.want_info.empty()) {
      EXPECT_NE(log.content("general")
                    .substr(general_before.size())
                    .find("qe_seqno_init: " + c.want_info),
                std::string::npos);
    }
    if (c.check) c.check(this);
  }
}

// When seqno2 cannot be opened an older store takes the marks, and the next start reads them from
// there: each mark is on the disk before an id of its window goes out (an operating-system crash
// would otherwise give those ids again), with one sync per window of IDWINDOW ids, not per id.
TEST_F(Ids, MarksInAnOlderStoreAreSyncedOncePerWindow) {
  struct Row {
    const char *why;
    backend_t backend;
    std::function<void(Ids *)> make;
    std::string synced;  // path prefix, in the spool directory, of the store's synced files
    int64_t first;
  } rows[] = {
      {"LevelDB", BACKEND_LEVELDB, [](Ids *t) { t->make_ldb("500"); }, "leveldb/seqno/", 501},
      {"Tokyo Cabinet", BACKEND_TC, [](Ids *t) { t->make_tc("bc02000000000000"); }, "seqno.hdb",
       701},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    for (const auto &e : fs::directory_iterator(spool.path())) fs::remove_all(e.path());
    configure("IDWINDOW=5\n");
    // Blocks seqno2 as in the table above, so the older store made next has to take the marks.
    fs::create_directory(in_spool("seqno2"));
    r.make(this);
    ASSERT_EQ(start(r.backend), 0);
    // The wrapper records resolved paths, so a temporary directory reached through a symbolic link
    // would match nothing without fs::canonical.
    const std::string prefix = fs::canonical(spool.path()).string() + "/" + r.synced;
    // Noted after the start, so syncs made while opening the store are not counted.
    const int before = syncs_under(prefix);
    // Twelve ids cross two window borders. With integer division (k - 1) / 5 + 1 gives 1 for the
    // ids 1 to 5, 2 for 6 to 10 and 3 for 11 and 12.
    for (int k = 1; k <= 12; k++) {
      int64_t id = 0;
      ASSERT_EQ(xgetseqno(&id, nullptr), 0);
      EXPECT_EQ(id, r.first + k - 1);
      // Marks at the 1st, 6th and 11th id: each synced by the time its first id is out.
      EXPECT_EQ(syncs_under(prefix) - before, (k - 1) / 5 + 1) << "after id " << id;
    }
    qe_seqno_shutdown();
    logged();
  }
}

// seqno2 itself: each mark is synced before the first id of its window goes out, once per window
// of IDWINDOW ids, not per id (a sync per id would cap a road at a few hundred ids a second).
TEST_F(Ids, MarksInSeqno2AreSyncedOncePerWindow) {
  configure("IDWINDOW=5\n");
  ASSERT_EQ(start(), 0);
  const std::string file = fs::canonical(spool.path()).string() + "/seqno2";
  const int before = syncs_under(file);
  // The marks are 6, 11 and 16, written before the ids 1, 6 and 11. The last stays in the file
  // after the shutdown, although the counter stopped at 12.
  for (int k = 1; k <= 12; k++) {
    int64_t id = 0;
    ASSERT_EQ(xgetseqno(&id, nullptr), 0);
    EXPECT_EQ(id, k);
    EXPECT_EQ(syncs_under(file) - before, (k - 1) / 5 + 1) << "after id " << id;
  }
  qe_seqno_shutdown();
  EXPECT_EQ(read_file(in_spool("seqno2")), "16\n");
}

// IDWINDOW 100: one mark per hundred ids, and a restart continues above the mark.
TEST_F(Ids, WindowAndRestart) {
  configure("IDWINDOW=100\n");
  // Both texts searched for below are debug lines, so the level is raised before the start and put
  // back once the log has been read.
  log_setlevels_fromcmd(XLOG_DEBUG2);
  ASSERT_EQ(start(), 0);
  int64_t id = 0;
  char text[SEQNO_IDTEXT_SIZE];
  EXPECT_EQ(xgetseqno(&id, text), 0);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(read_file(in_spool("seqno2")), "101\n");
  EXPECT_EQ(qe_seqno_mark(), 101);
  // Id 1 already reserved the window by writing 101, so the other 99 ids leave the file alone. Id
  // 101 is the first to need a new mark, 201.
  for (int64_t want = 2; want <= 100; want++) ASSERT_EQ(getseqno2(), want);
  EXPECT_EQ(read_file(in_spool("seqno2")), "101\n") << "ids 1 to 100 write one mark";
  EXPECT_EQ(getseqno2(), 101);
  EXPECT_EQ(read_file(in_spool("seqno2")), "201\n");
  qe_seqno_shutdown();
  const std::string debug = log.content("debug");
  log_setlevels_fromcmd(XLOG_INFO);
  EXPECT_NE(debug.find("qe_seqno_init: next sequence no is 1 / 0x0001 for node 0\n"),
            std::string::npos);
  EXPECT_NE(debug.find("xgetseqno: return id 1 / `1'\n"), std::string::npos);

  // Without the file the counter begins at 1 again, which makes the numbers of the restart easy to
  // follow.
  fs::remove(in_spool("seqno2"));
  ASSERT_EQ(start(), 0);
  // 57 ids use part of the window, and the mark stays at 101. The next start treats 101 as used
  // and issues 102, so 58 to 101 are never given out.
  for (int64_t want = 1; want <= 57; want++) ASSERT_EQ(getseqno2(), want);
  qe_seqno_shutdown();
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(getseqno2(), 102) << "the reserved ids up to the mark are skipped";
  qe_seqno_shutdown();
  EXPECT_EQ(getseqno2(), -1) << "no ids once shut down";
  EXPECT_EQ(logged(), std::vector<std::string>{"getseqno2: the id generator is not running\n"});
}

// A child issuing ids is killed at random points; every id it reported must stay below the ids
// of the next start.
TEST_F(Ids, KilledIssuerNeverReusesIds) {
  // The seed comes from the clock and is shown on failure. It fixes the sleeping times, but not
  // how far the child gets in them.
  const unsigned seed =
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Carried over all rounds, as seqno2 is: no id of a later round may fall to or below one seen
  // earlier.
  int64_t highest = 0;
  for (int round = 0; round < 6; round++) {
    configure(round % 2 ? "IDWINDOW=7\n" : "");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      // _exit ends the child without running destructors or the fixture's TearDown, which would
      // remove directories the parent still uses.
      if (start() != 0) _exit(2);
      for (;;) {
        int64_t id = 0;
        if (xgetseqno(&id, nullptr) != 0) _exit(3);
        // Writes this small go into a pipe whole, so the parent never finds half an id. The id is
        // reported after it was issued, so a kill in between can lose a report but not invent one.
        if (write(fds[1], &id, sizeof id) != sizeof id) _exit(4);
      }
    }
    // The parent's copy of the write end must be closed, or the read loop would never see the end
    // of the pipe after the child's death.
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 30000));
    kill(pid, SIGKILL);
    // What the child wrote before the kill stays in the pipe and can still be read.
    std::vector<int64_t> reported;
    int64_t id;
    while (read(fds[0], &id, sizeof id) == sizeof id) reported.push_back(id);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    for (int64_t r : reported) {
      EXPECT_GT(r, highest);
      highest = std::max(highest, r);
    }
    ASSERT_EQ(start(), 0);
    const int64_t next = getseqno2();
    EXPECT_GT(next, highest) << "after " << reported.size() << " ids in round " << round;
    // This id was issued as well, so the next round has to stay above it.
    highest = next;
    qe_seqno_shutdown();
  }
}

// seqno2 on a full file system: the mark cannot be written, so no id goes out, and none is
// handed out twice once there is room again. Runs in a child with its own mount namespace.
TEST_F(Ids, FullFileSystem) {
  configure("");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    std::string report;
    // The tiny file system covers the spool directory in the child alone, so the parent's view and
    // the other tests are untouched.
    const std::string error = kyt::test::tiny_tmpfs(spool.path(), "16k");
    if (!error.empty()) {
      report = "SKIP " + error;
    } else {
      // Fill the file system.
      FILE *filler = std::fopen(in_spool("filler").c_str(), "w");
      // Each block is flushed at once, because a full file system shows itself when the data
      // leaves the stdio buffer.
      std::string block(4096, 'x');
      while (filler && std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
             std::fflush(filler) == 0) {
      }
      if (filler) std::fclose(filler);
      logged();
      report += "init " + std::to_string(start()) + "\n";
      int64_t id = 0;
      report += "full " + std::to_string(xgetseqno(&id, nullptr)) + "\n";
      for (const std::string &line : logged()) report += "logged " + line;
      // Removing the filler makes room while the same generator keeps running, so the next call
      // shows whether the failed attempt used up an id.
      unlink(in_spool("filler").c_str());
      const int room = xgetseqno(&id, nullptr);
      report += "room " + std::to_string(room) + " id " + std::to_string(id) + "\n";
      qe_seqno_shutdown();
      const int restarted = start();
      report +=
          "restart " + std::to_string(restarted) + " id " + std::to_string(getseqno2()) + "\n";
      qe_seqno_shutdown();
    }
    // A failed assertion in the child would not reach the parent's test result, so the child sends
    // its findings as text and the parent compares them.
    if (write(fds[1], report.data(), report.size()) < 0) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (report.rfind("SKIP ", 0) == 0) {
    if (kyt::test::running_in_ci()) FAIL() << report;
    GTEST_SKIP() << report;
  }
  // The start succeeds on the full file system and the first id fails. With room again the id is
  // 1, so the failure consumed none. Its mark is 2, which the restart takes as used, hence 3.
  EXPECT_EQ(report,
            "init 0\n"
            "full -1\n"
            "logged getseqno2: could not write `" +
                in_spool("seqno2") +
                "': No space left on device\n"
                "room 0 id 1\n"
                "restart 0 id 3\n");
}

// Eight threads issuing ids at once: all distinct, the mark on disk is above each id before the
// id is handed out, and each window's mark is written once (most ids are taken without the
// generator's lock, which a thread writing the next mark must not lose its own id to).
TEST_F(Ids, ConcurrentIssuers) {
  configure("IDWINDOW=16\n");
  ASSERT_EQ(start(), 0);
  const std::string file = fs::canonical(spool.path()).string() + "/seqno2";
  const int syncs_before = syncs_under(file);
  // 8 threads times 400 ids are 3200 ids, or exactly 200 windows of 16.
  constexpr int kThreads = 8, kEach = 400;
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::atomic<int> below_mark{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        int64_t id = 0;
        char text[SEQNO_IDTEXT_SIZE];
        // Leaving the loop early makes this thread's list too short, which the size check after
        // the join reports.
        if (xgetseqno(&id, text) != 0 || std::to_string(id) != text) break;
        if (qe_seqno_mark() <= id) below_mark++;
        // The outer vector has its full size before the threads start and each thread appends to
        // its own element, so no lock is needed.
        ids[t].push_back(id);
      }
    });
  }
  for (std::thread &th : threads) th.join();
  std::set<int64_t> all;
  for (const auto &v : ids) {
    EXPECT_EQ(v.size(), static_cast<size_t>(kEach));
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(v.begin(), v.end());
  }
  // A set drops duplicates, so 3200 distinct values between 1 and 3200 mean that no id was
  // repeated and none left out.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
  EXPECT_EQ(below_mark.load(), 0);
  const int64_t on_disk = std::stoll(read_file(in_spool("seqno2")));
  EXPECT_GT(on_disk, *all.rbegin());
  EXPECT_EQ(on_disk, qe_seqno_mark());
  // 3200 / 16 = 200 syncs. More would mean that two threads wrote marks for the same window.
  EXPECT_EQ(syncs_under(file) - syncs_before, kThreads * kEach / 16) << "one mark per window";
}

}  // namespace
