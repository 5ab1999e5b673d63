// SAT pools: creation with their store structures, release, and the registry of pools.
#include <cstdlib>
#include <cstring>

#include <kyt/memory.h>
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "policy/sat-db.h"
#include "policy/satpriv.h"

int satpool_maxexpire = 0;

namespace {

// Filled at start-up and refresh (one thread), read by every thread afterwards.
pbuf_t *satpools = nullptr;

int compare_address(const void *a, const void *b) {
  return std::strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

}  // namespace

extern "C" {

satpool_t *satpool_create(const char *name) {
  auto p = static_cast<satpool_t *>(ovk_calloc(1, sizeof(satpool_t)));
  vbuf_init0(&p->name);
  if (name) vbuf_append(&p->name, name);
  p->addresses = pbuf_create(16, 0, nullptr);
  p->lock = mutex_create();
  sat_db_pool_init(p);
  return p;
}

void satpool_free(satpool_t *p) {
  if (!p) return;
  sat_db_pool_clear(p);
  pbuf_free(p->addresses);
  ovk_free(p->first_address);
  ovk_free(p->last_address);
  vbuf_freeptr(&p->name);
  mutex_destroy(p->lock);
  ovk_free(p);
}

satpool_t *satpool_find(const char *name) {
  for (int i = 0; name && i < pbuf_size(satpools); i++) {
    auto p = static_cast<satpool_t *>(pbuf_getat(satpools, i));
    if (p && vbuf_strcmp(&p->name, name) == 0) return p;
  }
  xlog(XLOG_DEBUG2, "%s: did not find SAT pool `%s'\n", __func__, name ? name : "");
  return nullptr;
}

int satpool_size(const satpool_t *p) { return p ? pbuf_size(p->addresses) : 0; }

void sat_for_all_pools(void (*func)(satpool_t *pool, void *arg), void *arg) {
  for (int i = 0; func && i < pbuf_size(satpools); i++) {
    if (auto p = static_cast<satpool_t *>(pbuf_getat(satpools, i))) func(p, arg);
  }
}

void satpools_free(void) {
  xlog(XLOG_DEBUG, "%s: clear %d SAT pools\n", __func__, pbuf_size(satpools));
  pbuf_free_ptr(&satpools);
  satpool_maxexpire = 0;
}

// TODO(stand-in): until SATPOOL sections are read (see satpriv.h).
void satpool_register(satpool_t *p) {
  if (!p) return;
  pbuf_sort(p->addresses, compare_address);
  const int n = pbuf_size(p->addresses);
  if (n > 0) {
    ovk_free(p->first_address);
    ovk_free(p->last_address);
    p->first_address = xstrdup(static_cast<const char *>(pbuf_getat(p->addresses, 0)));
    p->last_address = xstrdup(static_cast<const char *>(pbuf_getat(p->addresses, n - 1)));
  }
  if (p->expire > satpool_maxexpire) satpool_maxexpire = p->expire;
  if (!satpools) {
    satpools = pbuf_create(4, 0, [](void *pool) { satpool_free(static_cast<satpool_t *>(pool)); });
  }
  pbuf_append(satpools, p);
}

}  // extern "C"

// TODO(stand-in): SATPOOL sections, expiry, shutdown saving and the export (see satpriv.h).
extern "C" {

int satpool_createall(struct dynconf3_s *, int init_db) {
  if (init_db) {
    const int r = sat_db_init();
    if (r != 0) return r;
  }
  xlog(XLOG_SAT | XLOG_DEBUG, "%s: returning %d\n", __func__, 0);
  return 0;
}

void satpools_expire(void) {}

void satpools_shutdown(void) {
  xlog(XLOG_SAT | XLOG_DEBUG, "%s: saving %d SAT pools\n", __func__, pbuf_size(satpools));
  sat_db_shutdown();
}

void sat_export(FILE *) {}

}  // extern "C"
