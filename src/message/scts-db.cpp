// The SCTS allocator: the last time stamp per destination in a map, and the same entries in time
// order for trimming.
#include "message/scts-db.h"

#include <tcutil.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <kyt/memory.h>
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/xtime.h"

namespace {

// One allocation: the stamp, the destination's length (it may hold NUL bytes), the destination
// and a NUL.
struct SctsEntry {
  time_t scts;
  int len;
  char destaddr[1];
};

SctsEntry *entry_create(time_t scts, const char *dest, int len) {
  auto e = static_cast<SctsEntry *>(
      ovk_malloc(offsetof(SctsEntry, destaddr) + static_cast<size_t>(len) + 1));
  e->scts = scts;
  e->len = len;
  std::memcpy(e->destaddr, dest, static_cast<size_t>(len));
  e->destaddr[len] = '\0';
  return e;
}

// Trim order: the stamp, ties by destination.
int compare_entry(const void *a, const void *b) {
  auto x = static_cast<const SctsEntry *>(a);
  auto y = static_cast<const SctsEntry *>(b);
  if (x->scts != y->scts) return x->scts < y->scts ? -1 : 1;
  const int c =
      std::memcmp(x->destaddr, y->destaddr, static_cast<size_t>(std::min(x->len, y->len)));
  if (c != 0) return c;
  return x->len < y->len ? -1 : x->len > y->len ? 1 : 0;
}

struct Hooks {
  int (*init)();
  int (*shutdown)();
  time_t (*for_)(const vbuf_t *, time_t);
  void (*trim)();
};

constexpr Hooks kHooks{scts_tc_init, scts_tc_shutdown, scts_tc_for, scts_tc_trim};
Hooks hooks = kHooks;

// Created by init and destroyed by shutdown (start-up and shutdown); the map and the list are
// guarded by scts_tree_lock.
mutex_t *scts_tree_lock = nullptr;
TCMAP *scts_map = nullptr;        // destination -> SctsEntry*, not owning
list_t *scts_trimlist = nullptr;  // owns the entries

SctsEntry *map_get(const char *dest, int len) {
  int size = 0;
  const void *v = tcmapget(scts_map, dest, len, &size);
  if (!v || size != sizeof(SctsEntry *)) return nullptr;
  SctsEntry *e;
  std::memcpy(&e, v, sizeof e);
  return e;
}

}  // namespace

extern "C" {

void scts_db_setbackend(backend_t backend) {
  if (backend != BACKEND_TC && backend != BACKEND_LEVELDB) {
    xlog(XLOG_INFO, "%s: selected value for BACKEND_SCTS isn't supported, using default TC\n",
         __func__);
  }
  hooks = kHooks;
}

int scts_db_init(void) { return hooks.init ? hooks.init() : 0; }
int scts_db_shutdown(void) { return hooks.shutdown ? hooks.shutdown() : 0; }

time_t scts_db_for(const vbuf_t *destaddr, time_t now) {
  return hooks.for_ ? hooks.for_(destaddr, now) : now;
}

void scts_db_trim(void) {
  if (hooks.trim) hooks.trim();
}

int scts_tc_init(void) {
  if (scts_tree_lock) return 0;
  scts_map = tcmapnew();
  scts_trimlist = list_create(LISTTYPE_AVL_VOREL, compare_entry, nullptr);
  scts_tree_lock = mutex_create();
  return 0;
}

int scts_tc_shutdown(void) {
  xlog(XLOG_DEBUG2, "%s: enter scts_map at %p\n", __func__, static_cast<void *>(scts_map));
  if (!scts_tree_lock) return 0;
  // A running allocation ends before the table goes.
  mutex_lock(scts_tree_lock);
  mutex_unlock(scts_tree_lock);
  mutex_destroy(scts_tree_lock);
  scts_tree_lock = nullptr;
  list_destroy(scts_trimlist);
  scts_trimlist = nullptr;
  tcmapdel(scts_map);
  scts_map = nullptr;
  return 0;
}

time_t scts_tc_for(const vbuf_t *destaddr, time_t now) {
  if (!scts_tree_lock || !destaddr) return now;
  const char *dest = destaddr->ptr ? destaddr->ptr : "";
  const int len = static_cast<int>(destaddr->len);
  time_t scts = now;
  kyt::MutexLock hold(scts_tree_lock);
  SctsEntry *e = map_get(dest, len);
  if (e) {
    // Out of the trim order while its stamp changes; the map keeps pointing at it.
    list_extract(scts_trimlist, e);
    if (e->scts >= now) {
      scts = e->scts + 1;
      xlog(XLOG_DEBUG2, "%s: moving to scts %ld for %s\n", __func__, static_cast<long>(scts), dest);
    }
    e->scts = scts;
  } else {
    e = entry_create(scts, dest, len);
    tcmapput(scts_map, dest, len, &e, sizeof e);
  }
  xlog(XLOG_DEBUG, "%s: destaddr %s gets scts %ld\n", __func__, dest, static_cast<long>(scts));
  list_insert(scts_trimlist, e);
  return scts;
}

void scts_tc_trim(void) {
  if (!scts_tree_lock || list_size(scts_trimlist) == 0) return;
  const time_t now = xgetsecs2(__func__);
  xlog(XLOG_DEBUG2, "%s: trimming UCP scts list, size %d, now is %ld\n", __func__,
       list_size(scts_trimlist), static_cast<long>(now));
  kyt::MutexLock hold(scts_tree_lock);
  while (auto e = static_cast<SctsEntry *>(list_extractfirst(scts_trimlist))) {
    if (e->scts > now - 2) {
      list_insert(scts_trimlist, e);
      break;
    }
    tcmapout(scts_map, e->destaddr, e->len);
    ovk_free(e);
  }
}

}  // extern "C"
