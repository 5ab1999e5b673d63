// Helpers of the entity stores: disk space ahead of Tokyo Cabinet records, LevelDB databases that
// are opened again after a failed write, lock stripes, binary keys in log lines.
#include "message/storeutil.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"

namespace kyt::store {

namespace {

// Batches a LevelDB store keeps to fill again: one being written, one filling, and some whose
// writers have not all gone yet.
constexpr size_t kSpareBatches = 4;
// Batches one writer writes in a row before it returns.
constexpr int kBatchesPerWriter = 4;
// Pauses a writer spends awake on a batch being written before it sleeps: about as long as a
// batch of a few records takes.
constexpr int kSpins = 150;

// The states of a batch (LdbBatch::state).
constexpr uint32_t kFilling = 0;  // taking records; written by the writer in charge
constexpr uint32_t kLead = 1;     // taking records; nobody writes, one of its writers is to
constexpr uint32_t kWriting = 2;
constexpr uint32_t kDone = 3;  // result set

// Every store's writes and the batches that held them, for the benchmarks.
std::atomic<int64_t> group_writes{0};
std::atomic<int64_t> group_batches{0};

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Sleeps while *word holds `value` (or until woken; the caller looks again).
void futex_wait(std::atomic<uint32_t> *word, uint32_t value) {
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_PRIVATE, value, nullptr,
          nullptr, 0);
}

void futex_wake(std::atomic<uint32_t> *word, int n) {
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr,
          0);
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

int LdbStore::open(leveldb_comparator_t *cmp) {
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

// The records of the writes that came while the previous batch was written, and what became of
// them.
struct LdbBatch {
  LdbBatch() : batch(leveldb_writebatch_create()) {}
  ~LdbBatch() { leveldb_writebatch_destroy(batch); }
  LdbBatch(const LdbBatch &) = delete;
  LdbBatch &operator=(const LdbBatch &) = delete;

  leveldb_writebatch_t *batch;
  int records = 0;
  bool deletes_only = true;  // names the failure of a single record
  int writes = 0;            // calls whose records are in the batch
  std::vector<std::string> marks;
  int result = 0;  // read once state is kDone
  // Where the batch is (kFilling, kLead, kWriting, kDone), and the futex word its writers sleep
  // on: every change of it that a writer waits for is followed by a wake when one sleeps.
  std::atomic<uint32_t> state{0};
  std::atomic<int> sleepers{0};  // writers asleep on state
};

LdbStore::~LdbStore() = default;

namespace {

// Moves the batch to `state` and wakes `n` of its writers asleep, if any: the store of the state
// comes before the count of sleepers is read, and a writer counts itself before it sleeps, so a
// writer about to sleep either sees the new state or is woken.
void settle(LdbBatch &b, uint32_t state, int n) {
  b.state.store(state);
  if (b.sleepers.load() > 0) futex_wake(&b.state, n);
}

// Adds the records to the batch; false (nothing added) when one has no key.
bool add_records(LdbBatch &b, const ldb_record_t *records, int n) {
  for (int i = 0; i < n; i++) {
    if (!records[i].key) return false;
  }
  for (int i = 0; i < n; i++) {
    const ldb_record_t &r = records[i];
    const size_t keylen = r.keylen < 0 ? std::strlen(r.key) : static_cast<size_t>(r.keylen);
    if (r.data && r.len > 0) {
      leveldb_writebatch_put(b.batch, r.key, keylen, static_cast<const char *>(r.data),
                             static_cast<size_t>(r.len));
      b.deletes_only = false;
    } else {
      leveldb_writebatch_delete(b.batch, r.key, keylen);
    }
  }
  b.records += n;
  return true;
}

}  // namespace

void LdbStore::note_failure() {
  std::lock_guard retry(retry_lock_);
  if (!failed_) retry_at_ = get_timing_secs(nullptr);
  failed_ = true;
}

int LdbStore::write_batch(LdbBatch &b) {
  auto write = [&](const ldb_record_t *more, int n) {
    if (n > 0 && !add_records(b, more, n)) return -1;
    // The handle is held for the write alone: a reopen may have come between the writes that
    // filled the batch and this one.
    std::shared_lock hold(lock_);
    if (!db_) {
      xlog(XLOG_ERROR, "%s: leveldb database `%s' is not open\n", "write_records", name_.c_str());
      return -1;
    }
    char *why = nullptr;
    const int r = ldb_write_batch(db_, b.batch, &why);
    if (r == 0) return 0;
    // The lines a write of one record or of several gave before writes were batched.
    if (b.records == 1) {
      xlog(XLOG_ERROR, "%s: could not %s record: %s\n", "ldb_update_record3",
           b.deletes_only ? "delete" : "save", why);
    } else {
      xlog(XLOG_ERROR, "%s: could not save %d records: %s\n", "ldb_write_records", b.records, why);
    }
    leveldb_free(why);
    return -1;
  };
  return linker_ ? linker_(b.marks, write) : write(nullptr, 0);
}

int LdbStore::write(const char *key, int keylen, const void *data, int len) {
  const ldb_record_t record{key, keylen, data, len};
  return write_records(&record, 1);
}

int LdbStore::write_records(const ldb_record_t *records, int n, std::string_view mark) {
  if (n <= 0) return is_open() ? 0 : closed(__func__);
  Ticket ticket;
  const int r = enqueue(records, n, mark, &ticket);
  return r != 0 ? r : wait(std::move(ticket));
}

int LdbStore::closed(const char *caller) {
  xlog(XLOG_ERROR, "%s: leveldb database `%s' is not open\n", caller, name_.c_str());
  return -1;
}

int LdbStore::enqueue(const ldb_record_t *records, int n, std::string_view mark, Ticket *ticket) {
  if (!is_open()) return closed("write_records");
  if (n > 0 && !records) return -1;
  std::lock_guard commit(commit_lock_);
  if (!filling_) {
    // A batch written before and no longer held by any of its writers is filled again: its
    // buffers keep their size, and a write allocates nothing.
    auto spare =
        std::find_if(spares_.begin(), spares_.end(),
                     [](const std::shared_ptr<LdbBatch> &b) { return b.use_count() == 1; });
    if (spare != spares_.end()) {
      filling_ = *spare;
      leveldb_writebatch_clear(filling_->batch);
      filling_->records = 0;
      filling_->deletes_only = true;
      filling_->writes = 0;
      filling_->marks.clear();
      filling_->result = 0;
      filling_->state.store(kFilling, std::memory_order_relaxed);
    } else {
      filling_ = std::make_shared<LdbBatch>();
    }
  }
  if (n > 0 && !add_records(*filling_, records, n)) return -1;
  filling_->writes++;
  if (!mark.empty()) filling_->marks.emplace_back(mark);
  *ticket = filling_;
  return 0;
}

int LdbStore::wait(Ticket mine) {
  if (!mine) return -1;
  for (int spins = 0;;) {
    const uint32_t state = mine->state.load(std::memory_order_acquire);
    if (state == kDone) break;
    // A batch still filling is written by one of its writers, once nobody writes; kLead says the
    // last writer left it to them.
    if (state != kWriting && !writing_.load(std::memory_order_relaxed)) {
      std::unique_lock commit(commit_lock_);
      if (!writing_.load(std::memory_order_relaxed)) lead(commit);
      continue;
    }
    // The batch being written takes a few microseconds: waiting for it awake costs less than
    // going to sleep and being woken, as long as it is short.
    if (spins < kSpins) {
      spins++;
      cpu_relax();
      continue;
    }
    mine->sleepers.fetch_add(1);
    futex_wait(&mine->state, state);
    // The writer of a batch wakes one of its writers, which wakes the others: the writer goes on
    // to the next batch without waiting for the kernel to wake them all.
    if (mine->sleepers.fetch_sub(1) > 1 && mine->state.load() == kDone) {
      futex_wake(&mine->state, INT32_MAX);
    }
  }
  const int r = mine->result;
  if (r != 0) note_failure();
  return r;
}

void LdbStore::lead(std::unique_lock<std::mutex> &commit) {
  // Nobody writes: the batch filling now holds the records of every write not yet done (an
  // earlier batch would be done). Written from here while the next one fills, and then the
  // batches that filled meanwhile, a few at most: the writers of a batch need not be woken to
  // write it, and this writer's caller is not kept waiting long.
  std::shared_ptr<LdbBatch> batch = std::move(filling_);
  if (!batch) return;
  writing_.store(true, std::memory_order_relaxed);
  for (int written = 1; batch; written++) {
    batch->state.store(kWriting, std::memory_order_relaxed);
    commit.unlock();
    batch->result = write_batch(*batch);
    group_writes.fetch_add(batch->writes, std::memory_order_relaxed);
    group_batches.fetch_add(1, std::memory_order_relaxed);
    settle(*batch, kDone, 1);
    commit.lock();
    if (spares_.size() < kSpareBatches &&
        std::find(spares_.begin(), spares_.end(), batch) == spares_.end()) {
      spares_.push_back(batch);
    }
    batch.reset();
    if (written < kBatchesPerWriter && filling_) batch = std::move(filling_);
  }
  writing_.store(false, std::memory_order_relaxed);
  // One writer of the batch filling now writes it; the others sleep on.
  if (filling_) settle(*filling_, kLead, 1);
}

int LdbStore::queued() {
  std::lock_guard commit(commit_lock_);
  return filling_ ? filling_->writes : 0;
}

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
  reopen_if_due();
  std::shared_lock hold(lock_);
  walks++;
  const int n = ldb_foreach(db_, callback, arg);
  walks--;
  return n;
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
