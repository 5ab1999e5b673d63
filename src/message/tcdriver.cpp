// Tokyo Cabinet store files: naming, tuning, opening, moving broken files aside, removal.
#include "message/tcdriver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "message/storesettings.h"

namespace {

// Joins the parts in place after emptying `path`; a NULL name counts as empty text, leaving only
// the directory and the suffix. With spooldir "/spool" and name "a", the ".hdb" suffix gives
// "/spool/a.hdb".
void build_path(const char *name, const char *suffix, vbuf_t *path) {
  vbuf_init(path);
  if (spooldir && *spooldir) {
    vbuf_append(path, spooldir);
    vbuf_appendbyte(path, '/');
  }
  vbuf_append(path, name ? name : "");
  vbuf_append(path, suffix);
}

// Renames <path> to <path>.broken. `level` is WARNING for a file that would not open, ERROR for
// one that its store found damaged.
int move_aside(const vbuf_t *path, int level, const char *caller) {
  // The new name only adds a suffix, so the file stays in its directory and the rename never has
  // to cross file systems.
  kyt::StackVbuf<512> target(kyt::view(path));
  target.append(".broken");
  if (std::rename(path->ptr, target.c_str()) != 0) {
    // A file that is not there needs no moving and counts as success, so callers need not check
    // for it first.
    if (errno == ENOENT) return 0;
    xlog(XLOG_ERROR, "%s: could not move `%s' to `%s': %s\n", caller, path->ptr, target.c_str(),
         std::strerror(errno));
    return -1;
  }
  xlog(level, "%s: moving `%s' to `%s'\n", caller, path->ptr, target.c_str());
  return 0;
}

int remove_file(const char *suffix, const char *name, const char *caller) {
  kyt::StackVbuf<512> path;
  build_path(name, suffix, path.get());
  xlog(XLOG_DEBUG, "%s: removing `%s'\n", caller, path.c_str());
  // As in move_aside, a missing file is success: the wanted state is already reached.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    xlog(XLOG_ERROR, "%s: could not remove `%s': %s\n", caller, path.c_str(), std::strerror(errno));
    return -1;
  }
  return 0;
}

// The steps both file kinds share once the handle is tuned: open, and on failure decide between
// "no file" (with TC_INIT_EXISTING), moving the file aside, and leaving it.
template <typename Db>
struct Kind;

// Each specialization maps one handle type to its library calls, so open_tuned and close_if_empty
// are written once. The general template has no body, so using another handle type fails to
// compile.
template <>
struct Kind<TCHDB> {
  static constexpr const char *suffix = ".hdb";
  static constexpr int writer = HDBOWRITER, create_mode = HDBOWRITER | HDBOCREAT;
  static TCHDB *create() { return tchdbnew(); }
  static bool setmutex(TCHDB *h) { return tchdbsetmutex(h); }
  // The two -1 arguments keep the library's defaults for record alignment and the free block pool.
  // Tuning has effect only before the open.
  static bool tune(TCHDB *h) { return tchdbtune(h, TC_BUCKETS, -1, -1, HDBTLARGE); }
  static bool setxmsiz(TCHDB *h, int64_t x) { return tchdbsetxmsiz(h, x); }
  static bool setdfunit(TCHDB *h) { return tchdbsetdfunit(h, TC_DFUNIT); }
  static bool open(TCHDB *h, const char *path, int mode) { return tchdbopen(h, path, mode); }
  static int ecode(TCHDB *h) { return tchdbecode(h); }
  static void del(TCHDB *h) { tchdbdel(h); }
};

template <>
struct Kind<TCBDB> {
  static constexpr const char *suffix = ".bdb";
  static constexpr int writer = BDBOWRITER, create_mode = BDBOWRITER | BDBOCREAT;
  static TCBDB *create() { return tcbdbnew(); }
  static bool setmutex(TCBDB *h) { return tcbdbsetmutex(h); }
  // A B+ tree lies inside a hash file, so the bucket number comes third here, after the leaf and
  // non-leaf member counts, which stay at their defaults.
  static bool tune(TCBDB *h) { return tcbdbtune(h, -1, -1, TC_BUCKETS, -1, -1, BDBTLARGE); }
  static bool setxmsiz(TCBDB *h, int64_t x) { return tcbdbsetxmsiz(h, x); }
  static bool setdfunit(TCBDB *h) { return tcbdbsetdfunit(h, TC_DFUNIT); }
  static bool open(TCBDB *h, const char *path, int mode) { return tcbdbopen(h, path, mode); }
  static int ecode(TCBDB *h) { return tcbdbecode(h); }
  static void del(TCBDB *h) { tcbdbdel(h); }
};

// `install` runs after tuning (the B+ tree's comparison function); false ends the open.
template <typename Db, typename Install>
int open_tuned(const char *name, Db **out, int64_t xmsiz, int flags, bool keep_broken,
               Install install, const char *caller) {
  using K = Kind<Db>;
  kyt::StackVbuf<512> path;
  build_path(name, K::suffix, path.get());
  xlog(XLOG_DEBUG, "%s: open %s\n", caller, path.c_str());
  *out = nullptr;
  Db *db = K::create();
  // Mutual exclusion has to be set before the open. Failure ends the call, because the handle may
  // be shared between threads, whereas a failed tuning below is only logged and the open goes on.
  if (!K::setmutex(db)) {
    K::del(db);
    xlog(XLOG_ERROR, "%s: could not set %s database for multi threading\n", caller, name);
    return -1;
  }
  if (!K::tune(db)) xlog(XLOG_ERROR, "%s: could not tune %s database\n", caller, name);
  if (!install(db)) {
    K::del(db);
    return -1;
  }
  if (xmsiz > 0) K::setxmsiz(db, xmsiz);
  K::setdfunit(db);
  // Without the create bit a missing file makes the open fail, which is what lets TC_INIT_EXISTING
  // tell it apart below.
  const int mode = (flags & TC_INIT_EXISTING) ? K::writer : K::create_mode;
  if (K::open(db, path.c_str(), mode)) {
    *out = db;
    return 0;
  }
  // The error code lives in the handle, so it is read before the handle is freed.
  const int code = K::ecode(db);
  K::del(db);
  // Success with *out still null: callers have to test the handle as well as the result.
  if ((flags & TC_INIT_EXISTING) && code == TCENOFILE) return 0;
  xlog(XLOG_ERROR, "%s: could not open %s database, path=%s, error code %d\n", caller, name,
       path.c_str(), code);
  // The handle is already freed here, so nothing holds the file while it is renamed. The result
  // stays -1 even when the move works; only a later call opens a fresh file.
  if (!keep_broken) move_aside(path.get(), XLOG_WARNING, "tc_move");
  return -1;
}

template <typename Db>
int close_if_empty(Db **db, mutex_t *lock, const char *name, uint64_t (*count)(Db *),
                   void (*close)(Db *), const char *caller) {
  if (!db) return 0;
  // The lock covers the count, the close and the removal together. Otherwise a record could be
  // added after the count, or the file reopened just before it is deleted.
  kyt::MutexLock hold(lock);
  if (!*db || count(*db) != 0) return 0;
  close(*db);
  *db = nullptr;
  remove_file(Kind<Db>::suffix, name, caller);
  return 1;
}

}  // namespace

extern "C" {

void tc_getdbpath(const char *name, vbuf_t *path) { build_path(name, ".hdb", path); }

void tc_getdbpath_b(const char *name, vbuf_t *path) { build_path(name, ".bdb", path); }

int tc_init2(const char *name, TCHDB **hdb, int64_t xmsiz, int flags) {
  return open_tuned(
      name, hdb, xmsiz, flags, (flags & TC_INIT_KEEP_BROKEN) != 0, [](TCHDB *) { return true; },
      __func__);
}

int tc_init(const char *name, TCHDB **hdb, int64_t xmsiz) { return tc_init2(name, hdb, xmsiz, 0); }

int tc_init_b(const char *name, TCBDB **bdb, int64_t xmsiz, TCCMP cmp, int flags) {
  auto install = [&](TCBDB *db) {
    // Without a comparator nothing is installed and the open proceeds.
    if (!cmp || tcbdbsetcmpfunc(db, cmp, nullptr)) return true;
    // The name is spelled out because __func__ inside a lambda would give the lambda's own call
    // operator.
    xlog(XLOG_ERROR, "%s: could not set compare function for database %s\n", "tc_init_b", name);
    return false;
  };
  // Masking the flags drops TC_INIT_KEEP_BROKEN, so that bit has no effect on trees.
  return open_tuned(name, bdb, xmsiz, flags & TC_INIT_EXISTING, false, install, __func__);
}

int tc_open(const char *name, TCHDB **hdb) {
  kyt::StackVbuf<512> path;
  tc_getdbpath(name, path.get());
  *hdb = tchdbnew();
  // There is no create bit, so a missing file is an error here, unlike in tc_init.
  if (tchdbopen(*hdb, path.c_str(), HDBOWRITER)) return 0;
  tchdbdel(*hdb);
  *hdb = nullptr;
  xlog(XLOG_ERROR, "%s: could not open %s database\n", __func__, name);
  return -1;
}

void tc_close(TCHDB *hdb) {
  if (!hdb) return;
  tchdbclose(hdb);
  tchdbdel(hdb);
}

void tc_close_b(TCBDB *bdb) {
  if (!bdb) return;
  tcbdbclose(bdb);
  tcbdbdel(bdb);
}

int tc_remove(const char *name) { return remove_file(".hdb", name, __func__); }

int tc_move(const vbuf_t *path) {
  if (!path || !path->ptr) return -1;
  return move_aside(path, XLOG_WARNING, __func__);
}

int tc_recreate(const char *name, TCHDB **hdb) {
  kyt::StackVbuf<512> path;
  tc_getdbpath(name, path.get());
  xlog(XLOG_INFO, "%s: one or more records were corrupt or had expired, recreating `%s'\n",
       __func__, path.c_str());
  // The order matters: closing writes out pending data and releases the file, and the move frees
  // the name, since tc_init would otherwise open the old records again.
  tc_close(*hdb);
  *hdb = nullptr;
  // The old file is kept, never deleted: if the process dies before the store has written back
  // what it holds, the records are still there.
  move_aside(path.get(), XLOG_ERROR, __func__);
  // -1 leaves the extra mapped memory at the library's default, whatever size the store was first
  // opened with.
  return tc_init(name, hdb, -1);
}

int tc_close_and_remove_empty(TCHDB **hdb, mutex_t *lock, const char *name) {
  return close_if_empty<TCHDB>(hdb, lock, name, tchdbrnum, tc_close, __func__);
}

int tc_close_and_remove_empty_b(TCBDB **bdb, mutex_t *lock, const char *name) {
  return close_if_empty<TCBDB>(bdb, lock, name, tcbdbrnum, tc_close_b, __func__);
}

}  // extern "C"
