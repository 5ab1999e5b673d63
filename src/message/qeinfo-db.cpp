// The status-info store: hooks and dispatchers, the Tokyo Cabinet B+ tree and the LevelDB store
// with its chain in order of arrival. The tools link a null twin of this module.
#include "message/qeinfo-db.h"

#include <cinttypes>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "message/storage.h"
#include "message/storeutil.h"

namespace {

constexpr char kName[] = "qeinfo";
constexpr char kFirst[] = "first";
constexpr char kLast[] = "last";
constexpr std::string_view kNext = "next-";
// What one B+ tree operation may make the library write: a record's leaf, or the leaves a cache
// flush or a commit writes.
constexpr int64_t kTreeReserve = 16 << 20;
// The B+ tree keeps changed leaves in memory and writes them when it evicts them or closes: a
// close on a full file system would lose them all. They are written out after this many updates
// or bytes, so that what is pending always fits in the space reserved ahead.
constexpr int kTreeFlushUpdates = 256;
constexpr int64_t kTreeFlushBytes = 1 << 20;
// A trim stops after this many ids in the chain without a record.
constexpr int kMaxMissing = 100;

struct Hooks {
  int (*init)();
  void (*shutdown)();
  void (*update)(QE *, int);
  void (*set_status)(const char *, int);
  int (*find)(const char *, qeinfo_t *);
  void (*trim)(unsigned, time_t);
};

constexpr Hooks kTc{qeinfo_tc_init,       qeinfo_tc_shutdown, qeinfo_tc_update,
                    qeinfo_tc_set_status, qeinfo_tc_find,     qeinfo_tc_trim};
constexpr Hooks kLevelDb{qeinfo_leveldb_init,       qeinfo_leveldb_shutdown, qeinfo_leveldb_update,
                         qeinfo_leveldb_set_status, qeinfo_leveldb_find,     qeinfo_leveldb_trim};

// Set at start-up; read without a lock afterwards.
Hooks hooks = kTc;

// The B+ tree: the handle, the reservation and the last trim under `lock`.
struct TreeStore {
  mutex_t *lock = nullptr;
  TCBDB *bdb = nullptr;
  kyt::store::TcSpace space;
  time_t trimmed = 0;
  int pending_updates = 0;  // since the changed leaves were last written
  int64_t pending_bytes = 0;
};
TreeStore tree;

// The LevelDB store: everything but the handle under `lock` (the count mutex).
struct LdbState {
  mutex_t *lock = nullptr;
  int count = 0;
  std::string last;
  time_t trimmed = 0;
};
kyt::store::LdbStore ldb(kName);
LdbState state;

int compare(const char *a, int alen, const char *b, int blen, void *) {
  return qeinfo_compare(a, alen, b, blen);
}

// The stored record of `id` in the B+ tree into `qi`: 1 when found and read. REQUIRES: tree.lock
// held.
int tree_read(std::string_view id, qeinfo_t *qi) {
  if (!tree.bdb) return 0;
  int len = 0;
  void *value = tcbdbget(tree.bdb, id.data(), static_cast<int>(id.size()), &len);
  if (!value) return 0;
  const int r = storage_unpack_qeinfo(qi, static_cast<const char *>(value), len);
  tcfree(value);
  return r == 0 ? 1 : 0;
}

// REQUIRES: tree.lock held.
void tree_write(std::string_view id, const qeinfo_t *qi, const char *caller) {
  kyt::StackVbuf<256> packed;
  storage_pack_qeinfo(packed.get(), qi);
  const std::string shown(id);
  if (tree.space.reserve(tree.bdb, kTreeReserve) != 0) {
    xlog(XLOG_ERROR, "%s: could not save qeinfo for %s: error %d: %s\n", caller, shown.c_str(),
         TCEWRITE, std::strerror(errno));
    return;
  }
  if (!tcbdbput(tree.bdb, id.data(), static_cast<int>(id.size()), packed.data(), packed.len())) {
    const int code = tcbdbecode(tree.bdb);
    xlog(XLOG_ERROR, "%s: could not save qeinfo for %s: error %d: %s\n", caller, shown.c_str(),
         code, tcbdberrmsg(code));
    return;
  }
  tree.pending_bytes += static_cast<int64_t>(id.size()) + packed.len();
  if (++tree.pending_updates < kTreeFlushUpdates && tree.pending_bytes < kTreeFlushBytes) return;
  tree.pending_updates = 0;
  tree.pending_bytes = 0;
  if (!tcbdbcacheclear(tree.bdb)) {
    const int code = tcbdbecode(tree.bdb);
    xlog(XLOG_ERROR, "%s: could not write the changed qeinfo records: error %d: %s\n", caller, code,
         tcbdberrmsg(code));
  }
}

bool is_status_key(std::string_view key) {
  return key != kFirst && key != kLast && key.substr(0, kNext.size()) != kNext;
}

bool count_record(const char *key, size_t keylen, const char *, size_t, time_t, void *arg) {
  if (is_status_key(std::string_view(key, keylen))) ++*static_cast<int *>(arg);
  return true;
}

std::string next_key(std::string_view id) { return std::string(kNext) + std::string(id); }

// Writes the record and, for a new id, links it at the end of the chain, all in one batch: a
// crash can leave neither a record outside the chain nor a link to a record never written.
// REQUIRES: state.lock held.
int ldb_save(std::string_view id, const qeinfo_t *qi, bool is_new, const char *caller) {
  kyt::StackVbuf<256> packed;
  storage_pack_qeinfo(packed.get(), qi);
  const int idlen = static_cast<int>(id.size());
  if (!is_new) return ldb.write(id, packed.get());
  const std::string link = state.last.empty() ? std::string(kFirst) : next_key(state.last);
  const ldb_record_t records[] = {
      {id.data(), idlen, packed.data(), static_cast<int>(packed.len())},
      {link.data(), static_cast<int>(link.size()), id.data(), idlen},
      {kLast, static_cast<int>(sizeof kLast - 1), id.data(), idlen},
  };
  const int r = ldb.write_records(records, 3);
  xlog(XLOG_DEBUG2, "%s: linking `%.*s' after '%s' returned %d\n", caller, idlen, id.data(),
       link.c_str(), r);
  if (r != 0) return r;
  state.count++;
  state.last = id;
  xlog(XLOG_DEBUG2, "%s: now there are %d records\n", caller, state.count);
  return 0;
}

// The record of `id` from LevelDB (1) or, failing that, from the old B+ tree (2); 0 when neither
// holds one. REQUIRES: state.lock held.
int ldb_lookup(std::string_view id, qeinfo_t *qi) {
  kyt::StackVbuf<256> value;
  if (ldb.read(id, value.get()) == 0 && !value.empty() &&
      storage_unpack_qeinfo(qi, value.data(), value.len()) == 0) {
    return 1;
  }
  if (!tree.lock) return 0;
  kyt::MutexLock hold(tree.lock);
  return tree_read(id, qi) ? 2 : 0;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------
// Hooks and dispatchers

void qeinfo_db_setbackend(backend_t backend) {
  if (backend == BACKEND_TC) hooks = kTc;
  if (backend == BACKEND_LEVELDB) hooks = kLevelDb;
}

int qeinfo_db_init(void) { return hooks.init ? hooks.init() : 0; }

void qeinfo_db_shutdown(void) {
  if (hooks.shutdown) hooks.shutdown();
}

void qeinfo_db_update(QE *qe, int status) {
  if (hooks.update) hooks.update(qe, status);
}

void qeinfo_db_set_status(const char *id, int status) {
  if (hooks.set_status) hooks.set_status(id, status);
}

int qeinfo_db_find(const char *id, qeinfo_t *qeinfo) {
  return hooks.find ? hooks.find(id, qeinfo) : 0;
}

void qeinfo_db_trim(unsigned maximum, time_t now) {
  if (hooks.trim) hooks.trim(maximum, now);
}

// ---------------------------------------------------------------------------------------------
// Tokyo Cabinet B+ tree

int qeinfo_tc_init2(int flags) {
  kyt::store::ensure_mutex(&tree.lock);
  kyt::MutexLock hold(tree.lock);
  if (tree.bdb) return 0;
  tree.space.forget();
  if (tc_init_b(kName, &tree.bdb, -1, compare, flags) != 0) {
    return (flags & TC_INIT_EXISTING) ? 0 : -1;
  }
  return 0;
}

int qeinfo_tc_init(void) { return qeinfo_tc_init2(0); }

void qeinfo_tc_shutdown(void) {
  if (!tree.lock) return;
  mutex_lock(tree.lock);
  tc_close_b(tree.bdb);
  tree.bdb = nullptr;
  tree.space.forget();
  tree.trimmed = 0;
  tree.pending_updates = 0;
  tree.pending_bytes = 0;
  mutex_unlock(tree.lock);
  mutex_destroy(tree.lock);
  tree.lock = nullptr;
}

int qeinfo_tc_find(const char *id, qeinfo_t *qeinfo) {
  if (!id || !tree.lock) return 0;
  kyt::MutexLock hold(tree.lock);
  if (!tree.bdb) return 0;
  xlog(XLOG_DEBUG, "%s: enter qeid `%s'\n", __func__, id);
  return tree_read(id, qeinfo);
}

void qeinfo_tc_update(QE *qe, int status) {
  if (!qe || !tree.lock) return;
  const char *id = qe_id_s(qe);
  xlog(XLOG_DEBUG, "%s: enter qe `%s' status %d\n", __func__, id, status);
  qeinfo_t qi;
  qeinfo_init(&qi);
  {
    kyt::MutexLock hold(tree.lock);
    if (tree.bdb) {
      tree_read(id, &qi);
      qeinfo_update(&qi, status, qe);
      tree_write(id, &qi, __func__);
    }
  }
  qeinfo_destroy(&qi);
}

void qeinfo_tc_set_status(const char *id, int status) {
  if (!id || !tree.lock) return;
  qeinfo_t qi;
  qeinfo_init(&qi);
  {
    kyt::MutexLock hold(tree.lock);
    if (tree.bdb && tree_read(id, &qi)) {
      qeinfo_update(&qi, status, nullptr);
      tree_write(id, &qi, __func__);
    }
  }
  qeinfo_destroy(&qi);
}

void qeinfo_tc_trim(unsigned maximum, time_t now) {
  if (!tree.lock) return;
  kyt::MutexLock hold(tree.lock);
  if (!tree.bdb) return;
  if (tree.trimmed >= now) {
    xlog(XLOG_DEBUG2, "%s: already trimmed this second\n", __func__);
    return;
  }
  const uint64_t count = tcbdbrnum(tree.bdb);
  if (maximum >= count) {
    xlog(XLOG_DEBUG2, "%s: have %lld records, max limit is %d\n", __func__,
         static_cast<long long>(count), static_cast<int>(maximum));
    return;
  }
  if (tree.space.reserve(tree.bdb, kTreeReserve) != 0 || !tcbdbtranbegin(tree.bdb)) {
    const int code = errno == ENOSPC ? TCEWRITE : tcbdbecode(tree.bdb);
    xlog(XLOG_ERROR, "%s: could not start transaction: error %d: %s\n", __func__, code,
         tcbdberrmsg(code));
    return;
  }
  xlog(XLOG_DEBUG, "%s: removing %lld records\n", __func__,
       static_cast<long long>(count - maximum));
  BDBCUR *cursor = tcbdbcurnew(tree.bdb);
  tcbdbcurfirst(cursor);
  while (tcbdbrnum(tree.bdb) > maximum) {
    if (!tcbdbcurout(cursor)) {
      const int code = tcbdbecode(tree.bdb);
      int len = 0;
      char *key = static_cast<char *>(tcbdbcurkey(cursor, &len));
      xlog(XLOG_ERROR, "%s: could not remove qeinfo for `%.*s': error %d: %s\n", __func__,
           key ? len : 0, key ? key : "", code, tcbdberrmsg(code));
      tcfree(key);
      break;
    }
  }
  tcbdbcurdel(cursor);
  if (tcbdbtrancommit(tree.bdb)) {
    tree.trimmed = now;
    xlog(XLOG_DEBUG, "%s: new record count is %lld\n", __func__,
         static_cast<long long>(tcbdbrnum(tree.bdb)));
  } else {
    const int code = tcbdbecode(tree.bdb);
    xlog(XLOG_ERROR, "%s: could not commit transaction: error %d: %s\n", __func__, code,
         tcbdberrmsg(code));
  }
}

void qeinfo_tc_remove_if_empty(void) {
  if (!tree.lock) return;
  if (tc_close_and_remove_empty_b(&tree.bdb, tree.lock, kName)) {
    kyt::MutexLock hold(tree.lock);
    tree.space.forget();
  }
}

// ---------------------------------------------------------------------------------------------
// LevelDB

int qeinfo_leveldb_init(void) {
  xlog(XLOG_DEBUG, "%s: enter\n", __func__);
  const int r = qeinfo_tc_init2(TC_INIT_EXISTING);
  if (r != 0) return r;
  if (ldb.open() != 0) return -1;
  qeinfo_tc_remove_if_empty();
  kyt::store::ensure_mutex(&state.lock);
  kyt::MutexLock hold(state.lock);
  profiling_t timer;
  profiling_init(&timer);
  profiling_start(&timer);
  state.count = 0;
  ldb.foreach (count_record, &state.count);
  kyt::StackVbuf<64> last;
  ldb.read(kLast, last.get());
  state.last = last.str();
  if (!state.last.empty()) {
    xlog(XLOG_DEBUG, "%s: restored last id `%s'\n", __func__, state.last.c_str());
  }
  if (profiling_enabled()) {
    kyt::Vbuf text("counting ");
    vbuf_appendint(text.get(), state.count);
    text.append(" qeinfo/leveldb records");
    profiling_complete(&timer, text.get());
  }
  profiling_release(&timer);
  xlog(XLOG_DEBUG, "%s: found %d records\n", __func__, state.count);
  return 0;
}

void qeinfo_leveldb_shutdown(void) {
  xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
  qeinfo_tc_shutdown();
  ldb.close();
  if (state.lock) {
    mutex_destroy(state.lock);
    state.lock = nullptr;
  }
  state.count = 0;
  state.last.clear();
  state.trimmed = 0;
}

int qeinfo_leveldb_count(void) {
  if (!state.lock) return 0;
  kyt::MutexLock hold(state.lock);
  return state.count;
}

int qeinfo_leveldb_find(const char *id, qeinfo_t *qeinfo) {
  xlog(XLOG_DEBUG2, "%s: enter for qe `%s'\n", __func__, id ? id : "");
  if (!id || !state.lock) return 0;
  kyt::StackVbuf<256> value;
  if (ldb.read(id, value.get()) == 0 && !value.empty()) {
    xlog(XLOG_DEBUG2, "%s: found qeinfo for `%s' with length %d\n", __func__, id, value.len());
    return storage_unpack_qeinfo(qeinfo, value.data(), value.len()) == 0 ? 1 : 0;
  }
  // A message recorded before the store moved to LevelDB is still in the old tree.
  return qeinfo_tc_find(id, qeinfo);
}

void qeinfo_leveldb_update(QE *qe, int status) {
  if (!qe || !state.lock) return;
  const std::string_view id = qe_id_s(qe);
  xlog(XLOG_DEBUG2, "%s: enter for qe `%s' with status %d\n", __func__, qe_id_s(qe), status);
  qeinfo_t qi;
  qeinfo_init(&qi);
  {
    kyt::MutexLock hold(state.lock);
    const bool is_new = ldb_lookup(id, &qi) != 1;
    qeinfo_update(&qi, status, qe);
    ldb_save(id, &qi, is_new, __func__);
  }
  qeinfo_destroy(&qi);
}

void qeinfo_leveldb_set_status(const char *id, int status) {
  xlog(XLOG_DEBUG2, "%s: enter for qe `%s' with status %d\n", __func__, id ? id : "", status);
  if (!id || !state.lock) return;
  qeinfo_t qi;
  qeinfo_init(&qi);
  {
    kyt::MutexLock hold(state.lock);
    const int found = ldb_lookup(id, &qi);
    if (found) {
      qeinfo_update(&qi, status, nullptr);
      // A record taken from the old tree joins the chain, or no trim would ever reach it.
      ldb_save(id, &qi, found != 1, __func__);
    }
  }
  qeinfo_destroy(&qi);
}

void qeinfo_leveldb_trim(unsigned maximum, time_t now) {
  if (!state.lock) return;
  kyt::MutexLock hold(state.lock);
  if (state.trimmed >= now) return;
  xlog(XLOG_DEBUG2, "%s: enter with maxsize %d and current count %d\n", __func__,
       static_cast<int>(maximum), state.count);
  profiling_t timer;
  profiling_init(&timer);
  profiling_start(&timer);
  const int64_t excess = static_cast<int64_t>(state.count) - maximum;
  int removed = 0;
  if (excess > 0) {
    kyt::StackVbuf<64> current;
    int r = ldb.read(kFirst, current.get());
    xlog(XLOG_DEBUG2, "%s: fetching record `%s' returned %d and data `%s'\n", __func__, kFirst, r,
         current.c_str());
    int missing = 0;
    kyt::StackVbuf<256> record;
    while (removed < excess && r == 0 && !current.empty()) {
      const std::string id = current.str();
      const int got = ldb.read(id, record.get());
      xlog(XLOG_DEBUG2, "%s: fetching record `%s' returned %d and %d bytes\n", __func__, id.c_str(),
           got, record.len());
      if (got != 0) break;
      if (!record.empty()) {
        if (ldb.remove(id) != 0) break;
        removed++;
      } else if (++missing > kMaxMissing) {
        xlog(XLOG_DEBUG, "%s: more than %d missing records, last one was `%s'\n", __func__,
             kMaxMissing, id.c_str());
        break;
      }
      const std::string link = next_key(id);
      r = ldb.read(link, current.get());
      xlog(XLOG_DEBUG2, "%s: fetching record `%s' returned %d\n", __func__, link.c_str(), r);
      if (r == 0) {
        const int d = ldb.remove(link);
        xlog(XLOG_DEBUG2, "%s: removing '%s' returned %d\n", __func__, link.c_str(), d);
      }
    }
    state.count -= removed;
    const int w = current.empty() ? ldb.remove(kFirst)
                                  : ldb.write(kFirst, static_cast<int>(sizeof kFirst - 1),
                                              current.data(), current.len());
    xlog(XLOG_DEBUG2, "%s: updating '%s' to `%s' returned %d\n", __func__, kFirst, current.c_str(),
         w);
    if (current.empty() && r == 0) {
      // The chain ran out: the next id starts it afresh at "first", not after a removed one.
      state.last.clear();
      ldb.remove(kLast);
    }
  }
  // The old tree keeps what the LevelDB store leaves room for; a negative room wraps to a
  // maximum it never reaches.
  qeinfo_tc_trim(static_cast<unsigned>(static_cast<int64_t>(maximum) - state.count), now);
  qeinfo_tc_remove_if_empty();
  state.trimmed = now;
  if (profiling_enabled() && removed > 0) {
    kyt::Vbuf text("removing the ");
    vbuf_appendint(text.get(), removed);
    text.append(" oldest qeinfo records");
    profiling_complete(&timer, text.get());
  }
  profiling_release(&timer);
}

}  // extern "C"
