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
#include "support/installation.h"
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

// Closes it, joins the threads that ended and closes the installation (close_installation).
inline void close_queue_state(dynconf3_t *&conf, std::unique_ptr<QeStore> &store) {
  orphans_flush(0);
  qe_seqno_shutdown();
  qeinfo_db_shutdown();
  qeinfo_db_setbackend(BACKEND_TC);
  store.reset();
  persistfiles = 1;
  ovkthread_joinzombies();
  close_installation(conf);
}

// Connectors over the queue state: an installation directory of its own (KYTDIR) whose server.cfg
// holds server_cfg(), the configuration read from it (`conf`) and the queue state opened for it.
// At the end the connectors go first (ConnectorFixture), then after_connectors(), the report
// records in memory and the queue state.
class QueueStateFixture : public ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    open_installation(kytdir);
    ASSERT_NE(configure_installation(kytdir, conf, server_cfg()), nullptr);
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
