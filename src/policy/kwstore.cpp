// Keyword-store entries: creation and release; adds, look-ups and queries; the record rule.
#include "policy/kwstore.h"

#include <cstring>
#include <initializer_list>
#include <string>

#include <kyt/memory.h>
#include "connector/connectorresponse.h"
#include "connector/connectortype.h"
#include "connector/driver.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/storage.h"
#include "policy/accesstype.h"
#include "policy/dlrtype.h"
#include "policy/kwstore-db.h"
#include "policy/storage2.h"

namespace {

// Builds keyword-store entries from queue entries, looks them up for queries and cancels, and
// applies one update, removal or read to a stored record. kwstore_add and the look-ups choose a
// key form by the connector's protocol and hand the key's parts to kwstore_db_*.
// kwstore_process_record reads and writes through a handle its caller supplies. Look-ups drop
// entries the session may not touch before returning them. Adding and looking up must agree on the
// key form, since a key with the source and one without it name different records.
char *copy_or_null(const char *text) { return text ? xstrdup(text) : nullptr; }

const char *shown(const char *text) { return text ? text : ""; }

bool has_text(const char *text) { return text && *text; }

// Whether keys of messages received on `c` carry the source: not for a protocol whose cancels and
// enquiries name the recipient only; without a connector they do.
int uses_source(const connector_t *c) {
  return (connector_caps(c) & CONNECTOR_DRIVER_RECIPIENT_KEYS) ? 0 : 1;
}

connector_t *connector_of(connectorchild_s *cc) { return cc ? cc->connector : nullptr; }

// Whether the session may see or act on the entry's message with `perm` for others' messages.
// Entries from before owners were kept name none and stay open, as does a caller without session.
bool may_touch(connectorchild_s *cc, const kwentry_t *e, int perm) {
  // One owner field is enough to require the check; an entry counts as ownerless only when both
  // the username and the connector are missing.
  if (!cc || (!e->username && !e->connector)) return true;
  const access_owner_t owner{e->username, nullptr, e->connector, nullptr};
  return access_may_touch(cc, &owner, perm) != 0;
}

struct Asker {
  connectorchild_s *cc;
  int perm;
};

// The inverse of may_touch, because pbuf_removebyfunc takes out the items for which this returns
// nonzero.
int foreign(void *item, void *arg) {
  auto asker = static_cast<Asker *>(arg);
  return may_touch(asker->cc, static_cast<kwentry_t *>(item), asker->perm) ? 0 : 1;
}

// The entries of the pair the session may act on with `perm`; NULL when none.
pbuf_t *get_owned(connectorchild_s *cc, const char *source, const char *destination,
                  const char *keyword, int perm) {
  const int usesource = uses_source(connector_of(cc));
  // Without the addresses its key needs, a look-up ends before the store is searched, since
  // kwstore_build_key would turn a NULL text into an empty one and name some other record.
  if (!destination || (usesource && !source)) return nullptr;
  pbuf_t *found = kwstore_db_get(source, destination, keyword, usesource);
  if (found) {
    Asker asker{cc, perm};
    pbuf_removebyfunc(found, foreign, &asker);
  }
  const int n = pbuf_size(found);
  xlog(XLOG_INFO, "%s: source `%s' dest `%s' kw `%s' found %d records\n", "kwstore_get",
       shown(source), destination, shown(keyword), n);
  // A list emptied by the access filter is freed here, so callers see NULL both for no match and
  // for matches that belong to others.
  if (n == 0) {
    pbuf_free(found);
    return nullptr;
  }
  return found;
}

void free_text_item(void *text) { ovk_free(text); }

}  // namespace

extern "C" {

kwentry_t *kwentry_create_with_key(const vbuf_t *key) {
  auto e = static_cast<kwentry_t *>(ovk_calloc(1, sizeof(kwentry_t)));
  // The zero left by ovk_calloc would pass for a stored report value, so "none" has to be set
  // explicitly.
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
  // Each text the entry owns has to be in this list; a new text field that is left out would leak.
  for (char *text : {e->source_in, e->dest_in, e->source_out, e->dest_out, e->kw, e->kw_out,
                     e->username, e->connector}) {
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
  // Only the send time is put back, so expire_at still counts from the cloning: an entry sent at
  // 1000 and cloned at 5000 keeps sent_at 1000 but gets expire_at 264200.
  e->sent_at = from->sent_at;
  e->dlr = 0;
  e->username = copy_or_null(from->username);
  e->connector = copy_or_null(from->connector);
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

pbuf_t *kwstore_get(struct connectorchild_s *cc, const char *source, const char *destination,
                    const char *keyword) {
  return get_owned(cc, source, destination, keyword, ACCESS_PERM_DELETE);
}

pbuf_t *kwstore_query(struct connectorchild_s *cc, const char *source, const char *destination,
                      const char *keyword, pbuf_t **forwarded, int deleteit) {
  pbuf_t *found = get_owned(cc, source, destination, keyword,
                            deleteit ? ACCESS_PERM_DELETE : ACCESS_PERM_OTHERS);
  pbuf_t *result = nullptr;
  int nforwarded = 0;
  for (int i = 0; i < pbuf_size(found); i++) {
    auto e = static_cast<const kwentry_t *>(pbuf_getat(found, i));
    // A next-hop id shows that the message has left the queue. When the caller passes no list for
    // such messages, the entry falls through and is handled like a queued one, including the
    // delete.
    if (e->kw_out && forwarded) {
      if (!*forwarded) *forwarded = pbuf_create(4, 0, dlr_messageinfo_free);
      pbuf_append(*forwarded, dlr_messageinfo_create_from_kwentry(e));
      nforwarded++;
      continue;
    }
    if (deleteit) connector_delete_qe(cc, vbuf_notnull(&e->qeid_s));
    if (!result) result = pbuf_create(4, 0, free_text_item);
    // The id is copied because the entries are freed below while the result lives on; an entry
    // without an id contributes an empty string.
    pbuf_append(result, xstrdup(shown(e->kw)));
  }
  xlog(XLOG_DEBUG2, "%s: found %d in queue, %d forwarded\n", __func__, pbuf_size(result),
       nforwarded);
  pbuf_free(found);
  return result;
}

void kwstore_remove(struct connector_s *c, const char *source, const char *destination,
                    const char *keyword) {
  const int usesource = uses_source(c);
  // The keyword is required because a removal without one means every entry of the record in
  // kwstore_process_record.
  if ((usesource && !source) || !destination || !keyword) return;
  kwstore_db_remove(source, destination, keyword, usesource);
}

int kwstore_add(struct connectorchild_s *cc, struct qe_s *qe, const char *source,
                const char *destination, const char *next_hop_id) {
  if (!qe || (qe->flags & QE_FLAG_KWSTORE_FAILED)) return -1;
  const char *origsource = qe_option_get(qe, DORV_KEY_ORIGSOURCEADDR);
  const char *origdest = qe_option_get(qe, DORV_KEY_ORIGDESTADDR);
  const char *kw = qe_option_get(qe, DORV_KEY_MESSAGEIDIN);
  const char *id = qe_id_s(qe);
  const char *received_on = qe_option_get(qe, DORV_KEY_CONNECTOR);
  xlog(XLOG_DEBUG2, "%s: id `%s' source `%s' dest `%s' kw `%s' out `%s' `%s' next hop `%s'\n",
       __func__, shown(id), shown(origsource), shown(origdest), shown(kw), shown(source),
       shown(destination), shown(next_hop_id));
  // The add keys by the receiving instance's connector; the update, which may run on any
  // instance, by the connector the entry names as its receiver.
  int usesource = 1;
  // An update whose entry names no receiving connector keeps the key form with the source.
  if (next_hop_id) {
    if (has_text(received_on)) usesource = uses_source(connector_getbyname2(received_on, 1));
  } else {
    usesource = uses_source(connector_of(cc));
  }
  if (!origdest || (usesource && !origsource)) return -1;
  kyt::StackVbuf<128> key;
  // The key uses the addresses as received, while the source and destination arguments are stored
  // only as the outgoing ones. An update therefore finds the record of the add even when routing
  // rewrote the addresses.
  kwstore_build_key(key.get(), origsource, origdest, usesource);
  kwentry_t *e = kwentry_create2(key.get(), id, source, destination, kw, next_hop_id);
  const int dlr = qe_option_getint(qe, DORV_KEY_DLR, -1);
  if (dlr >= 0) e->dlr = dlr;
  e->username = copy_or_null(qe_option_get(qe, DORV_KEY_USERNAME));
  e->connector = copy_or_null(received_on);
  const int result = kwstore_db_add(e, origsource, origdest, kw, usesource);
  // The flag makes later calls for this queue entry return -1 at once, so no next-hop id is looked
  // up for an entry that was not stored.
  if (result != 0) qe->flags |= QE_FLAG_KWSTORE_FAILED;
  kwentry_free(e);
  xlog(XLOG_DEBUG2, "%s: id `%s' result %d\n", __func__, shown(id), result);
  return result;
}

// With source 491 and destination 492 the key is "491-492", or "492" without the source. The dash
// is written even for a NULL source, giving "-492", which stays distinct from the recipient-only
// form.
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
  // An owned string is made because the log calls print it with %s, which needs a terminating zero
  // that a view does not promise.
  const std::string shown_key(key ? kyt::view(key) : std::string_view());
  pbuf_t *entries = kwstore_db_get_entries(handle, key);
  if (!entries) {
    xlog(XLOG_INFO, "%s: get failed, cmd=%d key `%s'\n", __func__, operation, shown_key.c_str());
    // A missing record counts as "not found" rather than as an error, so a search over several
    // files can move on to the next one.
    return 0;
  }
  const int size = pbuf_size(entries);
  xlog(XLOG_INFO, "%s: key `%s' size=%d\n", __func__, shown_key.c_str(), size);
  // Warns at 3000, 4000, 5000 entries and so on, but not at 3500, which limits repeated warnings
  // while a record grows.
  if (size >= 3000 && size % 1000 == 0) {
    xlog(XLOG_WARNING, "%s: large kwentries for key %s, size=%d\n", __func__, shown_key.c_str(),
         size);
  }
  int hit = 0;
  bool changed = false;
  vbuf_t record;
  vbuf_init0(&record);
  // The record is rebuilt from the start in its old order. Whatever is not packed again is lost
  // once the buffer is written back, so each branch that keeps an entry must pack it.
  for (int i = 0; i < size; i++) {
    auto e = static_cast<kwentry_t *>(pbuf_getat(entries, i));
    if (!e) continue;
    // An entry without an id never matches a keyword and is carried over unchanged.
    if (keyword && !(e->kw && std::strcmp(e->kw, keyword) == 0)) {
      storage_pack_kwentry(&record, e);
      continue;
    }
    if (keyword) {
      xlog(XLOG_INFO, "%s: kw match `%s'\n", __func__, keyword);
      hit = 1;
    }
    if (operation == PROCESS_REMOVE) {
      changed = true;
      continue;
    }
    // Each matching entry is replaced, so two entries with the same id both become copies of the
    // new one. Without a keyword or a new entry, the old one is packed again below.
    if (operation == PROCESS_UPDATE && keyword && entry) {
      storage_pack_kwentry(&record, entry);
      changed = true;
      continue;
    }
    storage_pack_kwentry(&record, e);
    if (operation == PROCESS_GET && found) {
      if (!*found) *found = pbuf_create(4, 0, kwentry_free_item);
      pbuf_append(*found, e);
      // The entry now belongs to *found; clearing the slot keeps pbuf_free from releasing it a
      // second time with the rest of the list.
      entries->ptr[i] = nullptr;
    }
  }
  // Plain reads skip the write. When a removal dropped every entry the buffer is empty, which
  // makes kwstore_db_update_record delete the record.
  if (changed) kwstore_db_update_record(handle, key, &record);
  vbuf_freeptr(&record);
  pbuf_free(entries);
  return hit;
}

}  // extern "C"
