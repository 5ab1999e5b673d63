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
#include <unordered_set>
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

// The LevelDB store's chain under `lock` (the count mutex): the count, both ends, and the ids this
// process linked, oldest first, as far as kChainKept reaches back to the newest (a trim reads the
// links of older ones from the store). Taken by the linker, which links the new ids of a batch
// in the order the batches are written, and by the trim; never while a write waits for its batch.
constexpr size_t kChainKept = 1 << 19;
struct LdbState {
  mutex_t *lock = nullptr;
  int count = 0;
  std::string first;
  std::string last;
  std::deque<std::string> chain;
  // The trim being done: its maximum, and what became of it.
  unsigned trim_to = 0;
  int trim_result = 0;
  int removed = 0;
  // Written under `lock`; read without it first, so that the calls of a second already trimmed
  // return at once.
  std::atomic<time_t> trimmed{0};
};
kyt::store::LdbStore ldb(kName);
LdbState state;
// One trim at a time, across its batch.
std::mutex trim_lock;

// The record of every id written here, from its first write until a trim removes it, so that the
// later states of a message are written without reading its record back; and the ids whose
// removal a trim has queued but not yet written. Guarded by `records.lock`, which is taken after
// the count mutex and before the store's batch; it is held to change a record and queue its
// write, never while the write waits. Ids older than the chain kept in memory are forgotten with
// it, and records read from the store are kept only up to kRecordsKept.
constexpr size_t kRecordsKept = kChainKept + (kChainKept >> 2);
struct Known {
  qeinfo_t qi{};
  int in_flight = 0;  // writes queued and not yet written: a trim stops before the id
  bool kept = true;   // false: forgotten once no write is in flight
};
// Ids the store may hold that `known` does not: those it held at start and those forgotten since
// with their record left in the store. An id in neither has no record, and its first write reads
// nothing. A Bloom filter of kFilterBits: an id it wrongly takes for stored is read, as before.
constexpr size_t kFilterBits = size_t{1} << 23;
class MaybeStored {
 public:
  void open(bool everything) {
    words_.assign(kFilterBits / 64, 0);
    everything_ = everything;
  }
  void close() {
    words_.clear();
    words_.shrink_to_fit();
    everything_ = false;
  }
  void add(std::string_view id) {
    if (words_.empty()) return;
    for_bits(id, [this](size_t bit) { words_[bit / 64] |= uint64_t{1} << (bit % 64); });
  }
  bool may_hold(std::string_view id) const {
    if (everything_ || words_.empty()) return true;
    bool all = true;
    for_bits(id, [&](size_t bit) { all = all && (words_[bit / 64] >> (bit % 64) & 1); });
    return all;
  }

 private:
  template <typename F>
  static void for_bits(std::string_view id, F f) {
    const uint64_t h = std::hash<std::string_view>{}(id);
    const uint64_t step = (h >> 32 | h << 32) | 1;
    for (uint64_t i = 0; i < 4; i++) f(static_cast<size_t>((h + i * step) % kFilterBits));
  }
  std::vector<uint64_t> words_;
  bool everything_ = false;  // an old tree is read too: every id may be stored
};

struct Records {
  std::mutex lock;
  std::unordered_map<std::string, Known> known;
  std::unordered_set<std::string> removing;
  uint64_t trims = 0;  // changes of `removing`: a read made before one may be stale
  MaybeStored filter;
};
Records records;

// Forgets the record; unless `removed` (a trim removes it), the store may keep it. REQUIRES:
// records.lock held.
void forget_record(std::unordered_map<std::string, Known>::iterator at, bool removed = false) {
  if (!removed) records.filter.add(at->first);
  qeinfo_destroy(&at->second.qi);
  records.known.erase(at);
}

// Forgets the record now, or once its writes in flight are written. REQUIRES: records.lock held.
void forget_record(const std::string &id, bool removed = false) {
  auto at = records.known.find(id);
  if (at == records.known.end()) return;
  if (at->second.in_flight > 0) {
    at->second.kept = false;
  } else {
    forget_record(at, removed);
  }
}

void copy_qeinfo(qeinfo_t *to, const qeinfo_t *from) {
  qeinfo_init(to);
  to->status = from->status;
  to->startsecs = from->startsecs;
  vbuf_init(&to->username);
  vbuf_append2(&to->username, from->username.ptr ? from->username.ptr : "",
               static_cast<int>(from->username.len));
}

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
  const std::string_view id(key, keylen);
  if (!is_status_key(id)) return true;
  ++*static_cast<int *>(arg);
  records.filter.add(id);
  return true;
}

std::string next_key(std::string_view id) { return std::string(kNext) + std::string(id); }

// The mark of a trim among a batch's marks: no id holds a NUL.
constexpr std::string_view kTrimMark("\0trim", 5);

// What a trim removes: the oldest records beyond state.trim_to, walked from the first, the ids
// this process linked from memory and older ones through their links in the store; their links;
// and where the chain then starts. The walk stops before an id whose write is in flight: removed
// now, that write would put it back outside the chain. Nothing changes until the batch holding
// the removals is written. REQUIRES: state.lock held.
struct TrimPlan {
  std::vector<std::string> ids;   // the records removed, oldest first
  std::vector<std::string> keys;  // every key removed
  size_t kept = 0;                // ids of state.chain among them
  std::string first;              // the new first; empty when the chain ran out
  bool due = false;
  bool ran_out = false;
};

struct TrimStep {
  std::string id;
  bool exists = false;
  bool remembered = false;
  bool linked = false;  // a link to a next id exists
};

TrimPlan plan_trim() {
  TrimPlan plan;
  const int64_t excess = static_cast<int64_t>(state.count) - state.trim_to;
  xlog(XLOG_DEBUG2, "%s: enter with maxsize %d and current count %d\n", "qeinfo_leveldb_trim",
       static_cast<int>(state.trim_to), state.count);
  if (excess <= 0) return plan;
  plan.due = true;
  std::vector<TrimStep> steps;
  std::string current = state.first;
  int64_t removed = 0;
  size_t kept = 0;
  int missing = 0;
  bool failed = false;
  kyt::StackVbuf<256> record;
  kyt::StackVbuf<64> link;
  while (removed < excess && !current.empty()) {
    TrimStep step;
    step.id = current;
    step.remembered = kept < state.chain.size() && state.chain[kept] == current;
    if (step.remembered) {
      step.exists = true;
    } else {
      if (ldb.read(current, record.get()) != 0) {
        failed = true;
        break;
      }
      step.exists = !record.empty();
      if (!step.exists && ++missing > kMaxMissing) {
        xlog(XLOG_DEBUG, "%s: more than %d missing records, last one was `%s'\n",
             "qeinfo_leveldb_trim", kMaxMissing, current.c_str());
        break;
      }
    }
    std::string next;
    if (step.remembered && kept + 1 < state.chain.size()) {
      next = state.chain[kept + 1];
    } else if (current != state.last) {
      if (ldb.read(next_key(current), link.get()) != 0) {
        failed = true;
        break;
      }
      next = link.str();
    }
    step.linked = current != state.last;
    if (step.remembered) kept++;
    if (step.exists) removed++;
    steps.push_back(std::move(step));
    current = next;
  }
  {
    std::lock_guard known(records.lock);
    std::vector<std::unordered_map<std::string, Known>::iterator> found;
    found.reserve(steps.size());
    for (const TrimStep &step : steps) {
      auto at = records.known.find(step.id);
      if (at != records.known.end() && at->second.in_flight > 0) {
        current = step.id;
        failed = true;  // the chain goes on from there
        break;
      }
      found.push_back(at);
    }
    steps.resize(found.size());
    for (size_t i = 0; i < steps.size(); i++) {
      if (!steps[i].exists) continue;
      plan.ids.push_back(steps[i].id);
      // Written again after this point, a removed id is new: linked afresh, after this batch.
      if (found[i] != records.known.end()) forget_record(found[i], true);
      records.removing.insert(steps[i].id);
    }
    if (!plan.ids.empty()) records.trims++;
  }
  for (const TrimStep &step : steps) {
    plan.keys.push_back(step.id);
    if (step.linked) plan.keys.push_back(next_key(step.id));
    if (step.remembered) plan.kept++;
  }
  // The chain ran out: the next id starts it afresh at "first", not after a removed one.
  plan.ran_out = current.empty() && !failed;
  plan.first = current;
  return plan;
}

// The linker of the LevelDB store, in the order the batches are written: a trim marked in the
// batch removes the oldest records first, then the new ids of the batch are linked at the end of
// the chain, all in that batch: a crash can leave neither a record outside the chain nor a link to
// a record never written, and a batch that fails leaves the chain as it was. Takes state.lock,
// then records.lock for the ids removed and those the chain kept in memory no longer reaches.
int link_new_ids(const std::vector<std::string> &marks,
                 const std::function<int(const ldb_record_t *, int)> &write) {
  if (marks.empty()) return write(nullptr, 0);
  kyt::MutexLock hold(state.lock);
  std::vector<const std::string *> ids;
  ids.reserve(marks.size());
  bool trim = false;
  for (const std::string &mark : marks) {
    if (mark == kTrimMark) {
      trim = true;
    } else {
      ids.push_back(&mark);
    }
  }
  TrimPlan plan;
  if (trim) plan = plan_trim();
  std::vector<ldb_record_t> more;
  more.reserve(plan.keys.size() + 2 * ids.size() + 3);
  for (const std::string &key : plan.keys) {
    more.push_back({key.data(), static_cast<int>(key.size()), "", 0});
  }
  if (plan.due) {
    if (plan.ran_out) {
      more.push_back({kFirst, static_cast<int>(sizeof kFirst - 1), "", 0});
      more.push_back({kLast, static_cast<int>(sizeof kLast - 1), "", 0});
    } else {
      more.push_back({kFirst, static_cast<int>(sizeof kFirst - 1), plan.first.data(),
                      static_cast<int>(plan.first.size())});
    }
  }
  std::vector<std::string> links;
  links.reserve(ids.size());
  const std::string none;
  const std::string *previous = plan.ran_out ? &none : &state.last;
  for (const std::string *id : ids) {
    links.push_back(previous->empty() ? std::string(kFirst) : next_key(*previous));
    previous = id;
  }
  for (size_t i = 0; i < ids.size(); i++) {
    more.push_back({links[i].data(), static_cast<int>(links[i].size()), ids[i]->data(),
                    static_cast<int>(ids[i]->size())});
  }
  if (!ids.empty()) {
    more.push_back({kLast, static_cast<int>(sizeof kLast - 1), ids.back()->data(),
                    static_cast<int>(ids.back()->size())});
  }
  const int r = write(more.data(), static_cast<int>(more.size()));
  for (size_t i = 0; i < ids.size(); i++) {
    xlog(XLOG_DEBUG2, "%s: linking `%s' after '%s' returned %d\n", "qeinfo_leveldb_save",
         ids[i]->c_str(), links[i].c_str(), r);
  }
  if (!plan.ids.empty()) {
    std::lock_guard known(records.lock);
    for (const std::string &id : plan.ids) {
      records.removing.erase(id);
      if (r != 0) records.filter.add(id);
    }
    records.trims++;
  }
  if (trim) state.trim_result = r;
  if (r != 0) return r;
  if (plan.due) {
    state.chain.erase(state.chain.begin(), state.chain.begin() + static_cast<long>(plan.kept));
    state.count -= static_cast<int>(plan.ids.size());
    state.first = plan.first;
    if (plan.ran_out) state.last.clear();
    state.removed = static_cast<int>(plan.ids.size());
  }
  if (ids.empty()) return 0;
  if (state.last.empty()) state.first = *ids.front();
  state.count += static_cast<int>(ids.size());
  state.last = *ids.back();
  for (const std::string *id : ids) state.chain.push_back(*id);
  if (state.chain.size() > kChainKept) {
    std::lock_guard known(records.lock);
    while (state.chain.size() > kChainKept) {
      forget_record(state.chain.front());
      state.chain.pop_front();
    }
  }
  xlog(XLOG_DEBUG2, "%s: now there are %d records\n", "qeinfo_leveldb_save", state.count);
  return 0;
}

// The record of `id` in the store (1), else in the old B+ tree (2); 0 when neither holds one.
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

// A status change of `id` (qeinfo_update with `qe`, which may be NULL); with `create` an id
// without a record gets one, else nothing is written for it. The record is taken from memory when
// this process wrote it, else read from the store (outside every lock; read again when a trim
// came in between); a new id is linked by the batch's linker. The record's change and its place
// in the batch are decided under records.lock, so that the store ends with the last change made.
void ldb_change(const std::string &id, int status, const QE *qe, bool create, const char *caller) {
  qeinfo_t read;
  qeinfo_init(&read);
  bool have_read = false;
  int found = 0;
  uint64_t read_at = 0;
  kyt::store::LdbStore::Ticket ticket;
  Known *pending = nullptr;
  int r = 0;
  bool is_new = false;
  for (;;) {
    std::unique_lock hold(records.lock);
    auto at = records.known.find(id);
    const bool removing = !records.removing.empty() && records.removing.count(id) > 0;
    if (at == records.known.end() && !removing && !have_read && !records.filter.may_hold(id)) {
      have_read = true;  // never stored: nothing to read
      read_at = records.trims;
      found = 0;
    }
    if (at == records.known.end() && !removing && (!have_read || read_at != records.trims)) {
      read_at = records.trims;
      hold.unlock();
      qeinfo_destroy(&read);
      qeinfo_init(&read);
      found = ldb_lookup(id, &read);
      have_read = true;
      continue;
    }
    if (at == records.known.end()) {
      // Being removed by a trim: gone, whatever was read before.
      if (removing) found = 0;
      if (!found && !create) break;
      // A record taken from the old tree joins the chain, or no trim would ever reach it.
      is_new = found != 1;
      const bool kept = is_new || records.known.size() < kRecordsKept;
      at = records.known.try_emplace(id).first;
      at->second.kept = kept;
      if (found) {
        copy_qeinfo(&at->second.qi, &read);
      } else {
        qeinfo_init(&at->second.qi);
      }
    }
    qeinfo_t *qi = &at->second.qi;
    qeinfo_update(qi, status, qe);
    kyt::StackVbuf<256> packed;
    storage_pack_qeinfo(packed.get(), qi);
    const ldb_record_t record{id.data(), static_cast<int>(id.size()), packed.data(),
                              static_cast<int>(packed.len())};
    r = ldb.enqueue(&record, 1, is_new ? std::string_view(id) : std::string_view(), &ticket);
    if (r == 0) {
      // Not forgotten while a write is in flight: the element stays where it is.
      pending = &at->second;
      pending->in_flight++;
    } else {
      forget_record(id);
    }
    break;
  }
  qeinfo_destroy(&read);
  if (ticket) {
    r = ldb.wait(std::move(ticket));
    std::lock_guard hold(records.lock);
    pending->in_flight--;
    // After a failure what the store holds is not known: read it again next time.
    if (r != 0) pending->kept = false;
    if (!pending->kept && pending->in_flight == 0) forget_record(records.known.find(id));
  }
  xlog(XLOG_DEBUG2, "%s: saving `%s' (%s) returned %d\n", caller, id.c_str(),
       is_new ? "new" : "known", r);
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
  {
    bool old_tree = false;
    if (tree.lock) {
      kyt::MutexLock tree_hold(tree.lock);
      old_tree = tree.bdb != nullptr;
    }
    std::lock_guard known(records.lock);
    records.filter.open(old_tree);
  }
  // The filter is filled without records.lock: no write runs before init returns.
  ldb.foreach (count_record, &state.count);
  kyt::StackVbuf<64> end;
  ldb.read(kFirst, end.get());
  state.first = end.str();
  ldb.read(kLast, end.get());
  state.last = end.str();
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
  state.first.clear();
  state.last.clear();
  state.chain.clear();
  state.trimmed = 0;
  std::lock_guard hold(records.lock);
  for (auto &[id, known] : records.known) qeinfo_destroy(&known.qi);
  records.known.clear();
  records.removing.clear();
  records.filter.close();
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
  xlog(XLOG_DEBUG2, "%s: enter for qe `%s' with status %d\n", __func__, qe_id_s(qe), status);
  ldb_change(qe_id_s(qe), status, qe, true, __func__);
}

void qeinfo_leveldb_set_status(const char *id, int status) {
  xlog(XLOG_DEBUG2, "%s: enter for qe `%s' with status %d\n", __func__, id ? id : "", status);
  if (!id || !state.lock) return;
  ldb_change(id, status, nullptr, false, __func__);
}

// The trim is done by the linker of the batch that holds its mark, where the batches' order is
// known (link_new_ids); this waits until that batch was written.
void qeinfo_leveldb_trim(unsigned maximum, time_t now) {
  if (!state.lock || state.trimmed.load(std::memory_order_relaxed) >= now) return;
  std::lock_guard serial(trim_lock);
  {
    kyt::MutexLock hold(state.lock);
    if (state.trimmed.load(std::memory_order_relaxed) >= now) return;
    state.trimmed.store(now, std::memory_order_relaxed);
    state.trim_to = maximum;
    state.trim_result = 0;
    state.removed = 0;
  }
  profiling_t timer;
  profiling_init(&timer);
  profiling_start(&timer);
  kyt::store::LdbStore::Ticket ticket;
  if (ldb.enqueue(nullptr, 0, kTrimMark, &ticket) == 0) ldb.wait(std::move(ticket));
  kyt::MutexLock hold(state.lock);
  if (state.trim_result != 0) {
    xlog(XLOG_ERROR, "%s: could not remove the oldest qeinfo records\n", __func__);
  }
  // The old tree keeps what the LevelDB store leaves room for; a negative room wraps to a
  // maximum it never reaches.
  qeinfo_tc_trim(static_cast<unsigned>(static_cast<int64_t>(maximum) - state.count), now);
  qeinfo_tc_remove_if_empty();
  if (profiling_enabled() && state.removed > 0) {
    kyt::Vbuf text("removing the ");
    vbuf_appendint(text.get(), state.removed);
    text.append(" oldest qeinfo records");
    profiling_complete(&timer, text.get());
  }
  profiling_release(&timer);
}

}  // extern "C"
