// The status-info store: hooks and dispatchers, the Tokyo Cabinet B+ tree and the LevelDB store
// with its chain in order of arrival. The tools link a null twin of this module.
#include "message/qeinfo-db.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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
  void (*trim_later)(unsigned, time_t);
  void (*flush)();
};

constexpr Hooks kTc{qeinfo_tc_init, qeinfo_tc_shutdown, qeinfo_tc_update, qeinfo_tc_set_status,
                    qeinfo_tc_find, qeinfo_tc_trim,     qeinfo_tc_trim,   nullptr};
constexpr Hooks kLevelDb{qeinfo_leveldb_init,       qeinfo_leveldb_shutdown, qeinfo_leveldb_update,
                         qeinfo_leveldb_set_status, qeinfo_leveldb_find,     qeinfo_leveldb_trim,
                         qeinfo_leveldb_trim_later, qeinfo_leveldb_flush};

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

// An id as a key held in memory: ids of an entry (below QE_ID_SIZE bytes) are kept inline, so
// that holding one allocates nothing; longer ones (a caller's own text) on the heap.
class IdKey {
 public:
  IdKey() = default;
  explicit IdKey(std::string_view id) { assign(id); }
  IdKey(const IdKey &other) { assign(other.view()); }
  IdKey &operator=(const IdKey &other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  void assign(std::string_view id) {
    long_.reset();
    len_ = static_cast<uint32_t>(id.size());
    char *to = inline_;
    if (id.size() >= sizeof inline_) {
      long_ = std::make_unique<char[]>(id.size());
      to = long_.get();
    }
    if (!id.empty()) std::memcpy(to, id.data(), id.size());
  }
  std::string_view view() const { return {long_ ? long_.get() : inline_, len_}; }
  bool empty() const { return len_ == 0; }
  bool operator==(const IdKey &other) const { return view() == other.view(); }
  bool operator==(std::string_view other) const { return view() == other; }

 private:
  std::unique_ptr<char[]> long_;
  uint32_t len_ = 0;
  char inline_[QE_ID_SIZE];
};

struct IdHash {
  size_t operator()(const IdKey &id) const { return std::hash<std::string_view>{}(id.view()); }
};

// The LevelDB store's chain under `lock` (the count mutex): the count, both ends, and the ids this
// process linked, oldest first, as far as kChainKept reaches back to the newest (a trim reads the
// links of older ones from the store). Taken by the linker, which links the new ids of a batch
// in the order the batches are written, and by the trim; never while a write waits for its batch.
// The linker's and the trim's buffers are kept here between batches, so that linking and trimming
// allocate nothing per id.
constexpr size_t kChainKept = 1 << 19;
struct TrimStep {
  IdKey id;
  bool exists = false;
  bool remembered = false;
  bool linked = false;  // a link to a next id exists
};
// What a trim removes: the records, oldest first; every key removed (records and links, each
// followed by a NUL); how many ids of state.chain are among them; where the chain then starts
// (empty when it ran out).
struct TrimPlan {
  std::vector<IdKey> ids;
  std::string keys;
  size_t kept = 0;
  std::string first;
  bool due = false;
  bool ran_out = false;
};
struct LdbState {
  mutex_t *lock = nullptr;
  int count = 0;
  std::string first;
  std::string last;
  std::deque<IdKey> chain;
  // The trim being done: its maximum, and what became of it.
  unsigned trim_to = 0;
  int trim_result = 0;
  int removed = 0;
  // Written under `lock`; read without it first, so that the calls of a second already trimmed
  // return at once.
  std::atomic<time_t> trimmed{0};
  TrimPlan plan;
  std::vector<TrimStep> steps;
  std::vector<std::string_view> ids;  // the new ids of the batch being linked
  std::string links;                  // their link keys, back to back
  std::vector<ldb_record_t> more;     // what the linker adds to the batch
};
kyt::store::LdbStore ldb(kName);
LdbState state;
// One trim at a time, across its batch.
std::mutex trim_lock;

// The record of every id changed here, from its first change until a trim removes it, so that a
// status change is made in memory, without reading the record back or waiting for the store. The
// flusher writes the latest record of every id changed since its last round (dirty) in one write
// every kFlushIntervalMs, or sooner once kFlushAt ids are dirty: the states a message goes through
// within an interval are written once. Finds read memory first, so they see the last change
// before it is written; a dirty record is never forgotten before it is written. A kill -9 loses
// at most the changes of the last interval (the entries themselves are in their own store).
//
// Sharded by the id's hash; a shard's lock is held only to change, take or find a record, never
// while the store is read or written. Lock order: state.lock, then a shard's lock, then the
// flusher's lock. Ids older than the chain kept in memory are forgotten with it once written, and
// records read from the store are kept only up to kRecordsKept.
constexpr size_t kRecordsKept = kChainKept + (kChainKept >> 2);
constexpr int kShards = 64;
struct Known {
  qeinfo_t qi{};
  bool present = true;     // false: a trim removes the record (and the id has none since)
  bool removing = false;   // a trim's removal of the id is being written
  bool dirty = false;      // changed since it was last taken for a write
  bool in_flight = false;  // taken by the flusher and not yet written: a trim stops before it
  bool is_new = false;     // not linked into the chain yet: its write carries its mark
  bool kept = true;        // false: forgotten once written
  uint64_t arrival = 0;    // of a new id: when it was first changed (flusher.dirtied)
};
struct KnownNode {
  KnownNode(const IdKey &id, uint64_t h) : first(id), hash(h) {}
  const IdKey first;
  Known second;
  const uint64_t hash;  // IdHash of `first`
};
// A shard's records by id. Open addressing with linear probing over slots that hold each id's
// hash beside its node: a probe reads the slot array alone until a hash matches, where a chained
// table reads a node per step (some hundred thousand records, most of them out of the cache). A
// node stays where it was allocated while its id is known: the dirty list and the flusher's round
// point at it.
class KnownTable {
 public:
  KnownTable() = default;
  KnownTable(const KnownTable &) = delete;
  KnownTable &operator=(const KnownTable &) = delete;
  ~KnownTable() { clear(); }
  size_t size() const { return used_; }
  KnownNode *find(std::string_view id, uint64_t h) const {
    if (used_ == 0) return nullptr;
    for (size_t i = home(h);; i = (i + 1) & mask_) {
      const Slot &slot = slots_[i];
      if (!slot.node) return nullptr;
      if (slot.hash == h && slot.node->first == id) return slot.node;
    }
  }
  // A new node for an id the table does not hold.
  KnownNode *add(const IdKey &id, uint64_t h) {
    if ((used_ + 1) * 4 > slots_.size() * 3) grow();
    size_t i = home(h);
    while (slots_[i].node) i = (i + 1) & mask_;
    slots_[i] = Slot{h, new KnownNode(id, h)};
    used_++;
    return slots_[i].node;
  }
  // Takes the node out and frees it.
  void erase(KnownNode *node) {
    size_t i = home(node->hash);
    while (slots_[i].node != node) i = (i + 1) & mask_;
    // Backward shift: later slots of the probe run move up unless they already sit at or after
    // their home place.
    for (size_t j = (i + 1) & mask_; slots_[j].node; j = (j + 1) & mask_) {
      const size_t h = home(slots_[j].hash);
      const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = Slot{};
    used_--;
    delete node;
  }
  template <typename F>
  void for_each(F f) {
    for (Slot &slot : slots_) {
      if (slot.node) f(*slot.node);
    }
  }
  void clear() {
    for (Slot &slot : slots_) delete slot.node;
    slots_.clear();
    slots_.shrink_to_fit();
    mask_ = 0;
    shift_ = 64;
    used_ = 0;
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    KnownNode *node = nullptr;
  };
  // The shard was chosen by the hash's low bits: the place comes from all of them, mixed.
  size_t home(uint64_t h) const {
    return static_cast<size_t>((h * 0x9e3779b97f4a7c15ULL) >> shift_) & mask_;
  }
  void grow() {
    std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    shift_ = 64 - __builtin_ctzll(slots_.size());
    for (const Slot &slot : old) {
      if (!slot.node) continue;
      size_t i = home(slot.hash);
      while (slots_[i].node) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  int shift_ = 64;
  size_t used_ = 0;
};
struct alignas(64) Shard {
  std::mutex lock;
  KnownTable known;
  std::vector<KnownNode *> dirty;  // the dirty records, each once
  // dirty.size(), written under `lock`: the flusher's scan passes a clean shard without its lock.
  std::atomic<uint32_t> ndirty{0};
  uint64_t trims = 0;  // removals begun or ended here: a read made before one may be stale
};
Shard shards[kShards];

Shard &shard_of(uint64_t h) { return shards[h % kShards]; }
Shard &shard_of(const IdKey &id) { return shard_of(IdHash{}(id)); }
// The record of `id` in its shard, or nullptr. REQUIRES: the shard's lock held.
KnownNode *find_known(Shard &s, const IdKey &id) { return s.known.find(id.view(), IdHash{}(id)); }

// Ids the store may hold that no shard knows: those it held at start and those forgotten since
// with their record left in the store. An id in neither has no record, and its first change reads
// nothing. A Bloom filter of kFilterBits: an id it wrongly takes for stored is read, as before.
// Filled and read without a lock (its words are atomic); opened and closed at start and shutdown.
constexpr size_t kFilterBits = size_t{1} << 23;
class MaybeStored {
 public:
  void open(bool everything) {
    words_ = std::make_unique<std::atomic<uint64_t>[]>(kFilterBits / 64);
    everything_ = everything;
  }
  void close() {
    words_.reset();
    everything_ = false;
  }
  void add(std::string_view id) {
    if (!words_) return;
    for_bits(id, [this](size_t bit) {
      words_[bit / 64].fetch_or(uint64_t{1} << (bit % 64), std::memory_order_relaxed);
    });
  }
  bool may_hold(std::string_view id) const {
    if (everything_ || !words_) return true;
    bool all = true;
    for_bits(id, [&](size_t bit) {
      all = all && (words_[bit / 64].load(std::memory_order_relaxed) >> (bit % 64) & 1);
    });
    return all;
  }

 private:
  template <typename F>
  static void for_bits(std::string_view id, F f) {
    const uint64_t h = std::hash<std::string_view>{}(id);
    const uint64_t step = (h >> 32 | h << 32) | 1;
    for (uint64_t i = 0; i < 4; i++) f(static_cast<size_t>((h + i * step) % kFilterBits));
  }
  std::unique_ptr<std::atomic<uint64_t>[]> words_;
  bool everything_ = false;  // an old tree is read too: every id may be stored
};
MaybeStored filter;

// The flusher: its thread, the flushes asked for and done, and the ids made dirty since start
// (`dirtied`, counted without a lock) and when its last round began: the first id made dirty
// since and the kFlushAt-th wake it. The count also orders the new ids: they are linked in the
// order they were first changed.
constexpr int kFlushIntervalMs = 3;
constexpr uint64_t kFlushAt = 4096;
// Changes beyond this many ids dirty wait for a round: when they come faster than the store takes
// them, what waits in memory (and what a kill -9 loses) stays bounded.
constexpr uint64_t kHoldAt = 16 * kFlushAt;
struct Flusher {
  std::mutex lock;
  std::condition_variable wake;  // the flusher waits on it
  std::condition_variable done;  // callers of flush_all wait on it
  std::thread thread;
  bool stop = false;
  uint64_t asked = 0;   // flushes asked for
  uint64_t served = 0;  // flushes whose round has ended
  std::atomic<uint64_t> dirtied{0};
  std::atomic<uint64_t> round_start{0};
  std::atomic<int> interval_ms{kFlushIntervalMs};
  // Status records written since start (for tests and benchmarks).
  std::atomic<int64_t> written{0};
};
Flusher flusher;

// The trimmer: a thread of its own that does the trims asked for by trim_later (the latest one
// asked for, when several came meanwhile), beside the flusher's writes; `pending` from the ask
// until that trim was done.
struct Trimmer {
  std::mutex lock;
  std::condition_variable wake;  // the trimmer waits on it
  std::condition_variable done;  // callers of wait_trims wait on it
  std::thread thread;
  bool stop = false;
  bool asked = false;
  unsigned to = 0;
  time_t now = 0;
  uint64_t requests = 0;  // trims asked for
  uint64_t finished = 0;  // trims asked for up to this one are done
  std::atomic<bool> pending{false};
  std::atomic<time_t> asked_for{0};  // the latest `now` asked for
};
Trimmer trimmer;

// Forgets the record; unless `removed` (a trim removes it), the store may keep it. REQUIRES: the
// shard's lock held.
void forget_record(Shard &s, KnownNode *at, bool removed = false) {
  if (!removed) filter.add(at->first.view());
  qeinfo_destroy(&at->second.qi);
  s.known.erase(at);
}

// Forgets the record now, or once it was written. REQUIRES: the shard's lock held.
void forget_record(Shard &s, const IdKey &id) {
  KnownNode *at = find_known(s, id);
  if (!at) return;
  const Known &k = at->second;
  if (k.dirty || k.in_flight || k.removing) {
    at->second.kept = false;
  } else {
    forget_record(s, at);
  }
}

// Marks the record dirty; true when the flusher is to be woken. REQUIRES: the shard's lock held.
bool mark_dirty(Shard &s, KnownNode *node) {
  if (node->second.dirty) return false;
  node->second.dirty = true;
  s.dirty.push_back(node);
  s.ndirty.store(static_cast<uint32_t>(s.dirty.size()), std::memory_order_relaxed);
  // Release: a round that counts this change (round_start) sees the shard dirty.
  const uint64_t n = flusher.dirtied.fetch_add(1, std::memory_order_release);
  if (node->second.is_new) node->second.arrival = n;
  // Below the round's start (it began meanwhile): that round takes the record.
  const uint64_t since = n - flusher.round_start.load(std::memory_order_relaxed);
  return since == 0 || since == kFlushAt - 1;
}

void wake_flusher() {
  std::lock_guard hold(flusher.lock);
  flusher.wake.notify_one();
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
  filter.add(id);
  return true;
}

std::string next_key(std::string_view id) { return std::string(kNext) + std::string(id); }

// The mark of a trim among a batch's marks: no id holds a NUL. The flusher's mark is the new ids
// of its write, each ended by a NUL.
constexpr std::string_view kTrimMark("\0trim", 5);

// Empties state.plan: no trim in the batch. REQUIRES: state.lock held.
void clear_plan() {
  TrimPlan &plan = state.plan;
  plan.ids.clear();
  plan.keys.clear();
  plan.kept = 0;
  plan.first.clear();
  plan.due = false;
  plan.ran_out = false;
}

// Fills state.plan: the oldest records beyond state.trim_to, walked from the first, the ids this
// process linked from memory and older ones through their links in the store; their links; and
// where the chain then starts. The walk stops before an id changed and not yet written: removed
// now, that write would put it back outside the chain. Each id removed is marked in its shard, so
// that a change meanwhile neither reads it back from the store nor writes it outside the chain;
// the store changes once the batch holding the removals is written. REQUIRES: state.lock held.
void plan_trim() {
  TrimPlan &plan = state.plan;
  const int64_t excess = static_cast<int64_t>(state.count) - state.trim_to;
  xlog(XLOG_DEBUG2, "%s: enter with maxsize %d and current count %d\n", "qeinfo_leveldb_trim",
       static_cast<int>(state.trim_to), state.count);
  if (excess <= 0) return;
  plan.due = true;
  std::vector<TrimStep> &steps = state.steps;
  steps.clear();
  IdKey current(state.first);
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
      if (ldb.read(current.view(), record.get()) != 0) {
        failed = true;
        break;
      }
      step.exists = !record.empty();
      if (!step.exists && ++missing > kMaxMissing) {
        xlog(XLOG_DEBUG, "%s: more than %d missing records, last one was `%.*s'\n",
             "qeinfo_leveldb_trim", kMaxMissing, static_cast<int>(current.view().size()),
             current.view().data());
        break;
      }
    }
    step.linked = current.view() != state.last;
    if (step.remembered && kept + 1 < state.chain.size()) {
      current = state.chain[kept + 1];
    } else if (step.linked) {
      if (ldb.read(next_key(current.view()), link.get()) != 0) {
        failed = true;
        break;
      }
      current.assign(kyt::view(link.get()));
    } else {
      current.assign({});
    }
    if (step.remembered) kept++;
    if (step.exists) removed++;
    steps.push_back(std::move(step));
  }
  size_t taken = 0;
  for (; taken < steps.size(); taken++) {
    const TrimStep &step = steps[taken];
    Shard &s = shard_of(step.id);
    std::lock_guard hold(s.lock);
    KnownNode *at = find_known(s, step.id);
    if (at && (at->second.dirty || at->second.in_flight)) {
      current = step.id;
      failed = true;  // the chain goes on from there
      break;
    }
    if (!step.exists) continue;
    if (!at) at = s.known.add(step.id, IdHash{}(step.id));
    Known &k = at->second;
    qeinfo_destroy(&k.qi);
    qeinfo_init(&k.qi);
    k.present = false;
    k.removing = true;
    k.is_new = false;
    s.trims++;
    plan.ids.push_back(step.id);
  }
  for (size_t i = 0; i < taken; i++) {
    const TrimStep &step = steps[i];
    plan.keys.append(step.id.view());
    plan.keys.push_back('\0');
    if (step.linked) {
      plan.keys.append(kNext);
      plan.keys.append(step.id.view());
      plan.keys.push_back('\0');
    }
    if (step.remembered) plan.kept++;
  }
  // The chain ran out: the next id starts it afresh at "first", not after a removed one.
  plan.ran_out = current.empty() && !failed;
  plan.first.assign(current.view());
}

// After the batch of a trim: the ids it removed are forgotten, or, when the batch failed, left to
// the store again.
void end_trim(int result) {
  for (const IdKey &id : state.plan.ids) {
    Shard &s = shard_of(id);
    std::lock_guard hold(s.lock);
    s.trims++;
    KnownNode *at = find_known(s, id);
    if (!at) continue;
    Known &k = at->second;
    k.removing = false;
    if (k.present) {
      if (!k.kept && !k.dirty && !k.in_flight) forget_record(s, at);
    } else {
      forget_record(s, at, result == 0);
    }
  }
}

// Splits the marks of a batch: the ids of the flusher's writes into state.ids; whether a trim is
// among them.
bool split_marks(const std::vector<std::string> &marks) {
  state.ids.clear();
  bool trim = false;
  for (const std::string &mark : marks) {
    if (mark == kTrimMark) {
      trim = true;
      continue;
    }
    std::string_view rest(mark);
    while (!rest.empty()) {
      const size_t end = rest.find('\0');
      state.ids.push_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  return trim;
}

// The linker of the LevelDB store, in the order the batches are written: a trim marked in the
// batch removes the oldest records first, then the new ids of the batch are linked at the end of
// the chain, all in that batch: a crash can leave neither a record outside the chain nor a link to
// a record never written, and a batch that fails leaves the chain as it was. Takes state.lock,
// then shard locks for the ids removed and those the chain kept in memory no longer reaches.
int link_new_ids(const std::vector<std::string> &marks,
                 const std::function<int(const ldb_record_t *, int)> &write) {
  if (marks.empty()) return write(nullptr, 0);
  kyt::MutexLock hold(state.lock);
  const bool trim = split_marks(marks);
  const std::vector<std::string_view> &ids = state.ids;
  clear_plan();
  if (trim) plan_trim();
  const TrimPlan &plan = state.plan;
  std::vector<ldb_record_t> &more = state.more;
  more.clear();
  for (std::string_view keys(plan.keys); !keys.empty();) {
    const size_t end = keys.find('\0');
    more.push_back({keys.data(), static_cast<int>(end), "", 0});
    keys.remove_prefix(end + 1);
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
  // The link keys of the new ids, back to back: every key is placed before any record points in.
  std::string &links = state.links;
  links.clear();
  std::string_view previous = plan.ran_out ? std::string_view() : std::string_view(state.last);
  for (std::string_view id : ids) {
    if (previous.empty()) {
      links.append(kFirst);
    } else {
      links.append(kNext);
      links.append(previous);
    }
    previous = id;
  }
  size_t at = 0;
  previous = plan.ran_out ? std::string_view() : std::string_view(state.last);
  for (std::string_view id : ids) {
    const size_t len = previous.empty() ? sizeof kFirst - 1 : kNext.size() + previous.size();
    more.push_back(
        {links.data() + at, static_cast<int>(len), id.data(), static_cast<int>(id.size())});
    at += len;
    previous = id;
  }
  if (!ids.empty()) {
    more.push_back({kLast, static_cast<int>(sizeof kLast - 1), ids.back().data(),
                    static_cast<int>(ids.back().size())});
  }
  const int r = write(more.data(), static_cast<int>(more.size()));
  const size_t first_link = more.size() - ids.size() - (ids.empty() ? 0 : 1);
  for (size_t i = 0; i < ids.size(); i++) {
    const ldb_record_t &l = more[first_link + i];
    xlog(XLOG_DEBUG2, "%s: linking `%.*s' after '%.*s' returned %d\n", "qeinfo_leveldb_save",
         static_cast<int>(ids[i].size()), ids[i].data(), l.keylen, l.key, r);
  }
  if (!plan.ids.empty()) end_trim(r);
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
  if (state.last.empty()) state.first = ids.front();
  state.count += static_cast<int>(ids.size());
  state.last = ids.back();
  for (std::string_view id : ids) state.chain.emplace_back(id);
  while (state.chain.size() > kChainKept) {
    Shard &s = shard_of(state.chain.front());
    {
      std::lock_guard known(s.lock);
      forget_record(s, state.chain.front());
    }
    state.chain.pop_front();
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

uint64_t fresh();
void flush_all();

// A status change of `id` (qeinfo_update with `qe`, which may be NULL); with `create` an id
// without a record gets one, else nothing changes for it. The record is taken from memory when
// this process holds it, else read from the store (outside every lock; read again when a trim
// came in between); it is changed in memory and left to the flusher, which links a new id.
void ldb_change(std::string_view text, int status, const QE *qe, bool create, const char *caller) {
  const IdKey id(text);
  const uint64_t h = IdHash{}(id);
  Shard &s = shard_of(h);
  qeinfo_t read;
  qeinfo_init(&read);
  bool have_read = false;
  int found = 0;
  uint64_t read_at = 0;
  bool wake = false;
  const char *what = "nothing";
  for (;;) {
    std::unique_lock hold(s.lock);
    KnownNode *at = s.known.find(text, h);
    if (!at && !have_read && !filter.may_hold(text)) {
      have_read = true;  // never stored: nothing to read
      read_at = s.trims;
      found = 0;
    }
    if (!at && (!have_read || read_at != s.trims)) {
      read_at = s.trims;
      hold.unlock();
      qeinfo_destroy(&read);
      qeinfo_init(&read);
      found = ldb_lookup(text, &read);
      have_read = true;
      continue;
    }
    if (!at) {
      if (!found && !create) break;
      at = s.known.add(id, h);
      Known &k = at->second;
      // A record taken from the old tree joins the chain, or no trim would ever reach it.
      k.is_new = found != 1;
      k.kept = k.is_new || s.known.size() < kRecordsKept / kShards;
      if (found) {
        copy_qeinfo(&k.qi, &read);
      } else {
        qeinfo_init(&k.qi);
      }
    } else if (!at->second.present) {
      // Being removed by a trim: gone. A new record is linked afresh, after the removal.
      if (!create) break;
      at->second.present = true;
      at->second.is_new = true;
    }
    what = at->second.is_new ? "new" : "known";
    qeinfo_update(&at->second.qi, status, qe);
    wake = mark_dirty(s, at);
    break;
  }
  qeinfo_destroy(&read);
  if (wake) wake_flusher();
  if (fresh() >= kHoldAt) flush_all();
  xlog(XLOG_DEBUG2, "%s: changed `%.*s' (%s)\n", caller, static_cast<int>(text.size()), text.data(),
       what);
}

// One write of the flusher's: the latest record of every dirty id, new ids marked for the linker.
// A failed write logs (the store does) and leaves its ids dirty for the next round: nothing is
// dropped. Flusher thread only.
struct Round {
  struct Taken {
    KnownNode *node;
    bool was_new;
    size_t value_at;
    int value_len;
  };
  std::vector<Taken> taken;
  std::string values;
  std::string marks;
  std::vector<std::pair<uint64_t, const KnownNode *>> news;  // new ids, by arrival
  std::vector<ldb_record_t> records;
};
Round round_buffers;

void flush_round() {
  Round &round = round_buffers;
  round.taken.clear();
  round.values.clear();
  round.marks.clear();
  round.news.clear();
  for (Shard &s : shards) {
    // A change made meanwhile and missed here counts for the next round.
    if (s.ndirty.load(std::memory_order_relaxed) == 0) continue;
    std::lock_guard hold(s.lock);
    for (KnownNode *node : s.dirty) {
      Known &k = node->second;
      kyt::StackVbuf<256> packed;
      storage_pack_qeinfo(packed.get(), &k.qi);
      round.taken.push_back({node, k.is_new, round.values.size(), packed.len()});
      round.values.append(packed.data(), static_cast<size_t>(packed.len()));
      if (k.is_new) round.news.emplace_back(k.arrival, node);
      k.dirty = false;
      k.in_flight = true;
      k.is_new = false;
    }
    s.dirty.clear();
    s.ndirty.store(0, std::memory_order_relaxed);
  }
  if (round.taken.empty()) return;
  // In the order of arrival; the keys stay where they are while their records are in flight.
  std::sort(round.news.begin(), round.news.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  for (const auto &[arrival, node] : round.news) {
    round.marks.append(node->first.view());
    round.marks.push_back('\0');
  }
  round.records.clear();
  for (const Round::Taken &t : round.taken) {
    const std::string_view id = t.node->first.view();
    round.records.push_back(
        {id.data(), static_cast<int>(id.size()), round.values.data() + t.value_at, t.value_len});
  }
  std::string_view mark(round.marks);
  if (!mark.empty()) mark.remove_suffix(1);
  const int r =
      ldb.write_records(round.records.data(), static_cast<int>(round.records.size()), mark);
  if (r == 0) {
    flusher.written.fetch_add(static_cast<int64_t>(round.taken.size()), std::memory_order_relaxed);
  }
  xlog(XLOG_DEBUG2, "%s: writing %d records returned %d\n", "qeinfo_leveldb_save",
       static_cast<int>(round.taken.size()), r);
  Shard *held = nullptr;
  std::unique_lock<std::mutex> hold;
  for (const Round::Taken &t : round.taken) {
    Shard &s = shard_of(t.node->hash);
    if (held != &s) {
      if (hold.owns_lock()) hold.unlock();
      hold = std::unique_lock(s.lock);
      held = &s;
    }
    Known &k = t.node->second;
    k.in_flight = false;
    if (r != 0) {
      if (t.was_new) k.is_new = true;
      if (!k.dirty) {
        k.dirty = true;
        s.dirty.push_back(t.node);
        s.ndirty.store(static_cast<uint32_t>(s.dirty.size()), std::memory_order_relaxed);
      }
    } else if (!k.kept && !k.dirty && !k.removing) {
      forget_record(s, t.node);
    }
  }
}

// Ids made dirty since the last round began.
uint64_t fresh() {
  return flusher.dirtied.load(std::memory_order_relaxed) -
         flusher.round_start.load(std::memory_order_relaxed);
}

void flusher_main() {
  std::unique_lock hold(flusher.lock);
  for (;;) {
    flusher.wake.wait(hold,
                      [] { return flusher.stop || flusher.asked > flusher.served || fresh() > 0; });
    // Changes of the next few milliseconds join the round (a message's next states, mostly).
    if (!flusher.stop && flusher.asked == flusher.served) {
      const std::chrono::milliseconds interval(flusher.interval_ms.load(std::memory_order_relaxed));
      flusher.wake.wait_for(hold, interval, [] {
        return flusher.stop || flusher.asked > flusher.served || fresh() >= kFlushAt;
      });
    }
    const uint64_t asked = flusher.asked;
    const bool stop = flusher.stop;
    hold.unlock();
    // Ids made dirty from here on wake the next round; after a failed round, the ids it left
    // dirty wait for the next change or flush, not a round of their own every interval.
    flusher.round_start.store(flusher.dirtied.load(std::memory_order_acquire),
                              std::memory_order_relaxed);
    flush_round();
    hold.lock();
    flusher.served = asked;
    flusher.done.notify_all();
    if (stop) return;
  }
}

// Returns once a round that began after this call ended: every change made before is written, or
// its write failed. Not from the flusher or under a lock the linker takes.
void flush_all() {
  std::unique_lock hold(flusher.lock);
  if (!flusher.thread.joinable()) return;
  const uint64_t want = ++flusher.asked;
  flusher.wake.notify_one();
  flusher.done.wait(hold, [want] { return flusher.served >= want; });
}

// The trim is done by the linker of the batch that holds its mark, where the batches' order is
// known (link_new_ids); this writes what changed first, so that the count holds every id. Returns
// once the trim's batch was written.
void trim_store(unsigned maximum, time_t now) {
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
  flush_all();
  profiling_t timer;
  profiling_init(&timer);
  profiling_start(&timer);
  kyt::store::LdbStore::Ticket ticket;
  if (ldb.enqueue(nullptr, 0, kTrimMark, &ticket) == 0) ldb.wait(std::move(ticket));
  kyt::MutexLock hold(state.lock);
  if (state.trim_result != 0) {
    xlog(XLOG_ERROR, "%s: could not remove the oldest qeinfo records\n", "qeinfo_leveldb_trim");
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

void trimmer_main() {
  std::unique_lock hold(trimmer.lock);
  for (;;) {
    trimmer.wake.wait(hold, [] { return trimmer.stop || trimmer.asked; });
    if (!trimmer.asked) return;
    const uint64_t request = trimmer.requests;
    const unsigned to = trimmer.to;
    const time_t now = trimmer.now;
    trimmer.asked = false;
    hold.unlock();
    trim_store(to, now);
    hold.lock();
    trimmer.finished = request;
    if (!trimmer.asked) trimmer.pending.store(false, std::memory_order_release);
    trimmer.done.notify_all();
  }
}

// Returns once the trims asked for before the call were done.
void wait_trims() {
  std::unique_lock hold(trimmer.lock);
  if (!trimmer.thread.joinable()) return;
  const uint64_t want = trimmer.requests;
  trimmer.done.wait(hold, [want] { return trimmer.finished >= want; });
}

void start_flusher() {
  {
    std::lock_guard hold(flusher.lock);
    if (flusher.thread.joinable()) return;
    flusher.stop = false;
    flusher.thread = std::thread(flusher_main);
  }
  std::lock_guard hold(trimmer.lock);
  trimmer.stop = false;
  trimmer.asked_for.store(0, std::memory_order_relaxed);
  trimmer.thread = std::thread(trimmer_main);
}

// Does the trim asked for, writes what is dirty and ends both threads.
void stop_flusher() {
  std::thread trimming;
  {
    std::lock_guard hold(trimmer.lock);
    trimmer.stop = true;
    trimmer.wake.notify_one();
    trimming = std::move(trimmer.thread);
  }
  if (trimming.joinable()) trimming.join();
  std::thread thread;
  {
    std::lock_guard hold(flusher.lock);
    if (!flusher.thread.joinable()) return;
    flusher.stop = true;
    flusher.wake.notify_one();
    thread = std::move(flusher.thread);
  }
  thread.join();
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

void qeinfo_db_trim_later(unsigned maximum, time_t now) {
  if (hooks.trim_later) hooks.trim_later(maximum, now);
}

void qeinfo_db_flush(void) {
  if (hooks.flush) hooks.flush();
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
    filter.open(old_tree);
  }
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
  start_flusher();
  return 0;
}

void qeinfo_leveldb_shutdown(void) {
  xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
  stop_flusher();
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
  for (Shard &s : shards) {
    std::lock_guard hold(s.lock);
    s.known.for_each([](KnownNode &node) { qeinfo_destroy(&node.second.qi); });
    s.known.clear();
    s.dirty.clear();
    s.ndirty.store(0, std::memory_order_relaxed);
  }
  filter.close();
}

void qeinfo_leveldb_flush(void) { flush_all(); }

void qeinfo_leveldb_setinterval(int msecs) {
  flusher.interval_ms.store(msecs > 0 ? msecs : kFlushIntervalMs, std::memory_order_relaxed);
}

int64_t qeinfo_leveldb_written(void) { return flusher.written.load(std::memory_order_relaxed); }

int qeinfo_leveldb_count(void) {
  if (!state.lock) return 0;
  wait_trims();
  flush_all();
  kyt::MutexLock hold(state.lock);
  return state.count;
}

int qeinfo_leveldb_find(const char *id, qeinfo_t *qeinfo) {
  xlog(XLOG_DEBUG2, "%s: enter for qe `%s'\n", __func__, id ? id : "");
  if (!id || !state.lock) return 0;
  // A trim asked for is done first: a find sees the trim as its caller made it.
  if (trimmer.pending.load(std::memory_order_acquire)) wait_trims();
  kyt::StackVbuf<256> value;
  {
    // A record changed here is read from memory, written or not; through its packed form, so
    // that a find from memory fills `qeinfo` as one from the store does.
    const IdKey key(id);
    Shard &s = shard_of(key);
    std::lock_guard hold(s.lock);
    const KnownNode *at = find_known(s, key);
    if (at) {
      if (!at->second.present) return 0;
      storage_pack_qeinfo(value.get(), &at->second.qi);
    }
  }
  if (!value.empty() || (ldb.read(id, value.get()) == 0 && !value.empty())) {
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

void qeinfo_leveldb_trim(unsigned maximum, time_t now) { trim_store(maximum, now); }

void qeinfo_leveldb_trim_later(unsigned maximum, time_t now) {
  if (!state.lock || state.trimmed.load(std::memory_order_relaxed) >= now) return;
  // Asked for this second already: the calls until the trimmer begins it return at once.
  if (trimmer.asked_for.load(std::memory_order_relaxed) >= now) return;
  {
    std::lock_guard hold(trimmer.lock);
    if (trimmer.thread.joinable()) {
      trimmer.asked_for.store(now, std::memory_order_relaxed);
      trimmer.asked = true;
      trimmer.to = maximum;
      trimmer.now = now;
      trimmer.requests++;
      trimmer.pending.store(true, std::memory_order_release);
      trimmer.wake.notify_one();
      return;
    }
  }
  trim_store(maximum, now);
}

}  // extern "C"
