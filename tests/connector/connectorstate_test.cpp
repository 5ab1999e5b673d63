// The connector-state store, read back with independent tools (plyvel for LevelDB, tchmgr for the
// hash file): a forced close survives a restart, an old hash file is read, written alongside and
// removed once empty, and the hash file alone as the store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include <kyt/memory.h>
#include "connector/connectorstate-db.h"
#include "connector/connectortype.h"
#include "foundation/list.h"
#include "foundation/threadtype.h"
#include "message/backend.h"
#include "server/kytd.h"
#include "support/process.h"
#include "support/storefiles.h"

namespace {

using kyt::test::Records;

// The stored value of a forced-closed connector: field 0 holding the flags 1.
const std::string kForced("\x00\x01\x00\x00\x00", 5);

class ConnectorState : public kyt::test::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    list_register_defaults();
    ovkthread_init();
    connector_init();
  }
  void TearDown() override {
    connectorstate_shutdown();
    connectors_clear();
    SpoolTest::TearDown();
  }

  // A connector created as a configuration pass creates it: its state loaded.
  static connector_t *create(const char *name) {
    connector_t *c = connector_create(name);
    c->type = CONNECTOR_TYPE_OUTGOING;
    connector_add(c);
    connectorstate_load(c);
    return c;
  }
  static bool forced(connector_t *c) {
    return connector_getflags(c, 1) & CONNECTOR_FLAG2_FORCED_CLOSE;
  }
  static void set_forced(connector_t *c, bool on) {
    if (on) {
      connector_setflags(c, 1, CONNECTOR_FLAG2_FORCED_CLOSE);
    } else {
      connector_clearflags(c, 1, CONNECTOR_FLAG2_FORCED_CLOSE);
    }
    EXPECT_EQ(connectorstate_save(c), 0);
  }
  // The LevelDB records, read while the store is closed (LevelDB allows one process at a time).
  Records ldb_now(int backend = BACKEND_LEVELDB) {
    connectorstate_shutdown();
    Records r = kyt::test::ldb_records(ldb_dir("connectorstate"));
    EXPECT_EQ(connectorstate_init(backend), 0);
    return r;
  }
  std::string hdb() const { return path("connectorstate.hdb"); }
};

// In a fresh process: the store on LevelDB in `spool`, connector "smsc" forced closed and saved;
// the process then ends without closing anything, as a killed server would.
void force_close_and_die(const std::string &spool, const std::string &report) {
  spooldir = xstrdup(spool.c_str());
  list_register_defaults();
  ovkthread_init();
  connector_init();
  std::ostringstream out;
  out << "init " << connectorstate_init(BACKEND_LEVELDB);
  connector_t *c = connector_create("smsc");
  connector_add(c);
  connector_setflags(c, 1, CONNECTOR_FLAG2_FORCED_CLOSE);
  out << " save " << connectorstate_save(c);
  kyt::test::write_file(report, out.str());
  std::_Exit(0);
}

TEST_F(ConnectorState, ForcedCloseSurvivesARestart) {
  if (const char *role = kyt::test::test_child_role()) {
    std::istringstream words(role);
    std::string dir, report;
    words >> dir >> report;
    force_close_and_die(dir, report);
  }
  const kyt::test::TestChildReport child = kyt::test::run_test_child(spool.path(), 30000);
  ASSERT_EQ(child.status, 0) << child.output;
  EXPECT_EQ(child.report, "init 0 save 0");
  EXPECT_EQ(kyt::test::ldb_records(ldb_dir("connectorstate")), (Records{{"smsc", kForced}}));

  ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
  connector_t *smsc = create("smsc");
  EXPECT_TRUE(forced(smsc));
  EXPECT_FALSE(forced(create("other")));
  // Releasing stores an empty value: the key goes.
  set_forced(smsc, false);
  EXPECT_EQ(ldb_now(), Records{});
  EXPECT_FALSE(std::filesystem::exists(hdb())) << "LevelDB makes no hash file";
}

TEST_F(ConnectorState, OldHashFileIsReadWrittenAlongsideAndRemovedWhenEmpty) {
  kyt::test::tc_put(hdb(), {{"smsc", kForced}, {"other", kForced}});
  ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
  connector_t *smsc = create("smsc");
  connector_t *other = create("other");
  EXPECT_TRUE(forced(smsc)) << "read from the old file";
  EXPECT_TRUE(forced(other));

  set_forced(smsc, true);
  EXPECT_EQ(kyt::test::tc_records(hdb()), (Records{{"smsc", kForced}, {"other", kForced}}));
  EXPECT_EQ(ldb_now(), (Records{{"smsc", kForced}}));

  set_forced(smsc, false);
  EXPECT_EQ(kyt::test::tc_records(hdb()), (Records{{"other", kForced}}));
  EXPECT_EQ(ldb_now(), Records{});
  EXPECT_FALSE(forced(create("smsc2")));

  // The file's last record goes: the file goes with it.
  set_forced(other, false);
  EXPECT_FALSE(std::filesystem::exists(hdb()));
  EXPECT_EQ(ldb_now(), Records{});
  EXPECT_TRUE(logged().empty());
}

TEST_F(ConnectorState, EmptyOldHashFileIsRemovedAtStart) {
  kyt::test::tool_output({"tchmgr", "create", "-tl", hdb()});
  ASSERT_TRUE(std::filesystem::exists(hdb()));
  ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
  EXPECT_FALSE(std::filesystem::exists(hdb()));
}

// An old file that does not open is moved aside for inspection; the server starts on LevelDB.
TEST_F(ConnectorState, BrokenOldHashFileDoesNotStopTheStart) {
  kyt::test::write_file(hdb(), std::string(4096, 'x'));
  ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
  EXPECT_FALSE(std::filesystem::exists(hdb()));
  EXPECT_TRUE(std::filesystem::exists(hdb() + ".broken"));
  connector_t *smsc = create("smsc");
  set_forced(smsc, true);
  EXPECT_EQ(ldb_now(), (Records{{"smsc", kForced}}));
  EXPECT_FALSE(std::filesystem::exists(hdb()));
}

TEST_F(ConnectorState, HashFileAsTheStore) {
  EXPECT_EQ(connectorstate_init(BACKEND_SERVICE), -1);
  EXPECT_EQ(connectorstate_init(BACKEND_MYSQL), -1);
  ASSERT_EQ(connectorstate_init(BACKEND_TC), 0);
  ASSERT_TRUE(std::filesystem::exists(hdb())) << "created when missing";
  connector_t *smsc = create("smsc");
  set_forced(smsc, true);
  EXPECT_EQ(kyt::test::tc_records(hdb()), (Records{{"smsc", kForced}}));
  connectorstate_shutdown();
  ASSERT_EQ(connectorstate_init(BACKEND_TC), 0);
  connector_clearflags(smsc, 1, CONNECTOR_FLAG2_FORCED_CLOSE);
  connectorstate_load(smsc);
  EXPECT_TRUE(forced(smsc));
  // The last record deleted leaves the file: it is the store.
  set_forced(smsc, false);
  EXPECT_TRUE(std::filesystem::exists(hdb()));
  EXPECT_EQ(kyt::test::tc_records(hdb()), Records{});
  EXPECT_FALSE(std::filesystem::exists(ldb_dir("connectorstate")));
}

}  // namespace
