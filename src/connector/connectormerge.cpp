// Merging of queued parts (see connectormerge.h).
#include "connector/connectormerge.h"

#include <atomic>
#include <climits>
#include <cstdio>

#include <kyt/memory.h>
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectortext.h"
#include "connector/connectortype.h"
#include "foundation/charset.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "foundation/xstring.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/queuetype.h"

using kyt::connector::name_of;

namespace {

constexpr int kDefaultMergeExpires = 10;
std::atomic<int> merge_expires{kDefaultMergeExpires};

// The parts array of a merged entry frees their memory only: their stored records stay until each
// part is finished (or the merged entry is split again), so a restart never loses them.
void free_part(void *p) { qe_free0(static_cast<QE *>(p)); }

// `build_merged` fills `parts`, so a non-empty list is what tells a merged entry from a plain one
// waiting in the same queue.
int is_merged(void *item, void *) { return pbuf_size(static_cast<QE *>(item)->parts) > 0; }

// Runs once per queue under `tree_foreach`, so `arg` gathers the merged entries of all the
// connector's queues. Only the temporary array is released here; the entries pass to the caller's
// array.
void extract_merged(void *list, void *arg) {
  pbuf_t *found = list_extractall(static_cast<list_t *>(list), is_merged, nullptr);
  pbuf_appendall(static_cast<pbuf_t *>(arg), found);
  pbuf_free(found);
}

bool merge_enabled(const connectorchild_t *cc) {
  return cc && cc->connector && (connector_getflags(cc->connector, 1) & CONNECTOR_FLAG2_MERGE) != 0;
}

// The record of a held part, its slot index through `slot`; NULL when the part is not held there.
// REQUIRES: mergelock held.
qe_mergeinfo_t *record_of(connector_t *c, QE *qe, const vbuf_t *key, int *slot) {
  auto mi = static_cast<qe_mergeinfo_t *>(tree_getvalue(c->parts, key));
  if (!mi || !qe->udh) return nullptr;
  const int i = qe->udh->concatseq - 1;
  // The slot must hold this very entry, not just the same part number: a repeated part replaces
  // the older copy, which shares its key and sequence but is no longer held. Sequence 3 is looked
  // up in slot 2.
  if (i < 0 || i >= mi->nparts || mi->parts[i] != qe) return nullptr;
  *slot = i;
  return mi;
}

bool record_empty(const qe_mergeinfo_t *mi) {
  for (int i = 0; i < mi->nparts; i++) {
    if (mi->parts[i]) return false;
  }
  return true;
}

// The code a part's text is read in when it names none.
int text_code_of(const QE *qe) {
  const int code = qe_option_getint(qe, DORV_KEY_CHARCODE, -1);
  if (code >= 0) return code;
  // A configured default of 0 or less counts as unset and falls back to Latin-1.
  const int def = connector_get_default_charcode_text();
  return def > 0 ? def : CHARSET_LATIN1;
}

}  // namespace

extern "C" void connector_join_bodies(connector_t *c, QE *merged, QE *const *parts, int nparts) {
  int forced = -1, suggested = -1;
  bool convert = false;
  // The first binary code ends the search and decides for the whole message. Among text codes the
  // last one named wins, since each part overwrites `suggested`. A part without a code has no say.
  for (int i = 0; i < nparts && forced < 0; i++) {
    const int code = qe_option_getint(parts[i], DORV_KEY_CHARCODE, -1);
    if (code < 0) continue;
    if (code == CHARSET_UNKNOWN || code == CHARSET_8BIT) {
      forced = code;
    } else {
      suggested = code;
      convert = true;
    }
  }
  // Binary parts are never converted, whatever codes came before them.
  if (forced >= 0) convert = false;
  kyt::Vbuf body;
  for (int i = 0; i < nparts; i++) {
    int len = 0;
    const char *text = qe_option_get2(parts[i], DORV_KEY_MESSAGE, &len);
    if (!text || len <= 0) continue;
    if (convert) {
      // Each part is read in its own code, so parts in different codes meet in one UCS2 body.
      // Until the end of the function `body` then holds UCS2, whatever `suggested` says.
      xstrcharset2(text, len, text_code_of(parts[i]), CHARSET_UCS2, body.get());
    } else {
      vbuf_append2(body.get(), text, len);
    }
  }
  // Two cases arrive here: a binary part was found, or no part names a code at all. In the second
  // the merged entry is left without CHARCODE, so its bytes are not labelled with a code that no
  // part gave.
  if (!convert) {
    if (forced >= 0) {
      qe_option_replaceint(merged, DORV_KEY_CHARCODE, forced);
    } else {
      qe_option_delete(merged, DORV_KEY_CHARCODE);
    }
    qe_option_replace2(merged, DORV_KEY_MESSAGE, body.data(), body.len());
    return;
  }
  if (suggested == CHARSET_UCS2 &&
      (connector_getflags(c, 1) & CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE)) {
    qe_option_replaceint(merged, DORV_KEY_CHARCODE, CHARSET_UCS2);
    qe_option_replace2(merged, DORV_KEY_MESSAGE, body.data(), body.len());
    return;
  }
  int wanted = suggested;
  // UCS2 is no target for narrowing, so the connector's outgoing code is tried instead, then the
  // general text default. If that is UCS2 too, or not positive, nothing is narrowed and the body
  // goes out as UCS2.
  if (wanted <= 0 || wanted == CHARSET_UCS2) {
    const int out = connector_conf(c)->default_charcode_text_out;
    wanted = out > 0 ? out : connector_get_default_charcode_text();
  }
  char *narrow = nullptr;
  int narrowlen = 0, code = CHARSET_UCS2;
  if (wanted > 0 && wanted != CHARSET_UCS2) {
    xstrshrink(body.data(), body.len(), &narrow, &narrowlen, wanted, &code);
  }
  if (narrow) {
    // The code stored is the one `xstrshrink` reports back through `code`, not `wanted`, so that
    // CHARCODE matches the bytes in `narrow`.
    qe_option_replaceint(merged, DORV_KEY_CHARCODE, code);
    qe_option_replace2(merged, DORV_KEY_MESSAGE, narrow, narrowlen);
    ovk_free(narrow);
  } else {
    qe_option_replaceint(merged, DORV_KEY_CHARCODE, CHARSET_UCS2);
    qe_option_replace2(merged, DORV_KEY_MESSAGE, body.data(), body.len());
  }
}

namespace {

// The merged entry of a full record, created at `now`; the record's slots are emptied into its
// parts list. REQUIRES: mergelock held.
QE *build_merged(connectorchild_t *cc, qe_mergeinfo_t *mi, time_t now, int total) {
  QE *first = mi->parts[0];
  // The merged entry starts as a copy of the first part and takes its addresses and other options
  // from it. The lines below reset what belongs to that part alone: its hold time, retry state,
  // response hooks, merge marks and text.
  QE *merged = qe_duplicate(first);
  merged->holduntil.tv_sec = now;
  merged->holduntil.tv_usec = 0;
  merged->tries = 0;
  merged->retry_offset = 0;
  merged->post_response.hook = nullptr;
  merged->dlr_post_response.hook = nullptr;
  merged->flags &= ~(QE_FLAG_MERGING | QE_FLAG_MERGED_PART);
  // Its parts are what the store holds: a restart merges them again.
  merged->flags |= QE_FLAG_NEVER_STORE;
  qe_option_delete(merged, DORV_KEY_MESSAGE);
  // Failing to get an id is only logged; the merge goes on and the entry is still returned for
  // sending.
  if (qe_db_getid(merged) != 0) {
    CC_LOG(cc, XLOG_WARNING, "%s: %s no id for the merged message of qe %s\n", "connector_merge",
           name_of(cc), qe_id_s(first));
  }
  qe_rare(merged)->profdata = mi->profdata;
  // The profiling data has just moved to the merged entry by plain copy. Resetting the record's
  // copy keeps `qe_mergeinfo_free` from releasing the same data a second time.
  profiling_init(&mi->profdata);
  // The texts must be joined before the loop below, which empties the slots they are read from.
  connector_join_bodies(cc->connector, merged, mi->parts, mi->nparts);
  merged->parts = pbuf_create(mi->nparts, 0, free_part);
  for (int i = 0; i < mi->nparts; i++) {
    qe_setmerging(mi->parts[i], 0);
    pbuf_append(merged->parts, mi->parts[i]);
    // From here the merged entry's list owns the part. The slot must be empty before the record
    // leaves the tree, because the tree's release rule frees whatever parts it still finds there.
    mi->parts[i] = nullptr;
  }
  if (merged->udh) {
    merged->udh->concatref = -1;
    merged->udh->concatmax = -1;
    merged->udh->concatseq = -1;
  }
  CC_LOG(cc, XLOG_DEBUG,
         "%s: %s QE `%s' has merged body from %d parts, total length %d, udh length %d\n",
         "connector_merge", name_of(cc), qe_id_s(merged), mi->nparts, total,
         udh_length(merged->udh));
  return merged;
}

// Puts a part released from its record back where it goes. REQUIRES: no lock held.
void requeue(connector_t *c, QE *qe) {
  // The mark has to go before the entry is queued: `qe_pick` passes over entries that carry it, so
  // a part queued with the mark would never be taken.
  qe_setmerging(qe, 0);
  connector_add_to_user(c, qe, 0, 0);
}

struct ExtractArg {
  int (*pred)(QE *qe, void *arg);
  void *arg;
  pbuf_t *out;
};

// Takes the matching parts of one record; 1 when the record is left empty (it then goes).
int extract_from_record(void *item, void *arg) {
  auto mi = static_cast<qe_mergeinfo_t *>(item);
  auto x = static_cast<ExtractArg *>(arg);
  for (int i = 0; i < mi->nparts; i++) {
    QE *qe = mi->parts[i];
    // Without a predicate every held part matches, which is how `connector_merge_requeue` empties
    // all the records.
    if (!qe || (x->pred && !x->pred(qe, x->arg))) continue;
    mi->parts[i] = nullptr;
    qe_setmerging(qe, 0);
    // The array is made at the first match, so `out` stays NULL when nothing matches in any
    // record.
    if (!x->out) x->out = pbuf_create(4, 0, PBUF_NOFREE);
    pbuf_append(x->out, qe);
  }
  return record_empty(mi) ? 1 : 0;
}

struct ForeachArg {
  void (*func)(QE *qe, void *arg);
  void *arg;
  int count;
};

void visit_record(void *item, void *arg) {
  auto mi = static_cast<qe_mergeinfo_t *>(item);
  auto f = static_cast<ForeachArg *>(arg);
  for (int i = 0; i < mi->nparts; i++) {
    if (!mi->parts[i]) continue;
    f->count++;
    if (f->func) f->func(mi->parts[i], f->arg);
  }
}

// `released` is both the result and the stop sign: once it is set, the remaining records are left
// alone.
struct ExpiredArg {
  time_t now;
  QE *released;
};

// Releases the first held part of the first record that ran out; 1 when that left it empty.
int release_expired(void *item, void *arg) {
  auto mi = static_cast<qe_mergeinfo_t *>(item);
  auto x = static_cast<ExpiredArg *>(arg);
  // A record is due in the very second it names: created at 100 with a wait of 10 s it expires at
  // 110, and a take at 110 releases from it.
  if (x->released || mi->expires > x->now) return 0;
  for (int i = 0; i < mi->nparts && !x->released; i++) {
    if (!mi->parts[i]) continue;
    x->released = mi->parts[i];
    mi->parts[i] = nullptr;
    qe_setmerging(x->released, 0);
  }
  // A record that still holds parts stays in the tree with its past expiry, so later calls go on
  // with it. With parts 1 and 3 held, one call releases part 1 and returns 0 here, the next
  // releases part 3 and returns 1.
  return record_empty(mi) ? 1 : 0;
}

}  // namespace

extern "C" {

void connector_merge_configure(struct dynconf3_s *conf) {
  connector_set_merge_expires(
      static_cast<int>(dynconf3_get_long_value(conf, CONF_MERGE_EXPIRES, kDefaultMergeExpires)));
}

// Negative values become 0, which makes a record due at once. Records already waiting keep their
// expiry until another part arrives.
void connector_set_merge_expires(int seconds) { merge_expires.store(seconds < 0 ? 0 : seconds); }

int connector_get_merge_expires(void) { return merge_expires.load(); }

qe_mergeinfo_t *qe_mergeinfo_create(int nparts, time_t now) {
  auto mi = static_cast<qe_mergeinfo_t *>(ovk_calloc(1, sizeof(qe_mergeinfo_t)));
  mi->expires = now + merge_expires.load();
  mi->nparts = nparts;
  profiling_init(&mi->profdata);
  mi->parts = static_cast<QE **>(ovk_calloc(static_cast<size_t>(nparts), sizeof(QE *)));
  return mi;
}

void qe_mergeinfo_free(qe_mergeinfo_t *mi) {
  if (!mi) return;
  profiling_release(&mi->profdata);
  ovk_free(mi->parts);
  ovk_free(mi);
}

void qe_mergeinfo_free_with_parts(void *p) {
  auto mi = static_cast<qe_mergeinfo_t *>(p);
  if (!mi) return;
  for (int i = 0; i < mi->nparts; i++) qe_free0(mi->parts[i]);
  qe_mergeinfo_free(mi);
}

int connector_shouldmerge(connectorchild_t *cc, QE *qe) {
  if (!qe || !merge_enabled(cc)) return 0;
  const udh_t *udh = qe->udh;
  if (!udh) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s qe %s has no udh\n", __func__, name_of(cc), qe_id_s(qe));
    return 0;
  }
  if (udh->concatmax < 2) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s qe %s doesn't have multiple parts\n", __func__, name_of(cc),
           qe_id_s(qe));
    return 0;
  }
  // This check keeps the slot index in range: with 3 parts, sequences 1 to 3 map to slots 0 to 2.
  if (udh->concatseq < 1 || udh->concatseq > udh->concatmax) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s qe %s has invalid concat info\n", __func__, name_of(cc),
           qe_id_s(qe));
    return 0;
  }
  return 1;
}

void connector_build_mergekey(connectorchild_t *, QE *qe, vbuf_t *key) {
  if (!key) return;
  vbuf_init(key);
  const char *source = qe_option_get(qe, DORV_KEY_SOURCEADDR);
  const char *dest = qe_option_get(qe, DORV_KEY_DESTADDR);
  char tail[48];
  // The number of parts is in the key, so entries that share a record agree on its slot count.
  // Source 100, destination 200, reference 7 and 3 parts give "100/200/7/3". Two 32-bit numbers
  // with their slashes need at most 24 characters, so `tail` cannot be cut short.
  std::snprintf(tail, sizeof tail, "/%d/%d", qe && qe->udh ? qe->udh->concatref : -1,
                qe && qe->udh ? qe->udh->concatmax : -1);
  kyt::append(key, source ? source : "");
  kyt::append(key, "/");
  kyt::append(key, dest ? dest : "");
  kyt::append(key, tail);
}

QE *connector_merge(connectorchild_t *cc, QE *qe, time_t now) {
  if (!connector_shouldmerge(cc, qe)) return qe;
  connector_t *c = cc->connector;
  qe_setmerging(qe, 1);
  kyt::StackVbuf<128> key;
  connector_build_mergekey(cc, qe, key.get());
  const int slot = qe->udh->concatseq - 1;
  kyt::MutexLock guard(c->mergelock);
  auto mi = static_cast<qe_mergeinfo_t *>(tree_getvalue(c->parts, key.get()));
  if (mi) {
    // Each further part restarts the wait: with 10 s, a record begun at 100 would end at 110, but
    // a part arriving at 108 moves that to 118.
    mi->expires = now + merge_expires.load();
  } else {
    mi = qe_mergeinfo_create(qe->udh->concatmax, now);
    if (const profiling_t *p = qe_profiling(qe)) mi->profdata = *p;
    tree_setvalue(c->parts, key.get(), mi);
  }
  QE *older = mi->parts[slot];
  mi->parts[slot] = qe;
  // A repeat fills no new slot, so the record is no nearer to complete and the check below can be
  // skipped.
  if (older) {
    qe_setmerging(older, 0);
    CC_LOG(cc, XLOG_DEBUG, "%s: %s part %d has already been seen, sending qe %s as is\n", __func__,
           name_of(cc), slot + 1, qe_id_s(older));
    return older;
  }
  int total = 0;
  for (int i = 0; i < mi->nparts; i++) {
    if (!mi->parts[i]) {
      CC_LOG(cc, XLOG_DEBUG, "%s: %s `%s' still hasn't got part %d\n", __func__, name_of(cc),
             key.c_str(), i + 1);
      return nullptr;
    }
    // The sum is used only in the log line; the joined body is measured on its own.
    total += qe_option_getint(mi->parts[i], DORV_KEY_MESSAGELEN, 0);
  }
  QE *merged = build_merged(cc, mi, now, total);
  tree_remove(c->parts, key.get(), nullptr);
  return merged;
}

void connector_unmerge(connectorchild_t *cc, QE *qe) {
  if (!qe || !qe_ismerging(qe) || !cc || !cc->connector) return;
  connector_t *c = cc->connector;
  kyt::StackVbuf<128> key;
  // The key is built again from the entry's addresses and header, so these must still be as they
  // were when the part was held, or its record is not found.
  connector_build_mergekey(cc, qe, key.get());
  kyt::MutexLock guard(c->mergelock);
  int slot = -1;
  qe_mergeinfo_t *mi = record_of(c, qe, key.get(), &slot);
  if (!mi) return;
  mi->parts[slot] = nullptr;
  qe_setmerging(qe, 0);
  if (record_empty(mi)) tree_remove(c->parts, key.get(), nullptr);
}

void connector_queue_delete(connectorchild_t *cc, QE *qe) { connector_unmerge(cc, qe); }

QE *connector_merge_expired(connectorchild_t *cc, time_t now) {
  if (!cc || !cc->connector) return nullptr;
  connector_t *c = cc->connector;
  ExpiredArg x{now, nullptr};
  {
    kyt::MutexLock guard(c->mergelock);
    if (now < c->expire_merge_after || tree_count(c->parts) == 0) return nullptr;
    tree_removebyfunc(c->parts, release_expired, &x);
    // The search pauses until the next second only after a walk that released nothing. While parts
    // are coming out, further takes in the same second may continue.
    if (!x.released) c->expire_merge_after = now + 1;
  }
  if (x.released) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s releasing qe %s, its parts timed out\n", __func__, name_of(cc),
           qe_id_s(x.released));
  }
  return x.released;
}

void connector_merge_foreach(connector_t *c, void (*func)(QE *qe, void *arg), void *arg) {
  if (!c) return;
  ForeachArg f{func, arg, 0};
  kyt::MutexLock guard(c->mergelock);
  tree_foreach(c->parts, visit_record, &f);
}

int connector_merge_count(connector_t *c) {
  if (!c) return 0;
  ForeachArg f{nullptr, nullptr, 0};
  kyt::MutexLock guard(c->mergelock);
  tree_foreach(c->parts, visit_record, &f);
  return f.count;
}

pbuf_t *connector_merge_extractall(connector_t *c, int (*pred)(QE *qe, void *arg), void *arg) {
  if (!c) return nullptr;
  ExtractArg x{pred, arg, nullptr};
  kyt::MutexLock guard(c->mergelock);
  tree_removebyfunc(c->parts, extract_from_record, &x);
  return x.out;
}

int connector_merge_requeue(connector_t *c) {
  if (!c) return 0;
  // The parts come back with `mergelock` already released, as `requeue` needs no lock held.
  pbuf_t *parts = connector_merge_extractall(c, nullptr, nullptr);
  int n = pbuf_size(parts);
  for (int i = 0; i < n; i++) requeue(c, static_cast<QE *>(pbuf_getat(parts, i)));
  pbuf_free(parts);
  // A merged entry put back unsent is never stored: its parts are, so they go back instead.
  pbuf_t *merged = pbuf_create(4, 0, PBUF_NOFREE);
  {
    // Merged entries are only collected under `queuelock`. They are split after it is released,
    // since putting their parts back takes queue locks again.
    kyt::MutexLock guard(c->queuelock);
    tree_foreach(c->queues, extract_merged, merged);
  }
  for (int i = 0; i < pbuf_size(merged); i++) {
    auto qe = static_cast<QE *>(pbuf_getat(merged, i));
    pbuf_t *own = qe->parts;
    // The list is detached first, so that freeing the merged entry below cannot free parts that
    // are back in the queue.
    qe->parts = nullptr;
    for (int j = 0; j < pbuf_size(own); j++) {
      if (auto part = static_cast<QE *>(pbuf_getat(own, j))) {
        requeue(c, part);
        // Parts are counted, not messages: two held parts and one queued merged entry of three
        // give 5.
        n++;
      }
    }
    // Emptying the list with PBUF_NOFREE bypasses `free_part`. Without this step `pbuf_free` would
    // free parts that the queue now holds.
    pbuf_removebyfunc2(
        own, [](void *, void *) { return 1; }, nullptr, PBUF_NOFREE, 1);
    pbuf_free(own);
    qe_free(qe);
  }
  pbuf_free(merged);
  if (n > 0) {
    C_LOG(c, XLOG_DEBUG, "%s: %s put %d held part%s back into the queue\n", __func__, c->name, n,
          n == 1 ? "" : "s");
  }
  return n;
}

}  // extern "C"
