// The delivery-report store on both back-ends: records as tchmgr and plyvel read them, marks,
// restarts into the in-memory tables, reports refused at reload (dropped from the rebuilt Tokyo
// Cabinet file, deleted from LevelDB unless read-only), a rebuild file left by a crash, records
// that do not decode and the migration from an old dlr.hdb.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/storage.h"
#include "policy/dlr-db.h"
#include "policy/dlrcache.h"
#include "policy/storage2.h"
#include "support/storefiles.h"

namespace fs = std::filesystem;
using kyt::test::Records;

namespace {

constexpr time_t kNow = 1709640000;  // the log fixture's clock

dlr_t *report(const std::string &id, time_t expires = kNow + 3600) {
  dlr_t *d = dlr_create();
  d->id = xstrdup(id.c_str());
  d->status = DLRVALUE_FINAL;
  d->created = kNow - 60;
  d->expires = expires;
  d->sourceaddr = xstrdup("4670000000");
  d->destaddr = xstrdup("46701234567");
  d->keyword = xstrdup(("00" + id + "-next").c_str());
  d->connectorname = xstrdup("smsc1");
  vbuf_append(&d->destaddrin->address, "46701234567");
  dlr_addpart(d, "p1", 2);
  return d;
}

std::string packed(const dlr_t *d) {
  kyt::Vbuf b;
  storage_pack_dlr(b.get(), d);
  return b.str();
}

// What the tables hold after a load: id -> flags and the record the report packs into again.
std::map<std::string, std::pair<int, std::string>> tables() {
  std::map<std::string, std::pair<int, std::string>> out;
  dlr_cache_foreach(
      [](dlr_t *d, void *arg) {
        (*static_cast<std::map<std::string, std::pair<int, std::string>> *>(arg))[d->id] = {
            d->flags, packed(d)};
      },
      &out);
  return out;
}

class DlrStore : public kyt::test::SpoolTest, public ::testing::WithParamInterface<backend_t> {
 protected:
  static void SetUpTestSuite() { dorv_init_options(); }
  static void TearDownTestSuite() { dorv_options_shutdown(); }
  void TearDown() override {
    dlr_db_shutdown();
    dlr_db_setbackend(BACKEND_TC);
    dlr_cache_clear();
    dlrssize = -1;
    kyt::test::SpoolTest::TearDown();
  }
  backend_t backend() const { return GetParam(); }
  int mark() const {
    return backend() == BACKEND_TC ? DLR_FLAG_STORED_TC : DLR_FLAG_STORED_LEVELDB;
  }
  void open() {
    dlr_db_setbackend(backend());
    ASSERT_EQ(dlr_db_init(), 0);
  }
  Records stored() {
    return backend() == BACKEND_TC ? kyt::test::tc_records(path("dlr.hdb"))
                                   : kyt::test::ldb_records(ldb_dir("dlr"));
  }
  void put_raw(const Records &records) {
    if (backend() == BACKEND_TC) {
      kyt::test::tc_put(path("dlr.hdb"), records);
    } else {
      kyt::test::ldb_put(ldb_dir("dlr"), records);
    }
  }
  // Saves the reports and closes the store; the records as they were packed.
  Records save_all(const std::vector<dlr_t *> &reports) {
    Records want;
    for (dlr_t *d : reports) {
      want[d->id] = packed(d);
      EXPECT_EQ(dlr_db_save(d), 0) << d->id;
    }
    dlr_db_shutdown();
    return want;
  }
};

// Saving marks the report stored and no longer due; removing needs the stored mark; a restart
// hands every report back to the tables with the marks of the store that holds it.
TEST_P(DlrStore, RestartRoundTrip) {
  open();
  dlr_t *a = report("3000000000000001");
  dlr_t *b = report("3000000000000002");
  a->flags |= DLR_FLAG_SAVE;
  const Records want = save_all({a, b});
  EXPECT_EQ(a->flags & (DLR_FLAG_STORED | DLR_FLAG_SAVE | mark()), DLR_FLAG_STORED | mark());
  EXPECT_EQ(stored(), want);

  ASSERT_EQ(dlr_db_init(), 0);
  dlr_t *unstored = report("3000000000000003");
  EXPECT_EQ(dlr_db_remove(unstored), 0);
  EXPECT_EQ(dlr_db_remove(b), 0);
  ASSERT_EQ(dlr_db_loadall(0), 0);
  const auto loaded = tables();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.begin()->first, "3000000000000001");
  EXPECT_EQ(loaded.begin()->second.first &
                (DLR_FLAG_STORED | DLR_FLAG_STORED_TC | DLR_FLAG_STORED_LEVELDB | DLR_FLAG_SAVE),
            DLR_FLAG_STORED | mark() | DLR_FLAG_SAVE)
      << "the stored flags come back, the store's marks are the loading store's";
  // The next-hop id finds the report in the tables through the store's extract hook.
  dlr_t *found = dlr_db_extract(nullptr, "3000000000000001-next", 21);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(dlr_db_remove(found), 0);
  dlr_db_shutdown();
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(logged().empty());
  for (dlr_t *d : {a, b, unstored, found}) dlr_free(d);
}

// A record as today's writer stores it, with every text set and several texts equal, loads into
// a record whose texts share one block (equal texts once) and packs back byte for byte; a text
// it shares with another is replaced without touching the other.
TEST_P(DlrStore, StoredRecordsLoadIntoCompactRecords) {
  dlr_t *d = report("3000000000000007");
  d->keywordin = xstrdup("3000000000000007");
  d->route = xstrdup("smsc1");
  d->xusername = xstrdup("alice");
  d->dlraddress = xstrdup("4670000000");
  d->dlrpid = xstrdup("65");
  d->pluginarg = xstrdup("arg");
  d->remoteip = xstrdup("192.0.2.7");
  vbuf_append(&d->sourceaddrin->address, "4670000000");
  dorv_option_add(&d->options, DORV_KEY_IMSI, "240011234567890");
  d->flags = DLR_FLAG_STORED | mark();  // as the load marks it
  const Records want{{d->id, packed(d)}};
  dlr_free(d);
  open();
  dlr_db_shutdown();
  put_raw(want);
  ASSERT_EQ(dlr_db_init(), 0);
  ASSERT_EQ(dlr_db_loadall(1), 0);
  const auto loaded = tables();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.begin()->second.second, want.begin()->second);

  dlr_t *held = dlr_extractbyid("3000000000000007");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->keywordin, held->id) << "equal texts are kept once";
  EXPECT_EQ(held->route, held->connectorname);
  dlr_replace_text(held, &held->route, "back");
  EXPECT_STREQ(held->route, "back");
  EXPECT_STREQ(held->connectorname, "smsc1");
  dlr_set_address(held, DLR_ADDRESS_SOURCE, "4670000001");
  EXPECT_STREQ(held->dlraddress, "4670000000");
  dlr_release(held);
}

// Reports refused at reload (expired more than a day ago, beyond DLRSSIZE) leave the store: the
// Tokyo Cabinet file is rebuilt with exactly the admitted ones, LevelDB deletes the refused. A
// read-only load changes nothing.
TEST_P(DlrStore, RefusedAtReload) {
  open();
  std::vector<dlr_t *> reports{report("1", kNow - 86400 - 1), report("2", kNow - 86400 + 1),
                               report("3"), report("4")};
  const Records all = save_all(reports);
  dlrssize = 2;
  ASSERT_EQ(dlr_db_init(), 0);
  ASSERT_EQ(dlr_db_loadall(1), 0);
  EXPECT_EQ(tables().size(), 2u);
  dlr_db_shutdown();
  EXPECT_EQ(stored(), all) << "read-only";
  dlr_cache_clear();

  ASSERT_EQ(dlr_db_init(), 0);
  ASSERT_EQ(dlr_db_loadall(0), 0);
  const auto loaded = tables();
  ASSERT_EQ(loaded.size(), 2u);
  dlr_db_shutdown();
  Records want;
  for (const auto &[id, flags_and_record] : loaded) want[id] = all.at(id);
  EXPECT_EQ(stored(), want);
  EXPECT_EQ(want.count("1"), 0u) << "expired more than a day ago";
  EXPECT_FALSE(fs::exists(path("dlr-rebuild.hdb")));
  EXPECT_TRUE(logged().empty());
  for (dlr_t *d : reports) dlr_free(d);
}

// A rebuild file that a crash left behind is not reused: what it holds does not come back.
class DlrRebuild : public DlrStore {};

TEST_P(DlrRebuild, StaleRebuildFile) {
  open();
  dlr_t *kept = report("10");
  dlr_t *dropped = report("11");
  const Records want = save_all({kept});
  kyt::test::tc_put(path("dlr-rebuild.hdb"), {{"11", packed(dropped)}});
  ASSERT_EQ(dlr_db_init(), 0);
  ASSERT_EQ(dlr_db_loadall(0), 0);
  dlr_db_shutdown();
  EXPECT_EQ(stored(), want);
  EXPECT_FALSE(fs::exists(path("dlr-rebuild.hdb")));
  dlr_free(kept);
  dlr_free(dropped);
}

INSTANTIATE_TEST_SUITE_P(TokyoCabinet, DlrRebuild, ::testing::Values(BACKEND_TC));

// A record that does not decode: dropped from Tokyo Cabinet, by the rebuild or, after a read-only
// load, by starting the file afresh and writing the tables back; either way the damaged file is
// kept aside. Skipped and kept in LevelDB. Logged every time.
TEST_P(DlrStore, UndecodableRecord) {
  const std::vector<int> modes =
      backend() == BACKEND_TC ? std::vector<int>{0, 1} : std::vector<int>{0};
  for (int readonly : modes) {
    SCOPED_TRACE("read-only " + std::to_string(readonly));
    for (const char *name : {"dlr.hdb", "dlr.hdb.broken", "leveldb"}) fs::remove_all(path(name));
    dlr_cache_clear();
    open();
    dlr_t *good = report("20");
    const Records want = save_all({good});
    const Records junk{{"21", "short"}};
    put_raw(junk);
    ASSERT_EQ(dlr_db_init(), 0);
    ASSERT_EQ(dlr_db_loadall(readonly), 0);
    EXPECT_EQ(tables().size(), 1u);
    EXPECT_TRUE(has_line(logged(), "does not decode"));
    dlr_db_shutdown();
    if (backend() == BACKEND_TC) {
      // Written back from the tables, the report's record carries the marks it has there.
      const Records back = stored();
      ASSERT_EQ(back.size(), 1u);
      EXPECT_EQ(back.count("20"), 1u);
      EXPECT_EQ(kyt::test::tc_records(path("dlr.hdb.broken")).size(), 2u);
      EXPECT_FALSE(fs::exists(path("dlr-rebuild.hdb")));
    } else {
      Records with_junk = want;
      with_junk.insert(*junk.begin());
      EXPECT_EQ(stored(), with_junk);
    }
    dlr_free(good);
  }
}

INSTANTIATE_TEST_SUITE_P(Both, DlrStore, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         kyt::test::BackendName());

// With LevelDB selected an old dlr.hdb is loaded with the Tokyo Cabinet mark; a report saved again
// moves to LevelDB and leaves the old file, which is deleted when its last report is gone.
class DlrMigration : public DlrStore {};

TEST_P(DlrMigration, FromOldFile) {
  dlr_t *a = report("30");
  dlr_t *b = report("31");
  kyt::test::tc_put(path("dlr.hdb"), {{"30", packed(a)}, {"31", packed(b)}});
  open();
  ASSERT_EQ(dlr_db_loadall(0), 0);
  auto loaded = tables();
  ASSERT_EQ(loaded.size(), 2u);
  for (const auto &[id, f] : loaded) {
    EXPECT_EQ(f.first & (DLR_FLAG_STORED | DLR_FLAG_STORED_TC | DLR_FLAG_STORED_LEVELDB),
              DLR_FLAG_STORED | DLR_FLAG_STORED_TC)
        << id;
  }
  dlr_t *first = dlr_db_extract(nullptr, "30-next", 7);
  dlr_t *second = dlr_db_extract(nullptr, "31-next", 7);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(dlr_db_save(first), 0);
  EXPECT_EQ(kyt::test::tc_records(path("dlr.hdb")).size(), 1u);
  EXPECT_EQ(dlr_db_remove(second), 0);
  EXPECT_FALSE(fs::exists(path("dlr.hdb"))) << "the old file goes with its last report";
  dlr_db_shutdown();
  const Records in_leveldb = kyt::test::ldb_records(ldb_dir("dlr"));
  ASSERT_EQ(in_leveldb.size(), 1u);
  EXPECT_EQ(in_leveldb.begin()->first, "30");
  EXPECT_TRUE(logged().empty());
  for (dlr_t *d : {a, b, first, second}) dlr_free(d);
}

INSTANTIATE_TEST_SUITE_P(LevelDB, DlrMigration, ::testing::Values(BACKEND_LEVELDB));

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Legacy files

void write_text(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The ten lines of a dlrs.dat record.
std::string dat_record(const std::string &id, const std::string &keyword = "kw") {
  return "!" + id + "\n!1700000000\n!1700003600\n!4670222\n!" + keyword +
         "\n!in\n!smsc1\n!back\n!alice\n!2048\n";
}

std::set<std::string> tracked_ids() {
  std::set<std::string> out;
  dlr_cache_foreach(
      [](dlr_t *d, void *arg) { static_cast<std::set<std::string> *>(arg)->insert(d->id); }, &out);
  return out;
}

TEST_P(DlrStore, LegacyDatFile) {
  open();
  persistdlrs = 1;
  const std::string long_keyword(300, 'k');
  struct Row {
    const char *why;
    std::string text;
    int rc;
    std::set<std::string> ids;
  } rows[] = {
      {"well formed: lines past the tenth skipped up to the separator",
       dat_record("1") + "!extra\n--\n" + dat_record("2") + "--\n",
       0,
       {"1", "2"}},
      {"a line without \"!\" ends a record early, which is kept",
       "!3\n!1700000000\nstop\n" + dat_record("4"),
       0,
       {"3", "4"}},
      {"the old format is not read", "an old line\n" + dat_record("5"), -1, {}},
      {"the old format after a record stops there",
       dat_record("6") + "--\nold\n" + dat_record("7"),
       -1,
       {"6"}},
      {"a record cut short by the end of the file is dropped",
       dat_record("8") + "--\n!9\n!1\n",
       0,
       {"8"}},
      {"300-character lines are cut, their rest is no line of its own",
       dat_record("10", long_keyword) + "--\n" + dat_record("11"),
       0,
       {"10", "11"}},
  };
  for (const Row &r : rows) {
    dlr_cache_clear();
    write_text(path("dlrs.dat"), r.text);
    int n = -1;
    FILE *fp = std::fopen(path("dlrs.dat").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(kyt::dlr::read_dlrs_dat(fp, "dlrs.dat", &n), r.rc) << r.why;
    std::fclose(fp);
    EXPECT_EQ(n, static_cast<int>(r.ids.size())) << r.why;
    EXPECT_EQ(tracked_ids(), r.ids) << r.why;
  }
  dlr_t *d = dlr_extractbyid("10");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::string(d->keyword), std::string(254, 'k'));
  EXPECT_EQ(d->created, 1700000000);
  EXPECT_EQ(d->expires, 1700003600);
  EXPECT_STREQ(d->destaddr, "4670222");
  EXPECT_STREQ(d->keywordin, "in");
  EXPECT_STREQ(d->connectorname, "smsc1");
  EXPECT_STREQ(d->route, "back");
  EXPECT_STREQ(d->xusername, "alice");
  EXPECT_TRUE(d->flags & DLR_FLAG_STORED);
  dlr_release(d);
  dlr_db_shutdown();
  EXPECT_EQ(stored().count("11"), 1u) << "read records are stored";
  logged();
  open();

  // At start: a file read is deleted, one not read is kept aside as dlrs.dat.broken.
  setenv("KYTDIR", spool.path().c_str(), 1);
  write_text(path("dlrs.dat"), dat_record("12"));
  kyt::dlr::read_legacy_dat();
  EXPECT_FALSE(fs::exists(path("dlrs.dat")));
  EXPECT_EQ(tracked_ids().count("12"), 1u);
  write_text(path("dlrs.dat"), "old\n");
  kyt::dlr::read_legacy_dat();
  EXPECT_FALSE(fs::exists(path("dlrs.dat")));
  EXPECT_TRUE(fs::exists(path("dlrs.dat.broken")));
  EXPECT_TRUE(has_line(logged(), "ignoring"));
  unsetenv("KYTDIR");
  persistdlrs = 0;
}

TEST_P(DlrStore, LegacySpoolFilesImport) {
  persistdlrs = 1;
  fs::create_directories(path("dlr/0"));
  const std::string a = path("dlr/0/dlr-123.dat"), b = path("dlr/0/124.dat"),
                    missing = path("dlr/0/dlr-125.dat");
  const std::string expires = std::to_string(kNow + 3600);
  auto write_files = [&] {
    write_text(a, "status: 1\nflags: 0\ncreated: 1700000000\nexpires: " + expires +
                      "\nsourceaddr: 4670111\ndestaddr: 4670222\ndestaddrin: 004670222\n"
                      "keyword: N1\nkeyword: N2\nconnector: smsc1\nusername: alice\nstate: 3\n"
                      "flags: x\nsome other line\n");
    write_text(b, "keyword: K124\nexpires: " + expires + "\n");
    for (const std::string &p : {a, b, missing}) dlr_load(p.c_str(), nullptr);
  };
  for (int convert : {0, 1}) {
    SCOPED_TRACE(convert);
    dlr_cache_clear();
    open();
    write_files();
    ASSERT_EQ(dlr_import(convert), 0);
    EXPECT_EQ(tracked_ids(), (std::set<std::string>{"123", "124"}));
    dlr_t *d = dlr_extractbyid("123");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->status, 1);
    EXPECT_EQ(d->flags & ~(DLR_FLAG_SAVE | DLR_FLAG_STORED | mark()), 0) << "\"x\" is no number";
    EXPECT_EQ(d->created, 1700000000);
    EXPECT_STREQ(d->keyword, "N2") << "a repeated name: the last one";
    EXPECT_STREQ(d->sourceaddr, "4670111");
    EXPECT_EQ(std::string(vbuf_notnull(&d->destaddrin->address)), "004670222");
    EXPECT_STREQ(d->connectorname, "smsc1");
    EXPECT_STREQ(d->xusername, "alice");
    dlr_release(d);
    // Only a conversion deletes the files, once their records are stored.
    EXPECT_EQ(fs::exists(a), convert == 0);
    EXPECT_EQ(fs::exists(b), convert == 0);
    dlr_cache_clear();
    dlr_db_shutdown();
    const Records in_store = stored();
    EXPECT_EQ(in_store.count("123"), 1u);
    EXPECT_EQ(in_store.count("124"), 1u);
  }
  persistdlrs = 0;
}

}  // namespace
