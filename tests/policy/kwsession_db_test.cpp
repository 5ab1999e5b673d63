// The keyword-session store on both back-ends: 16-byte keys made at the first save, records as
// tchmgr and plyvel read them, restarts into the session list with their marks, removal from the
// legacy file and the stores the marks name, records that do not decode, and the migration from an
// old kwsession.hdb.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectortype.h"
#include "foundation/list.h"
#include "foundation/vbuf.h"
#include "message/dirinfo.h"
#include "message/dorv.h"
#include "message/storage.h"
#include "policy/kwsession-db.h"
#include "policy/storage2.h"
#include "support/storefiles.h"

namespace fs = std::filesystem;
using kyt::test::Records;

namespace {

kwsession_t *session(const char *source, const char *destination) {
  kwsession_t *s = kwsession_create(source, destination);
  s->lifetime = 600;
  s->expires = 1709640600;
  s->target = routetarget_create();
  rle_addout(s->target, "smsc1", nullptr);
  vbuf_append(&s->target->username, "alice");
  return s;
}

std::string key_of(const kwsession_t *s) {
  return std::string(reinterpret_cast<const char *>(s->uuid), KWSESSION_UUID_SIZE);
}

std::string packed(const kwsession_t *s) {
  kyt::Vbuf b;
  storage_pack_kwsession(b.get(), s);
  return b.str();
}

// The list after a load: key -> flags and the record each session packs into again.
std::map<std::string, std::pair<int, std::string>> listed() {
  std::map<std::string, std::pair<int, std::string>> out;
  kwsessions_foreach(
      [](kwsession_t *s, void *arg) {
        (*static_cast<std::map<std::string, std::pair<int, std::string>> *>(arg))[key_of(s)] = {
            s->flags, packed(s)};
      },
      &out);
  return out;
}

class KwsessionStore : public kyt::test::SpoolTest,
                       public ::testing::WithParamInterface<backend_t> {
 protected:
  static void SetUpTestSuite() {
    list_register_defaults();
    dorv_init_options();
  }
  static void TearDownTestSuite() { dorv_options_shutdown(); }
  void SetUp() override {
    kyt::test::SpoolTest::SetUp();
    connector_add(connector_create("smsc1"));
  }
  void TearDown() override {
    kwsession_db_shutdown();
    kwsession_db_setbackend(BACKEND_TC);
    kwsessions_clear();
    connectors_clear();
    kyt::test::SpoolTest::TearDown();
  }
  backend_t backend() const { return GetParam(); }
  int mark() const { return backend() == BACKEND_TC ? KWSESSION_FLAG_TC : KWSESSION_FLAG_LEVELDB; }
  void open() {
    kwsession_db_setbackend(backend());
    ASSERT_EQ(kwsession_db_init(), 0);
  }
  Records stored() {
    return backend() == BACKEND_TC ? kyt::test::tc_records(path("kwsession.hdb"))
                                   : kyt::test::ldb_records(ldb_dir("kwsession"));
  }
};

// The first save gives the session its key; a restart brings every session back into the list
// with the store's mark; removal deletes the record and the legacy file.
TEST_P(KwsessionStore, RestartRoundTrip) {
  open();
  kwsession_t *a = session("4670000000", "4555");
  kwsession_t *b = session("4670000001", "4555");
  EXPECT_FALSE(kwsession_has_uuid(a));
  ASSERT_EQ(kwsession_db_save(a), 0);
  ASSERT_EQ(kwsession_db_save(b), 0);
  EXPECT_TRUE(kwsession_has_uuid(a));
  EXPECT_NE(key_of(a), key_of(b));
  EXPECT_EQ(a->flags, mark());
  const std::string key_before = key_of(a);
  ASSERT_EQ(kwsession_db_save(a), 0);
  EXPECT_EQ(key_of(a), key_before) << "a session keeps its key";
  kwsession_db_shutdown();
  EXPECT_EQ(stored(), (Records{{key_of(a), packed(a)}, {key_of(b), packed(b)}}));

  ASSERT_EQ(kwsession_db_init(), 0);
  kwsession_db_loadall();
  const auto back = listed();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back.at(key_of(a)), std::make_pair(mark(), packed(a)));

  // A session from a legacy spool file and the store: both go.
  kyt::test::write_file(path("legacy.kws"), "x");
  dirinfo_t dir{};
  dir.count = 1;
  a->filename = xstrdup(path("legacy.kws").c_str());
  a->dirinfo = &dir;
  a->flags |= KWSESSION_FLAG_FILE;
  EXPECT_EQ(kwsession_db_remove(a), 0);
  EXPECT_FALSE(fs::exists(path("legacy.kws")));
  EXPECT_EQ(dir.count, 0);
  kwsession_t *never = session("1", "2");
  EXPECT_EQ(kwsession_db_remove(never), 0) << "no mark: nothing to remove";
  kwsession_db_shutdown();
  EXPECT_EQ(stored(), (Records{{key_of(b), packed(b)}}));
  EXPECT_EQ(logged(), std::vector<std::string>{});
  for (kwsession_t *s : {a, b, never}) kwsession_destroy(s);
}

// A record that does not decode: the Tokyo Cabinet file is started afresh and the list written
// back (the damaged file kept aside); LevelDB skips and keeps it. Logged either way.
TEST_P(KwsessionStore, UndecodableRecord) {
  open();
  kwsession_t *good = session("4670000000", "4555");
  ASSERT_EQ(kwsession_db_save(good), 0);
  kwsession_db_shutdown();
  const Records junk{{std::string(16, 'j'), "short"}};
  if (backend() == BACKEND_TC) {
    kyt::test::tc_put(path("kwsession.hdb"), junk);
  } else {
    kyt::test::ldb_put(ldb_dir("kwsession"), junk);
  }
  ASSERT_EQ(kwsession_db_init(), 0);
  kwsession_db_loadall();
  EXPECT_EQ(kwsessions_count(), 1);
  EXPECT_TRUE(has_line(logged(), "holds no keyword session, skipped"));
  kwsession_db_shutdown();
  Records want{{key_of(good), packed(good)}};
  if (backend() == BACKEND_TC) {
    EXPECT_EQ(stored(), want);
    EXPECT_EQ(kyt::test::tc_records(path("kwsession.hdb.broken")).size(), 2u);
  } else {
    want.insert(*junk.begin());
    EXPECT_EQ(stored(), want);
  }
  kwsession_destroy(good);
}

INSTANTIATE_TEST_SUITE_P(Both, KwsessionStore, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         kyt::test::BackendName());

// With LevelDB selected an old kwsession.hdb is loaded with the Tokyo Cabinet mark; a session
// saved again moves to LevelDB (its old record removed), and the old file goes with its last one.
class KwsessionMigration : public KwsessionStore {};

TEST_P(KwsessionMigration, FromOldFile) {
  kwsession_t *a = session("4670000000", "4555");
  kwsession_t *b = session("4670000001", "4555");
  std::memset(a->uuid, 1, KWSESSION_UUID_SIZE);
  std::memset(b->uuid, 2, KWSESSION_UUID_SIZE);
  kyt::test::tc_put(path("kwsession.hdb"), {{key_of(a), packed(a)}, {key_of(b), packed(b)}});
  open();
  kwsession_db_loadall();
  std::vector<kwsession_t *> loaded;
  kwsessions_foreach(
      [](kwsession_t *s, void *arg) {
        static_cast<std::vector<kwsession_t *> *>(arg)->push_back(s);
      },
      &loaded);
  ASSERT_EQ(loaded.size(), 2u);
  for (kwsession_t *s : loaded) EXPECT_EQ(s->flags, KWSESSION_FLAG_TC);
  ASSERT_EQ(kwsession_db_save(loaded[0]), 0);
  EXPECT_EQ(loaded[0]->flags, KWSESSION_FLAG_LEVELDB);
  EXPECT_EQ(kyt::test::tc_records(path("kwsession.hdb")).size(), 1u);
  ASSERT_EQ(kwsession_db_remove(loaded[1]), 0);
  EXPECT_FALSE(fs::exists(path("kwsession.hdb")));
  kwsession_db_shutdown();
  EXPECT_EQ(kyt::test::ldb_records(ldb_dir("kwsession")).size(), 1u);
  EXPECT_EQ(logged(), std::vector<std::string>{});
  kwsession_destroy(a);
  kwsession_destroy(b);
}

INSTANTIATE_TEST_SUITE_P(LevelDB, KwsessionMigration, ::testing::Values(BACKEND_LEVELDB));

}  // namespace
