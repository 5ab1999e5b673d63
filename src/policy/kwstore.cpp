// Keyword-store entries: creation and release; the record rule.
#include "policy/kwstore.h"

#include <cstring>
#include <initializer_list>

#include <kyt/memory.h>
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/storage.h"
#include "policy/kwstore-db.h"
#include "policy/storage2.h"

namespace {

char *copy_or_null(const char *text) { return text ? xstrdup(text) : nullptr; }

}  // namespace

extern "C" {

kwentry_t *kwentry_create_with_key(const vbuf_t *key) {
  auto e = static_cast<kwentry_t *>(ovk_calloc(1, sizeof(kwentry_t)));
  e->dlr = -1;
  vbuf_init0(&e->key);
  vbuf_init0(&e->qeid_s);
  if (key) vbuf_appendbuf(&e->key, key);
  return e;
}

void kwentry_free(kwentry_t *e) {
  if (!e) return;
  vbuf_freeptr(&e->key);
  vbuf_freeptr(&e->qeid_s);
  for (char *text : {e->source_in, e->dest_in, e->source_out, e->dest_out, e->kw, e->kw_out}) {
    ovk_free(text);
  }
  ovk_free(e);
}

void kwentry_free_item(void *e) { kwentry_free(static_cast<kwentry_t *>(e)); }

kwentry_t *kwentry_create(void) { return kwentry_create_with_key(nullptr); }

kwentry_t *kwentry_create2(const vbuf_t *key, const char *qeid, const char *source_out,
                           const char *dest_out, const char *kw, const char *kw_out) {
  kwentry_t *e = kwentry_create_with_key(key);
  e->sent_at = xgetsecs2(__func__);
  e->expire_at = e->sent_at + KWENTRY_LIFETIME;
  if (qeid) vbuf_append(&e->qeid_s, qeid);
  e->source_out = copy_or_null(source_out);
  e->dest_out = copy_or_null(dest_out);
  e->kw = copy_or_null(kw);
  e->kw_out = copy_or_null(kw_out);
  return e;
}

kwentry_t *kwentry_clone(const kwentry_t *from) {
  if (!from) return nullptr;
  kwentry_t *e = kwentry_create2(&from->key, vbuf_notnull(&from->qeid_s), from->source_out,
                                 from->dest_out, from->kw, from->kw_out);
  e->sent_at = from->sent_at;
  e->dlr = 0;
  return e;
}

int kwstore_init(void) { return kwstore_db_init(); }
void kwstore_shutdown(void) { kwstore_db_shutdown(); }

void kwstore_refresh(struct dynconf3_s *conf) {
  kwstore_expires =
      static_cast<int>(dynconf3_get_long_value(conf, CONF_KWSTORE_EXPIRES, KWENTRY_LIFETIME));
  kwstore_maxentries = static_cast<int>(dynconf3_get_long_value(conf, CONF_KWSTORE_MAXENTRIES, -1));
  kwstore_db_refresh(conf);
  xlog(XLOG_INFO, "%s: expires %d\n", __func__, kwstore_expires);
}

pbuf_t *kwstore_get(struct connectorchild_s *, const char *, const char *, const char *) {
  return nullptr;
}

pbuf_t *kwstore_query(struct connectorchild_s *, const char *, const char *, const char *,
                      pbuf_t **, int) {
  return nullptr;
}

void kwstore_remove(struct connector_s *, const char *, const char *, const char *) {}

// TODO(stand-in): nothing is stored yet (see kwstore.h).
int kwstore_add(struct connectorchild_s *, struct qe_s *, const char *, const char *,
                const char *) {
  return 0;
}

}  // extern "C"

// TODO(stand-in): the record rule of the keyword store (see kwstore.h).
extern "C" {

void kwstore_build_key(vbuf_t *key, const char *source, const char *destination, int usesource) {
  if (!key) return;
  vbuf_init(key);
  if (usesource) {
    vbuf_append(key, source ? source : "");
    vbuf_appendbyte(key, '-');
  }
  vbuf_append(key, destination ? destination : "");
}

int kwstore_process_record(void *handle, int operation, const vbuf_t *key, const char *keyword,
                           const kwentry_t *entry, pbuf_t **found) {
  pbuf_t *entries = kwstore_db_get_entries(handle, key);
  if (!entries) return 0;
  int hit = 0;
  bool changed = false;
  vbuf_t record;
  vbuf_init0(&record);
  for (int i = 0; i < pbuf_size(entries); i++) {
    auto e = static_cast<kwentry_t *>(pbuf_getat(entries, i));
    if (!e) continue;
    const bool match = keyword ? e->kw && std::strcmp(e->kw, keyword) == 0 : true;
    if (match) hit = 1;
    if (match && operation == PROCESS_UPDATE && keyword && entry) {
      storage_pack_kwentry(&record, entry);
      changed = true;
    } else if (match && operation == PROCESS_REMOVE) {
      changed = true;
    } else {
      storage_pack_kwentry(&record, e);
    }
    if (match && operation == PROCESS_GET && found) {
      if (!*found) *found = pbuf_create(4, 0, kwentry_free_item);
      pbuf_append(*found, e);
      entries->ptr[i] = nullptr;
    }
  }
  if (changed) kwstore_db_update_record(handle, key, &record);
  vbuf_freeptr(&record);
  pbuf_free(entries);
  return hit;
}

}  // extern "C"
