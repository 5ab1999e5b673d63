// The message-id generator: counter, node part, reserved window, the stores that persist the
// mark, and the migration from the older stores. The tools link a null twin of this module.
#include "message/seqno.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/dirs.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/vbuf.h"
#include "message/ldb.h"
#include "message/storesettings.h"
#include "message/tcdriver.h"

namespace {

constexpr int64_t kFactor = SEQNO_NODE_FACTOR;
constexpr char kKey[] = "seqno";
constexpr int kKeyLen = 5;

// Everything below `lock` is guarded by it once the generator runs.
struct Generator {
  mutex_t *lock = nullptr;
  bool running = false;
  int64_t counter = 0;  // the last id issued, node part included
  int64_t mark = 0;     // ids below it are reserved on disk
  int64_t window = 1;
  bool uuid = false;
  int nodeid = 0;
  int fd = -1;  // seqno2
  std::string path;
  ldb_t *ldb = nullptr;
  TCHDB *tc = nullptr;
};

Generator gen;

std::string spool_path(const char *name) {
  return spooldir && *spooldir ? std::string(spooldir) + "/" + name : std::string(name);
}

// The decimal number at the start of `text` (up to its first LF); 0 when there is none.
int64_t leading_number(const std::string &text, bool *found) {
  char *end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  *found = end != text.c_str();
  return *found ? v : 0;
}

// The first line of an old "seqno" file, or 0.
int64_t read_old_file(const std::string &path) {
  kyt::Vbuf content;
  if (vbuf_readfile(content.get(), path.c_str()) < 0) return 0;
  bool found = false;
  const int64_t v = leading_number(content.str(), &found);
  xlog(XLOG_DEBUG2, "%s: read seqno %ld from old file `%s'\n", "qe_seqno_init",
       static_cast<long>(v), path.c_str());
  return v;
}

// Rewrites seqno2 in place and syncs it. The file is never truncated: a value only grows, except
// when an operator restarts the counter or lowers NODEID, and a reader stops at the LF.
bool write_file(int64_t value) {
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%" PRId64 "\n", value);
  int done = 0;
  while (done < n) {
    const ssize_t w = pwrite(gen.fd, text + done, static_cast<size_t>(n - done), done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      xlog(XLOG_ERROR, "%s: could not write `%s': %s\n", "getseqno2", gen.path.c_str(),
           w < 0 ? std::strerror(errno) : "nothing written");
      return false;
    }
    done += static_cast<int>(w);
  }
  if (fsync(gen.fd) != 0) {
    xlog(XLOG_ERROR, "%s: could not sync `%s': %s\n", "getseqno2", gen.path.c_str(),
         std::strerror(errno));
    return false;
  }
  return true;
}

// With `synced` the value is on the disk, not only in the page cache, when this returns.
bool write_ldb(int64_t value, bool synced) {
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%" PRId64, value);
  return (synced ? ldb_update_record_synced(gen.ldb, kKey, kKeyLen, text, n)
                 : ldb_update_record3(gen.ldb, kKey, kKeyLen, text, n)) == 0;
}

bool write_tc(int64_t value, bool synced) {
  if (!tchdbput(gen.tc, kKey, kKeyLen, &value, sizeof value)) {
    xlog(XLOG_ERROR, "%s: could not save the counter in seqno.hdb: %s\n", "getseqno2",
         tchdberrmsg(tchdbecode(gen.tc)));
    return false;
  }
  if (synced && !tchdbsync(gen.tc)) {
    xlog(XLOG_ERROR, "%s: could not sync the counter in seqno.hdb: %s\n", "getseqno2",
         tchdberrmsg(tchdbecode(gen.tc)));
    return false;
  }
  return true;
}

// Once LevelDB holds the counter the old Tokyo Cabinet file goes; while its key cannot be removed
// the file keeps being written, since the next start would read it before LevelDB.
void migrate_tc() {
  if (!tchdbout(gen.tc, kKey, kKeyLen) && tchdbecode(gen.tc) != TCENOREC) return;
  tc_close_and_remove_empty(&gen.tc, nullptr, kKey);
}

// Writes a mark to every open store. True when it reached the store that the next start reads
// first (seqno2, else the Tokyo Cabinet file, else LevelDB); only then may ids below it go out.
// Without seqno2 the stores are synced as seqno2 is: a mark only in the page cache would be gone
// after an operating-system crash, and the ids of its window issued again. One sync per mark, that
// is per window of ids. REQUIRES: gen.lock held.
bool persist(int64_t value) {
  if (gen.fd >= 0 && !write_file(value)) return false;
  const bool synced = gen.fd < 0;
  bool ldb_ok = false, tc_ok = false;
  if (gen.ldb) {
    // Synced before the old file loses its key: one of the two holds the mark at any moment.
    ldb_ok = write_ldb(value, synced);
    if (ldb_ok && gen.tc) migrate_tc();
  }
  if (gen.tc) tc_ok = write_tc(value, synced);
  if (gen.fd >= 0) return true;
  return gen.tc ? tc_ok : ldb_ok;
}

// The id that follows `last`.
int64_t following(int64_t last) {
  int64_t part = last % kFactor + 1;
  if (part >= kFactor) part = 1;  // 0 would read as "no id"
  return part + gen.nodeid * kFactor;
}

// The next id, or -1 when its mark could not be written. An id below the reserved mark is taken
// by one compare-and-swap of the counter, without gen.lock: every message asks for one or two,
// from every thread that receives or reports. The lock is taken to move the mark (once per window
// of ids, persisted before any id at or above the old mark goes out) and while the generator does
// not run. The counter moves only by compare-and-swap once it runs; the mark only grows, under
// the lock, after its write.
int64_t next_id(bool *uuid) {
  std::atomic_ref<int64_t> counter(gen.counter);
  std::atomic_ref<int64_t> reserved(gen.mark);
  if (std::atomic_ref<bool>(gen.running).load(std::memory_order_acquire)) {
    int64_t last = counter.load(std::memory_order_relaxed);
    for (int64_t value = following(last); value < reserved.load(std::memory_order_acquire);
         value = following(last)) {
      if (counter.compare_exchange_weak(last, value, std::memory_order_relaxed)) {
        *uuid = gen.uuid;
        return value;
      }
    }
  }
  kyt::MutexLock hold(gen.lock);
  if (!gen.running) {
    xlog(XLOG_ERROR, "%s: the id generator is not running\n", "getseqno2");
    return -1;
  }
  int64_t last = counter.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t value = following(last);
    int64_t mark = reserved.load(std::memory_order_relaxed);
    const bool moves = value >= mark;
    if (moves) {
      mark = value + gen.window;
      if (!persist(mark)) return -1;
    }
    // The id is taken before the new room is opened to the issuers without the lock: one of them
    // could otherwise take it first, and this thread would write another mark (with a window of
    // one, a sync for every id stolen).
    const bool taken = counter.compare_exchange_strong(last, value, std::memory_order_relaxed);
    if (moves) reserved.store(mark, std::memory_order_release);
    if (taken) {
      *uuid = gen.uuid;
      return value;
    }
  }
}

void close_stores() {
  if (gen.ldb) ldb_close(gen.ldb);
  gen.ldb = nullptr;
  tc_close(gen.tc);
  gen.tc = nullptr;
  if (gen.fd >= 0) close(gen.fd);
  gen.fd = -1;
}

int fail_init() {
  close_stores();
  mutex_destroy(gen.lock);
  gen = Generator();
  return -1;
}

// Steps 3 to 5 of the start: the older stores, when seqno2 gave no counter. False when a store
// exists that cannot be read (its counter would be lost).
bool read_older_stores(backend_t backend, bool *from_old_file) {
  if (gen.counter <= 0 && backend == BACKEND_LEVELDB) {
    kyt::Vbuf path;
    ldb_build_path(path.get(), kKey);
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
      gen.ldb = ldb_open2(kKey, nullptr, false);
      if (!gen.ldb) return false;
    }
  }
  kyt::Vbuf tcpath;
  tc_getdbpath(kKey, tcpath.get());
  struct stat st;
  if (gen.counter <= 0 && stat(tcpath.c_str(), &st) == 0) {
    if (seqno_start >= 0) tc_remove(kKey);
    if (tc_init2(kKey, &gen.tc, -1, TC_INIT_KEEP_BROKEN) != 0) return false;
    int size = 0;
    void *value = tchdbget(gen.tc, kKey, kKeyLen, &size);
    if (!value && tchdbecode(gen.tc) != TCENOREC) {
      xlog(XLOG_ERROR, "%s: could not read the counter from `%s': %s\n", "qe_seqno_init",
           tcpath.c_str(), tchdberrmsg(tchdbecode(gen.tc)));
      return false;
    }
    if (size == 8) {
      std::memcpy(&gen.counter, value, 8);
    } else if (size == 4) {
      int32_t old;
      std::memcpy(&old, value, 4);
      gen.counter = old;
    }
    std::free(value);
    xlog(XLOG_DEBUG, "%s: restored seqno %ld\n", "qe_seqno_init", static_cast<long>(gen.counter));
  }
  if (seqno_start >= 0) {
    gen.counter = seqno_start - 1;
    return true;
  }
  if (gen.counter <= 0 && gen.ldb) {
    kyt::Vbuf text;
    if (ldb_read_vbuf2(gen.ldb, kKey, kKeyLen, text.get()) != 0) return false;
    const int64_t old = gen.counter;
    bool found = false;
    gen.counter = leading_number(text.str(), &found);
    xlog(XLOG_DEBUG2, "%s: read seqno %ld from leveldb, counter was %ld\n", "qe_seqno_init",
         static_cast<long>(gen.counter), static_cast<long>(old));
  }
  if (gen.fd >= 0 && gen.ldb) {
    ldb_close(gen.ldb);
    gen.ldb = nullptr;
  }
  if (gen.counter <= 0) {
    gen.counter = read_old_file(spool_path(kKey));
    if (gen.counter <= 0) gen.counter = read_old_file(kyt::installation_path(kKey));
    *from_old_file = gen.counter > 0;
  }
  return true;
}

}  // namespace

extern "C" {

int qe_seqno_init(struct dynconf3_s *configuration, backend_t backend) {
  if (gen.running) {
    xlog(XLOG_ERROR, "%s: the id generator is running already\n", __func__);
    return -1;
  }
  if (seqno_start == 0) {
    xlog(XLOG_ERROR, "%s: --seqno must be 1 or more: 0 would issue the id that means none\n",
         __func__);
    return -1;
  }
  gen.lock = mutex_create();
  gen.window = dynconf3_get_long_value(configuration, CONF_IDWINDOW, 1);
  if (gen.window < 1) gen.window = 1;
  if (gen.window > kFactor) gen.window = kFactor;
  gen.uuid = dynconf3_get_long_value(configuration, CONF_UUID, 0) > 0;
  if (gen.uuid && globalprofile_schema < 46) {
    xlog(XLOG_WARNING,
         "%s: global option UUID requires database schema 46 or later, but the database has "
         "schema %d. Please upgrade the schema or remove the UUID option. The UUID option is now "
         "ignored.\n",
         __func__, globalprofile_schema);
    gen.uuid = false;
  }

  gen.path = spool_path("seqno2");
  gen.fd = open(gen.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (gen.fd < 0) {
    xlog(XLOG_ERROR, "%s: could not open `%s': %s\n", __func__, gen.path.c_str(),
         std::strerror(errno));
  } else {
    kyt::Vbuf content;
    if (vbuf_readfd(content.get(), gen.fd) > 0) {
      bool found = false;
      gen.counter = leading_number(content.str(), &found);
      if (found) {
        xlog(XLOG_DEBUG, "%s: read seqno %ld from file `%s'\n", __func__,
             static_cast<long>(gen.counter), gen.path.c_str());
      } else {
        xlog(XLOG_WARNING, "%s: `%s' holds no number\n", __func__, gen.path.c_str());
      }
    }
  }

  bool from_old_file = false;
  if (!read_older_stores(backend, &from_old_file)) return fail_init();
  if (gen.fd < 0 && !gen.ldb && !gen.tc) {
    xlog(XLOG_ERROR,
         "%s: no store for the message-id counter can be written, ids would be "
         "reused after a restart\n",
         __func__);
    return fail_init();
  }
  if (gen.counter < 0) gen.counter = 0;

  gen.nodeid = qe_seqno_get_nodeid(configuration);
  const int stored = seqno_nodeno(gen.counter);
  if (stored != gen.nodeid) {
    if (stored <= 0) {
      xlog(XLOG_INFO, "%s: NODEID set to %d\n", __func__, gen.nodeid);
    } else {
      xlog(XLOG_INFO, "%s: NODEID changed from %d to %d\n", __func__, stored, gen.nodeid);
    }
    gen.counter = gen.counter % kFactor + seqno_nodemask(gen.nodeid);
  }

  // The old files are deleted below: a counter that only they held must be in a store first.
  if (from_old_file) {
    if (!persist(gen.counter)) return fail_init();
    gen.mark = gen.counter;
  }
  unlink(spool_path(kKey).c_str());
  unlink(kyt::installation_path(kKey).c_str());

  const int64_t next = gen.counter % kFactor + 1 + seqno_nodemask(gen.nodeid);
  xlog(XLOG_DEBUG, "%s: next sequence no is %ld / 0x%04lx for node %d\n", __func__,
       static_cast<long>(next), static_cast<unsigned long>(next), gen.nodeid);
  std::atomic_ref<bool>(gen.running).store(true, std::memory_order_release);
  return 0;
}

int64_t getseqno2(void) {
  bool uuid = false;
  return next_id(&uuid);
}

int xgetseqno(int64_t *id, char *idtext) {
  bool uuid = false;
  const int64_t value = next_id(&uuid);
  if (value < 0) return -1;
  if (id) *id = value;
  char text[SEQNO_IDTEXT_SIZE];
  if (uuid) {
    uuid_t u;
    uuid_generate_random(u);
    uuid_unparse_lower(u, text);
  } else {
    *std::to_chars(text, text + sizeof text - 1, value).ptr = '\0';
  }
  if (idtext) std::memcpy(idtext, text, std::strlen(text) + 1);
  xlog(XLOG_DEBUG2, "%s: return id %ld / `%s'\n", __func__, static_cast<long>(value), text);
  return 0;
}

int64_t qe_seqno_mark(void) {
  kyt::MutexLock hold(gen.lock);
  return gen.mark;
}

void qe_seqno_shutdown(void) {
  mutex_t *lock = gen.lock;
  if (!lock) return;
  {
    kyt::MutexLock hold(lock);
    // An issuer that looked before this may still be about to take an id without the lock. The
    // counter is sealed first: its compare-and-swap then fails and its next look finds no room, so
    // the value written below is the last id issued and none is issued again after a restart.
    std::atomic_ref<bool>(gen.running).store(false);
    std::atomic_ref<int64_t>(gen.mark).store(0);
    const int64_t last = std::atomic_ref<int64_t>(gen.counter).exchange(-1);
    // Below the last mark, which stays valid if this write is lost.
    if (gen.ldb) write_ldb(last, false);
    if (gen.tc) write_tc(last, false);
    close_stores();
    gen = Generator();
  }
  mutex_destroy(lock);
}

}  // extern "C"
