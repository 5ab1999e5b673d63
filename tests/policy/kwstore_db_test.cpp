// The keyword store: KWSTORE_ROTATE_SIZE in both forms, appending and reading on both back-ends
// (records as tchmgr and plyvel read them), KWSTORE_MAXENTRIES, updates searched through the older
// files, rotation by size, count and age (file times set with utimensat), and the opening of the
// current file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "foundation/dynconf3.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/storage.h"
#include "policy/kwstore-db.h"
#include "policy/storage2.h"
#include "support/storefiles.h"

namespace fs = std::filesystem;
using kyt::test::Records;

namespace {

constexpr time_t kNow = 1709640000;  // the log fixture's clock

// An entry of a sent message: the id its sender was given and, once answered, the next hop's.
kwentry_t *sent(const char *kw, const char *kw_out = nullptr) {
  kwentry_t *e = kwentry_create_with_key(nullptr);
  e->kw = xstrdup(kw);
  if (kw_out) e->kw_out = xstrdup(kw_out);
  e->dest_out = xstrdup("46701234567");
  e->dlr = 1;
  e->sent_at = kNow;
  vbuf_append(&e->qeid_s, kw);
  return e;
}

std::string packed(const std::vector<kwentry_t *> &entries) {
  kyt::Vbuf b;
  for (kwentry_t *e : entries) storage_pack_kwentry(b.get(), e);
  return b.str();
}

// The (kw, kw_out) pairs of a list the store handed out, which it frees.
std::vector<std::pair<std::string, std::string>> pairs(pbuf_t *list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < pbuf_size(list); i++) {
    auto e = static_cast<kwentry_t *>(pbuf_getat(list, i));
    out.emplace_back(e->kw ? e->kw : "", e->kw_out ? e->kw_out : "");
  }
  pbuf_free(list);
  return out;
}

class KwStore : public kyt::test::SpoolTest {
 protected:
  static void SetUpTestSuite() { dorv_init_options(); }
  static void TearDownTestSuite() { dorv_options_shutdown(); }
  void TearDown() override {
    kwstore_db_shutdown();
    kwstore_db_setbackend(BACKEND_NONE);
    kwstore_maxentries = -1;
    kwstore_expires = 259200;
    kwstore_rotate_size = 536870912;
    kwstore_rotate_count = 5;
    for (kwentry_t *e : owned) kwentry_free(e);
    kyt::test::SpoolTest::TearDown();
  }
  void open(backend_t backend) {
    kwstore_db_setbackend(backend);
    ASSERT_EQ(kwstore_db_init(), 0);
  }
  kwentry_t *keep(kwentry_t *e) {
    owned.push_back(e);
    return e;
  }
  // Adds an entry for the key "4670000000-4555".
  int add(kwentry_t *e, const char *keyword = nullptr) {
    return kwstore_db_add(keep(e), "4670000000", "4555", keyword, 1);
  }
  std::string extent(int n) const { return path("kwstore-" + std::to_string(n) + ".hdb"); }

  std::vector<kwentry_t *> owned;
};

// KWSTORE_ROTATE_SIZE as the configuration reader takes it: a size alone keeps the count, a count
// of 0 or less becomes 1, text that is no rotation value keeps the defaults.
TEST_F(KwStore, RotationSettings) {
  kyt::test::TempDir kytdir;
  setenv("KYTDIR", kytdir.path().c_str(), 1);
  dynconf3_init();
  struct Case {
    const char *line;
    int64_t size;
    int count;
  } cases[] = {
      {"", 524288000, 5},                           // the default "500M:5"
      {"KWSTORE_ROTATE_SIZE=1G\n", 1073741824, 5},  // a size alone
      {"KWSTORE_ROTATE_SIZE=100M:0\n", 104857600, 1},
      {"KWSTORE_ROTATE_SIZE=2k:3\n", 2048, 3},
      {"KWSTORE_ROTATE_SIZE=2000000\n", 2000000, 5},  // a bare number, as the key once was
      {"KWSTORE_ROTATE_SIZE=lots\n", 536870912, 5},   // no rotation value: 512 MiB and 5
  };
  kwstore_db_setbackend(BACKEND_TC);
  for (const Case &c : cases) {
    kyt::test::write_file(kytdir.file("server.cfg"), c.line);
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(conf, nullptr) << "the configuration refused " << c.line;
    kwstore_rotate_size = 1;
    kwstore_rotate_count = 1;
    kwstore_db_refresh(conf);
    EXPECT_EQ(kwstore_rotate_size, c.size) << c.line;
    EXPECT_EQ(kwstore_rotate_count, c.count) << c.line;
    dynconf3_discard(conf);
  }
  dynconf3_destroy();
  unsetenv("KYTDIR");
}

// Appending keeps the record in insertion order; a read takes one keyword or all; an answer
// replaces the entry of its keyword; a restart reads them back. Both back-ends, records read by the
// libraries' own tools.
class KwStoreBackends : public KwStore, public ::testing::WithParamInterface<backend_t> {};

TEST_P(KwStoreBackends, AppendGetUpdate) {
  open(GetParam());
  kwentry_t *one = sent("id1"), *two = sent("id2");
  EXPECT_EQ(add(one), 0);
  EXPECT_EQ(add(two), 0);
  EXPECT_EQ(pairs(kwstore_db_get("4670000000", "4555", nullptr, 1)),
            (std::vector<std::pair<std::string, std::string>>{{"id1", ""}, {"id2", ""}}));
  EXPECT_EQ(kwstore_db_get("4670000000", "4555", "id9", 1), nullptr);
  EXPECT_EQ(kwstore_db_get("other", "4555", nullptr, 1), nullptr);
  kwentry_t *answered = sent("id1", "smsc-77");
  EXPECT_EQ(add(answered, "id1"), 0);
  EXPECT_EQ(pairs(kwstore_db_get("4670000000", "4555", "id1", 1)),
            (std::vector<std::pair<std::string, std::string>>{{"id1", "smsc-77"}}));
  kwstore_db_remove("4670000000", "4555", "id1", 1);  // does nothing
  kwstore_db_shutdown();
  const Records want{{"4670000000-4555", packed({answered, two})}};
  if (GetParam() == BACKEND_TC) {
    EXPECT_EQ(kyt::test::tc_records(extent(1)), want);
  } else {
    EXPECT_EQ(kyt::test::ldb_records(ldb_dir("kwstore")), want);
    EXPECT_TRUE(fs::exists(extent(1))) << "opened, not used";
    EXPECT_TRUE(kyt::test::tc_records(extent(1)).empty());
  }
  // A restart reads the same entries back.
  ASSERT_EQ(kwstore_db_init(), 0);
  EXPECT_EQ(pairs(kwstore_db_get("4670000000", "4555", nullptr, 1)),
            (std::vector<std::pair<std::string, std::string>>{{"id1", "smsc-77"}, {"id2", ""}}));
  EXPECT_TRUE(logged().empty());
}

INSTANTIATE_TEST_SUITE_P(Both, KwStoreBackends, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         kyt::test::BackendName());

// With KWSTORE_MAXENTRIES 2 a third entry for a key is refused with a DEBUG line.
TEST_F(KwStore, MaxEntries) {
  open(BACKEND_TC);
  kwstore_maxentries = 2;
  log_setlevels_fromcmd(XLOG_DEBUG);
  EXPECT_EQ(add(sent("id1")), 0);
  EXPECT_EQ(add(sent("id2")), 0);
  EXPECT_EQ(add(sent("id3")), -1);
  EXPECT_EQ(kwstore_db_add(keep(sent("id4")), "x", "4555", nullptr, 0), 0) << "another key";
  logserver_flush();
  const std::string debug = log.content("debug");
  log_setlevels_fromcmd(XLOG_INFO);
  EXPECT_NE(debug.find("kwstore_add_record: already 2 records for key 4670000000-4555, new entry "
                       "ignored\n"),
            std::string::npos);
  EXPECT_EQ(pairs(kwstore_db_get("4670000000", "4555", nullptr, 1)).size(), 2u);
}

// An update whose keyword is only in kwstore-3 is applied there, after kwstore-1 and kwstore-2
// were searched.
TEST_F(KwStore, UpdateInOlderFile) {
  kwentry_t *in2 = keep(sent("id2")), *in3 = keep(sent("id3")), *other = keep(sent("idx"));
  kyt::test::tc_put(extent(2), {{"4670000000-4555", packed({in2})}});
  kyt::test::tc_put(extent(3), {{"4670000000-4555", packed({other, in3})}});
  open(BACKEND_TC);
  add(sent("id1"));
  kwentry_t *answered = sent("id3", "smsc-33");
  EXPECT_EQ(add(answered, "id3"), 0);
  EXPECT_EQ(pairs(kwstore_db_get("4670000000", "4555", "id3", 1)),
            (std::vector<std::pair<std::string, std::string>>{{"id3", "smsc-33"}}));
  kwstore_db_shutdown();
  EXPECT_EQ(kyt::test::tc_records(extent(3)),
            (Records{{"4670000000-4555", packed({other, answered})}}));
  EXPECT_EQ(kyt::test::tc_records(extent(2)), (Records{{"4670000000-4555", packed({in2})}}));
  EXPECT_EQ(kyt::test::tc_records(extent(1)).size(), 1u);
}

// A rotation with kwstore-1 to kwstore-5 and count 5 deletes kwstore-5, moves 1 to 4 up one
// extent with their companions, and starts an empty kwstore-1; a file older than KWSTORE_EXPIRES
// goes whatever the count. Tested at most once in five seconds, and only when the current file
// has reached the size.
TEST_F(KwStore, RotationByCountAndAge) {
  for (int n = 2; n <= 5; n++) {
    kyt::test::tc_put(extent(n), {{"k", "file " + std::to_string(n)}});
    kyt::test::write_file(extent(n) + ".idx.sourcedest.lex", "companion " + std::to_string(n));
  }
  open(BACKEND_TC);
  add(sent("in the current file"));
  kwstore_rotate_size = static_cast<int64_t>(fs::file_size(extent(1))) * 2;
  kwstore_check_rotate(kNow);
  EXPECT_FALSE(fs::exists(extent(6))) << "below the size";
  kwstore_rotate_size = 1;
  kwstore_check_rotate(kNow + 4);
  EXPECT_FALSE(fs::exists(extent(6))) << "tested less than five seconds ago";
  kwstore_check_rotate(kNow + 5);
  EXPECT_FALSE(fs::exists(extent(6)));
  EXPECT_EQ(kyt::test::tc_records(extent(5)), (Records{{"k", "file 4"}}));
  EXPECT_EQ(kyt::test::read_file(extent(5) + ".idx.sourcedest.lex"), "companion 4");
  EXPECT_EQ(kyt::test::tc_records(extent(3)), (Records{{"k", "file 2"}}));
  EXPECT_EQ(kyt::test::tc_records(extent(2)).size(), 1u) << "the old current file";
  EXPECT_FALSE(fs::exists(extent(2) + ".idx.sourcedest.lex"));
  EXPECT_TRUE(kyt::test::tc_records(extent(1)).empty());

  // kwstore-4 has not been written for longer than KWSTORE_EXPIRES: it goes at the next rotation.
  kwstore_expires = 3600;
  const struct timespec old_times[2] = {{kNow - 3700, 0}, {kNow - 3700, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, extent(4).c_str(), old_times, 0), 0);
  const struct timespec recent[2] = {{kNow, 0}, {kNow, 0}};
  for (int n : {2, 3, 5}) ASSERT_EQ(utimensat(AT_FDCWD, extent(n).c_str(), recent, 0), 0);
  kwstore_check_rotate(kNow + 10);
  EXPECT_FALSE(fs::exists(extent(5))) << "kwstore-4 expired; the old kwstore-5 reached the count";
  EXPECT_EQ(kyt::test::tc_records(extent(4)), (Records{{"k", "file 2"}}));
  EXPECT_TRUE(logged().empty());
}

// Rotation by size through the add path: an answered entry tests the size of the current file.
TEST_F(KwStore, RotationBySize) {
  open(BACKEND_TC);
  kwstore_rotate_size = static_cast<int64_t>(fs::file_size(extent(1))) + 4096;
  for (int i = 0; i < 200; i++) add(sent(("id" + std::to_string(i)).c_str()));
  EXPECT_EQ(add(sent("id5", "smsc-5"), "id5"), 0);
  EXPECT_TRUE(fs::exists(extent(2)));
  EXPECT_EQ(pairs(kwstore_db_get("4670000000", "4555", "id5", 1)),
            (std::vector<std::pair<std::string, std::string>>{{"id5", "smsc-5"}}))
      << "found in the rotated file";
  EXPECT_TRUE(kyt::test::tc_records(extent(1)).empty());
}

// The current file: a file that does not open is moved aside once, after the last attempt with
// mapped memory, so the copy kept is the damaged file itself, and a new file takes its place; when
// not even that opens, the process ends.
TEST_F(KwStore, OpeningTheCurrentFile) {
  kyt::test::write_file(extent(1), "not a Tokyo Cabinet file");
  open(BACKEND_TC);
  EXPECT_EQ(kyt::test::read_file(extent(1) + ".broken"), "not a Tokyo Cabinet file");
  EXPECT_TRUE(kyt::test::tc_records(extent(1)).empty());
  kwstore_db_shutdown();

  // A directory in its place that cannot be moved aside either.
  fs::remove(extent(1));
  fs::remove(extent(1) + ".broken");
  fs::create_directory(extent(1));
  fs::create_directory(extent(1) + ".broken");
  kyt::test::write_file(extent(1) + ".broken/keep", "");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(kwstore_db_init(), ::testing::ExitedWithCode(1), "");
}

}  // namespace
