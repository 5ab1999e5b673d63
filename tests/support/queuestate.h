// The queue state that connector-level tests build on: the queue-entry store on LevelDB in a
// private spool directory, the status-info store, message ids and the orphan queue; and its
// tear-down together with the configuration, KYTDIR and the option table.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "connector/connectorqueue.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/mutex.h"
#include "foundation/threadtype.h"
#include "foundation/tree.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/qeinfo-db.h"
#include "message/seqno.h"
#include "policy/dlrtype.h"
#include "server/kytd.h"
#include "support/connectorfixture.h"
#include "support/qestore.h"
#include "support/tempdir.h"

namespace kyt::test {

// Opens it for `conf`. Fails the calling test when a store does not open: call it through
// ASSERT_NO_FATAL_FAILURE.
inline void open_queue_state(dynconf3_t *conf, std::unique_ptr<QeStore> &store) {
  store = std::make_unique<QeStore>();
  ASSERT_TRUE(store->opened());
  qeinfo_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(qeinfo_db_init(), 0);
  ASSERT_EQ(qe_seqno_init(conf, BACKEND_LEVELDB), 0);
  orphans_refresh(conf);
}

// Closes it, discards `conf` and the configuration store, and joins the threads that ended.
inline void close_queue_state(dynconf3_t *conf, std::unique_ptr<QeStore> &store) {
  orphans_flush(0);
  qe_seqno_shutdown();
  qeinfo_db_shutdown();
  qeinfo_db_setbackend(BACKEND_TC);
  store.reset();
  dynconf3_discard(conf);
  dynconf3_destroy();
  unsetenv("KYTDIR");
  persistfiles = 1;
  ovkthread_joinzombies();
  dorv_options_shutdown();
}

// Connectors over the queue state: an installation directory of its own (KYTDIR) whose server.cfg
// holds server_cfg(), the configuration read from it (`conf`) and the queue state opened for it.
// At the end the connectors go first (ConnectorFixture), then after_connectors(), the report
// records in memory and the queue state.
class QueueStateFixture : public ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    dorv_init_options();
    setenv("KYTDIR", kytdir.path().c_str(), 1);
    dynconf3_init();
    write_file(kytdir.file("server.cfg"), server_cfg());
    conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    ASSERT_NO_FATAL_FAILURE(open_queue_state(conf, store));
  }
  void TearDown() override {
    ConnectorFixture::TearDown();
    after_connectors();
    dlr_cache_clear();
    close_queue_state(conf, store);
  }
  virtual std::string server_cfg() const { return ""; }
  virtual void after_connectors() {}

  TempDir kytdir;
  dynconf3_t *conf = nullptr;
  std::unique_ptr<QeStore> store;
};

// The entries queued on `c` for no particular user, oldest first; they stay the queue's.
inline std::vector<QE *> queued_entries(connector_t *c) {
  std::vector<QE *> all;
  kyt::MutexLock guard(c->queuelock);
  auto list = static_cast<list_t *>(tree_getvalue(c->queues, kyt::Vbuf(" ").get()));
  list_foreach(
      list,
      [](void *item, void *arg) {
        static_cast<std::vector<QE *> *>(arg)->push_back(static_cast<QE *>(item));
        return 0;
      },
      &all);
  return all;
}

}  // namespace kyt::test
