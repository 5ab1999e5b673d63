// Helpers of the entity stores: disk space ahead of Tokyo Cabinet records, LevelDB databases that
// are opened again after a failed write, lock stripes, binary keys in log lines.
#include "message/storeutil.h"

#include <fcntl.h>
#include <leveldb/write_batch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/cond.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"

namespace kyt::store {

namespace {

// Batches one writer writes in a row before it hands the lead on.
constexpr int kBatchesPerWriter = 4;
// How long a writer waits awake for its write before it sleeps. A batch of a few records takes a
// few microseconds, but a sleeping writer is woken only after tens of them on a virtual machine:
// writers that slept kept the batches from forming (8 writers: one write per batch, 250k records/s;
// awake for this long: three writes per batch, 600-700k records/s).
constexpr long kSpinNanos = 30000;
// Tickets a thread keeps to reuse: a window of writes in flight.
constexpr size_t kSpareTickets = 256;
// Sleepers of a batch that the first of them wakes, so that the thread writing the batches goes
// on to the next instead of waking each.
constexpr int kWakesPassedOn = 7;

// Whether a writer writes a store's batches (LdbStore::writing_).
constexpr uint32_t kFree = 0;
constexpr uint32_t kBusy = 1;

// The states of a write (LdbWrite::state), also the futex word its writer sleeps on.
constexpr uint32_t kQueued = 0;    // its writer not waiting yet (a ticket)
constexpr uint32_t kWaiting = 1;   // its writer waits awake
constexpr uint32_t kSleeping = 2;  // its writer asleep, or about to be: wake it on a change
constexpr uint32_t kLead = 3;      // handed the lead: its writer writes what is pending
constexpr uint32_t kDone = 4;      // result set
constexpr uint32_t kPosted = 5;    // posted: nobody waits; its writer frees it once written

// Every store's writes and the batches that held them, for the benchmarks.
std::atomic<int64_t> group_writes{0};
std::atomic<int64_t> group_batches{0};

using kyt::cpu_relax;

// The pauses (cpu_relax) that make kSpinNanos here.
int spin_pauses() {
  static const int pauses = kyt::spin_pauses(kSpinNanos);
  return pauses;
}

// Reserved in steps of this much, so that most writes find their space reserved already.
constexpr uint64_t kChunk = 4 << 20;

// The library's hash-file header: its magic text, and the byte of the flags whose bit 0 is set
// while a writer has the file open (the library clears it when it closes the file).
constexpr char kTcMagic[] = "ToKyO CaBiNeT";
constexpr int kTcFlagsAt = 33;

// True when the hash file at `path` was left open by a writer that never closed it. A missing or
// unreadable file, or one that is no hash file, was not.
bool left_open(const char *path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char header[kTcFlagsAt + 1];
  const bool read = pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  ::close(fd);
  return read && std::memcmp(header, kTcMagic, sizeof kTcMagic - 1) == 0 &&
         (header[kTcFlagsAt] & HDBFOPEN);
}

// True when the last walk on the handle ended at its end; else logs the library's error.
bool walk_ended(TCHDB *hdb, const char *name) {
  const int code = tchdbecode(hdb);
  if (code == TCENOREC || code == TCESUCCESS) return true;
  xlog(XLOG_ERROR, "%s: reading %s ended with error %d: %s\n", "tc_walk", name, code,
       tchdberrmsg(code));
  return false;
}

// Walks the records of `hdb` in file order, calling visit(key, value) for each. With `check` only
// for records whose key leads to them: a writer that ended without closing the file leaves the
// bytes of removed and moved records where the walk finds them; *skipped counts the others. False
// when the walk ended on an error of the library (logged).
bool walk_records(TCHDB *hdb, const char *name, bool check,
                  const std::function<void(std::string_view, std::string_view)> &visit,
                  int *skipped) {
  *skipped = 0;
  if (!hdb) return true;
  std::unordered_set<std::string> seen;
  TCXSTR *key = tcxstrnew();
  TCXSTR *value = tcxstrnew();
  tchdbiterinit(hdb);
  while (tchdbiternext3(hdb, key, value)) {
    const std::string_view k(static_cast<const char *>(tcxstrptr(key)), tcxstrsize(key));
    const std::string_view v(static_cast<const char *>(tcxstrptr(value)), tcxstrsize(value));
    if (check) {
      int len = 0;
      char *live = static_cast<char *>(tchdbget(hdb, k.data(), static_cast<int>(k.size()), &len));
      // A moved record's old copy holds the same bytes: each key counts once.
      const bool current =
          live && std::string_view(live, static_cast<size_t>(len)) == v && seen.emplace(k).second;
      tcfree(live);
      if (!current) {
        ++*skipped;
        continue;
      }
    }
    if (visit) visit(k, v);
  }
  tcxstrdel(key);
  tcxstrdel(value);
  return walk_ended(hdb, name);
}

// Walks (LdbStore::foreach) running on this thread: a callback that writes must not wait for a
// reopen, which waits for the walk.
thread_local int walks = 0;

}  // namespace

int TcSpace::reserve(TCHDB *hdb, int64_t bytes) {
  if (!hdb || hdb->fd < 0 || unsupported_) return 0;
  struct stat st;
  if (fstat(hdb->fd, &st) != 0) return 0;
  if (hdb->fd != fd_ || st.st_ino != ino_ || st.st_blocks < blocks_) end_ = 0;
  fd_ = hdb->fd;
  ino_ = st.st_ino;
  const uint64_t from = tchdbfsiz(hdb);
  const uint64_t want = from + static_cast<uint64_t>(bytes > 0 ? bytes : 0);
  if (want <= end_) {
    blocks_ = st.st_blocks;
    return 0;
  }
  uint64_t to = (want / kChunk + 2) * kChunk;
  if (fallocate(hdb->fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                static_cast<off_t>(to - from)) != 0) {
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
      unsupported_ = true;
      return 0;
    }
    // The full step may be more than is left: what this write needs may still fit.
    to = want;
    if (errno != ENOSPC || fallocate(hdb->fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                                     static_cast<off_t>(to - from)) != 0) {
      return -1;
    }
  }
  end_ = to;
  blocks_ = fstat(hdb->fd, &st) == 0 ? st.st_blocks : 0;
  return 0;
}

int TcSpace::reserve(TCBDB *bdb, int64_t bytes) { return bdb ? reserve(bdb->hdb, bytes) : 0; }

void TcSpace::forget() {
  fd_ = -1;
  ino_ = 0;
  end_ = 0;
  blocks_ = 0;
}

int tc_recreate_unmapped(const char *name, TCHDB **hdb) {
  const int r = tc_recreate(name, hdb);
  if (r != 0) return r;
  tc_close(*hdb);
  return tc_init2(name, hdb, kRecordsUnmapped, 0);
}

int TcFile::open(int flags) {
  ensure_mutex(&lock_);
  MutexLock hold(lock_);
  if (hdb_) return 0;
  space_.forget();
  kyt::StackVbuf<512> path;
  tc_getdbpath(name_, path.get());
  unclosed_ = left_open(path.c_str());
  if (tc_init2(name_, &hdb_, kRecordsUnmapped, flags) != 0) {
    // With TC_INIT_EXISTING the file that would not open was moved aside: there is no old store.
    return (flags & TC_INIT_EXISTING) ? 0 : -1;
  }
  if (unclosed_) clean_up(path.c_str(), flags);
  return 0;
}

void TcFile::clean_up(const char *path, int flags) {
  int left = 0;
  const bool ended = walk_records(hdb_, name_, true, nullptr, &left);
  if (left == 0) {
    // Nothing left behind (or the file is damaged, which its store's load finds and mends).
    unclosed_ = !ended;
    return;
  }
  xlog(XLOG_INFO,
       "%s: %d records of %s were left behind by a writer that did not close it, "
       "rewriting it\n",
       "tc_clean_up", left, name_);
  const std::string clean_name = std::string(name_) + "-clean";
  kyt::StackVbuf<512> clean_path;
  tc_getdbpath(clean_name.c_str(), clean_path.get());
  tc_remove(clean_name.c_str());
  TCHDB *clean = nullptr;
  bool written = tc_init2(clean_name.c_str(), &clean, kRecordsUnmapped, TC_INIT_KEEP_BROKEN) == 0;
  TcSpace space;
  written = written && walk_records(
                           hdb_, name_, true,
                           [&](std::string_view k, std::string_view v) {
                             const int klen = static_cast<int>(k.size());
                             const int vlen = static_cast<int>(v.size());
                             written =
                                 written &&
                                 space.reserve(clean, TcSpace::record_bytes(klen, vlen)) == 0 &&
                                 tchdbput(clean, k.data(), klen, v.data(), vlen);
                           },
                           &left);
  tc_close(clean);
  if (!written) {
    // The walks check every record instead.
    xlog(XLOG_ERROR, "%s: could not rewrite %s, its records are checked at every load\n",
         "tc_clean_up", name_);
    tc_remove(clean_name.c_str());
    return;
  }
  tc_close(hdb_);
  hdb_ = nullptr;
  if (std::rename(clean_path.c_str(), path) != 0 ||
      tc_init2(name_, &hdb_, kRecordsUnmapped, flags) != 0) {
    xlog(XLOG_ERROR, "%s: could not replace %s by %s: %s\n", "tc_clean_up", path,
         clean_path.c_str(), std::strerror(errno));
    return;
  }
  unclosed_ = false;
}

void TcFile::close() {
  if (!lock_) return;
  close_file();
  mutex_destroy(lock_);
  lock_ = nullptr;
}

void TcFile::close_file() {
  if (!lock_) return;
  MutexLock hold(lock_);
  tc_close(hdb_);
  hdb_ = nullptr;
  space_.forget();
}

void TcFile::remove_if_empty() {
  if (!lock_) return;
  if (tc_close_and_remove_empty(&hdb_, lock_, name_)) {
    MutexLock hold(lock_);
    space_.forget();
  }
}

bool TcFile::is_open() { return handle() != nullptr; }

int64_t TcFile::records() {
  if (!lock_) return 0;
  MutexLock hold(lock_);
  return hdb_ ? static_cast<int64_t>(tchdbrnum(hdb_)) : 0;
}

TCHDB *TcFile::handle() {
  if (!lock_) return nullptr;
  MutexLock hold(lock_);
  return hdb_;
}

int TcFile::put(std::string_view key, const void *value, int len, const char **why) {
  *why = "database not open";
  if (!lock_) return kNotOpen;
  MutexLock hold(lock_);
  if (!hdb_) return kNotOpen;
  const int klen = static_cast<int>(key.size());
  if (space_.reserve(hdb_, TcSpace::record_bytes(klen, len)) != 0) {
    *why = std::strerror(errno);
    return TCEWRITE;
  }
  if (tchdbput(hdb_, key.data(), klen, value, len)) {
    *why = nullptr;
    return 0;
  }
  const int code = tchdbecode(hdb_);
  *why = tchdberrmsg(code);
  return code;
}

int TcFile::out(std::string_view key) {
  if (!lock_) return 0;
  MutexLock hold(lock_);
  if (!hdb_ || tchdbout(hdb_, key.data(), static_cast<int>(key.size()))) return 0;
  return tchdbecode(hdb_);
}

bool TcFile::walk(const std::function<void(std::string_view, std::string_view)> &visit) {
  TCHDB *hdb;
  bool check;
  {
    MutexLock hold(lock_);
    hdb = hdb_;
    check = unclosed_;
  }
  int skipped = 0;
  const bool ended = walk_records(hdb, name_, check, visit, &skipped);
  if (skipped > 0) {
    xlog(XLOG_INFO, "%s: skipped %d records of %s that a writer left behind\n", "tc_walk", skipped,
         name_);
  }
  return ended;
}

int TcFile::recreate() {
  if (!lock_) return 0;
  MutexLock hold(lock_);
  if (!hdb_) return 0;
  space_.forget();
  unclosed_ = false;
  return tc_recreate_unmapped(name_, &hdb_);
}

int LdbStore::open(const leveldb::Comparator *cmp) {
  std::unique_lock hold(lock_);
  if (db_) return 0;
  cmp_ = cmp;
  db_ = ldb_open2(name_.c_str(), cmp, true);
  {
    std::lock_guard retry(retry_lock_);
    failed_ = false;
  }
  return db_ ? 0 : -1;
}

bool LdbStore::is_open() {
  reopen_if_due();
  std::shared_lock hold(lock_);
  return db_ != nullptr;
}

void LdbStore::close() {
  settle();
  std::unique_lock hold(lock_);
  ldb_close(db_);
  db_ = nullptr;
}

void *LdbStore::handle() {
  std::shared_lock hold(lock_);
  return db_;
}

void LdbStore::reopen_if_due() {
  if (!failed_.load(std::memory_order_relaxed) || walks > 0) return;
  {
    std::lock_guard retry(retry_lock_);
    if (!failed_ || get_timing_secs(nullptr) < retry_at_) return;
    retry_at_ = get_timing_secs(nullptr) + 1;
  }
  std::unique_lock hold(lock_);
  xlog(XLOG_INFO, "%s: reopening leveldb database `%s' after a failed write\n", __func__,
       name_.c_str());
  ldb_close(db_);
  db_ = ldb_open2(name_.c_str(), cmp_, true);
  if (db_) {
    std::lock_guard retry(retry_lock_);
    failed_ = false;
  }
}

// One write of the group commit: on the stack of write_records, or a ticket of enqueue.
struct LdbWrite {
  LdbWrite() = default;
  LdbWrite(const LdbWrite &) = delete;
  LdbWrite &operator=(const LdbWrite &) = delete;

  // Where the write is (kQueued, kWaiting, kSleeping, kLead, kDone): a line of its own, which
  // its writer reads while it waits awake.
  alignas(64) std::atomic<uint32_t> state{kQueued};
  // In the queue the write queued before it; once taken (the list reversed), the one after it.
  alignas(64) LdbWrite *next = nullptr;
  // The records: the caller's (write_records), or copied into `copy` (enqueue).
  const ldb_record_t *records = nullptr;
  int n = 0;
  std::unique_ptr<leveldb::WriteBatch> copy;
  bool deletes_only = true;  // names the failure of a single record
  bool posted = false;  // post: the record is in post_key and post_data, or the records in `copy`
  std::string post_key;
  std::string post_data;
  std::string_view mark;  // the caller's, or `kept`
  std::string kept;
  int result = 0;  // read once state is kDone
  // The words of the other sleepers of its batch that this write's writer wakes once woken:
  // set before kDone.
  std::atomic<uint32_t> *wakes[kWakesPassedOn];
  int nwakes = 0;
  bool woken_by_other = false;  // its writer is woken by another sleeper's
};

LdbStore::LdbStore(const char *name) : name_(name) {}

LdbStore::~LdbStore() = default;

namespace {

// Tickets waited for on this thread, to be queued again.
thread_local std::vector<std::shared_ptr<LdbWrite>> spare_tickets;

// A write gathered on this thread (Gathering).
struct Gathered {
  LdbStore *store;
  LdbStore::Ticket ticket;  // empty once waited for
  LdbStore::Then then;
  void *arg;
  int unit;
  int result;
};
// A when_kept step.
struct KeptStep {
  void (*step)(void *);
  void *arg;
  int unit;
};
// The posted writes a gathering holds for one store (LdbStore::post), in one posted write.
struct HeldPost {
  LdbStore *store;
  LdbWrite *write;
};
struct GatheringState {
  int depth = 0;
  bool settling = false;
  int unit = 0;
  int last_gathered_unit = -1;  // the unit of the newest write gathered
  std::vector<Gathered> writes;
  std::vector<Gathered> running;  // the writes whose continuations run (capacity kept)
  std::vector<KeptStep> steps;
  std::vector<KeptStep> running_steps;
  std::vector<int> refused;
  std::vector<HeldPost> posts;
};
thread_local GatheringState gathering;

// The newest-first list from the queue, oldest first.
LdbWrite *reversed(LdbWrite *w) {
  LdbWrite *out = nullptr;
  while (w) {
    LdbWrite *next = w->next;
    w->next = out;
    out = w;
    w = next;
  }
  return out;
}

}  // namespace

void LdbStore::note_failure() {
  std::lock_guard retry(retry_lock_);
  if (!failed_) retry_at_ = get_timing_secs(nullptr);
  failed_ = true;
}

int LdbStore::write(const char *key, int keylen, const void *data, int len) {
  const ldb_record_t record{key, keylen, data, len};
  return write_records(&record, 1);
}

int LdbStore::closed(const char *caller) {
  xlog(XLOG_ERROR, "%s: leveldb database `%s' is not open\n", caller, name_.c_str());
  return -1;
}

int LdbStore::write_records(const ldb_record_t *records, int n, std::string_view mark) {
  if (n <= 0) return is_open() ? 0 : closed(__func__);
  if (!is_open()) return closed(__func__);
  if (!records || !ldb_records_have_keys(records, n)) return -1;
  LdbWrite w;
  w.records = records;
  w.n = n;
  w.mark = mark;
  push(&w);
  return finish(w);
}

int LdbStore::enqueue(const ldb_record_t *records, int n, std::string_view mark, Ticket *ticket) {
  if (!is_open()) return closed("write_records");
  if (n > 0 && (!records || !ldb_records_have_keys(records, n))) return -1;
  Ticket w;
  if (spare_tickets.empty()) {
    w = std::make_shared<LdbWrite>();
  } else {
    w = std::move(spare_tickets.back());
    spare_tickets.pop_back();
    w->state.store(kQueued, std::memory_order_relaxed);
  }
  if (!w->copy) w->copy = std::make_unique<leveldb::WriteBatch>();
  w->copy->Clear();
  w->n = n > 0 ? n : 0;
  w->deletes_only = n <= 0 || ldb_batch_add(w->copy.get(), records, n);
  w->kept.assign(mark);
  w->mark = w->kept;
  push(w.get());
  *ticket = std::move(w);
  return 0;
}

int LdbStore::wait(Ticket mine) {
  if (!mine) return -1;
  const int r = finish(*mine);
  // Nobody else holds it (a copy waited for twice would be): queued again by this thread.
  if (mine.use_count() == 1 && spare_tickets.size() < kSpareTickets) {
    spare_tickets.push_back(std::move(mine));
  }
  return r;
}

int LdbStore::write_then(const ldb_record_t *records, int n, Then then, void *arg) {
  if (!Gathering::open()) {
    const int r = write_records(records, n);
    if (then) then(arg, r);
    return r;
  }
  Ticket ticket;
  if (n <= 0 || enqueue(records, n, {}, &ticket) != 0) {
    if (then) then(arg, -1);
    return -1;
  }
  gathering.writes.push_back(Gathered{this, std::move(ticket), then, arg, gathering.unit, 0});
  gathering.last_gathered_unit = gathering.unit;
  return 0;
}

LdbWrite *LdbStore::posted_write() {
  auto *w = new LdbWrite;
  w->posted = true;
  w->state.store(kPosted, std::memory_order_relaxed);
  return w;
}

LdbWrite *LdbStore::posted_write(const char *key, int keylen, const void *data, int len) {
  LdbWrite *w = posted_write();
  w->n = 1;
  w->post_key.assign(key, keylen < 0 ? std::strlen(key) : static_cast<size_t>(keylen));
  if (data && len > 0) w->post_data.assign(static_cast<const char *>(data), len);
  w->deletes_only = w->post_data.empty();
  return w;
}

void LdbStore::push_posted(LdbWrite *w) {
  posted_.fetch_add(1, std::memory_order_relaxed);
  push(w);
}

void LdbStore::write_if_idle() {
  uint32_t free = kFree;
  if (writing_.load() == kFree && writing_.compare_exchange_strong(free, kBusy)) lead(false);
}

int LdbStore::post(const char *key, int keylen, const void *data, int len) {
  if (!key) return -1;
  if (!is_open()) return closed("write_records");
  // Held until the gathering's writes are written: a post that reaches the database first and
  // survives a crash they do not (the removal of the report a gathered receipt answers) would
  // leave the peer's retry with nothing to match. The run's posts to a store share one write.
  if (Gathering::open()) {
    LdbWrite *held = nullptr;
    for (const HeldPost &p : gathering.posts) {
      if (p.store == this) held = p.write;
    }
    if (!held) {
      held = posted_write();
      held->copy = std::make_unique<leveldb::WriteBatch>();
      gathering.posts.push_back(HeldPost{this, held});
    }
    const ldb_record_t record{key, keylen, data, len};
    if (!ldb_batch_add(held->copy.get(), &record, 1)) held->deletes_only = false;
    held->n++;
    return 0;
  }
  push_posted(posted_write(key, keylen, data, len));
  write_if_idle();
  return 0;
}

void LdbStore::settle() {
  if (posted_.load(std::memory_order_acquire) == 0) return;
  // An empty write: its batch comes after every write queued before it.
  Ticket mark;
  if (enqueue(nullptr, 0, {}, &mark) == 0) wait(std::move(mark));
}

void LdbStore::push(LdbWrite *w) {
  LdbWrite *head = queue_.load(std::memory_order_relaxed);
  do {
    w->next = head;
  } while (!queue_.compare_exchange_weak(head, w));
  queued_.fetch_add(1, std::memory_order_relaxed);
}

int LdbStore::finish(LdbWrite &w) {
  uint32_t state = kQueued;
  w.state.compare_exchange_strong(state, kWaiting);  // else done already
  for (int spins = 0;;) {
    state = w.state.load(std::memory_order_acquire);
    if (state == kDone) break;
    if (state == kLead) {
      // The writer in charge left what is pending (this write among it) to this one.
      lead(true);
      continue;
    }
    // Nobody writes: this writer does.
    if (writing_.load() == kFree) {
      if (state == kSleeping && !w.state.compare_exchange_strong(state, kWaiting)) continue;
      uint32_t free = kFree;
      if (writing_.compare_exchange_strong(free, kBusy)) lead(false);
      continue;
    }
    if (state == kSleeping) {
      kyt::futex_wait(&w.state, kSleeping);
      continue;
    }
    // A batch takes a few microseconds: waiting for it awake costs less than going to sleep
    // and being woken, as long as it is short.
    if (spins < spin_pauses()) {
      spins++;
      cpu_relax();
      continue;
    }
    // Asleep only once the word says so, and after looking at writing_ again: a writer that gives
    // it its result or the lead after this wakes it, and one that stops writing before it finds
    // its write in the queue.
    state = kWaiting;
    w.state.compare_exchange_strong(state, kSleeping);
  }
  for (int i = 0; i < w.nwakes; i++) kyt::futex_wake(w.wakes[i], 1);
  const int r = w.result;
  if (r != 0) note_failure();
  return r;
}

void LdbStore::lead(bool handed) {
  LdbWrite *list = nullptr;
  if (handed) {
    list = pending_;
    pending_ = nullptr;
  }
  for (int written = 0;;) {
    if (!list) {
      list = reversed(queue_.exchange(nullptr, std::memory_order_acquire));
      if (list) {
        int taken = 0;
        for (LdbWrite *w = list; w; w = w->next) taken++;
        queued_.fetch_sub(taken, std::memory_order_relaxed);
      }
    }
    if (!list) {
      // Dropped, then the queue looked at again: a write queued before the drop is seen here, and
      // the writer of one queued after it finds nobody writing.
      writing_.store(kFree);
      if (!queue_.load()) return;
      uint32_t free = kFree;
      if (!writing_.compare_exchange_strong(free, kBusy)) return;
      continue;
    }
    if (written >= kBatchesPerWriter && hand_on(list)) return;
    write_batch(list);
    written++;
    list = nullptr;
  }
}

bool LdbStore::hand_on(LdbWrite *list) {
  // The oldest write whose writer waits for it awake, else the oldest whose writer sleeps (a
  // ticket's writer may be busy elsewhere): nobody writes until that writer runs. Its word changes
  // only by compare-and-swap, so the writer either sees kLead or is woken. pending_ is set first:
  // the writer may take it as soon as it sees kLead.
  pending_ = list;
  for (const uint32_t wanted : {kWaiting, kSleeping}) {
    for (LdbWrite *w = list; w; w = w->next) {
      uint32_t state = wanted;
      if (w->state.compare_exchange_strong(state, kLead)) {
        if (wanted == kSleeping) kyt::futex_wake(&w->state, 1);
        return true;
      }
    }
  }
  pending_ = nullptr;
  return false;
}

void LdbStore::write_batch(LdbWrite *list) {
  if (!batch_) batch_ = std::make_unique<leveldb::WriteBatch>();
  batch_->Clear();
  marks_.clear();
  int records = 0, writes = 0, posted = 0, posted_records = 0;
  bool deletes_only = true;
  for (LdbWrite *w = list; w; w = w->next) {
    if (w->posted && w->copy) {
      batch_->Append(*w->copy);
      posted++;
      posted_records += w->n;
    } else if (w->posted) {
      posted_records++;
      if (w->post_data.empty()) {
        batch_->Delete(w->post_key);
      } else {
        batch_->Put(w->post_key, w->post_data);
      }
      posted++;
    } else if (w->copy) {
      batch_->Append(*w->copy);
    } else if (w->n > 0) {
      w->deletes_only = ldb_batch_add(batch_.get(), w->records, w->n);
    }
    records += w->n;
    deletes_only = deletes_only && w->deletes_only;
    writes++;
    if (!w->mark.empty()) marks_.emplace_back(w->mark);
  }
  auto write = [&](const ldb_record_t *more, int n) {
    if (n > 0) {
      if (!ldb_records_have_keys(more, n)) return -1;
      deletes_only = ldb_batch_add(batch_.get(), more, n) && deletes_only;
      records += n;
    }
    // The handle is held for the write alone: a reopen may have come between the writes that
    // queued and this one.
    std::shared_lock hold(lock_);
    if (!db_) {
      xlog(XLOG_ERROR, "%s: leveldb database `%s' is not open\n", "write_records", name_.c_str());
      return -1;
    }
    std::string why;
    const int r = ldb_write_batch(db_, batch_.get(), &why);
    if (r == 0) return 0;
    // The lines a write of one record or of several gave before writes were batched.
    if (records == 1) {
      xlog(XLOG_ERROR, "%s: could not %s record: %s\n", "ldb_update_record3",
           deletes_only ? "delete" : "save", why.c_str());
    } else {
      xlog(XLOG_ERROR, "%s: could not save %d records: %s\n", "ldb_write_records", records,
           why.c_str());
    }
    return -1;
  };
  const int r = linker_ ? linker_(marks_, write) : write(nullptr, 0);
  if (posted > 0) {
    if (r != 0) {
      xlog(XLOG_ERROR, "%s: %d posted records of `%s' were not written\n", "ldb_write_records",
           posted_records, name_.c_str());
      note_failure();
    }
    posted_.fetch_sub(static_cast<uint32_t>(posted), std::memory_order_release);
  }
  group_writes.fetch_add(writes, std::memory_order_relaxed);
  group_batches.fetch_add(1, std::memory_order_relaxed);
  // The sleepers, in groups: the first of each group wakes the others once it sees its result.
  // (A writer asleep now that wakes by itself before its result comes finds it on its own.)
  LdbWrite *first = nullptr;
  for (LdbWrite *w = list; w; w = w->next) {
    w->nwakes = 0;
    w->woken_by_other = false;
    if (w->state.load(std::memory_order_relaxed) != kSleeping) continue;
    if (first && first->nwakes < kWakesPassedOn) {
      first->wakes[first->nwakes++] = &w->state;
      w->woken_by_other = true;
    } else {
      first = w;
    }
  }
  // Each write is told its result and then never touched again: its writer may return (and its
  // stack or ticket be reused) as soon as it sees kDone; a wake of its word after that wakes
  // nobody, or somebody who looks again. Only sleepers are woken. The newest first: the sleepers
  // a writer wakes are done before it is, or it could wake one that then sleeps on.
  for (LdbWrite *w = reversed(list); w;) {
    LdbWrite *next = w->next;
    if (w->posted) {
      delete w;
      w = next;
      continue;
    }
    const bool by_other = w->woken_by_other;
    w->result = r;
    if (w->state.exchange(kDone) == kSleeping && !by_other) kyt::futex_wake(&w->state, 1);
    w = next;
  }
}

int LdbStore::queued() { return queued_.load(std::memory_order_relaxed); }

int LdbStore::write_alone(const char *key, int keylen, const void *data, int len) {
  reopen_if_due();
  std::shared_lock hold(lock_);
  if (!db_) {
    xlog(XLOG_ERROR, "%s: leveldb database `%s' is not open\n", "write_records", name_.c_str());
    return -1;
  }
  const int r = ldb_update_record3(db_, key, keylen, data, len);
  if (r != 0) note_failure();
  return r;
}

int LdbStore::read(std::string_view key, vbuf_t *out) {
  Gathering::write_gathered();
  settle();
  reopen_if_due();
  std::shared_lock hold(lock_);
  if (!db_) {
    vbuf_init(out);
    xlog(XLOG_ERROR, "%s: leveldb database `%s' is not open\n", __func__, name_.c_str());
    return -1;
  }
  return ldb_read_vbuf2(db_, key.data(), static_cast<int>(key.size()), out);
}

int LdbStore::foreach (ldb_foreach_t callback, void *arg) {
  Gathering::write_gathered();
  settle();
  reopen_if_due();
  std::shared_lock hold(lock_);
  walks++;
  const int n = ldb_foreach(db_, callback, arg);
  walks--;
  return n;
}

void Gathering::write_gathered() {
  for (Gathered &g : gathering.writes) {
    if (g.ticket) g.result = g.store->wait(std::move(g.ticket));
  }
  if (gathering.posts.empty()) return;
  // All queued first, then written: one batch per store.
  for (const HeldPost &p : gathering.posts) p.store->push_posted(p.write);
  for (const HeldPost &p : gathering.posts) p.store->write_if_idle();
  gathering.posts.clear();
}

Gathering::Gathering() {
  if (gathering.depth++ > 0) return;
  gathering.unit = 0;
  gathering.last_gathered_unit = -1;
  gathering.refused.clear();
}

Gathering::~Gathering() {
  if (gathering.depth == 1) settle();
  gathering.depth--;
}

bool Gathering::open() { return gathering.depth > 0 && !gathering.settling; }

void Gathering::next_unit() {
  if (gathering.depth > 0) gathering.unit++;
}

int Gathering::unit() { return gathering.depth > 0 ? gathering.unit : -1; }

void Gathering::settle() {
  GatheringState &g = gathering;
  if (g.depth == 0 || g.settling || (g.writes.empty() && g.steps.empty() && g.posts.empty())) {
    return;
  }
  g.settling = true;
  // The first wait for each store writes all this thread gathered for it; the rest are done.
  write_gathered();
  g.running.swap(g.writes);
  g.running_steps.swap(g.steps);
  for (const Gathered &w : g.running) {
    if (w.then) w.then(w.arg, w.result);
  }
  for (const KeptStep &k : g.running_steps) {
    if (!refused(k.unit)) k.step(k.arg);
  }
  g.running.clear();
  g.running_steps.clear();
  g.last_gathered_unit = -1;
  g.settling = false;
}

void Gathering::refuse(int unit) {
  if (gathering.depth > 0 && !refused(unit)) gathering.refused.push_back(unit);
}

bool Gathering::refused(int unit) {
  if (gathering.depth == 0) return false;
  for (const int u : gathering.refused) {
    if (u == unit) return true;
  }
  return false;
}

void when_kept(void (*step)(void *arg), void *arg) {
  // A write of the unit may have failed at once.
  if (Gathering::refused(Gathering::unit())) return;
  if (!Gathering::open() || gathering.last_gathered_unit != gathering.unit) {
    step(arg);
    return;
  }
  gathering.steps.push_back(KeptStep{step, arg, gathering.unit});
}

void ldb_group_counts(int64_t *writes, int64_t *batches) {
  *writes = group_writes.load(std::memory_order_relaxed);
  *batches = group_batches.load(std::memory_order_relaxed);
}

std::mutex &LockStripes::of(std::string_view key) {
  return locks_[std::hash<std::string_view>{}(key) % kStripes];
}

std::string hex_of(const void *bytes, int len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  const auto *p = static_cast<const unsigned char *>(bytes);
  for (int i = 0; p && i < len; i++) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

void ensure_mutex(mutex_t **m) {
  if (!*m) *m = mutex_create();
}

}  // namespace kyt::store
