// The legacy spool tree (directory records, the start-up walk, the daily clean-up on a clock the
// test moves), the legacy line readers, and kyt.xml: a file written by the queue-entry export,
// the SAT export and the element writers, checked by xmllint and imported into fresh stores;
// the importer's cases, and documents it must refuse whole.
#include "server/spooltree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorqueue.h"
#include "connector/connectortype.h"
#include "connector/queue.h"
#include "foundation/list.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dirinfo.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "message/storage.h"
#include "policy/dlr-db.h"
#include "policy/dlrtype.h"
#include "policy/kwsession-db.h"
#include "policy/kwsession.h"
#include "policy/sat-db.h"
#include "policy/storage2.h"
#include "support/loopback.h"
#include "support/storefiles.h"

namespace fs = std::filesystem;
using kyt::test::read_file;
using kyt::test::write_file;

namespace {

constexpr time_t kDay = 86400;

// Sets access and modification time alike. AT_SYMLINK_NOFOLLOW makes it act on a link itself, not
// on its target. The ASSERT returns only from this helper, so after a failure the calling test
// still runs on.
void set_mtime(const std::string &path, time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string text(const QE *qe, int key) {
  int len = 0;
  const char *t = qe_option_get2(qe, key, &len);
  return t ? std::string(t, static_cast<size_t>(len)) : "<none>";
}

// The lambda captures nothing, so it converts to a plain function pointer and the vector travels
// through the void pointer. The pointers returned are borrowed: read them before orphans_flush is
// called.
std::vector<QE *> orphans() {
  std::vector<QE *> out;
  orphans_foreach([](QE *qe, void *arg) { static_cast<std::vector<QE *> *>(arg)->push_back(qe); },
                  &out, 1);
  return out;
}

// Base of the fixtures here that need a spool. Each test gets its own spool state and leaves the
// global lists, caches and directory records cleared for the next one.
class Persist : public kyt::test::SpoolTest {
 protected:
  // Runs once for each suite built on this fixture, the derived ones included, and is paired each
  // time with the shutdown below.
  static void SetUpTestSuite() {
    list_register_defaults();
    dorv_init_options();
  }
  static void TearDownTestSuite() { dorv_options_shutdown(); }
  // The base class goes first because it provides the spool the rest relies on. Clean-up does
  // nothing while persistfiles is 0, and it passes at most once a day, so the reset keeps an
  // earlier test's pass from holding back the first one here.
  void SetUp() override {
    kyt::test::SpoolTest::SetUp();
    persistfiles = 1;
    dirinfo_init();
    persist_cleanup_reset();
  }
  // Queues are emptied before the connectors they hang from are cleared, and the base class comes
  // last, the reverse of SetUp.
  void TearDown() override {
    queues_flush(0);
    connectors_clear();
    dlr_cache_clear();
    kwsessions_clear();
    satpools_free();
    dirinfo_clear();
    kyt::test::SpoolTest::TearDown();
  }
  // Takes a path relative to the spool and returns the full one. Missing parents are made too, and
  // a directory that already exists is no error.
  std::string mkdirs(const std::string &rel) {
    fs::create_directories(path(rel));
    return path(rel);
  }
};

// ---------------------------------------------------------------------------------------------
// Directory records

TEST_F(Persist, DirectoryRecords) {
  dirinfo_t *qe = dirinfo_find(DIRINFO_BASE_QE);
  ASSERT_NE(qe, nullptr);
  EXPECT_EQ(dirinfo_find(7), nullptr);
  // Numbered names take their slot; other names, numbers outside 0 to 255 included, are named
  // children found again by name.
  dirinfo_t *seven = dirinfo_getchild(qe, "007");
  EXPECT_EQ(seven->index, 7);
  EXPECT_EQ(dirinfo_getchild(qe, "7"), seven);
  // The names probe the edge of the numbered range: 256 is one past the last slot, -1 is below the
  // first, and 1e3 starts with a digit but is not a plain number.
  for (const char *name : {"256", "-1", "pool", "1e3"}) {
    dirinfo_t *c = dirinfo_getchild(qe, name);
    EXPECT_EQ(c->index, -1) << name;
    EXPECT_EQ(dirinfo_getchild(qe, name), c) << name;
    EXPECT_EQ(dirinfo_get_parent(c), qe);
  }
  // Asked after the named children exist: had one of them, with its index of -1, been put in slot
  // 0, this lookup would return that record instead of a new one with index 0.
  EXPECT_EQ(dirinfo_getchild(qe, "0")->index, 0) << "a named child does not take slot 0";

  // New files go to the first leaf with room, directories made as needed; a full leaf sends the
  // next file to the following one.
  kyt::Vbuf out;
  dirinfo_t *leaf = dirinfo_getfilename2(spooldir, DIRINFO_BASE_KWSESSION, "kwsession", 42, nullptr,
                                         out.get(), false);
  EXPECT_EQ(leaf, nullptr) << "without create a missing directory gives none";
  leaf = dirinfo_getfilename2(spooldir, DIRINFO_BASE_KWSESSION, "kwsession", 42, nullptr, out.get(),
                              true);
  ASSERT_NE(leaf, nullptr);
  // The number 42 is padded to eight digits in the file name, and the three directory levels each
  // start at 000.
  EXPECT_EQ(out.str(), path("kwsession/000/000/000/kwsession-00000042.dat"));
  EXPECT_TRUE(fs::is_directory(path("kwsession/000/000/000")));
  // The count rises when a name is handed out: no file has been written yet.
  EXPECT_EQ(leaf->count, 1);
  // Setting the count by hand makes the leaf full without creating any files. The next name must
  // then come from 001, and with a text given the name uses "abc" in place of the number.
  leaf->count = DIRINFO_MAXCOUNT;
  dirinfo_getfilename2(spooldir, DIRINFO_BASE_KWSESSION, "kwsession", 0, "abc", out.get(), true);
  EXPECT_EQ(out.str(), path("kwsession/000/000/001/kwsession-abc.dat"));

  // Unlinking counts down only what was deleted, never below 0, and follows no link.
  write_file(path("kwsession/000/000/001/kwsession-abc.dat"), "x");
  // The link points back to the top of this same tree, so deleting through it would take
  // kwsession/000 along, which is checked below.
  fs::create_symlink(path("kwsession"), path("kwsession/000/000/001/link"));
  dirinfo_t *second = dirinfo_getchild(
      dirinfo_getchild(dirinfo_getchild(dirinfo_find(DIRINFO_BASE_KWSESSION), "000"), "000"),
      "001");
  // This 1 comes from the name handed out above; write_file does not touch the records.
  EXPECT_EQ(second->count, 1);
  // Traced: the real file takes the count from 1 to 0, the missing one changes nothing, and the
  // link is removed while the count stays at 0 instead of going to -1.
  dirinfo_unlink(second, path("kwsession/000/000/001/kwsession-abc.dat").c_str());
  dirinfo_unlink(second, path("kwsession/000/000/001/missing.dat").c_str());
  dirinfo_unlink(second, path("kwsession/000/000/001/link").c_str());
  EXPECT_EQ(second->count, 0);
  EXPECT_TRUE(fs::is_directory(path("kwsession/000")));
  // symlink_status looks at the link itself, so this shows that the link is gone, while the line
  // before shows that its target is not.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("kwsession/000/000/001/link"))));
}

// ---------------------------------------------------------------------------------------------
// Start-up walk

TEST_F(Persist, LoadsTheTree) {
  connector_t *smsc1 = connector_create("smsc1");
  connector_option_add(smsc1, DORV_KEY_ROUTE, "smsc1");  // where its entries are routed again
  connector_add(smsc1);
  const std::string leaf = mkdirs("qe/000/000/000");
  // Each line is an option key, a tab and the value. The value of key 16 is in hexadecimal: 48 65
  // 6C 6C 6F is the "Hello" expected below.
  write_file(leaf + "/qe-00000001.dat", "2\t4670000001\n8\t4555\n59\tsmsc1\n16\t48656C6C6F\n");
  const std::string other = mkdirs("qe/000/000/001");
  write_file(other + "/body-00000001.dat", "16\t4142\n");
  mkdirs("leveldb/qe");
  write_file(path("leveldb/qe/qe-00000002.dat"), "2\t1\n8\t2\n");
  write_file(path("qe-00000003.dat"), "2\t1\n8\t2\n");  // directly in the spool: not ours
  // A link out of the spool is not followed.
  kyt::test::TempDir outside;
  write_file(outside.file("qe-00000004.dat"), "2\t1\n8\t2\n");
  fs::create_symlink(outside.path(), path("qe/000/link"));

  persist_load();

  EXPECT_FALSE(fs::exists(leaf + "/qe-00000001.dat")) << "a loaded file is deleted";
  connector_t *c = connector_getbyname("smsc1");
  std::vector<std::string> messages;
  // The queues are a tree whose items are lists of entries, hence two nested walks. The outer
  // callback hands its own argument on to the inner one, so both reach the same vector.
  tree_foreach(
      c->queues,
      [](void *queue, void *arg) {
        list_foreach(
            static_cast<list_t *>(queue),
            [](void *qe, void *a) {
              static_cast<std::vector<std::string> *>(a)->push_back(
                  text(static_cast<QE *>(qe), DORV_KEY_MESSAGE));
              return 0;
            },
            arg);
      },
      &messages);
  // Comparing the whole vector also shows that the entry was queued once and that no other file
  // ended up on this connector.
  EXPECT_EQ(messages, std::vector<std::string>{"Hello"});
  EXPECT_TRUE(orphans().empty()) << "nothing else was loaded";
  EXPECT_TRUE(fs::exists(other + "/body-00000001.dat")) << "a body file is skipped";
  dirinfo_t *qe = dirinfo_find(DIRINFO_BASE_QE);
  EXPECT_EQ(dirinfo_getchild(dirinfo_getchild(dirinfo_getchild(qe, "000"), "000"), "001")->count, 1)
      << "and counted";
  EXPECT_TRUE(fs::exists(path("leveldb/qe/qe-00000002.dat"))) << "leveldb is never entered";
  EXPECT_TRUE(fs::exists(path("qe-00000003.dat")));
  EXPECT_TRUE(fs::exists(outside.file("qe-00000004.dat")));
}

// ---------------------------------------------------------------------------------------------
// Clean-up

// On clocks at the real time: directories get their modification times from the file system.
class Cleanup : public Persist {
 protected:
  // Initialised when the test object is made, before SetUp runs, so the moved clock and every file
  // age in a test are measured from one moment.
  time_t start = std::time(nullptr);
  void SetUp() override {
    Persist::SetUp();
    log.set_time(start);
  }
  // A day later on both clocks: file ages and the once-a-day gate.
  void next_day() {
    log.advance(kDay);
    // The monotonic clock counts in finer units than seconds, hence the factor. Moving one clock
    // without the other would leave either the files too young or the daily gate closed.
    log.advance_monotonic(kDay * kyt::test::FakeClocks::kSecond);
  }
};

TEST_F(Cleanup, OldFilesAndEmptyDirectoriesOneLevelPerDay) {
  const std::string leaf = mkdirs("qe/000/000/000");
  const std::string busy = mkdirs("qe/000/000/001");
  write_file(busy + "/qe-old.dat", "x");
  // Eleven days is past the limit for qe files. For dlr_in the files below bracket the limit
  // instead: 30 days stays and 32 days goes.
  set_mtime(busy + "/qe-old.dat", start - 11 * kDay);
  write_file(busy + "/qe-new.dat", "x");
  write_file(path("qe/qe-direct.dat"), "x");  // directly in a base directory: never cleaned
  set_mtime(path("qe/qe-direct.dat"), start - 11 * kDay);
  mkdirs("dlr_in/000");
  write_file(path("dlr_in/000/dlr-30days.dat"), "x");
  set_mtime(path("dlr_in/000/dlr-30days.dat"), start - 30 * kDay);
  write_file(path("dlr_in/000/dlr-32days.dat"), "x");
  set_mtime(path("dlr_in/000/dlr-32days.dat"), start - 32 * kDay);
  // A link to a directory of old files outside the spool, and a base directory that is a link.
  kyt::test::TempDir outside;
  write_file(outside.file("qe-ancient.dat"), "x");
  set_mtime(outside.file("qe-ancient.dat"), start - 100 * kDay);
  fs::create_symlink(outside.path(), path("qe/000/elsewhere"));
  fs::create_symlink(outside.path(), path("trans"));
  // This has to come after all files and links are made, because adding an entry to a directory
  // renews its modification time. Two hours puts each of the four past the one-hour limit, so
  // whatever keeps one of them is not its age.
  for (const std::string &d : {leaf, busy, path("qe/000/000"), path("qe/000")}) {
    set_mtime(d, start - 2 * 3600);
  }

  // First pass: the gate is open, so old files and the one empty leaf go together.
  persist_cleanup();
  EXPECT_FALSE(fs::exists(busy + "/qe-old.dat"));
  EXPECT_TRUE(fs::exists(busy + "/qe-new.dat"));
  EXPECT_TRUE(fs::exists(path("qe/qe-direct.dat")));
  EXPECT_TRUE(fs::exists(path("dlr_in/000/dlr-30days.dat")));
  EXPECT_FALSE(fs::exists(path("dlr_in/000/dlr-32days.dat")));
  EXPECT_FALSE(fs::exists(leaf)) << "an empty directory unchanged for an hour goes";
  EXPECT_TRUE(fs::exists(path("qe/000/000"))) << "its parent was not empty in this pass";
  EXPECT_TRUE(fs::exists(outside.file("qe-ancient.dat")));
  EXPECT_TRUE(fs::exists(fs::symlink_status(path("qe/000/elsewhere"))));

  // Within the day nothing happens, however old the files.
  fs::remove(busy + "/qe-new.dat");
  write_file(busy + "/qe-later.dat", "x");
  set_mtime(busy + "/qe-later.dat", start - 11 * kDay);
  // Stops ten seconds short of a full day. The ten seconds added further down make it exactly one
  // day, which is enough to open the gate.
  log.advance(kDay - 10);
  log.advance_monotonic((kDay - 10) * kyt::test::FakeClocks::kSecond);
  persist_cleanup();
  EXPECT_TRUE(fs::exists(busy + "/qe-later.dat"));

  // Then one level per pass: the file, then its directory, then the next level up.
  log.advance(10);
  log.advance_monotonic(10 * kyt::test::FakeClocks::kSecond);
  // New directory times come from the real file system and stay near start, while the moved clock
  // is now a day ahead, so busy already looks older than an hour. It stays because it still held a
  // file when this pass came to it.
  persist_cleanup();
  EXPECT_FALSE(fs::exists(busy + "/qe-later.dat"));
  EXPECT_TRUE(fs::exists(busy));
  next_day();
  persist_cleanup();
  EXPECT_FALSE(fs::exists(busy));
  EXPECT_TRUE(fs::exists(path("qe/000/000")));
  next_day();
  persist_cleanup();
  EXPECT_FALSE(fs::exists(path("qe/000/000")));
  EXPECT_TRUE(fs::exists(path("qe/000"))) << "the link keeps it";
  EXPECT_TRUE(fs::exists(outside.file("qe-ancient.dat")));

  // PERSISTFILES off: never.
  mkdirs("dlr_in/000");
  write_file(path("dlr_in/000/dlr-old.dat"), "x");
  set_mtime(path("dlr_in/000/dlr-old.dat"), start - 100 * kDay);
  // The day is moved on first so that the gate is open and the persistfiles setting alone decides
  // the outcome.
  next_day();
  persistfiles = 0;
  persist_cleanup();
  EXPECT_TRUE(fs::exists(path("dlr_in/000/dlr-old.dat")));
}

// Another file system mounted in the spool is not entered: its old files stay. Runs in a child
// with a mount namespace of its own.
TEST_F(Cleanup, AnotherFileSystemIsNotEntered) {
  const std::string mount = mkdirs("qe/000/mnt");
  // The child reports through this pipe, since a check that failed in the child would not be seen
  // by the test framework in the parent.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // Returns an empty text when the mount worked, and otherwise the reason, which the parent
    // turns into a skip.
    std::string report = kyt::test::tiny_tmpfs(mount, "1m");
    if (!report.empty()) {
      report = "SKIP " + report;
    } else {
      // Written after the mount, so the file lies on the new file system and not in the directory
      // underneath it. At 100 days it would be deleted if the pass went in.
      write_file(mount + "/qe-old.dat", "x");
      set_mtime(mount + "/qe-old.dat", start - 100 * kDay);
      persist_cleanup();
      report = fs::exists(mount + "/qe-old.dat") ? "kept" : "removed";
    }
    if (write(fds[1], report.data(), report.size()) < 0) _exit(1);
    // _exit leaves without running destructors or exit handlers, so the child neither tears down
    // the fixture nor reports a test result of its own.
    _exit(0);
  }
  // The parent has to close its copy of the write end: as long as one is open, read never returns
  // 0 and the loop below would wait forever.
  close(fds[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is read to its end, so the child cannot be stuck writing while
  // the parent waits for it.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (report.rfind("SKIP ", 0) == 0) {
    // On a CI machine a mount that cannot be made is a failure, so that this check does not
    // silently stop running there.
    if (kyt::test::running_in_ci()) FAIL() << report;
    GTEST_SKIP() << report;
  }
  EXPECT_EQ(report, "kept");
}

// ---------------------------------------------------------------------------------------------
// Legacy line readers

TEST(PersistLines, Readers) {
  const struct {
    const char *line, *key;
    const char *string;  // what persist_parsestring reads; NULL: nothing
    long long number;    // what persist_parsetime reads; -1: nothing
    const char *why;
  } cases[] = {
      {"sat: 4670000100", "sat", "4670000100", 4670000100LL, "a text, or a number"},
      {"expire: 0x10", "expire", "0x10", 16, "hexadecimal"},
      {"expire: 010", "expire", "010", 8, "octal"},
      {"expire:x42", "expire", nullptr, 42, "the character after the colon is not looked at"},
      {"expire: -5", "expire", "-5", -1, "a number must start with a digit"},
      {"expire:", "expire", nullptr, -1, "nothing after the colon"},
      {"expires: 5", "expire", nullptr, -1, "another key"},
      {"route: ", "route", "", -1, "an empty text"},
  };
  // Each line goes through all three readers. They differ on "expire:x42": the text reader wants a
  // space after the colon, while the number readers skip one character whatever it is and read 42.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    // The starting value shows that a reader which returns 0 leaves its output alone.
    kyt::Vbuf s("untouched");
    EXPECT_EQ(persist_parsestring(c.line, c.key, s.get()), c.string ? 1 : 0);
    EXPECT_EQ(s.str(), c.string ? c.string : "untouched");
    // Starting at -1 lets one comparison serve both outcomes: a reader that finds nothing must
    // leave the -1, which is also the table's mark for nothing.
    time_t t = -1;
    int i = -1;
    EXPECT_EQ(persist_parsetime(c.line, c.key, &t), c.number != -1 ? 1 : 0);
    EXPECT_EQ(static_cast<long long>(t), c.number);
    EXPECT_EQ(persist_parseint(c.line, c.key, &i), c.number != -1 ? 1 : 0);
  }
}

// ---------------------------------------------------------------------------------------------
// kyt.xml

// A delivery report, a keyword session and their records as the exporters of their owners write
// them with the element writers.
dlr_t *report(time_t now) {
  dlr_t *d = dlr_create();
  d->id = xstrdup("3000000000000001");
  d->status = 1;
  // The leveldb mark stands for the exporting server's store. The import must drop it, and the
  // expected flags further down leave it out.
  d->flags = DLR_FLAG_FINAL | DLR_FLAG_STORED_LEVELDB;
  d->created = now - 10;
  d->expires = now + 3 * kDay;
  d->submitted = 4102444800;  // beyond 2038
  d->sourceaddr = xstrdup("4670000001");
  vbuf_append(&d->sourceaddrin->address, "070000001");
  d->sourceaddrin->ton = 1;
  d->sourceaddrin->npi = 1;
  d->destaddr = xstrdup("46701234567");
  vbuf_append(&d->destaddrin->address, "0701234567");
  d->keyword = xstrdup("00abc");
  d->connectorname = xstrdup("smsc1");
  d->xusername = xstrdup("al<i>ce & \"bob\"");
  // The escape ends at the w, which is no hexadecimal digit, so this is a single 0x01 byte between
  // "arg" and "with".
  d->pluginarg = xstrdup("arg\x01with control");
  // Has to follow the keyword assignment, since it derives its value from that field.
  dlr_set_keyword_without_0(d);
  return d;
}

// Values are passed raw, as the element writers do the escaping: xusername holds <, & and quotes,
// and xmllint must still accept the file. Fields that report() leaves unset go through the writers
// as well.
void write_dlr(vbuf_t *b, const dlr_t *d) {
  vbuf_append(b, "<dlr>\n");
  persist_appendxml_string(b, "id", d->id);
  persist_appendxml_int(b, "status", d->status);
  persist_appendxml_int(b, "flags", d->flags);
  persist_appendxml_time(b, "created", d->created);
  persist_appendxml_time(b, "expires", d->expires);
  persist_appendxml_time(b, "expired", d->expired);
  persist_appendxml_time(b, "submitted", d->submitted);
  persist_appendxml_time(b, "donets", d->donets);
  persist_appendxml_string(b, "sourceaddr", d->sourceaddr);
  persist_appendxml_vbuf(b, "sourceaddrin", &d->sourceaddrin->address);
  persist_appendxml_int(b, "sourceaddrton", d->sourceaddrin->ton);
  persist_appendxml_int(b, "sourceaddrnpi", d->sourceaddrin->npi);
  persist_appendxml_string(b, "destaddr", d->destaddr);
  persist_appendxml_vbuf(b, "destaddrin", &d->destaddrin->address);
  persist_appendxml_string(b, "keyword", d->keyword);
  persist_appendxml_string(b, "connectorname", d->connectorname);
  persist_appendxml_string(b, "xusername", d->xusername);
  persist_appendxml_string(b, "pluginarg", d->pluginarg);
  vbuf_append(b, "</dlr>\n");
}

// The out element is a fixed "smsc1" that the session itself does not hold, so a test comparing
// the result has to add the same out to its own session first.
void write_kwsession(vbuf_t *b, const kwsession_t *s) {
  vbuf_append(b, "<keywordsession>\n");
  persist_appendxml_int(b, "lifetime", s->lifetime);
  persist_appendxml_time(b, "expires", s->expires);
  persist_appendxml_vbuf(b, "sourceaddr", &s->sourceaddr);
  persist_appendxml_vbuf(b, "destaddr", &s->destaddr);
  persist_appendxml_vbuf(b, "username", &s->target->username);
  persist_appendxml_string(b, "out", "smsc1");
  for (int i = 0; i < pbuf_size(s->target->options); i++) {
    auto o = static_cast<const dorv_option_t *>(pbuf_getat(s->target->options, i));
    vbuf_append(b, " <set>\n");
    persist_appendxml_int(b, "key", o->key);
    // Hexadecimal because an option value may be any bytes: the test uses 0x01 0x02, which XML
    // text cannot carry.
    persist_appendxml_vbuf_hex(b, "value", &o->vbuf);
    vbuf_append(b, " </set>\n");
  }
  vbuf_append(b, "</keywordsession>\n");
}

// The stored entries as the export prints them, one record per element, sorted.
std::multiset<std::string> exported_qe() {
  char *out = nullptr;
  size_t len = 0;
  // The buffer and its length are only dependable once the stream is flushed or closed, so they
  // are read after fclose. The buffer then belongs to the caller, who frees it.
  FILE *fp = open_memstream(&out, &len);
  qe_export(fp);
  std::fclose(fp);
  const std::string xml(out, len);
  std::free(out);
  // Sorting makes the order of the export irrelevant, and a multiset still notices an entry that
  // was stored twice.
  std::multiset<std::string> records;
  // Each record runs from its <qe> up to, but not including, the closing tag. The search resumes
  // one character further on, so the same tag is not found again.
  for (size_t at = xml.find("<qe>"); at != std::string::npos; at = xml.find("<qe>", at + 1)) {
    records.insert(xml.substr(at, xml.find("</qe>", at) - at));
  }
  return records;
}

// A pool's translations as their stored records (without the uuid keys).
std::set<std::string> packed_translations(satpool_t *p) {
  std::set<std::string> out;
  // The lock is held for the whole walk, so the list and its entries cannot change while they are
  // being packed.
  kyt::MutexLock hold(p->lock);
  list_foreach(
      p->list_expires,
      [](void *item, void *a) {
        auto e = static_cast<satentry_t *>(item);
        kyt::Vbuf packed;
        storage_pack_sat(packed.get(), e, e->list->destaddr, "pool");
        static_cast<std::set<std::string> *>(a)->insert(packed.str());
        return 0;
      },
      &out);
  return out;
}

// Opening the stores is left to each test and not done in SetUp, because one test changes spooldir
// first and opens them several times.
class XmlImport : public Persist {
 protected:
  // Each backend is chosen before its store is initialised. A failed ASSERT leaves only this
  // helper, not the test that called it.
  void open_stores() {
    qe_db_setbackend(BACKEND_TC);
    ASSERT_EQ(qe_db_init(), 0);
    dlr_db_setbackend(BACKEND_TC);
    ASSERT_EQ(dlr_db_init(), 0);
    sat_db_setbackend(BACKEND_TC);
    ASSERT_EQ(sat_db_init(), 0);
    kwsession_db_setbackend(BACKEND_TC);
    ASSERT_EQ(kwsession_db_init(), 0);
  }
  void close_stores() {
    qe_db_shutdown();
    dlr_db_shutdown();
    sat_db_shutdown();
    kwsession_db_shutdown();
  }
  // The stores are closed before the base class clears the queues, caches and sessions in memory.
  void TearDown() override {
    close_stores();
    Persist::TearDown();
  }
  // Builds the same pool each time, so a test can free all pools and make it again. It must exist
  // before an import, since a translation of an unknown pool stops the import.
  satpool_t *pool() {
    satpool_t *p = satpool_create("pool");
    p->expire = 3600;
    for (const char *a : {"100", "101"}) pbuf_append(p->addresses, xstrdup(a));
    satpool_register(p);
    return p;
  }
  // Overwrites the previous kyt.xml, so each call imports just the text it is given. Returns the
  // importer's result, 0 or -1.
  int import(const std::string &xml) {
    write_file(path("kyt.xml"), xml);
    return persist_importxml_file(path("kyt.xml").c_str());
  }
};

// The whole road: records written by the queue-entry export (a custom option, control bytes),
// the SAT export and the element writers; xmllint accepts the file; imported into fresh stores
// every field comes back.
TEST_F(XmlImport, ExportedFileImportsIntoFreshStores) {
  connector_add(connector_create("smsc1"));
  const time_t now = xgetsecs2("test");
  kyt::test::TempDir first;
  // spooldir is an allocated string, so the old one is freed and a copy put in its place. This
  // comes before open_stores, so that the stores are made in the exporting server's own directory.
  ovk_free(spooldir);
  spooldir = xstrdup(first.path().c_str());
  open_stores();
  const char *texts[] = {"Hello", "bell\x07 and escape\x1b", "caf\xc3\xa9 <&> \"'"};
  for (int i = 0; i < 3; i++) {
    QE *qe = qe_create_at(now);
    const std::string id = "300000000000001" + std::to_string(i);
    qe_set_id_text(qe, id.c_str(), static_cast<int>(id.size()));
    qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000001");
    qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
    qe_option_add(qe, DORV_KEY_MESSAGE, texts[i]);
    qe_option_add(qe, DORV_KEY_CONNECTOR, "smsc1");
    qe_option_addint(qe, DORV_KEY_QPRIORITY, 1);
    // The lengths are given explicitly: "X-Campaign" has 10 characters, and the value has 12 with
    // its control byte counted as one.
    qe_option_add_custom(qe, "X-Campaign", 10, "spring\x01 sale", 12);
    qe_option_add(qe, DORV_KEY_BILLINGID, "tab\tand\x02");
    // Tries and hold time differ from entry to entry, so values mixed up between entries would
    // show in the comparison.
    qe->tries = i;
    qe->holduntil.tv_sec = now + i;
    ASSERT_EQ(qe_db_save(connector_getbyname("smsc1"), qe, nullptr), 0);
    qe_free2(qe, 0);
  }
  const std::multiset<std::string> entries = exported_qe();
  ASSERT_EQ(entries.size(), 3u);

  satpool_t *p = pool();
  kyt::Vbuf sender("4670000001");
  QE *msg = qe_create();
  qe_option_add(msg, DORV_KEY_USERNAME, "alice");
  qe_option_add(msg, DORV_KEY_ROUTESAT, "back\x02route");
  ASSERT_EQ(sat_db_create(nullptr, msg, p, sender.get(), "46701234567", "46701234567", nullptr), 0);
  qe_free(msg);
  {
    kyt::MutexLock hold(p->lock);
    // The callback matches whatever it is given, so the search returns the first translation, the
    // one just created.
    auto e = static_cast<satentry_t *>(list_search(
        p->list_expires, [](void *, void *) { return 1; }, nullptr));
    vbuf_append(&e->destaddr, "4555");
    // Eight bytes: "Hi", a NUL and "there". The length has to be passed, as the NUL would
    // otherwise end the text after two.
    e->origmessage = vbuf_createbuf2("Hi\0there", 8);
    e->subject = vbuf_createbuf("Re: <subject>");
  }
  dlr_t *d = report(now);
  kwsession_t *s = kwsession_create("4670000001", "4555");
  s->lifetime = 600;
  s->expires = now + 600;
  s->target = routetarget_create();
  vbuf_append(&s->target->username, "alice");
  routetarget_addoption0(s->target, dorv_option_create_string(DORV_KEY_ROUTE, "r1\n", 3));
  routetarget_addoption0(s->target, dorv_option_create_string(250, "\x01\x02", 2));

  kyt::Vbuf xml("<kyt>\n");
  char *text = nullptr;
  size_t len = 0;
  // Both exports write to one stream one after the other, so their records land in a single text
  // that goes between the kyt tags.
  FILE *fp = open_memstream(&text, &len);
  qe_export(fp);
  satarg_t arg{};
  arg.format = 1;
  arg.fp = fp;
  sat_db_persist(&arg);
  std::fclose(fp);
  xml.append(std::string_view(text, len));
  std::free(text);
  write_dlr(xml.get(), d);
  write_kwsession(xml.get(), s);
  xml.append("</kyt>\n");
  // The plain string writer can only warn and leave the byte out. The queue entries above hold
  // control bytes too, yet they must come back complete.
  EXPECT_TRUE(has_line(logged(), "element `pluginarg' holds control bytes XML cannot carry"));
  // Taken after the fields were filled in above and before the pools are freed, as it reads the
  // pool in memory.
  const std::set<std::string> translations_before = packed_translations(p);
  close_stores();
  satpools_free();

  write_file(first.file("kyt.xml"), xml.str());
  const auto lint = kyt::test::run_process({"xmllint", "--noout", first.file("kyt.xml")});
  EXPECT_EQ(lint.status, 0) << lint.err << xml.str();

  // A fresh spool.
  ovk_free(spooldir);
  spooldir = xstrdup(spool.path().c_str());
  open_stores();
  p = pool();
  ASSERT_EQ(persist_importxml_file(first.file("kyt.xml").c_str()), 0);
  queues_flush(1);  // as the shutdown after an import does
  // Equal multisets mean that each entry came back once, with every exported field the same,
  // control bytes included.
  EXPECT_EQ(exported_qe(), entries);

  std::vector<std::string> dlrs;
  dlr_cache_foreach(
      [](dlr_t *r, void *a) {
        kyt::Vbuf packed;
        storage_pack_dlr(packed.get(), r);
        static_cast<std::vector<std::string> *>(a)->push_back(packed.str());
      },
      &dlrs);
  ovk_free(d->pluginarg);
  d->pluginarg = xstrdup("argwith control");  // the control byte is left out
  // The exporting server's store marks do not come along; this store sets its own.
  d->flags = DLR_FLAG_FINAL | DLR_FLAG_STORED | DLR_FLAG_STORED_TC;
  kyt::Vbuf want_dlr;
  // Comparing packed records checks all the fields a stored report carries at once. The test's own
  // report has been changed to the expected result first.
  storage_pack_dlr(want_dlr.get(), d);
  EXPECT_EQ(dlrs, std::vector<std::string>{want_dlr.str()});
  close_stores();

  // Reloaded from the stores.
  open_stores();
  // Freeing the pools and making an empty one ensures that the translations compared below can
  // only come from the store.
  satpools_free();
  p = pool();
  ASSERT_EQ(sat_db_loadall(), 0);
  EXPECT_EQ(packed_translations(p), translations_before);
  kwsession_db_loadall();
  std::vector<std::string> sessions;
  kwsessions_foreach(
      [](kwsession_t *k, void *a) {
        kyt::Vbuf packed;
        storage_pack_kwsession(packed.get(), k);
        static_cast<std::vector<std::string> *>(a)->push_back(packed.str());
      },
      &sessions);
  // write_kwsession wrote this out without the session holding it, so it is added here before the
  // two are compared.
  rle_addout(s->target, "smsc1", nullptr);
  kyt::Vbuf want_session;
  storage_pack_kwsession(want_session.get(), s);
  EXPECT_EQ(sessions, std::vector<std::string>{want_session.str()});
  dlr_free(d);
  kwsession_destroy(s);
}

int option_count(QE *qe) {
  int n = 0;
  qe_foreach_option(
      qe, [](dorv_option_t *, void *a) { ++*static_cast<int *>(a); }, &n);
  return n;
}

// The importer's own cases, each one qe record.
TEST_F(XmlImport, QeFields) {
  open_stores();
  const struct {
    const char *field;
    int key;
    std::string want;  // the text, or for numeric keywords the number
    const char *why;
  } cases[] = {
      {"<message encoding='hex'>48656C6C6F</message>", DORV_KEY_MESSAGE, "Hello", "hexadecimal"},
      {"<message>&#x48;ello</message>", DORV_KEY_MESSAGE, "Hello", "escaped"},
      {"<message>caf&#xE9;</message>", DORV_KEY_MESSAGE, "caf\xc3\xa9",
       "a byte above 127 comes back as its code point in UTF-8"},
      {"<message encoding='hex'>48656C6C6</message>", DORV_KEY_MESSAGE, "",
       "an odd number of digits decodes to nothing"},
      {"<num_250>x</num_250>", 250, "x", "a key by number"},
      {"<priority>2</priority>", DORV_KEY_PRIORITY, "2", "a keyword by name"},
      {"<qpriority>0x10</qpriority>", DORV_KEY_QPRIORITY, "0", "QPRIORITY is decimal"},
      {"<msgtype>5</msgtype>", DORV_KEY_MSGTYPE, "5", "MSGTYPE replaces the value"},
      {"<id>6f1c2a5e-0000-4000-8000-000000000001</id>", DORV_KEY_ID,
       "6f1c2a5e-0000-4000-8000-000000000001", "an id is kept as written"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    // The source address is the same in each case, so the cases differ only in the field under
    // test.
    ASSERT_EQ(import(std::string("<kyt>\n<qe>\n <sourceaddr>1</sourceaddr>\n ") + c.field +
                     "\n</qe>\n</kyt>\n"),
              0);
    const std::vector<QE *> got = orphans();
    ASSERT_EQ(got.size(), 1u);
    std::string value;
    // The id is not read as an option, and numeric options need their own getter. Their fallback
    // of -1 is not a value the table expects, so a missing number fails the comparison.
    if (c.key == DORV_KEY_ID) {
      value = qe_id_s(got[0]);
    } else if (qe_option_gettype(got[0], c.key) == DORV_TYPE_INT) {
      value = std::to_string(qe_option_getint(got[0], c.key, -1));
    } else {
      value = text(got[0], c.key);
    }
    EXPECT_EQ(value, c.want);
    // Emptied after each case, so that the next one again finds exactly one entry.
    orphans_flush(0);
  }
  // Names that are no keyword, and negative numbers, add nothing.
  ASSERT_EQ(import("<kyt><qe><sourceaddr>1</sourceaddr></qe></kyt>"), 0);
  // An imported entry may carry options besides those in the file, so the count of a plain record
  // is the measure, not a fixed number.
  const int plain = option_count(orphans().at(0));
  orphans_flush(0);
  ASSERT_EQ(import("<kyt><qe><sourceaddr>1</sourceaddr><nosuchname>v</nosuchname><num_-3>v"
                   "</num_-3><num_>v</num_></qe></kyt>"),
            0);
  EXPECT_EQ(option_count(orphans().at(0)), plain);
  orphans_flush(0);
  // A foreign root element is not an error: the result is 0, and only the empty orphan list shows
  // that its record was passed over.
  EXPECT_EQ(import("<kyt2>\n<qe>\n <sourceaddr>1</sourceaddr>\n</qe>\n</kyt2>\n"), 0);
  EXPECT_TRUE(orphans().empty()) << "another root imports nothing";
}

// A SAT record keeps the session's own destination; one of an unknown pool stops the import
// there (what came before stays); a keyword-session option without key does the same.
TEST_F(XmlImport, RecordsThatStopTheImport) {
  open_stores();
  satpool_t *p = pool();
  const time_t expire = xgetsecs2("test") + 600;
  const std::string sat = "<sat>\n <pool>pool</pool>\n <destaddr>x</destaddr>\n <expire>" +
                          std::to_string(expire) +
                          "</expire>\n <sourceaddr>A</sourceaddr>\n <sat_sourceaddr>100"
                          "</sat_sourceaddr>\n <route encoding='hex'>0102</route>\n"
                          " <origdestaddr>4555</origdestaddr>\n</sat>\n";
  // Four records in order: a good translation, entry 1, a translation of an unknown pool, entry 2.
  // The third stops the import, so one entry is left and entry 2 is never reached.
  EXPECT_EQ(import("<kyt>\n" + sat + "<qe><sourceaddr>1</sourceaddr></qe>\n" +
                   "<sat><pool>nosuch</pool><destaddr>x</destaddr></sat>\n" +
                   "<qe><sourceaddr>2</sourceaddr></qe>\n</kyt>\n"),
            -1);
  EXPECT_EQ(orphans().size(), 1u);
  {
    kyt::MutexLock hold(p->lock);
    auto e = static_cast<satentry_t *>(list_search(
        p->list_expires, [](void *, void *) { return 1; }, nullptr));
    ASSERT_NE(e, nullptr);
    // The file's destaddr was "x" and its origdestaddr "4555"; the entry has to carry the latter.
    EXPECT_EQ(kyt::view(e->destaddr), "4555");
    EXPECT_EQ(kyt::view(e->route), std::string_view("\x01\x02", 2));
  }
  // Clears entry 1 of the first import, so that the count after the next one starts from zero.
  orphans_flush(0);
  EXPECT_EQ(import("<kyt>\n<qe><sourceaddr>1</sourceaddr></qe>\n<keywordsession>\n <sourceaddr>"
                   "A</sourceaddr>\n <set>\n  <value encoding='hex'>41</value>\n </set>\n"
                   "</keywordsession>\n<qe><sourceaddr>2</sourceaddr></qe>\n</kyt>\n"),
            -1);
  EXPECT_EQ(orphans().size(), 1u);
}

// A document that does not parse imports nothing and says why; nothing outside the file is read.
TEST_F(XmlImport, RefusedDocuments) {
  open_stores();
  const struct {
    std::string xml;
    const char *why;
  } cases[] = {
      {"<kyt>\n<qe><sourceaddr>1</sourceaddr></qe>\n<qe><sourceaddr>2</sourceaddr>", "truncated"},
      {"<kyt>\n<qe><sourceaddr>1</sourceaddr></qe>\n<qe><sourceaddr>2</qe>\n</kyt>\n", "malformed"},
      {"<kyt>\n<qe><message>\x01</message></qe>\n</kyt>\n", "a control byte"},
      {"", "empty"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    // The result is dropped on purpose: the call takes away lines logged so far, so the check
    // below sees only what this case logs.
    logged();
    EXPECT_EQ(import(c.xml), -1);
    // The truncated and malformed documents both start with a complete record, so an empty list
    // shows that no record is taken before the whole file has parsed.
    EXPECT_TRUE(orphans().empty());
    EXPECT_TRUE(has_line(logged(), "does not parse, nothing imported"));
  }
  EXPECT_EQ(persist_importxml_file(path("missing.xml").c_str()), -1);

  // Entities are not substituted: neither a file's content nor an expansion bomb gets in.
  write_file(path("secret"), "s3cret");
  // The document itself is well formed, hence 0. Expanded in full, c would be 10 times b and b 10
  // times a, so 10 characters would grow to 1000; the references are dropped instead.
  ASSERT_EQ(import("<!DOCTYPE kyt [<!ENTITY x SYSTEM \"file://" + path("secret") +
                   "\"><!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                   "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>\n"
                   "<kyt>\n<qe><sourceaddr>1</sourceaddr><message>[&x;]</message>"
                   "<destaddr encoding=\"&c;\">&c;</destaddr></qe>\n</kyt>\n"),
            0);
  const std::vector<QE *> got = orphans();
  ASSERT_EQ(got.size(), 1u);
  // The brackets show that the text around the reference survives while the reference adds
  // nothing. The destination held only a reference, so no option is left at all.
  EXPECT_EQ(text(got[0], DORV_KEY_MESSAGE), "[]");
  EXPECT_EQ(text(got[0], DORV_KEY_DESTADDR), "<none>");
}

}  // namespace
