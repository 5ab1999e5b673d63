// TODO(stand-in): the delivery-report tables as the store loads and flushes them (see dlrtype.h).
#include <cstring>
#include <string_view>

#include <kyt/memory.h>
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "message/dlr-db.h"
#include "message/dorv.h"
#include "policy/dlrtype.h"
#include "server/kytd.h"

int dlrssize = -1;

namespace {

mutex_t *tables_lock = mutex_create();
pbuf_t *loaded = nullptr;  // owned reports, in load order; guarded by tables_lock

void free_dlr(void *d) { dlr_free(static_cast<dlr_t *>(d)); }

char *copy_or_null(const char *text) { return text ? xstrdup(text) : nullptr; }

// REQUIRES: tables_lock held.
dlr_t *find_id(const char *id) {
  for (int i = 0; i < pbuf_size(loaded); i++) {
    auto d = static_cast<dlr_t *>(pbuf_getat(loaded, i));
    if (d && d->id && std::strcmp(d->id, id) == 0) return d;
  }
  return nullptr;
}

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
  if (!loaded) loaded = pbuf_create(16, 0, free_dlr);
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

// TODO(stand-in): the wait records of queued entries (see dlrtype.h).
void dlr_add(struct connectorchild_s *, QE *qe, int value) {
  const char *id = qe_id_s(qe);
  const char *dest = qe_option_get(qe, DORV_KEY_DESTADDR);
  if (!qe || !*id) return;
  kyt::MutexLock hold(tables_lock);
  dlr_t *d = find_id(id);
  if (d) {
    d->status = value & ~DLRVALUE_FAKE;
    d->flags = (d->flags & ~DLR_FLAG_FREEIT) | DLR_FLAG_SAVE;
    return;
  }
  if (!dest) return;
  d = dlr_create();
  d->id = xstrdup(id);
  d->status = value & ~DLRVALUE_FAKE;
  d->destaddr = xstrdup(dest);
  d->sourceaddr = copy_or_null(qe_option_get(qe, DORV_KEY_SOURCEADDR));
  d->connectorname = copy_or_null(qe_option_get(qe, DORV_KEY_CONNECTOR));
  d->flags = DLR_FLAG_SAVE | (value & DLRVALUE_FAKE ? DLR_FLAG_FAKE : 0);
  if (!loaded) loaded = pbuf_create(16, 0, free_dlr);
  pbuf_append(loaded, d);
}

dlr_t *dlr_extractbyqe(const QE *qe) {
  const int type = qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL);
  if (!qe || !*qe_id_s(qe) || type == DORV_MSGTYPE_DLR || type == DORV_MSGTYPE_QUERY_RESP ||
      type == DORV_MSGTYPE_MODIFY) {
    return nullptr;
  }
  return dlr_extractbyid(qe_id_s(qe));
}

dlr_t *dlr_extractbyid(const char *id) {
  if (!id || !*id) return nullptr;
  kyt::MutexLock hold(tables_lock);
  dlr_t *d = find_id(id);
  if (!d || d->busy > 0 || (d->flags & DLR_FLAG_FREEIT)) return nullptr;
  d->busy++;
  return d;
}

void dlr_cache(dlr_t *dlr) { dlr_cache_from_load(dlr); }

void dlr_release(dlr_t *d) {
  if (!d) return;
  kyt::MutexLock hold(tables_lock);
  if (d->busy > 0) d->busy--;
  if (d->busy == 0 && (d->flags & DLR_FLAG_FREEIT)) pbuf_remove2(loaded, d, free_dlr);
}

void dlr_remove(dlr_t *d) {
  if (!d) return;
  kyt::MutexLock hold(tables_lock);
  d->flags |= DLR_FLAG_FREEIT;
  if (d->busy == 0) pbuf_remove2(loaded, d, free_dlr);
}

}  // extern "C"
