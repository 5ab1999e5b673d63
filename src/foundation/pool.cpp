#include "foundation/pool.h"

#include <kyt/memory.h>
#include "foundation/cond.h"
#include "foundation/errorfilter.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/tree.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"

namespace {

constexpr int kRetryMs = 1000;
// A creator that keeps failing is reported once in this many seconds.
constexpr int kCreateFailureWindow = 60;
constexpr int kClosed = 0x1;  // removed: hands out nothing, freed once nobody uses it

// A fetcher waiting for a resource; it lives on the fetcher's stack and sits in `waiting` until a
// release takes it out (setting `woken`) or the fetcher leaves.
struct Waiter {
  ovkcond_t *cond;
  bool woken;
};

// The registry of pools by name; it owns them.
mutex_t registrylock = {PTHREAD_MUTEX_INITIALIZER};
tree_t *pools;

void destroy_resource(pool_t *p, resource_t r) {
  if (p->destructor == PBUF_NOFREE) return;
  if (p->destructor) {
    p->destructor(r);
  } else {
    ovk_free(r);
  }
}

int idle_count(const pool_t *p) { return p->available->used; }

// Once every resource has come back, a pending signal has reached them all.
void settle_signal(pool_t *p) {
  if (p->signal_func && idle_count(p) >= p->size) {
    xlog(XLOG_DEBUG2, "%s: last resource signalled\n", "pool_release");
    p->signal_func = nullptr;
    p->signal_arg = nullptr;
  }
}

// Frees the pool itself; its idle resources are gone already or it never had any.
void destroy_pool(pool_t *p) {
  mutex_destroy(p->lock);
  pbuf_free(p->available);
  pbuf_free(p->waiting);
  error_filter_free(p->create_failures);
  vbuf_freeptr(&p->name);
  ovk_free(p);
}

// A closed pool that no resource and no fetcher refers to any more. REQUIRES: p->lock held.
bool unused(const pool_t *p) { return (p->flags & kClosed) && p->size <= 0 && p->fetchers == 0; }

// Closes the pool: idle resources are destroyed, waiting fetchers woken to leave with nothing;
// the pool itself goes now when nothing of it is out, else with the last resource or fetcher.
// Takes p->lock.
void retire(pool_t *p) {
  bool gone;
  {
    kyt::MutexLock g(p->lock);
    p->flags |= kClosed;
    for (int i = 0; i < p->available->used; i++) {
      destroy_resource(p, p->available->ptr[i]);
      p->size--;
    }
    p->available->used = 0;
    p->signal_func = nullptr;
    p->signal_arg = nullptr;
    while (auto w = static_cast<Waiter *>(pbuf_extractfirst(p->waiting))) {
      w->woken = true;
      ovkcond_signal_locked(w->cond);
    }
    gone = unused(p);
    if (!gone) {
      xlog(XLOG_DEBUG, "%s: pool `%s' closed with %d resources out and %d fetchers\n", "pool_free",
           p->name.ptr, p->size, p->fetchers);
    }
  }
  if (gone) destroy_pool(p);
}

void free_registered(void *p) { retire(static_cast<pool_t *>(p)); }

// One line per window for a creator that keeps failing. REQUIRES: p->lock held.
void report_create_failure(pool_t *p) {
  const time_t now = get_timing_secs(nullptr);
  if (error_filter_above_limit(p->create_failures, now)) return;
  error_filter_mark(p->create_failures, now);
  xlog(XLOG_WARNING, "%s: resource couldn't be created, waiting a while\n", "pool_fetch");
}

}  // namespace

extern "C" {

pool_t *pool_create(const char *name, int maxsize, resource_creator_t creator, void *create_arg,
                    resource_destructor_t destructor) {
  auto p = static_cast<pool_t *>(ovk_calloc(1, sizeof(pool_t)));
  p->maxsize = maxsize;
  p->lock = mutex_create();
  p->available = pbuf_create(4, 0, PBUF_NOFREE);
  p->waiting = pbuf_create(4, 0, PBUF_NOFREE);
  p->creator = creator;
  p->destructor = destructor;
  p->create_arg = create_arg;
  p->create_failures = error_filter_create(kCreateFailureWindow, 1);
  vbuf_init0(&p->name);
  if (name && *name) {
    vbuf_append(&p->name, name);
  } else {
    vbuf_appendhex2(&p->name, &p, static_cast<int>(sizeof p));
  }
  kyt::MutexLock g(&registrylock);
  if (!pools) pools = tree_create(free_registered);
  // Replacing a registered pool would free it while its resources are still out.
  if (tree_getvalue(pools, &p->name)) {
    xlog(XLOG_ERROR, "%s: pool `%s' exists already\n", __func__, p->name.ptr);
    destroy_pool(p);
    return nullptr;
  }
  tree_setvalue(pools, &p->name, p);
  return p;
}

resource_t pool_fetch(pool_t *p) {
  if (!p) return nullptr;
  xlog(XLOG_DEBUG2, "%s: enter for `%s'\n", __func__, p->name.ptr);
  profiling_t prof;
  profiling_init(&prof);
  profiling_start(&prof);
  Waiter w{nullptr, false};
  bool queued = false;
  resource_t r = nullptr;
  mutex_lock(p->lock);
  p->fetchers++;  // keeps a closed pool until this fetch has left it
  for (;;) {
    if (p->flags & kClosed) break;
    if (p->signal_func) {
      xlog(XLOG_DEBUG2, "%s: busy signalling resources, waiting a while\n", __func__);
      mutex_unlock(p->lock);
      xpause(kRetryMs);
      mutex_lock(p->lock);
      continue;
    }
    r = pbuf_extractlast(p->available);
    if (r || p->maxsize <= 0) break;
    if (p->size >= p->maxsize) {
      if (!queued) {
        if (!w.cond) w.cond = ovkcond_create();
        w.woken = false;
        pbuf_append(p->waiting, &w);
        queued = true;
      }
      kyt_cond_locked_wait(w.cond, &p->lock->mutex, kRetryMs);
      // A release took the entry out and woke this fetcher: a later round queues it again.
      if (w.woken) queued = false;
      continue;
    }
    r = p->creator ? p->creator(p->create_arg) : nullptr;
    if (r) {
      p->size++;
      xlog(XLOG_DEBUG, "%s: created new resource %p (%d of %d)\n", __func__, r, p->size,
           p->maxsize);
      break;
    }
    // A failed create ends the fetch after its wait: a creator that keeps failing must not keep
    // every fetcher for ever.
    report_create_failure(p);
    mutex_unlock(p->lock);
    xpause(kRetryMs);
    mutex_lock(p->lock);
    break;
  }
  // Leaving without having been woken: no later release may wake this fetcher.
  if (queued) pbuf_remove2(p->waiting, &w, PBUF_NOFREE);
  p->fetchers--;
  const bool gone = unused(p);
  // The operation's text costs a copy of the name: only for a profile that may be written.
  kyt::StackVbuf<128> op;
  if (profiling_enabled()) {
    vbuf_append(op.get(), "fetch from pool ");
    vbuf_appendbuf(op.get(), &p->name);
  }
  mutex_unlock(p->lock);
  if (gone) destroy_pool(p);
  ovkcond_free(w.cond);
  xlog(XLOG_DEBUG, "%s: return %p\n", __func__, r);
  profiling_complete(&prof, op.get());
  profiling_release(&prof);
  return r;
}

void pool_release(pool_t *p, resource_t r) {
  if (!p || !r) return;
  xlog(XLOG_DEBUG2, "%s: enter, returning %p\n", __func__, r);
  bool gone = false;
  {
    kyt::MutexLock g(p->lock);
    if (p->flags & kClosed) {
      destroy_resource(p, r);
      p->size--;
      gone = unused(p);
    } else if (p->size > p->maxsize) {
      xlog(XLOG_DEBUG2, "%s: using %d resources with max at %d, destroying one\n", __func__,
           p->size, p->maxsize);
      destroy_resource(p, r);
      p->size--;
      settle_signal(p);
    } else {
      pbuf_append(p->available, r);
      if (p->signal_func) {
        p->signal_func(r, p->signal_arg);
        settle_signal(p);
      }
      xlog(XLOG_DEBUG2, "%s: now there are %d resources available\n", __func__, idle_count(p));
      auto w = static_cast<Waiter *>(pbuf_extractfirst(p->waiting));
      if (w) {
        w->woken = true;
        ovkcond_signal_locked(w->cond);
      }
    }
  }
  if (gone) destroy_pool(p);
}

void pool_kill(pool_t *p, resource_t r) {
  if (!p || !r) return;
  xlog(XLOG_DEBUG, "%s: enter for resource %p\n", __func__, r);
  bool gone;
  {
    kyt::MutexLock g(p->lock);
    destroy_resource(p, r);
    p->size--;
    settle_signal(p);
    gone = unused(p);
  }
  if (gone) destroy_pool(p);
}

void pool_signal(pool_t *p, pbuf_func_foreach_t func, void *arg) {
  if (!p || !func) return;
  kyt::MutexLock g(p->lock);
  pbuf_foreach(p->available, func, arg);
  xlog(XLOG_DEBUG2, "%s: signalled %d of %d resources\n", __func__, idle_count(p), p->size);
  if (idle_count(p) < p->size) {
    p->signal_func = func;
    p->signal_arg = arg;
  }
}

void pool_resize(pool_t *p, int maxsize) {
  if (!p) return;
  kyt::MutexLock g(p->lock);
  p->maxsize = maxsize;
}

int pool_size(pool_t *p) {
  if (!p) return 0;
  kyt::MutexLock g(p->lock);
  return p->size;
}

int pool_size_locked(pool_t *p) { return p ? p->size : 0; }

void pool_clear(pool_t *p) {
  if (!p) return;
  xlog(XLOG_DEBUG2, "%s: clearing pool at %p\n", __func__, static_cast<void *>(p));
  pool_resize(p, 0);
  int size;
  while ((size = pool_size(p)) > 0) {
    resource_t r = pool_fetch(p);
    if (!r) {
      xlog(XLOG_DEBUG2, "%s: clearing pool at %p has size %d but no available resources\n",
           __func__, static_cast<void *>(p), size);
      return;
    }
    pool_release(p, r);
  }
}

void pool_free(pool_t *p) {
  if (!p) return;
  kyt::MutexLock g(&registrylock);
  // A registered pool leaves the registry first, which retires it.
  if (p->name.len > 0 && tree_getvalue(pools, &p->name) == p) {
    tree_remove(pools, &p->name, nullptr);
  } else {
    retire(p);
  }
}

void pools_remove(const char *name) {
  if (!name) return;
  const kyt::StackVbuf<128> key(name);
  kyt::MutexLock g(&registrylock);
  tree_remove(pools, key.get(), nullptr);
}

void pools_shutdown(void) {
  kyt::MutexLock g(&registrylock);
  xlog(XLOG_DEBUG2, "%s: enter for %d pools\n", __func__, tree_count(pools));
  tree_free(pools);
  pools = nullptr;
}

}  // extern "C"
