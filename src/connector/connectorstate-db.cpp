// The connector-state store: LevelDB, with an old Tokyo Cabinet hash file read where LevelDB has
// nothing, written alongside and removed once empty; or the hash file alone. The tools link a null
// twin of this module.
#include "connector/connectorstate-db.h"

#include <cstdlib>
#include <string_view>

#include <kyt/vbuftype.h>
#include "connector/connectorpriv.h"
#include "connector/connectortype.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/vbuf.h"
#include "message/backend.h"
#include "message/storage.h"
#include "message/storeutil.h"
#include "message/tcdriver.h"
#include "policy/storage2.h"

namespace {

constexpr char kName[] = "connectorstate";

struct Store {
  kyt::store::LdbStore ldb{kName};
  bool use_ldb = false;
  // The hash file and its mutex, which lives from the first open to the shutdown. hdb is set and
  // cleared under lock (at start and shutdown only while one thread runs).
  mutex_t *lock = nullptr;
  TCHDB *hdb = nullptr;
};

Store store;

std::string_view key_of(const connector_t *c) {
  const char *name = connector_name(c);
  return name ? std::string_view(name) : std::string_view();
}

}  // namespace

extern "C" {

int connectorstate_init(int backend) {
  if (backend != BACKEND_LEVELDB && backend != BACKEND_TC) return -1;
  store.use_ldb = backend == BACKEND_LEVELDB;
  int rc = 0;
  // An old file that does not open is moved aside by tc_init2 and the store goes on without it:
  // with LevelDB it only held what LevelDB will hold from now on.
  const int flags = store.use_ldb ? TC_INIT_EXISTING : 0;
  if (tc_init2(kName, &store.hdb, kyt::store::kRecordsUnmapped, flags) != 0 && !store.use_ldb) {
    rc = -1;
  }
  if (store.hdb) {
    kyt::store::ensure_mutex(&store.lock);
    connectorstate_delete_tcdb_if_empty();
  }
  if (store.use_ldb && store.ldb.open() != 0) rc = -1;
  return rc;
}

void connectorstate_shutdown(void) {
  store.ldb.close();
  if (store.lock) {
    mutex_lock(store.lock);
    tc_close(store.hdb);
    store.hdb = nullptr;
    mutex_unlock(store.lock);
    mutex_destroy(store.lock);
    store.lock = nullptr;
  }
  store.use_ldb = false;
}

void connectorstate_delete_tcdb_if_empty(void) {
  if (!store.use_ldb || !store.lock) return;
  tc_close_and_remove_empty(&store.hdb, store.lock, kName);
}

int connectorstate_save(connector_t *c) {
  if (!c) return 0;
  connectorstate_t state;
  connectorstate_from_connector(&state, c);
  kyt::Vbuf value;
  storage_pack_connectorstate(value.get(), &state);
  const std::string_view key = key_of(c);
  const int len = static_cast<int>(value.get()->len);
  C_LOG(c, XLOG_DEBUG, "%s: %s encoded state into %d bytes\n", __func__, key.data(), len);
  if (store.use_ldb) store.ldb.write(key, value.get());
  if (store.lock) {
    kyt::MutexLock guard(store.lock);
    if (store.hdb) {
      const int ksiz = static_cast<int>(key.size());
      if (len == 0) {
        tchdbout(store.hdb, key.data(), ksiz);
      } else if (!tchdbput(store.hdb, key.data(), ksiz, value.get()->ptr, len)) {
        const int code = tchdbecode(store.hdb);
        C_LOG(c, XLOG_ERROR, "%s: %s could not save connector state: error %d: %s\n", __func__,
              key.data(), code, tchdberrmsg(code));
      }
    }
  }
  connectorstate_delete_tcdb_if_empty();
  return 0;
}

void connectorstate_load(connector_t *c) {
  if (!c) return;
  const std::string_view key = key_of(c);
  C_LOG(c, XLOG_DEBUG2, "%s: %s enter\n", __func__, key.data());
  kyt::Vbuf value;
  if (store.use_ldb) store.ldb.read(key, value.get());
  if (value.get()->len == 0 && store.lock) {
    kyt::MutexLock guard(store.lock);
    int size = 0;
    void *bytes =
        store.hdb ? tchdbget(store.hdb, key.data(), static_cast<int>(key.size()), &size) : nullptr;
    if (bytes) vbuf_append2(value.get(), bytes, size);
    std::free(bytes);
  }
  const int len = static_cast<int>(value.get()->len);
  if (len == 0) return;
  C_LOG(c, XLOG_DEBUG, "%s: %s found %d bytes\n", __func__, key.data(), len);
  connectorstate_t state;
  if (storage_unpack_connectorstate(value.get()->ptr, len, &state) != 0) return;
  connectorstate_modify_connector(c, &state);
}

}  // extern "C"
