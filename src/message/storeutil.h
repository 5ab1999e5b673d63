// What the entity stores (queue entries, status information, delivery reports, keyword sessions,
// keyword store) share beyond the wrappers of tcdriver.h and ldb.h: disk space kept ahead of a
// Tokyo Cabinet file's records, a LevelDB database that is opened again after a failed write,
// stripes of locks and the hexadecimal form of binary keys in log lines. C++ only, for the store
// modules.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <kyt/vbuftype.h>
#include "foundation/mutex.h"
#include "message/ldb.h"
#include "message/tcdriver.h"

namespace kyt::store {

// Extra mapped memory of the stores' hash files: one page, so that the library writes and reads
// records with pwrite and pread rather than through its mapping. A write through the mapping can
// stop half-way when the process is killed (a record cut short ends every later walk of the file),
// and raises SIGBUS on a full file system; a pwrite is whole or not at all.
constexpr int64_t kRecordsUnmapped = 4096;

// Disk space allocated past the end of a Tokyo Cabinet hash file's records.
//
// The library writes records that extend the file through its memory mapping or with pwrite. On a
// full file system the first raises SIGBUS; the second fails, and the library (1.4.48) still
// reports the record stored: it is lost, and a walk of the file stops at the gap. Reserving the
// blocks (fallocate without changing the size) before every write that may extend the file makes
// each write land on blocks the file owns already, so a full file system shows up here, before
// the library is called.
//
// The reservation is remembered between calls: the library shrinks the file now and then (which
// frees the reserved blocks), and a shrink shows as fewer allocated blocks, which starts the
// reservation afresh. File systems without fallocate get no reservation (0).
//
// No lock: the store holds whatever guards the handle, for the reservation and the write after it.
class TcSpace {
 public:
  // 0 when the `bytes` after the records' end are allocated; -1 with errno when the file system
  // refused them (nothing may be written then). A NULL handle gives 0.
  int reserve(TCHDB *hdb, int64_t bytes);
  // The same for a B+ tree's hash file.
  int reserve(TCBDB *bdb, int64_t bytes);
  // Forgets the reservation (the handle was closed or replaced).
  void forget();

  // What a put of a key and value may add to a file: the record, its header and padding.
  static int64_t record_bytes(int64_t keylen, int64_t valuelen) { return keylen + valuelen + 64; }

 private:
  int fd_ = -1;
  ino_t ino_ = 0;
  uint64_t end_ = 0;    // the file's blocks reach at least this offset
  int64_t blocks_ = 0;  // allocated blocks when end_ was last confirmed
  bool unsupported_ = false;
};

// tc_recreate, the new file then opened again with kRecordsUnmapped. Returns tc_recreate's result,
// or -1 when the reopen fails.
int tc_recreate_unmapped(const char *name, TCHDB **hdb);

// A store's Tokyo Cabinet hash file <spool>/<name>.hdb (kRecordsUnmapped), its handle and its
// reservation under one mutex, which lives from the first open to close(). Every call is safe from
// any thread; a closed or never opened file is no error (the calls do nothing).
class TcFile {
 public:
  // Returned by put for a file that is not open.
  static constexpr int kNotOpen = -1;

  explicit TcFile(const char *name) : name_(name) {}
  TcFile(const TcFile &) = delete;
  TcFile &operator=(const TcFile &) = delete;

  // tc_init2 with `flags` unless the file is open: 0, or -1; with TC_INIT_EXISTING a file that is
  // missing or does not open gives 0 and no file (the store goes on without one).
  //
  // A writer that ended without closing the file (killed, crashed) may leave the bytes of removed
  // and moved records where a walk of the file still finds them, though their key leads elsewhere
  // or nowhere: removed entries would come back, moved ones twice. Such a file is rewritten at
  // open (through <name>-clean.hdb) with only the records their keys lead to; while that cannot
  // be done, every walk checks each record against its key.
  int open(int flags);
  // Closes the file and destroys the mutex (shutdown).
  void close();
  // Closes the file and keeps the mutex, for a file about to be replaced.
  void close_file();
  // Closes and deletes the file when it holds no record (tc_close_and_remove_empty).
  void remove_if_empty();
  bool is_open();
  // The number of records; 0 without a file.
  int64_t records();
  // The handle, for a walk at start-up that runs without the mutex (so that what it calls may
  // save), and for log lines.
  TCHDB *handle();

  // Puts the record into space reserved for it: 0; kNotOpen; else the library's error code
  // (TCEWRITE when the file system refused the space), with its text in *why.
  int put(std::string_view key, const void *value, int len, const char **why);
  // Deletes the record: 0 (also without a file), or the library's error code (TCENOREC: none).
  int out(std::string_view key);
  // Starts the file afresh (tc_recreate_unmapped, the damaged file kept aside): its result, 0
  // without a file.
  int recreate();

  // Calls visit(key, value) (views valid during the call) for every record, in file order; true,
  // or false when the walk ended on an error of the library (ERROR line): the records after the
  // damage were not seen. Start-up only: the walk runs without the mutex, so that what `visit`
  // calls may use the file. Records a writer left behind (see open) are skipped (INFO line).
  bool walk(const std::function<void(std::string_view key, std::string_view value)> &visit);

 private:
  // REQUIRES: lock_ held, the file open and found unclosed.
  void clean_up(const char *path, int flags);

  const char *name_;
  mutex_t *lock_ = nullptr;
  TCHDB *hdb_ = nullptr;   // guarded by lock_
  TcSpace space_;          // guarded by lock_
  bool unclosed_ = false;  // records left behind may remain: walks check them; guarded by lock_
};

// One write waiting in a LevelDB store's group commit (storeutil.cpp).
struct LdbWrite;

// A store's LevelDB database that survives write failures. LevelDB refuses every write after an
// I/O error (a full file system, say) until the database is opened again: after a failed write,
// the next call closes and reopens the database, and while that fails another call tries again at
// most once a second by the monotonic clock. Meanwhile writes and reads fail (ERROR).
//
// Writes are committed in groups: the records of every thread that writes while a batch is being
// written go into the next batch, which one of those threads then writes as one LevelDB batch
// (one append to its log) once the previous one is done. A write returns only after the batch
// that holds its records was written, with that batch's result: a failed batch fails every write
// in it, and none of its records reach the database (a torn batch is whole or absent after a
// crash, as LevelDB's log is). So what a caller was told is written survives the process being
// killed, as a single write did.
//
// No lock is taken to join a batch: each write is pushed onto the store's list (atomically), and
// the thread that finds nobody writing takes the whole list at once, writes it as one batch in the
// order the writes came and tells each write its result. It goes on while more came meanwhile, a
// few batches at most, then leaves the rest to the oldest of their writers that waits. A writer
// waits for its batch on a word of its own: awake for a few microseconds (about as long as a batch
// takes), then asleep. Only sleepers are woken, and the first sleeper of a batch wakes the others,
// so that the next batch is not kept waiting while the kernel wakes them.
//
// A posted write is not waited for when a batch is being written: it joins the next one (written
// by the writer at work); with nobody writing, its caller writes it as a write of its own would be.
// It is for records whose loss in a crash only repeats work (the removal of a finished report): its
// caller neither waits for another writer's batch nor is woken.
//
// Opening and closing belong to start-up and shutdown; every other call is safe from any thread
// and holds the handle (shared) for its duration, so a reopen waits for running calls.
class LdbStore {
 public:
  // Called by the thread that writes a batch, with the marks of the writes in it (in the order
  // they were made, see write_records) and a function that writes the batch together with `n`
  // more records and gives the result; returns that result. Lets a store add records that depend
  // on the order of the batches written (a chain of ids), computed where that order is known.
  // Runs without the store's handle held (the function takes it for the write): a lock the
  // linker takes may be held around any call of the store.
  using Linker =
      std::function<int(const std::vector<std::string> &marks,
                        const std::function<int(const ldb_record_t *more, int n)> &write)>;

  explicit LdbStore(const char *name);
  ~LdbStore();
  LdbStore(const LdbStore &) = delete;
  LdbStore &operator=(const LdbStore &) = delete;

  // Opens (creating when missing); 0, or -1 (ldb_open2 logged why). Already open: 0.
  int open(const leveldb::Comparator *cmp = nullptr);
  void close();
  // Whether the database is open, after opening it again when a failed write made that due.
  bool is_open();
  // The handle for log lines only.
  void *handle();
  // Sets the linker of every batch (empty: none). Before the store is used, at start-up.
  void set_linker(Linker linker) { linker_ = std::move(linker); }

  // ldb_update_record3: write, or delete when len <= 0, in the next batch. -1 also while the
  // database is closed.
  int write(const char *key, int keylen, const void *data, int len);
  int write(std::string_view key, const vbuf_t *data) {
    return write(key.data(), static_cast<int>(key.size()), data ? data->ptr : nullptr,
                 data ? static_cast<int>(data->len) : 0);
  }
  // The records in the next batch, all or none. A non-empty `mark` goes to the linker with the
  // batch. -1 also while the database is closed. The records are not copied: the write waits on
  // the caller's stack, and allocates nothing.
  int write_records(const ldb_record_t *records, int n, std::string_view mark = {});
  int remove(std::string_view key) {
    return write(key.data(), static_cast<int>(key.size()), "", 0);
  }
  // write, posted: the key and data copied and queued behind every write queued before, and
  // written now or with the batch after the one being written (see above); 0 once queued or
  // written, -1 while the database is closed. A failed batch logs the posted writes it lost
  // (ERROR). Reads, walks and close write what was posted before them.
  int post(const char *key, int keylen, const void *data, int len);
  int post_remove(std::string_view key) {
    return post(key.data(), static_cast<int>(key.size()), "", 0);
  }
  // Returns once every write posted before the call was written (or failed).
  void settle();
  // write_records in two steps, for a caller that orders its writes under a lock of its own but
  // must not wait for the batch under it: enqueue copies the records (n 0: none, the write only
  // joins the batch) and the mark into a write of its own, queues it behind every write queued
  // before and gives its ticket (0), or fails as write_records does; it neither locks nor writes.
  // wait (without that lock, on any thread) returns when the ticket's batch was written, with
  // its result. Every ticket given must be waited for: until then its write may hold up the
  // writes queued after it. Tickets are reused by the thread that waited for them, so that a
  // thread's steady stream of writes allocates nothing.
  using Ticket = std::shared_ptr<LdbWrite>;
  int enqueue(const ldb_record_t *records, int n, std::string_view mark, Ticket *ticket);
  int wait(Ticket ticket);
  // What a caller does once its write is done, with the write's result (write_then).
  using Then = void (*)(void *arg, int result);
  // write_records for a caller whose next step can wait for the write. Inside a Gathering on this
  // thread the records are queued (copied, as enqueue does) and `then` (NULL: nothing) runs with
  // the write's result when the gathering settles; 0. Otherwise the write is waited for here and
  // `then` runs before the return; its result. A write refused at once (a closed database) runs
  // `then` here with -1 either way.
  int write_then(const ldb_record_t *records, int n, Then then, void *arg);
  // A write of its own, outside the batches: for a caller that holds what the linker takes (it
  // would wait for itself). As write otherwise; a write posted before may still come after it.
  int write_alone(const char *key, int keylen, const void *data, int len);
  // ldb_read_vbuf2: `out` emptied; 0 found or absent, -1 on a read error or a closed database
  // (ERROR).
  int read(std::string_view key, vbuf_t *out);
  // ldb_foreach; 0 records on a closed database. The callback may read and write the store (no
  // reopen happens on its thread meanwhile).
  int foreach (ldb_foreach_t callback, void *arg);
  // For tests: the writes queued that no writer has taken yet.
  int queued();

 private:
  void reopen_if_due();
  // The ERROR line of a write to a closed database; -1.
  int closed(const char *caller);
  // Records a failed write: the database is opened again when due.
  void note_failure();
  friend class Gathering;
  // A posted write, empty or of the record, not queued yet.
  static LdbWrite *posted_write();
  static LdbWrite *posted_write(const char *key, int keylen, const void *data, int len);
  // Queues a posted write.
  void push_posted(LdbWrite *w);
  // Writes what is queued when nobody writes; else the writer at work takes it: it looks at the
  // queue again after it stops, and whoever writes after it takes all that is queued.
  void write_if_idle();
  // Queues the write (its records ready) behind every write queued before.
  void push(LdbWrite *w);
  // Waits until `w` was written, writing batches itself when nobody else does; its result.
  int finish(LdbWrite &w);
  // Writes what was queued, in batches, while writes keep coming, a few batches at most; then
  // hands what is left to one of its writers. REQUIRES: this thread set writing_, or was handed
  // pending_ (`handed`).
  void lead(bool handed);
  // Leaves `list` (taken, not written) to the oldest of its writers that waits for it: false when
  // none waits. REQUIRES: as lead.
  bool hand_on(LdbWrite *list);
  // Writes the writes of `list` (oldest first) as one batch and gives each its result.
  void write_batch(LdbWrite *list);

  std::string name_;
  std::shared_mutex lock_;  // shared by every call, exclusive for open, close and reopen
  ldb_t *db_ = nullptr;
  const leveldb::Comparator *cmp_ = nullptr;
  // A write failed since the last open: read without a lock on every call, changed under
  // retry_lock_.
  std::atomic<bool> failed_{false};
  time_t retry_at_ = 0;  // monotonic second of the next reopen; guarded by retry_lock_
  std::mutex retry_lock_;
  Linker linker_;
  // The group commit. Writes queued and not yet taken, the newest first.
  alignas(64) std::atomic<LdbWrite *> queue_{nullptr};
  std::atomic<int> queued_{0};
  // Whether a writer writes batches; what follows belongs to that writer.
  alignas(64) std::atomic<uint32_t> writing_{0};
  LdbWrite *pending_ = nullptr;  // taken from the queue and not written, the oldest first
  std::unique_ptr<leveldb::WriteBatch> batch_;  // the batch being written, reused
  std::vector<std::string> marks_;
  // Posted writes queued and not yet written.
  alignas(64) std::atomic<uint32_t> posted_{0};
};

// The waits of a run of work on one thread, gathered. From its opening to its settling, writes made
// through LdbStore::write_then join their batches without waiting, and the thread waits once, when
// the gathering settles, for all of them. A session's reader opens one over what one read
// brought, so that the PDUs it handles cost it one wait instead of one per write; it lets out
// nothing that depends on a gathered write (an answer telling a peer its message is kept) before
// the gathering has settled.
//
// The run is cut into units (the handling of one PDU, say). A continuation that finds its write
// failed refuses its unit: what the unit would do once its writes were kept (when_kept) is then
// not done, and the thread learns which units were refused (refused) to change what it tells the
// peer. Posted writes (LdbStore::post) made inside a gathering are posted once its writes are
// written. Gatherings opened inside an open one join it. Reads and walks wait for this thread's
// gathered writes (and post its held posts) first.
class Gathering {
 public:
  Gathering();
  ~Gathering();  // settles, when it is the outermost
  Gathering(const Gathering &) = delete;
  Gathering &operator=(const Gathering &) = delete;

  // Whether writes made now on this thread are gathered (open, and not settling).
  static bool open();
  // Starts the next unit of the open gathering.
  static void next_unit();
  // The unit being run; -1 without a gathering.
  static int unit();
  // Waits for every write gathered on this thread, runs their continuations in the order the
  // writes were made, then the when_kept steps of the units not refused. Writes made meanwhile
  // are waited for where they are made. The gathering stays open.
  static void settle();
  // Marks a unit refused (from a continuation).
  static void refuse(int unit);
  // Whether a unit of the open gathering was refused.
  static bool refused(int unit);

 private:
  friend class LdbStore;
  // Waits for this thread's gathered writes, without running what follows them; then queues the
  // posts held meanwhile.
  static void write_gathered();
};

// Runs step(arg) now; inside a gathering whose current unit has writes gathered, once they are
// kept (the gathering settled and the unit not refused); never once the unit was refused.
void when_kept(void (*step)(void *arg), void *arg);

// Since the process started: the writes of every LevelDB store's group commit and the batches
// that held them (for benchmarks; a count of both is read at any time, not both at one moment).
void ldb_group_counts(int64_t *writes, int64_t *batches);

// A fixed set of mutexes picked by a key's hash, for read-modify-write cycles on one record.
class LockStripes {
 public:
  static constexpr int kStripes = 64;
  std::mutex &of(std::string_view key);

 private:
  std::mutex locks_[kStripes];
};

// Binary key bytes as lower-case hexadecimal, for log lines.
std::string hex_of(const void *bytes, int len);

// Creates *m when it is NULL (a store's mutex lives from its first open to its shutdown).
void ensure_mutex(mutex_t **m);

}  // namespace kyt::store
