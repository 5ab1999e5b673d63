// Connectors configured in process from a real server.cfg, as kytd's start makes them: an
// installation directory of their own (KYTDIR), the queue-entry store and the route-log records
// in LevelDB, ids, the route log, and entries kept in memory (PERSISTFILES 0). A test writes its
// configuration with load() and may start the connectors' threads; at the end every connector
// is cleared and its threads are waited for, then the stores are closed.
//
//   class MyTest : public kyt::test::ServerFixture {};
//   TEST_F(MyTest, X) {
//     load("CONNECTOR in <\nPROTOCOL=SMPP\n...>\n");
//     connector_start_threads();
//     ASSERT_TRUE(listening(port));
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "connector/connectorcontrol.h"
#include "connector/connectorcreate.h"
#include "connector/connectortype.h"
#include "connector/routelog.h"
#include "foundation/dynconf3.h"
#include "foundation/threadtype.h"
#include "foundation/xtime.h"
#include "message/dbprofile.h"
#include "message/dorv.h"
#include "message/qeinfo-db.h"
#include "message/seqno.h"
#include "server/kytd.h"
#include "support/connectorfixture.h"
#include "support/installation.h"
#include "support/process.h"
#include "support/qestore.h"
#include "support/tempdir.h"

namespace kyt::test {

class ServerFixture : public ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    xtime_set_clocks(nullptr, nullptr);
    open_installation(kytdir);
    store = std::make_unique<QeStore>();
    ASSERT_TRUE(store->opened());
    qeinfo_db_setbackend(BACKEND_LEVELDB);
    persistfiles = 0;
  }

  void TearDown() override {
    connectors_clear();
    kyt::test::eventually([&] { return ovkthread_running() == 0; });
    ovkthread_joinzombies();
    connector_init();
    routelog_destroy();
    qeinfo_db_setbackend(BACKEND_TC);
    qe_seqno_shutdown();
    store.reset();
    persistfiles = 1;
    close_installation(conf);
    ConnectorFixture::TearDown();
  }

  // Writes `cfg` as server.cfg, reads it and creates its connectors (threads not started). With
  // `databases`, its database profiles are made first: connectors look theirs up when made.
  void load(const std::string &cfg, bool databases = false) {
    write_file(kytdir.file("server.cfg"), cfg);
    conf = dynconf3_new();
    ASSERT_NE(conf, nullptr) << cfg;
    if (databases) {
      ASSERT_EQ(db_createall(conf), 0);
    }
    ASSERT_EQ(qe_seqno_init(conf, BACKEND_LEVELDB), 0);
    ASSERT_EQ(routelog_init(conf), 0);
    ASSERT_EQ(connector_createall(conf, 0, 0), 0);
    connector_conf_unpin();
  }

  // Whether a socket listens on `port` within five seconds. Asked without connecting: a probe
  // connection would be a session, and behind a proxy it would claim a partner and drop it again.
  static ::testing::AssertionResult listening(int port) {
    const bool up = eventually([port] {
      const ProcessResult r = run_process({"ss", "-ltnH", "sport = :" + std::to_string(port)});
      return r.status == 0 && r.out.find("LISTEN") != std::string::npos;
    });
    if (up) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no listener on " << port;
  }

  TempDir kytdir;
  std::unique_ptr<QeStore> store;
  dynconf3_t *conf = nullptr;
};

}  // namespace kyt::test
