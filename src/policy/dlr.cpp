// Delivery-report wait records: creation and release.
#include <atomic>
#include <cstring>
#include <initializer_list>

#include <kyt/memory.h>
#include "foundation/vbuf.h"
#include "message/dlr-db.h"
#include "message/dorv.h"
#include "policy/dlrtype.h"
#include "policy/kwstore.h"

namespace {

typed_address_t *typed_address_create() {
  auto a = static_cast<typed_address_t *>(ovk_calloc(1, sizeof(typed_address_t)));
  vbuf_init0(&a->address);
  return a;
}

void typed_address_free(typed_address_t *a) {
  if (!a) return;
  vbuf_freeptr(&a->address);
  ovk_free(a);
}

}  // namespace

extern "C" {

dlr_t *dlr_create(void) {
  auto d = static_cast<dlr_t *>(ovk_calloc(1, sizeof(dlr_t)));
  d->sourceaddrin = typed_address_create();
  d->destaddrin = typed_address_create();
  d->delay.tv_sec = 1;
  dorv_oh_init(&d->options, 0);
  return d;
}

void dlr_free(dlr_t *d) {
  if (!d) return;
  for (char *text :
       {d->id, d->sourceaddr, d->destaddr, d->keyword, d->keywordin, d->connectorname, d->route,
        d->xusername, d->dlraddress, d->dlrpid, d->pluginarg, d->filename, d->remoteip}) {
    ovk_free(text);
  }
  typed_address_free(d->sourceaddrin);
  typed_address_free(d->destaddrin);
  pbuf_free(d->parts);
  dorv_oh_destroy(&d->options);
  ovk_free(d);
}

void dlr_addpart(dlr_t *d, const char *part, int len) {
  if (!d || !part || len < 0) return;
  if (!d->parts) d->parts = pbuf_create(2, 0, nullptr);
  auto text = static_cast<char *>(ovk_malloc(static_cast<size_t>(len) + 1));
  std::memcpy(text, part, static_cast<size_t>(len));
  text[len] = '\0';
  pbuf_append(d->parts, text);
}

void dlr_set_keyword_without_0(dlr_t *d) {
  if (!d) return;
  const char *k = d->keyword;
  if (k) {
    while (*k == '0') k++;
  }
  d->keyword_without_0 = k;
}

}  // extern "C"

// TODO(stand-in): delivery-report handling around sent entries does nothing yet (see dlrtype.h).
namespace {

std::atomic<int (*)(void)> allow_new_script{nullptr};

}  // namespace

extern "C" {

void dlr_set_allow_new_script(int (*script)(void)) { allow_new_script.store(script); }
int dlr_allow_new(void) {
  int (*s)(void) = allow_new_script.load();
  return s ? s() : 1;
}
int dlr_setsubmitted_or_fake(struct connectorchild_s *, QE *, const char *, const char *) {
  return 0;
}
void dlr_update(struct connectorchild_s *, QE *, const char *) {}
void dlr_send(struct connectorchild_s *, QE *, int, int, const char *) {}
void dlr_clear_unmatched(struct connectorchild_s *) {}

}  // extern "C"

// TODO(stand-in): the tables' lifecycle, matching, report building, expiry, cancels and the export
// (see dlrtype.h): reports match nothing and are freed, no record expires, queries find nothing.
extern "C" {

int dlr_init(void) { return dlr_db_init(); }
void dlr_refresh(struct dynconf3_s *) {}

void dlr_shutdown(void) {
  dlr_flush(0);
  dlr_cache_clear();
  dlr_db_shutdown();
}

dlr_t *dlr_add0(struct connectorchild_s *, QE *, int) { return nullptr; }
void dlr_update_charge(struct connectorchild_s *, dlr_t *, QE *) {}

int dlr_extract_and_send(struct connectorchild_s *, const char *, const char *, dlrinfo_t *info,
                         void *) {
  dlrinfo_free(info);
  return 0;
}

dlr_t *dlr_extract(struct connectorchild_s *, const char *, dlrinfo_t *) { return nullptr; }
int dlr_keepifneeded(dlr_t *dlr, int) {
  dlr_release(dlr);
  return 1;
}
int dlr_get_expires_status(struct connector_s *) { return DORV_STATUS_UNKNOWN; }

int dlr_send2(struct connectorchild_s *, dlr_t *dlr, const char *, const char *, dlrinfo_t *,
              void *) {
  if (!dlr) return 0;
  dlr_release(dlr);
  return 1;
}

QE *dlr_createqe(struct connector_s *, dlr_t *, int) { return nullptr; }
void dlr_addroute(QE *, dlr_t *) {}
void dlr_keep_or_remove(QE *, dlr_t *dlr, int status) { dlr_keepifneeded(dlr, status); }
void dlr_post_response(struct connectorchild_s *, QE *, int) {}
void dlr_checkexpire(void) {}
void dlr_expire_lists(void) {}
void dlr_expire(dlr_t *) {}
void dlr_trim(void) {}

const char *dlr_matching_keyword(const dlr_query_t *, const dlr_t *, int) { return nullptr; }
pbuf_t *dlr_delete_qe(struct connectorchild_s *, const char *, const char *, const char *,
                      pbuf_t **forwarded) {
  if (forwarded) *forwarded = nullptr;
  return nullptr;
}
void dlr_forward_cancel(struct connectorchild_s *, const pbuf_t *, int, int) {}
void dlr_delete_for_user(struct connectorthread_s *) {}
void dlr_modify(struct connectorchild_s *, const char *, const char *, const char *, int) {}
void dlr_modify_status(struct connectorchild_s *, QE *, int) {}
void dlr_setfakeforqe(struct connectorchild_s *, QE *, int) {}
void dlr_removeforqe(struct connectorchild_s *, QE *) {}
int dlr_import(int) { return 0; }
void dlr_export(FILE *) {}

}  // extern "C"

// What records and queries are made of.
namespace {

char *copy_or_null(const char *text) { return text ? xstrdup(text) : nullptr; }

const char *first_set(const char *a, const typed_address_t *b, const char *c) {
  if (a) return a;
  if (b && vbuf_length(&b->address) > 0) return vbuf_notnull(&b->address);
  return c;
}

}  // namespace

extern "C" {

int dlr_permanentstatus(int status) {
  switch (status) {
    case DORV_STATUS_DELIVERED:
    case DORV_STATUS_FAILED:
    case DORV_STATUS_DELETED:
    case DORV_STATUS_EXPIRED:
    case DORV_STATUS_REJECTED:
    case DORV_STATUS_CANCELED:
    case DORV_STATUS_ORPHANED:
      return 1;
    default:
      return 0;
  }
}

const char *dlr_get_kyt_id(const QE *qe) {
  if (!qe) return nullptr;
  for (int key : {DORV_KEY_PART_ID, DORV_KEY_MESSAGEIDIN}) {
    const char *v = qe_option_get(qe, key);
    if (v && *v) return v;
  }
  return qe_id_s(qe);
}

void dlr_setsubmitted2(dlr_t *dlr, time_t t) {
  if (dlr) dlr->submitted = t;
}

void dlr_setdone2(dlr_t *dlr, time_t t) {
  if (dlr) dlr->donets = t;
}

dlr_messageinfo_t *dlr_messageinfo_create(const char *id, const char *keyword) {
  auto m = static_cast<dlr_messageinfo_t *>(ovk_calloc(1, sizeof(dlr_messageinfo_t)));
  m->id = copy_or_null(id);
  m->keyword = copy_or_null(keyword);
  vbuf_init0(&m->qeid_s);
  return m;
}

dlr_messageinfo_t *dlr_messageinfo_create2(dlr_t *dlr, const char *id, const char *keyword) {
  dlr_messageinfo_t *m = dlr_messageinfo_create(id, keyword);
  m->dlr = dlr;
  return m;
}

dlr_messageinfo_t *dlr_messageinfo_create_full(dlr_t *dlr, const char *source,
                                               const char *destination, const char *keyword) {
  dlr_messageinfo_t *m = dlr_messageinfo_create(dlr ? dlr->id : nullptr, keyword);
  if (!dlr) return m;
  if (!(dlr->flags & DLR_FLAG_FAKE)) m->dlr = dlr;
  m->sourceaddr = copy_or_null(first_set(dlr->sourceaddr, dlr->sourceaddrin, source));
  m->destaddr = copy_or_null(first_set(dlr->destaddr, dlr->destaddrin, destination));
  return m;
}

dlr_messageinfo_t *dlr_messageinfo_create_from_kwentry(const struct kwentry_s *e) {
  if (!e) return nullptr;
  dlr_messageinfo_t *m = dlr_messageinfo_create(e->kw, e->kw_out);
  vbuf_appendbuf(&m->qeid_s, &e->qeid_s);
  m->sent_at = e->sent_at;
  return m;
}

// TODO(stand-in): a queued entry marked for deletion is not looked up in the connector queues yet.
void dlr_messageinfo_free(void *info) {
  auto m = static_cast<dlr_messageinfo_t *>(info);
  if (!m) return;
  dlr_release(m->dlr);
  for (char *text : {m->id, m->keyword, m->destaddr, m->sourceaddr}) ovk_free(text);
  vbuf_freeptr(&m->qeid_s);
  ovk_free(m);
}

}  // extern "C"
