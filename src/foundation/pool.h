/* pool_t: a named pool of expensive resources (database handles, plug-in states, server links)
 * with a creator, a destructor and a maximum size. Idle resources are reused last in, first out
 * (the warmest goes out first); a new one is created only when none is idle and the maximum is
 * not reached; otherwise fetchers wait in arrival order for one to come back. Every pool is also
 * registered by name.
 *
 * Every operation accepts a NULL pool or resource and then does nothing, and takes p->lock unless
 * it says otherwise. The creator, the destructor and a signal function run with p->lock held:
 * they must not call the same pool. The registry of names has a lock of its own, taken before a
 * pool's lock.
 *
 * A pool is never freed under its users: removing it (pools_remove, pools_shutdown, pool_free)
 * closes it, destroys its idle resources and sends its waiting fetchers away with nothing; the
 * pool itself goes when its last handed-out resource comes back (pool_release, pool_kill) and
 * its last fetcher has left. Until then those calls on it stay valid; a closed pool hands out
 * nothing. */
#ifndef KYT_FOUNDATION_POOL_H
#define KYT_FOUNDATION_POOL_H

#include <kyt/pbuf.h>
#include <kyt/vbuftype.h>
#include "foundation/mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

struct error_filter_s;

typedef void *resource_t;
/* One new resource, or NULL when none can be created at the moment. */
typedef resource_t (*resource_creator_t)(void *arg);
typedef void (*resource_destructor_t)(resource_t r);

typedef struct pool_s {
  int size;    /* resources that exist, idle and handed out */
  int maxsize; /* <= 0: the pool hands out nothing */
  mutex_t *lock;
  pbuf_t *available; /* idle resources; the last one goes out first */
  pbuf_t *waiting;   /* fetchers waiting for a resource, first come first woken */
  resource_creator_t creator;
  resource_destructor_t destructor; /* NULL: ovk_free; PBUF_NOFREE: resources are not owned */
  void *create_arg;
  pbuf_func_foreach_t signal_func; /* pending: applied to each handed-out resource on return */
  void *signal_arg;
  vbuf_t name;
  int flags;                              /* closed: removed, freed once nobody uses it */
  int fetchers;                           /* threads inside pool_fetch */
  struct error_filter_s *create_failures; /* one WARNING per window for a failing creator */
} pool_t;

/* An empty pool registered under `name` (NULL or empty: the hexadecimal form of the pool's
 * address). NULL, with a logged error, when a pool of that name is registered already. */
pool_t *pool_create(const char *name, int maxsize, resource_creator_t creator, void *create_arg,
                    resource_destructor_t destructor);
/* An idle resource, else a new one, else waits (re-checking every second) for one to come back.
 * NULL when the maximum is <= 0, when the pool is removed (also while waiting), and when the
 * creator fails: that fetch waits 1 second and then gives up (logged once a minute). While a
 * signal is pending it waits in steps of 1 second. */
resource_t pool_fetch(pool_t *p);
/* Gives a resource back: destroyed when the pool holds more than its maximum, else kept idle (the
 * pending signal applied to it) and the first waiter woken. */
void pool_release(pool_t *p, resource_t r);
/* Destroys a broken resource that was handed out. */
void pool_kill(pool_t *p, resource_t r);
/* Applies func to every idle resource now and to each handed-out one as it comes back. */
void pool_signal(pool_t *p, pbuf_func_foreach_t func, void *arg);
void pool_resize(pool_t *p, int maxsize);
int pool_size(pool_t *p);
/* REQUIRES: p->lock held. */
int pool_size_locked(pool_t *p);
/* Sets the maximum to 0 and destroys the idle resources; handed-out ones go as they come back. */
void pool_clear(pool_t *p);
/* Unregisters the pool and frees it with its idle resources, at once or, while resources are out
 * or fetchers inside, when the last of them has come back (see above). Takes the registry's lock,
 * then p->lock. */
void pool_free(pool_t *p);
/* pool_free of the pool registered under that name. */
void pools_remove(const char *name);
/* pool_free of every registered pool. */
void pools_shutdown(void);

#ifdef __cplusplus
}
#endif

#endif
