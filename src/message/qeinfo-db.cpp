// The status-info store: hooks and dispatchers, the Tokyo Cabinet B+ tree and the LevelDB store
// with its chain in order of arrival. The tools link a null twin of this module.
#include "message/qeinfo-db.h"

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// The LevelDB store: the count, the chain's end and the last trim under `lock` (the count mutex),
// taken by the writer of a batch that links new ids and by the trim. A record's read-modify-write
// holds the stripe of its id instead, across the write: updates of different ids run at once.
struct LdbState {
  mutex_t *lock = nullptr;
  int count = 0;
  std::string last;
  // Written under `lock`; read without it first, so that the calls of a second already trimmed
  // do not wait for the writer of a batch.
  std::atomic<time_t> trimmed{0};
};
kyt::store::LdbStore ldb(kName);
LdbState state;
kyt::store::LockStripes stripes;

// The records the LevelDB store wrote last, as stored, per stripe: the later states of a message
// are written without reading its record back first. Each shard is guarded by its stripe and
// forgets its oldest ids beyond kKnownPerStripe.
constexpr size_t kKnownPerStripe = 2048;
struct Known {
  std::unordered_map<std::string, std::string> records;  // id -> packed record
  std::deque<std::string> order;                         // ids, oldest first
};
Known known[kyt::store::LockStripes::kStripes];

Known &known_of(std::string_view id) { return known[kyt::store::LockStripes::slot(id)]; }

// REQUIRES: the id's stripe held.
void remember(std::string_view id, const vbuf_t *packed) {
  Known &k = known_of(id);
  auto [at, added] = k.records.try_emplace(std::string(id));
  at->second.assign(packed->ptr, packed->len);
  if (!added) return;
  k.order.emplace_back(id);
  if (k.order.size() <= kKnownPerStripe) return;
  k.records.erase(k.order.front());
  k.order.pop_front();
}

// REQUIRES: the id's stripe held.
void forget(std::string_view id) { known_of(id).records.erase(std::string(id)); }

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

int remove_alone(std::string_view key) {
  return ldb.write_alone(key.data(), static_cast<int>(key.size()), "", 0);
}

// The linker of the LevelDB store: links the new ids of a batch, in the order they were written,
// at the end of the chain, in that batch: a crash can leave neither a record outside the chain nor
// a link to a record never written, and a batch that fails leaves the chain as it was. Takes
// state.lock.
int link_new_ids(const std::vector<std::string> &ids,
                 const std::function<int(const ldb_record_t *, int)> &write) {
  if (ids.empty()) return write(nullptr, 0);
  kyt::MutexLock hold(state.lock);
  std::vector<std::string> links;
  links.reserve(ids.size());
  const std::string *previous = &state.last;
  for (const std::string &id : ids) {
    links.push_back(previous->empty() ? std::string(kFirst) : next_key(*previous));
    previous = &id;
  }
  std::vector<ldb_record_t> more;
  more.reserve(ids.size() + 1);
  for (size_t i = 0; i < ids.size(); i++) {
    more.push_back({links[i].data(), static_cast<int>(links[i].size()), ids[i].data(),
                    static_cast<int>(ids[i].size())});
  }
  const std::string &last = ids.back();
  more.push_back(
      {kLast, static_cast<int>(sizeof kLast - 1), last.data(), static_cast<int>(last.size())});
  const int r = write(more.data(), static_cast<int>(more.size()));
  for (size_t i = 0; i < ids.size(); i++) {
    xlog(XLOG_DEBUG2, "%s: linking `%s' after '%s' returned %d\n", "qeinfo_leveldb_save",
         ids[i].c_str(), links[i].c_str(), r);
  }
  if (r != 0) return r;
  state.count += static_cast<int>(ids.size());
  state.last = last;
  xlog(XLOG_DEBUG2, "%s: now there are %d records\n", "qeinfo_leveldb_save", state.count);
  return 0;
}

// Writes the record; a new id is linked at the end of the chain in the same batch
// (link_new_ids). REQUIRES: the id's stripe held, so that no other thread takes it for new
// meanwhile.
int ldb_save(std::string_view id, const qeinfo_t *qi, bool is_new) {
  kyt::StackVbuf<256> packed;
  storage_pack_qeinfo(packed.get(), qi);
  const ldb_record_t record{id.data(), static_cast<int>(id.size()), packed.data(),
                            static_cast<int>(packed.len())};
  const int r = ldb.write_records(&record, 1, is_new ? id : std::string_view());
  // After a failed write the stored record is not known.
  if (r == 0) {
    remember(id, packed.get());
  } else {
    forget(id);
  }
  return r;
}

// The record of `id` as last written here, else from LevelDB (1), or, failing that, from the old
// B+ tree (2); 0 when neither holds one. REQUIRES: the id's stripe held.
int ldb_lookup(std::string_view id, qeinfo_t *qi) {
  const Known &k = known_of(id);
  if (auto at = k.records.find(std::string(id)); at != k.records.end()) {
    const std::string &packed = at->second;
    if (storage_unpack_qeinfo(qi, packed.data(), static_cast<int>(packed.size())) == 0) return 1;
  }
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
  ldb.set_linker(link_new_ids);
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
  for (Known &k : known) {
    k.records.clear();
    k.order.clear();
  }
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
    std::lock_guard<std::mutex> hold(stripes.of(id));
    const bool is_new = ldb_lookup(id, &qi) != 1;
    qeinfo_update(&qi, status, qe);
    ldb_save(id, &qi, is_new);
  }
  qeinfo_destroy(&qi);
}

void qeinfo_leveldb_set_status(const char *id, int status) {
  xlog(XLOG_DEBUG2, "%s: enter for qe `%s' with status %d\n", __func__, id ? id : "", status);
  if (!id || !state.lock) return;
  qeinfo_t qi;
  qeinfo_init(&qi);
  {
    std::lock_guard<std::mutex> hold(stripes.of(id));
    const int found = ldb_lookup(id, &qi);
    if (found) {
      qeinfo_update(&qi, status, nullptr);
      // A record taken from the old tree joins the chain, or no trim would ever reach it.
      ldb_save(id, &qi, found != 1);
    }
  }
  qeinfo_destroy(&qi);
}

void qeinfo_leveldb_trim(unsigned maximum, time_t now) {
  if (!state.lock || state.trimmed.load(std::memory_order_relaxed) >= now) return;
  kyt::MutexLock hold(state.lock);
  if (state.trimmed.load(std::memory_order_relaxed) >= now) return;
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
        // A record being updated is left to the next trim: removed now, the update would write
        // it back outside the chain.
        std::unique_lock<std::mutex> busy(stripes.of(id), std::try_to_lock);
        if (!busy.owns_lock()) break;
        forget(id);
        if (remove_alone(id) != 0) break;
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
        const int d = remove_alone(link);
        xlog(XLOG_DEBUG2, "%s: removing '%s' returned %d\n", __func__, link.c_str(), d);
      }
    }
    state.count -= removed;
    // Outside the batches: their writer takes state.lock, which this holds.
    const int w = current.empty() ? remove_alone(kFirst)
                                  : ldb.write_alone(kFirst, static_cast<int>(sizeof kFirst - 1),
                                                    current.data(), current.len());
    xlog(XLOG_DEBUG2, "%s: updating '%s' to `%s' returned %d\n", __func__, kFirst, current.c_str(),
         w);
    if (current.empty() && r == 0) {
      // The chain ran out: the next id starts it afresh at "first", not after a removed one.
      state.last.clear();
      remove_alone(kLast);
    }
  }
  // The old tree keeps what the LevelDB store leaves room for; a negative room wraps to a
  // maximum it never reaches.
  qeinfo_tc_trim(static_cast<unsigned>(static_cast<int64_t>(maximum) - state.count), now);
  qeinfo_tc_remove_if_empty();
  state.trimmed.store(now, std::memory_order_relaxed);
  if (profiling_enabled() && removed > 0) {
    kyt::Vbuf text("removing the ");
    vbuf_appendint(text.get(), removed);
    text.append(" oldest qeinfo records");
    profiling_complete(&timer, text.get());
  }
  profiling_release(&timer);
}

}  // extern "C"
