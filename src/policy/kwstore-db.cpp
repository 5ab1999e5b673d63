// The keyword store: hooks and dispatchers, the rotating Tokyo Cabinet files and the LevelDB
// database. The tools link a null twin of this module.
#include "policy/kwstore-db.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/logrotate.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/storage.h"
#include "message/storeutil.h"
#include "policy/storage2.h"

// These defaults hold until kwstore_tc_refresh replaces the size and the count; 536870912 bytes is
// 512 MiB, the same value refresh falls back on. The size is the limit of the current file alone,
// not of the whole series.
int64_t kwstore_rotate_size = INT64_C(536870912);
int kwstore_rotate_count = 5;
// Seconds since a file was last modified; 259200 is three days. Age is tested only while
// kwstore_rotate_files runs, so an old extent stays readable until the next rotation.
int kwstore_expires = 259200;
// Most entries one key may hold; only values above 0 limit anything, so -1 and 0 both mean no
// limit.
int kwstore_maxentries = -1;

namespace {

constexpr char kName[] = "kwstore";
// Suffix of the file that accompanies an extent. It has to be renamed and removed together with
// its extent, or it would end up beside another extent's data.
constexpr char kCompanion[] = ".idx.sourcedest.lex";
constexpr char kDefaultRotation[] = "500M:5";
constexpr int64_t kMiB = 1048576;
// Extra mapped memory of the current file: the first attempt, the step down, the last attempt.
constexpr int64_t kMapMost = 1000 * kMiB, kMapStep = 100 * kMiB, kMapLeast = 100 * kMiB;
constexpr time_t kRotateCheckSecs = 5;

// The operations of one back-end. A null member is allowed: its dispatcher then does nothing and
// returns 0 or a null pointer. The `void *` handle has no type check: the Tokyo Cabinet functions
// cast it to TCHDB, the LevelDB ones to LdbStore, so a handle must belong to the back-end whose
// hooks are set.
struct Hooks {
  int (*init)();
  void (*shutdown)();
  void (*refresh)(dynconf3_s *);
  int (*add)(const kwentry_t *, const char *, const char *, const char *, int);
  pbuf_t *(*get)(const char *, const char *, const char *, int);
  void (*remove)(const char *, const char *, const char *, int);
  pbuf_t *(*get_entries)(void *, const vbuf_t *);
  int (*update_record)(void *, const vbuf_t *, const vbuf_t *);
  void (*clear)();
  void (*expire)();
};

// Empty until the back-end is selected; set at start-up, read without a lock afterwards.
Hooks hooks{};

// The Tokyo Cabinet series. `current` (kwstore-1), its reservation and rotation under
// `current_lock`; walks over extents 2 and up under `older_lock`. Both locks live from init to
// shutdown.
struct Series {
  mutex_t *current_lock = nullptr;
  mutex_t *older_lock = nullptr;
  // Null before init, after shutdown and for a moment inside a rotation, so users have to test it
  // after taking `current_lock`.
  TCHDB *current = nullptr;
  kyt::store::TcSpace space;
  std::atomic<time_t> checked{0};  // system second of the last rotation test
};
Series series;

kyt::store::LdbStore ldb(kName);
// Locks picked by key, for the read-change-write cycle of the LevelDB adds. Two keys may share a
// stripe, which costs them only waiting time.
kyt::store::LockStripes stripes;

// "kwstore-<extent>"
std::string file_name(int extent) { return std::string(kName) + "-" + std::to_string(extent); }

std::string file_path(int extent) {
  kyt::StackVbuf<512> path;
  tc_getdbpath(file_name(extent).c_str(), path.get());
  return path.str();
}

// Any stat failure counts as absent, not just a missing file. The callers count extents upwards
// until this returns false, so the numbering must have no gaps.
bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A missing main file is no error. The companion's result is ignored, since an extent need not
// have one.
void remove_with_companion(const std::string &path) {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    xlog(XLOG_ERROR, "%s: could not remove `%s': %s\n", __func__, path.c_str(),
         std::strerror(errno));
  }
  std::remove((path + kCompanion).c_str());
}

// A failed rename is logged and not reported to the caller, so a rotation goes on with the
// remaining extents.
void rename_with_companion(const std::string &from, const std::string &to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    xlog(XLOG_ERROR, "%s: could not rename `%s' to `%s': %s\n", __func__, from.c_str(), to.c_str(),
         std::strerror(errno));
  }
  std::rename((from + kCompanion).c_str(), (to + kCompanion).c_str());
}

std::string_view key_view(const vbuf_t *key) { return kyt::view(key); }

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------
// Hooks and dispatchers

void kwstore_db_setbackend(backend_t backend) {
  // Must run before kwstore_db_init, because the dispatchers call whatever is set here. Neither
  // back-end fills `clear` or `expire`, so kwstore_db_expire has no effect with either of them.
  if (backend == BACKEND_TC) {
    hooks = Hooks{kwstore_tc_init,
                  kwstore_tc_shutdown,
                  kwstore_tc_refresh,
                  kwstore_tc_add,
                  kwstore_tc_get,
                  kwstore_tc_remove,
                  kwstore_tc_get_entries,
                  kwstore_tc_update_record,
                  nullptr,
                  nullptr};
  } else if (backend == BACKEND_LEVELDB) {
    hooks = Hooks{kwstore_leveldb_init,
                  kwstore_leveldb_shutdown,
                  kwstore_leveldb_refresh,
                  kwstore_leveldb_add,
                  kwstore_leveldb_get,
                  kwstore_leveldb_remove,
                  kwstore_leveldb_get_entries,
                  kwstore_leveldb_update_record,
                  nullptr,
                  nullptr};
  } else {
    // Without a back-end of its own, this case keeps the record-level hooks already selected: the
    // right-hand side is built from the old `hooks` before the assignment. Code that holds a
    // handle can still read and write records, while init, add and get become no-ops.
    hooks = Hooks{nullptr, nullptr, nullptr,           nullptr,
                  nullptr, nullptr, hooks.get_entries, hooks.update_record,
                  nullptr, nullptr};
  }
}

int kwstore_db_init(void) { return hooks.init ? hooks.init() : 0; }

void kwstore_db_shutdown(void) {
  if (hooks.shutdown) hooks.shutdown();
}

void kwstore_db_refresh(dynconf3_s *configuration) {
  if (hooks.refresh) hooks.refresh(configuration);
}

int kwstore_db_add(const kwentry_t *entry, const char *source, const char *destination,
                   const char *keyword, int usesource) {
  // With no back-end an add counts as done: 0 is also the success result of the real ones.
  return hooks.add ? hooks.add(entry, source, destination, keyword, usesource) : 0;
}

pbuf_t *kwstore_db_get(const char *source, const char *destination, const char *keyword,
                       int usesource) {
  return hooks.get ? hooks.get(source, destination, keyword, usesource) : nullptr;
}

void kwstore_db_remove(const char *source, const char *destination, const char *keyword,
                       int usesource) {
  if (hooks.remove) hooks.remove(source, destination, keyword, usesource);
}

pbuf_t *kwstore_db_get_entries(void *handle, const vbuf_t *key) {
  return hooks.get_entries ? hooks.get_entries(handle, key) : nullptr;
}

int kwstore_db_update_record(void *handle, const vbuf_t *key, const vbuf_t *record) {
  return hooks.update_record ? hooks.update_record(handle, key, record) : 0;
}

void kwstore_db_expire(void) {
  if (hooks.expire) hooks.expire();
}

// ---------------------------------------------------------------------------------------------
// Tokyo Cabinet

void kwstore_init_table(void) {
  // Callers hold `current_lock` and have no current file open. The reservation is forgotten first
  // because it described the previous handle. The loop tries 1000, 900 and so on down to 100 MiB,
  // ten attempts in all, and keeps the largest mapping that works.
  const std::string name = file_name(1);
  series.space.forget();
  // Only the last attempt may move the file aside: an earlier one may fail for want of address
  // space alone, and the file must reach the attempt that can map it.
  for (int64_t xmsiz = kMapMost; xmsiz >= kMapLeast; xmsiz -= kMapStep) {
    if (tc_init2(name.c_str(), &series.current, xmsiz, TC_INIT_KEEP_BROKEN) == 0) {
      xlog(XLOG_DEBUG, "%s: opened kwstore with xmsiz %d\n", __func__, static_cast<int>(xmsiz));
      return;
    }
    xlog(XLOG_DEBUG2, "%s: could not init kwstore with xmsiz %d\n", __func__,
         static_cast<int>(xmsiz));
  }
  // Without extra mapped memory; a file that still does not open is moved aside, and the store
  // goes on with a new one.
  if (tc_init(name.c_str(), &series.current, -1) != 0 &&
      tc_init(name.c_str(), &series.current, -1) != 0) {
    // Reached when both plain attempts failed. The process ends here, so whoever returns from this
    // function can count on an open current file.
    xlog(XLOG_CRITICAL, "%s: could not reopen kwstore, will now exit!\n", __func__);
    std::exit(1);
  }
  xlog(XLOG_DEBUG, "%s: opened %s as db %p\n", __func__, name.c_str(),
       static_cast<void *>(series.current));
}

// Can be called again while the store is open: an open file is kept. Setting `checked` to 0 makes
// the next rotation check run at once, whenever the last one was.
int kwstore_tc_init(void) {
  xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
  kyt::store::ensure_mutex(&series.current_lock);
  kyt::store::ensure_mutex(&series.older_lock);
  series.checked = 0;
  kyt::MutexLock hold(series.current_lock);
  if (!series.current) kwstore_init_table();
  return 0;
}

void kwstore_tc_shutdown(void) {
  // The lock pointer doubles as the mark of an initialised store, so a second shutdown, or one
  // without init, returns here.
  if (!series.current_lock) return;
  mutex_lock(series.current_lock);
  xlog(XLOG_DEBUG, "%s: closing db %p\n", __func__, static_cast<void *>(series.current));
  tc_close(series.current);
  series.current = nullptr;
  series.space.forget();
  mutex_unlock(series.current_lock);
  // The locks are destroyed after being released, so no other thread may still be using the store
  // or waiting for a lock when shutdown is called.
  mutex_destroy(series.current_lock);
  mutex_destroy(series.older_lock);
  series.current_lock = series.older_lock = nullptr;
}

// The setting has the form size, unit and optional count, as in "500M:5". Missing or empty text is
// read as kDefaultRotation; text that does not parse leaves 512 MiB and 5 files.
void kwstore_tc_refresh(dynconf3_s *configuration) {
  int count = 5;
  int64_t size = 512 * kMiB;
  vbuf_t *text = nullptr;
  dynconf3_get_string_value(configuration, CONF_KWSTORE_ROTATE_SIZE, &text);
  const char *value = text && text->len > 0 ? text->ptr : kDefaultRotation;
  long values[2] = {0, 0};
  int parts = 0;
  char unit = 0;
  if (dynconf_parse_rotate_values("KWSTORE_ROTATE_SIZE", value, values, &parts, &unit) == 0) {
    size = static_cast<int64_t>(values[0]) * dynconf_size_unit(unit);
    // A count below 1 becomes 1. With 1, kwstore_rotate_files removes every extent, the just
    // closed file included, so only the new current file remains.
    if (parts == 2) count = values[1] > 0 ? static_cast<int>(values[1]) : 1;
  }
  // Freed only now because `value` may point into it while it is parsed.
  vbuf_destroy(text);
  kwstore_rotate_size = size;
  kwstore_rotate_count = count;
  xlog(XLOG_DEBUG, "%s: rotatesize %lld, count %d\n", __func__, static_cast<long long>(size),
       count);
}

// A key's record is a run of packed entries, so a new entry is simply concatenated to the stored
// bytes without rewriting the others. The entry is packed before the lock is taken, to keep the
// locked part short. Returns -1 when the file is closed, the key is full, or space or the write
// fails.
int kwstore_add_record(const vbuf_t *key, const kwentry_t *entry) {
  kyt::StackVbuf<4096> packed;
  storage_pack_kwentry(packed.get(), entry);
  const std::string_view k = key_view(key);
  // A terminated copy for the `%s` log lines; a string_view guarantees no closing zero.
  const std::string shown(k);
  kyt::MutexLock hold(series.current_lock);
  if (!series.current) return -1;
  // Counting means reading and unpacking the whole record, so it is done only when a limit is set.
  // Only the current file is counted, not older extents. With a limit of 3, a key with 2 entries
  // takes one more and a key with 3 is refused.
  if (kwstore_maxentries > 0) {
    pbuf_t *entries = kwstore_tc_get_entries(series.current, key);
    const int n = pbuf_size(entries);
    pbuf_free(entries);
    if (n >= kwstore_maxentries) {
      xlog(XLOG_DEBUG, "%s: already %d records for key %s, new entry ignored\n", __func__, n,
           shown.c_str());
      return -1;
    }
  }
  // tchdbvsiz gives -1 for a missing key, which counts as 0 below. Space is reserved for the whole
  // grown record, not just the addition: 300 stored bytes and a 120 byte entry ask for a 420 byte
  // value.
  const int held = tchdbvsiz(series.current, k.data(), static_cast<int>(k.size()));
  if (series.space.reserve(
          series.current,
          kyt::store::TcSpace::record_bytes(k.size(), (held > 0 ? held : 0) + packed.len())) != 0) {
    xlog(XLOG_ERROR, "%s: could not store entry for key=%s: %s\n", __func__, shown.c_str(),
         std::strerror(errno));
    return -1;
  }
  if (!tchdbputcat(series.current, k.data(), static_cast<int>(k.size()), packed.data(),
                   packed.len())) {
    xlog(XLOG_WARNING, "%s: putcat failed for key=%s with error %d\n", __func__, shown.c_str(),
         tchdbecode(series.current));
    return -1;
  }
  return 0;
}

// Tries the current file, then extents 2, 3 and up, and stops at the first hit, so the newest file
// with a match wins. Returns 1 or the hit, and 0 when nothing matched or no current file is open.
int kwstore_process_all(int operation, const vbuf_t *key, const char *keyword,
                        const kwentry_t *entry, pbuf_t **found) {
  {
    kyt::MutexLock hold(series.current_lock);
    xlog(XLOG_DEBUG2, "%s: entered lock %p db %p\n", __func__,
         static_cast<void *>(series.current_lock), static_cast<void *>(series.current));
    if (!series.current) return 0;
    if (kwstore_process_record(series.current, operation, key, keyword, entry, found)) return 1;
  }
  if (operation == PROCESS_UPDATE)
    xlog(XLOG_INFO, "%s: no update in first, continuing\n", __func__);
  // The current lock is already released, so appends go on during a slow walk. If a rotation slips
  // in between, the file just searched becomes extent 2 and is searched again; nothing is missed
  // by that move, as rotation needs this lock too.
  kyt::MutexLock hold(series.older_lock);
  int hit = 0;
  int extent = 2;
  for (;; extent++) {
    if (!exists(file_path(extent))) break;
    const std::string name = file_name(extent);
    TCHDB *older = nullptr;
    if (tc_open(name.c_str(), &older) != 0) {
      xlog(XLOG_ERROR, "%s: open %s, failed\n", __func__, name.c_str());
      // An extent that does not open is skipped and the walk continues; only a missing file ends
      // it.
      continue;
    }
    hit = kwstore_process_record(older, operation, key, keyword, entry, found);
    // Closed within the lock, so that a rotation never renames or removes an extent this walk has
    // open.
    tc_close(older);
    if (hit) {
      if (operation == PROCESS_UPDATE) xlog(XLOG_INFO, "%s: update in %d ok\n", __func__, extent);
      break;
    }
  }
  xlog(XLOG_DEBUG2, "%s: exit i=%d\n", __func__, extent);
  return hit;
}

// REQUIRES: both locks held and the current file closed. Each surviving extent moves up one
// number, which leaves kwstore-1 free for a new file.
void kwstore_rotate_files(time_t now) {
  xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
  int highest = 0;
  while (exists(file_path(highest + 1))) highest++;
  xlog(XLOG_DEBUG2, "%s: enter2 i=%d\n", __func__, highest);
  // Goes from the highest number down, so that the target name is vacated before each rename;
  // upwards, 1 would overwrite 2. With a count of 5 and files 1 to 5, file 5 is removed, 4 becomes
  // 5, and so on until 1 becomes 2.
  for (int n = highest; n >= 1; n--) {
    const std::string path = file_path(n);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    if (st.st_mtime + kwstore_expires < now || n >= kwstore_rotate_count) {
      remove_with_companion(path);
    } else {
      rename_with_companion(path, file_path(n + 1));
    }
  }
}

void kwstore_check_rotate(time_t now) {
  time_t last = series.checked.load();
  // Lets one thread through per interval: after a check at second 100, calls up to 104 return and
  // 105 goes on. When several arrive together, the exchange succeeds for one and the others leave.
  if (now - last < kRotateCheckSecs || !series.checked.compare_exchange_strong(last, now)) return;
  uint64_t size;
  {
    // A first look under the current lock alone, so the usual case of a small file never waits for
    // a walk over older extents.
    kyt::MutexLock hold(series.current_lock);
    size = series.current ? tchdbfsiz(series.current) : 0;
  }
  if (static_cast<int64_t>(size) < kwstore_rotate_size) return;
  xlog(XLOG_DEBUG, "%s: rotate_size exceeded\n", __func__);
  // Current before older is the order to keep wherever both are held. kwstore_process_all never
  // holds the two at once, so it cannot deadlock with this.
  kyt::MutexLock current(series.current_lock);
  kyt::MutexLock older(series.older_lock);
  // Tested again because the lock was free in between: the file may have been closed or replaced
  // by then, and rotating a fresh one would push out an old extent for nothing.
  if (!series.current || static_cast<int64_t>(tchdbfsiz(series.current)) < kwstore_rotate_size) {
    return;
  }
  xlog(XLOG_INFO, "%s: will rotate\n", __func__);
  // Closed before the renaming, and reopened before the locks are released, so other threads never
  // see the gap.
  tc_close(series.current);
  series.current = nullptr;
  kwstore_rotate_files(now);
  kwstore_init_table();
}

// `kw_out` decides the kind of call: without it the entry is new and is appended to the current
// file; with it, an existing entry is looked for through all extents and updated where it is
// found. An update returns 0 whether or not anything matched.
int kwstore_tc_add(const kwentry_t *entry, const char *source, const char *destination,
                   const char *keyword, int usesource) {
  if (!entry) return -1;
  kyt::StackVbuf<128> key;
  kwstore_build_key(key.get(), source, destination, usesource);
  if (!entry->kw_out) return kwstore_add_record(key.get(), entry) == 0 ? 0 : -1;
  kwstore_process_all(PROCESS_UPDATE, key.get(), keyword, entry, nullptr);
  kwstore_check_rotate(xgetsystime());
  return 0;
}

pbuf_t *kwstore_tc_get(const char *source, const char *destination, const char *keyword,
                       int usesource) {
  kyt::StackVbuf<128> key;
  kwstore_build_key(key.get(), source, destination, usesource);
  pbuf_t *found = nullptr;
  kwstore_process_all(PROCESS_GET, key.get(), keyword, nullptr, &found);
  return found;
}

void kwstore_tc_remove(const char *, const char *, const char *, int) {}

// Takes no lock itself, so it can be called with `current_lock` held, as kwstore_add_record does;
// the caller has to protect the handle. Null stands for a missing record as well as a null handle
// or empty key.
pbuf_t *kwstore_tc_get_entries(void *handle, const vbuf_t *key) {
  auto hdb = static_cast<TCHDB *>(handle);
  const std::string_view k = key_view(key);
  if (!hdb || k.empty()) return nullptr;
  int len = 0;
  void *value = tchdbget(hdb, k.data(), static_cast<int>(k.size()), &len);
  if (!value) return nullptr;
  pbuf_t *entries = storage_unpack_kwstore_entries(static_cast<const char *>(value), len, key);
  // The value was allocated by Tokyo Cabinet and has to go back through tcfree. The unpacked
  // entries outlive it, so they must not point into it.
  tcfree(value);
  return entries;
}

// Replaces the key's whole record. A null or empty record deletes the key instead, and deleting a
// key that is not there gives -1.
int kwstore_tc_update_record(void *handle, const vbuf_t *key, const vbuf_t *record) {
  auto hdb = static_cast<TCHDB *>(handle);
  const std::string_view k = key_view(key);
  if (!hdb || k.empty()) return -1;
  const int len = record ? static_cast<int>(record->len) : 0;
  xlog(XLOG_DEBUG, "%s: will put for key `%.*s' len=%d\n", __func__, static_cast<int>(k.size()),
       k.data(), len);
  if (len <= 0) return tchdbout(hdb, k.data(), static_cast<int>(k.size())) ? 0 : -1;
  // The current file keeps its reservation (its lock is held here); an older one is open only for
  // this walk.
  kyt::store::TcSpace once;
  kyt::store::TcSpace &space = hdb == series.current ? series.space : once;
  // Reserving comes before the put, so when there is no room the old record is still in place.
  if (space.reserve(hdb, kyt::store::TcSpace::record_bytes(k.size(), len)) != 0) {
    xlog(XLOG_ERROR, "%s: could not store entries for key=%.*s: %s\n", __func__,
         static_cast<int>(k.size()), k.data(), std::strerror(errno));
    return -1;
  }
  return tchdbput(hdb, k.data(), static_cast<int>(k.size()), record->ptr, len) ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// LevelDB

int kwstore_leveldb_init(void) {
  xlog(XLOG_DEBUG, "%s: enter\n", __func__);
  // The Tokyo Cabinet series is opened along with LevelDB, which is why shutdown closes both. Only
  // the LevelDB result is returned.
  kwstore_tc_init();
  return ldb.open() == 0 ? 0 : -1;
}

void kwstore_leveldb_shutdown(void) {
  kwstore_tc_shutdown();
  xlog(XLOG_DEBUG, "%s: enter with db at %p\n", __func__, ldb.handle());
  ldb.close();
}

void kwstore_leveldb_refresh(dynconf3_s *configuration) { kwstore_tc_refresh(configuration); }

// Unlike the Tokyo Cabinet add, a new entry means reading the record, extending it and writing it
// back, all under the key's stripe. Updates take the same stripe, so they cannot overwrite a
// concurrent append.
int kwstore_leveldb_add(const kwentry_t *entry, const char *source, const char *destination,
                        const char *keyword, int usesource) {
  if (!entry) return -1;
  kyt::StackVbuf<128> key;
  kwstore_build_key(key.get(), source, destination, usesource);
  // Concurrent adds for one key would each read the record and write back their own version.
  std::lock_guard hold(stripes.of(key.view()));
  if (entry->kw_out) {
    kwstore_process_record(&ldb, PROCESS_UPDATE, key.get(), keyword, entry, nullptr);
    return 0;
  }
  kyt::StackVbuf<4000> record;
  // Stopping on a failed read matters: taken for an empty record, it would let the write below
  // replace all stored entries with the new one.
  if (ldb.read(key.view(), record.get()) != 0) return -1;
  if (kwstore_maxentries > 0 && !record.empty()) {
    pbuf_t *entries = storage_unpack_kwstore_entries(record.data(), record.len(), key.get());
    const int n = pbuf_size(entries);
    pbuf_free(entries);
    if (n >= kwstore_maxentries) {
      const std::string shown(key.view());
      xlog(XLOG_DEBUG, "%s: already %d records for key %s, new entry ignored\n", __func__, n,
           shown.c_str());
      return -1;
    }
  }
  // Packed behind the entries just read into the same buffer, so the write stores old and new
  // together.
  storage_pack_kwentry(record.get(), entry);
  return ldb.write(key.view(), record.get());
}

// Takes no stripe, which guards only the read-and-write-back of adds. The result stays null when
// nothing is found.
pbuf_t *kwstore_leveldb_get(const char *source, const char *destination, const char *keyword,
                            int usesource) {
  kyt::StackVbuf<128> key;
  kwstore_build_key(key.get(), source, destination, usesource);
  pbuf_t *found = nullptr;
  kwstore_process_record(&ldb, PROCESS_GET, key.get(), keyword, nullptr, &found);
  return found;
}

void kwstore_leveldb_remove(const char *source, const char *destination, const char *,
                            int usesource) {
  kyt::StackVbuf<128> key;
  kwstore_build_key(key.get(), source, destination, usesource);
}

// A failed read and a missing record both give null, so callers cannot tell them apart.
pbuf_t *kwstore_leveldb_get_entries(void *handle, const vbuf_t *key) {
  auto store = static_cast<kyt::store::LdbStore *>(handle);
  if (!store || !key) return nullptr;
  kyt::StackVbuf<4000> record;
  if (store->read(key_view(key), record.get()) != 0 || record.empty()) return nullptr;
  return storage_unpack_kwstore_entries(record.data(), record.len(), key);
}

// Takes no stripe: kwstore_leveldb_add already holds it around the update. Any other caller that
// first reads the record has to guard against concurrent adds itself.
int kwstore_leveldb_update_record(void *handle, const vbuf_t *key, const vbuf_t *record) {
  auto store = static_cast<kyt::store::LdbStore *>(handle);
  if (!store || !key) return -1;
  return store->write(key_view(key), record);
}

}  // extern "C"
