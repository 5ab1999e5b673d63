// TODO(stand-in): the delivery-report tables as the store loads and flushes them (see dlrtype.h).
#include <cstring>
#include <string_view>

#include "foundation/log.h"
#include "foundation/mutex.h"
#include "message/dlr-db.h"
#include "policy/dlrtype.h"
#include "server/kytd.h"

int dlrssize = -1;

namespace {

mutex_t *tables_lock = mutex_create();
pbuf_t *loaded = nullptr;  // owned reports, in load order; guarded by tables_lock

std::string_view without_zeros(std::string_view s) {
  while (!s.empty() && s.front() == '0') s.remove_prefix(1);
  return s;
}

}  // namespace

extern "C" {

int dlr_allow_load(dlr_t *dlr, time_t now) {
  if (!dlr || dlr->expires < now - 86400) return 0;
  kyt::MutexLock hold(tables_lock);
  return dlrssize < 0 || pbuf_size(loaded) < dlrssize ? 1 : 0;
}

void dlr_cache_from_load(dlr_t *dlr) {
  if (!dlr) return;
  kyt::MutexLock hold(tables_lock);
  if (!loaded) loaded = pbuf_create(16, 0, [](void *d) { dlr_free(static_cast<dlr_t *>(d)); });
  pbuf_append(loaded, dlr);
}

void dlr_flush(int forced) {
  kyt::MutexLock hold(tables_lock);
  for (int i = 0; i < pbuf_size(loaded); i++) {
    auto d = static_cast<dlr_t *>(pbuf_getat(loaded, i));
    if (d && (forced || (d->flags & DLR_FLAG_SAVE))) dlr_db_save(d);
  }
}

dlr_t *dlr_extract_in_kwmap(void *, const char *keyword, int keywordlen) {
  if (!keyword || keywordlen < 0) return nullptr;
  const std::string_view want = without_zeros(std::string_view(keyword, keywordlen));
  kyt::MutexLock hold(tables_lock);
  for (int i = 0; i < pbuf_size(loaded); i++) {
    auto d = static_cast<dlr_t *>(pbuf_getat(loaded, i));
    if (d && d->keyword && without_zeros(d->keyword) == want) {
      pbuf_remove2(loaded, d, PBUF_NOFREE);
      return d;
    }
  }
  return nullptr;
}

int dlr_save(dlr_t *dlr) {
  if (!dlr) return 0;
  const int r = persistdlrs ? dlr_db_save(dlr) : 0;
  dlr_cache_from_load(dlr);
  return r;
}

void dlr_load(const char *path, struct dirinfo_s *) {
  xlog(XLOG_DLR | XLOG_DEBUG2, "%s: legacy file %s not loaded\n", __func__, path ? path : "");
}

void dlr_cache_foreach(void (*func)(dlr_t *dlr, void *arg), void *arg) {
  kyt::MutexLock hold(tables_lock);
  for (int i = 0; func && i < pbuf_size(loaded); i++) {
    func(static_cast<dlr_t *>(pbuf_getat(loaded, i)), arg);
  }
}

void dlr_cache_clear(void) {
  kyt::MutexLock hold(tables_lock);
  pbuf_free_ptr(&loaded);
}

}  // extern "C"
