// Merging of received parts (see merge.h).
#include "policy/merge.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorlog.h"
#include "connector/connectormerge.h"
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectorqueuemgmt.h"
#include "connector/connectorreceive.h"
#include "connector/connectorresponse.h"
#include "connector/connectorroute.h"
#include "connector/connectortype.h"
#include "connector/connectorview.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/strutil.h"
#include "foundation/threadtype.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/ldb.h"
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "policy/accesstype.h"
#include "policy/dlrtype.h"

using kyt::connector::name_of;

namespace {

// The "merge" store: opened by merge_in_init, closed by merge_in_cleanup. No part is taken while
// it is closed: an acknowledged part must survive a restart.
ldb_t *store = nullptr;

// The merge thread's state word (OVKTHREADSTATE_*, stop bit OVKTHREAD_STOP_REQUEST), guarded by
// `state_lock`; it sleeps on `wakeup`.
mutex_t *state_lock = nullptr;
int state = OVKTHREADSTATE_DEAD;
list_t *wakeup = nullptr;

constexpr int kWorkerWaitMs = 1000;

// merge_in_fail_store's countdown; 0: none set.
std::atomic<int> writes_until_failure{0};
// merge_in_set_pause's hook; NULL: none.
std::atomic<void (*)(int)> pause_hook{nullptr};

// True when this write is the one merge_in_fail_store asked to fail (then logged as the store's
// refusal is): the write of `what` and `id`.
bool write_refused(const char *what, std::string_view id) {
  int left = writes_until_failure.load(std::memory_order_relaxed);
  while (left > 0 && !writes_until_failure.compare_exchange_weak(left, left - 1)) {
  }
  if (left != 1) return false;
  xlog(XLOG_ERROR, "%s: could not store %s%.*s: the store refused the write\n", "merge_in_add",
       what, static_cast<int>(id.size()), id.data());
  return true;
}

void pause_at(int point) {
  if (void (*hook)(int) = pause_hook.load()) hook(point);
}

int store_part(connector_t *, QE *qe, const vbuf_t *record) {
  if (write_refused("part ", qe_id_s(qe))) return -1;
  return ldb_update_record3(store, qe_id_s(qe), -1, record->ptr, static_cast<int>(record->len));
}

void forget_copy(const char *id) {
  if (id && *id) ldb_update_record3(store, id, -1, nullptr, 0);
}

// A merged entry being handed on is marked in the store, under a key no part has (part keys are
// entry ids: digits, letters and '-'), so that a restart knows its parts were merged. Marks sort
// before every part. The value: the merged entry's id and its parts' ids, one blank between.
constexpr std::string_view kMarkPrefix = "!merged ";

// The mark's key of a merged entry (an id of at most MERGE_IN_ID_SIZE characters).
struct MarkKey {
  explicit MarkKey(std::string_view merged_id) {
    len = std::snprintf(text, sizeof text, "%.*s%.*s", static_cast<int>(kMarkPrefix.size()),
                        kMarkPrefix.data(), static_cast<int>(merged_id.size()), merged_id.data());
    len = std::min(len, static_cast<int>(sizeof text) - 1);
  }
  char text[64];
  int len;
};

// 0, or -1 when the mark is not written (then a crash before the parts' copies go merges them
// again: the message may go twice, never lost).
int write_mark(const std::string &merged_id, const std::vector<std::string> &part_ids) {
  kyt::StackVbuf<256> value;
  vbuf_append2(value.get(), merged_id.data(), static_cast<int>(merged_id.size()));
  for (const std::string &id : part_ids) {
    vbuf_appendbyte(value.get(), ' ');
    vbuf_append2(value.get(), id.data(), static_cast<int>(id.size()));
  }
  if (write_refused("the mark of merged message ", merged_id)) return -1;
  const MarkKey key(merged_id);
  return ldb_update_record3(store, key.text, key.len, value.data(), value.len());
}

// Deletes the parts' copies and the merged entry's mark (`merged_id` empty: none) in one batch:
// all go or none.
void forget_copies(const std::string &merged_id, const std::vector<std::string> &part_ids) {
  std::vector<ldb_record_t> records;
  records.reserve(part_ids.size() + 1);
  for (const std::string &id : part_ids) {
    if (!id.empty()) records.push_back({id.data(), static_cast<int>(id.size()), nullptr, 0});
  }
  const MarkKey key(merged_id);
  if (!merged_id.empty()) records.push_back({key.text, key.len, nullptr, 0});
  if (records.empty()) return;
  if (write_refused("the copies of ", merged_id.empty() ? part_ids[0] : merged_id)) return;
  ldb_write_records(store, records.data(), static_cast<int>(records.size()));
}

int part_count(const QE *qe) { return qe && qe->udh ? qe->udh->concatmax : 0; }
int part_seq(const QE *qe) { return qe && qe->udh ? qe->udh->concatseq : 0; }

merge_in_qe_and_id_t *part_at(const merge_in_info_t *info, int i) {
  return i < pbuf_size(info->parts)
             ? static_cast<merge_in_qe_and_id_t *>(pbuf_getat(info->parts, i))
             : nullptr;
}

// The merged entry of a complete message; its slots give their entries up to it.
// REQUIRES: merge_in_lock held.
QE *build_merged(connectorchild_t *cc, merge_in_info_t *info) {
  std::vector<QE *> parts(static_cast<size_t>(info->concatmax));
  for (int i = 0; i < info->concatmax; i++) parts[static_cast<size_t>(i)] = part_at(info, i)->qe;
  QE *merged = qe_duplicate(parts[0]);
  qe_set_id(merged, 0, "");
  merged->flags &= ~(QE_FLAG_MERGED_PART | QE_FLAG_MERGING);
  merged->wants_dlr = 0;
  for (int key : {DORV_KEY_ID, DORV_KEY_MESSAGE, DORV_KEY_CONCATSMSREF, DORV_KEY_CONCATSMSSEQ,
                  DORV_KEY_CONCATSMSMAX, DORV_KEY_MESSAGEIDIN, DORV_KEY_ORIGINAL_UDH}) {
    qe_option_delete(merged, key);
  }
  qe_db_getid(merged);
  connector_join_bodies(cc->connector, merged, parts.data(), info->concatmax);
  qe_rare(merged)->merged_parts =
      pbuf_create(info->concatmax, 0, [](void *p) { qe_free(static_cast<QE *>(p)); });
  int wish = 0;
  for (int i = 0; i < info->concatmax; i++) {
    merge_in_qe_and_id_t *part = part_at(info, i);
    QE *qe = part->qe;
    part->qe = nullptr;
    qe->flags |= QE_FLAG_MERGED_PART;
    pbuf_append(qe_merged_parts(merged), qe);
    qe_option_add(merged, DORV_KEY_PART_ID, part->id);
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s qe `%s' gets qe `%s' as part %d\n", "merge_check_parts",
           name_of(cc), qe_id_s(merged), part->id, i + 1);
    wish |= qe->wants_dlr > 0 ? qe->wants_dlr : 0;
  }
  if (wish > 0) {
    merged->wants_dlr = wish;
    qe_option_replaceint(merged, DORV_KEY_DLR, wish);
  } else {
    qe_option_delete(merged, DORV_KEY_DLR);
  }
  if (merged->udh) {
    merged->udh->concatref = -1;
    merged->udh->concatmax = -1;
    merged->udh->concatseq = -1;
  }
  return merged;
}

// A rejected report with the code as its error text for each part the client was answered for.
void reject_parts(connectorchild_t *cc, const std::string &source, const std::string &destination,
                  const std::vector<std::string> &part_ids, int rc) {
  const std::string code = std::to_string(rc);
  for (const std::string &id : part_ids) {
    dlrinfo_t *info = dlrinfo_create();
    info->status = DORV_STATUS_REJECTED;
    vbuf_append(&info->err, code.c_str());
    vbuf_append(&info->part_id, id.c_str());
    dlr_extract_and_send(cc, source.c_str(), destination.c_str(), info, nullptr);
  }
}

// Routes one result of merge_check_parts on the dummy instance, then deletes the stored copies of
// what it was made of. REQUIRES: no merge lock held.
void route_result(connectorchild_t *cc, QE *qe) {
  const char *s = qe_option_get(qe, DORV_KEY_SOURCEADDR);
  const char *d = qe_option_get(qe, DORV_KEY_DESTADDR);
  const std::string source = s ? s : "", destination = d ? d : "";
  const bool wants = qe->wants_dlr > 0;
  const bool merged = pbuf_size(qe_merged_parts(qe)) > 0;
  // The entry may be sent and gone once queued: what is needed afterwards is taken now.
  const std::string merged_id = merged ? qe_id_s(qe) : "";
  std::vector<std::string> part_ids;
  for (int i = 0; i < pbuf_size(qe_merged_parts(qe)); i++) {
    part_ids.emplace_back(qe_id_s(static_cast<QE *>(pbuf_getat(qe_merged_parts(qe), i))));
  }
  if (!merged) part_ids.emplace_back(qe_id_s(qe));
  if (merged) {
    if (write_mark(merged_id, part_ids) != 0) {
      CC_LOG(cc, XLOG_WARNING,
             "%s: %s merged message `%s' goes on unmarked: a crash before its parts' copies go "
             "merges them again\n",
             "merge_connector", name_of(cc), merged_id.c_str());
    }
    pause_at(MERGE_IN_PAUSE_MARKED);
    for (int i = 0; i < pbuf_size(qe_merged_parts(qe)); i++) {
      QE *part = static_cast<QE *>(pbuf_getat(qe_merged_parts(qe), i));
      // The client asked about the part: its record answers whatever becomes of the whole.
      if (part->wants_dlr > 0) dlr_add(cc, part, part->wants_dlr);
    }
  }
  int err = 0;
  connector_t *target = connector_xroute2(cc, qe, 1, &err);
  qeid_t id{};
  int rc = 20;
  if (target) {
    rc = connector_addqe_and_log(cc, target, qe, 0, &id);
  }
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s inserted merged message at %p which got rc %d and id `%s'\n",
         "merge_connector", name_of(cc), static_cast<void *>(qe), rc, target ? id.s : "");
  if (rc == 0 && merged) pause_at(MERGE_IN_PAUSE_QUEUED);
  if (rc != 0 && !target) {
    // Unrouted: each id the client was given hears of the rejection. A part going alone has no
    // record yet (queueing would have registered it).
    if (wants && !merged) dlr_add(cc, qe, qe->wants_dlr);
    if (wants) reject_parts(cc, source, destination, part_ids, rc);
    connector_terminateqe(cc, qe, CONNECTOR_EVENT_REJECT, 0, DORV_STATUS_REJECTED, rc);
  } else if (rc != 0 && wants && merged) {
    // A refused add disposed of the entry already.
    reject_parts(cc, source, destination, part_ids, rc);
  }
  forget_copies(merged_id, part_ids);
}

// Routes the results of finished messages, then frees their infos: only once the results are
// queued may the stored copies go (route_result deletes them). REQUIRES: no merge lock held.
void hand_on(connector_t *c, pbuf_t *results, merge_in_info_t *const *done, int ndone) {
  connectorchild_t *cc = connector_getdummychild(c);
  for (int i = 0; i < pbuf_size(results); i++) {
    route_result(cc, static_cast<QE *>(pbuf_getat(results, i)));
  }
  for (int i = 0; i < ndone; i++) merge_in_info_free(done[i], 0);
}

int compare_keys(const vbuf_t *a, const vbuf_t *b) {
  const size_t n = a->len < b->len ? a->len : b->len;
  if (int r = n ? std::memcmp(a->ptr, b->ptr, n) : 0) return r;
  return a->len < b->len ? -1 : a->len > b->len ? 1 : 0;
}

// The order of `merge_in_entries`: by key, so that a part finds its message by binary search.
int compare_infos(const void *a, const void *b) {
  return compare_keys(&static_cast<const merge_in_info_t *>(a)->key,
                      &static_cast<const merge_in_info_t *>(b)->key);
}

// The info of that key, or NULL. REQUIRES: merge_in_lock held.
merge_in_info_t *find_info(pbuf_t *entries, const vbuf_t *key) {
  // The array is empty until merging first files into it, so it can take its order here.
  entries->func_sort = compare_infos;
  void **begin = entries->ptr, **end = entries->ptr + pbuf_size(entries);
  void **at = std::lower_bound(begin, end, key, [](void *item, const vbuf_t *k) {
    return compare_keys(&static_cast<merge_in_info_t *>(item)->key, k) < 0;
  });
  if (at == end) return nullptr;
  auto info = static_cast<merge_in_info_t *>(*at);
  return compare_keys(&info->key, key) == 0 ? info : nullptr;
}

bool stop_requested() {
  kyt::MutexLock guard(state_lock);
  return (state & OVKTHREAD_STOP_REQUEST) != 0;
}

int merge_worker(void *, ovkthread_t *) {
  while (!stop_requested()) {
    const time_t now = xgetsecs2("merge_worker");
    pbuf_t *all = connectors_copy();
    for (int i = 0; i < pbuf_size(all); i++) {
      auto c = static_cast<connector_t *>(pbuf_getat(all, i));
      if (!(connector_getflags(c, 1) & CONNECTOR_FLAG2_REMOVED)) merge_connector(c, now);
    }
    pbuf_free(all);
    list_timedwait(wakeup, kWorkerWaitMs);
  }
  kyt::MutexLock guard(state_lock);
  state = OVKTHREADSTATE_DEAD;
  return 1;
}

int reload_one(QE *qe, const char *connector, void *arg) {
  auto load = static_cast<merge_load_info_t *>(arg);
  connector_t *c = connector_getbyname(connector);
  if (!c) {
    xlog(XLOG_INFO, "%s: can't find connector `%s'\n", "merge_in_init", connector ? connector : "");
    pbuf_append(load->deathrow, xstrdup(qe_id_s(qe)));
    qe_free(qe);
    return 0;
  }
  // The report wish was decided at intake and stored as DLR; the flag field is not stored.
  qe->wants_dlr = qe_option_getint(qe, DORV_KEY_DLR, 0);
  merge_add_part(connector_getdummychild(c), qe, load->now);
  return 0;
}

// A mark found at start: the merged entry's id and its parts' ids.
struct Mark {
  std::string key;
  std::string merged_id;
  std::vector<std::string> part_ids;
};

// The marks of merged entries whose parts' copies were still there when the program stopped.
// Bounded reading: a mark that does not parse is dropped as one that names no part.
std::vector<Mark> read_marks() {
  std::vector<Mark> marks;
  ldb_foreach(
      store,
      [](const char *key, size_t keylen, const char *value, size_t valuelen, time_t, void *arg) {
        const std::string_view k(key, keylen);
        if (k.substr(0, kMarkPrefix.size()) != kMarkPrefix) return false;  // the parts begin
        Mark m{std::string(k), {}, {}};
        std::string_view v(value, valuelen);
        for (size_t at = 0; at <= v.size();) {
          size_t end = v.find(' ', at);
          if (end == std::string_view::npos) end = v.size();
          const std::string_view id = v.substr(at, end - at);
          if (!id.empty() && id.size() <= MERGE_IN_ID_SIZE) {
            if (m.merged_id.empty()) {
              m.merged_id = id;
            } else {
              m.part_ids.emplace_back(id);
            }
          }
          at = end + 1;
        }
        static_cast<std::vector<Mark> *>(arg)->push_back(std::move(m));
        return true;
      },
      &marks);
  return marks;
}

// Which of `ids` a connector queue (held parts and orphans included) holds: queued entries were
// loaded from the queue-entry store before merging starts.
std::set<std::string> queued_among(const std::set<std::string> &ids) {
  struct Find {
    const std::set<std::string> *ids;
    std::set<std::string> found;
  } find{&ids, {}};
  auto visit = [](QE *qe, void *arg) {
    auto f = static_cast<Find *>(arg);
    if (f->ids->count(qe_id_s(qe))) f->found.insert(qe_id_s(qe));
  };
  pbuf_t *all = connectors_copy();
  for (int i = 0; i < pbuf_size(all); i++) {
    auto c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (c && !(connector_getflags(c, 1) & CONNECTOR_FLAG2_REMOVED)) {
      connectorqueue_collect(nullptr, c->name, nullptr, INT_MAX, visit, &find);
    }
  }
  pbuf_free(all);
  connectorqueue_collect(nullptr, nullptr, nullptr, INT_MAX, visit, &find);
  return find.found;
}

// Settles the marks before the parts are filed again: a merged entry that was queued keeps its
// parts from merging a second time (their copies go with the mark); one that was not leaves them
// to merge again.
void settle_marks() {
  const std::vector<Mark> marks = read_marks();
  if (marks.empty()) return;
  std::set<std::string> ids;
  for (const Mark &m : marks) ids.insert(m.merged_id);
  const std::set<std::string> queued = queued_among(ids);
  for (const Mark &m : marks) {
    std::vector<ldb_record_t> records{{m.key.data(), static_cast<int>(m.key.size()), nullptr, 0}};
    const bool sent = !m.merged_id.empty() && queued.count(m.merged_id);
    if (sent) {
      for (const std::string &id : m.part_ids) {
        records.push_back({id.data(), static_cast<int>(id.size()), nullptr, 0});
      }
    }
    xlog(XLOG_INFO, "%s: merged message `%s' %s\n", "merge_in_init", m.merged_id.c_str(),
         sent ? "was queued before the stop: its parts are not merged again"
              : "was not queued before the stop: its parts merge again");
    ldb_write_records(store, records.data(), static_cast<int>(records.size()));
  }
}

}  // namespace

extern "C" {

void merge_in_qe_and_id_free(merge_in_qe_and_id_t *part, int forget) {
  if (!part) return;
  if (forget) forget_copy(part->id);
  if (part->qe) qe_free(part->qe);
  ovk_free(part);
}

void merge_in_info_free(merge_in_info_t *info, int forget) {
  if (!info) return;
  for (int i = 0; i < pbuf_size(info->parts); i++)
    merge_in_qe_and_id_free(part_at(info, i), forget);
  pbuf_free(info->parts);
  vbuf_freeptr(&info->key);
  ovk_free(info);
}

void merge_in_info_release(void *info) {
  merge_in_info_free(static_cast<merge_in_info_t *>(info), 0);
}

int merge_in_add(struct connectorthread_s *ct, QE *qe, vbuf_t *id) {
  connectorchild_t *cc = ct ? ct->cc : nullptr;
  if (!cc || !qe || !store) return 0;
  const int max = part_count(qe), seq = part_seq(qe);
  if (max <= 1 || seq <= 0 || !(ct->connector_flags[2] & CONNECTOR_FLAG3_MERGE_IN)) return 0;
  // A part outside its announced count would never complete a message: it travels alone.
  if (seq > max) return 0;
  if (qe_db_getid(qe) != 0 || std::strlen(qe_id_s(qe)) > MERGE_IN_ID_SIZE) return 0;
  uuid_t u;
  char idin[37];
  uuid_generate(u);
  uuid_unparse_lower(u, idin);
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s qe `%s' gets idin `%s'\n", __func__, name_of(cc), qe_id_s(qe),
         idin);
  qe_option_replace(qe, DORV_KEY_MESSAGEIDIN, idin);
  qe->wants_dlr = connector_should_create_dlr(cc, qe);
  // Stored before it is charged or answered: a part whose copy is not written is not taken.
  kyt::Vbuf record;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s store message `%s' idin `%s' smscid `%s'\n", __func__,
         name_of(cc), qe_id_s(qe), idin,
         qe_option_get(qe, DORV_KEY_SMSCID) ? qe_option_get(qe, DORV_KEY_SMSCID) : "");
  if (qe_db_pack_and_store(cc->connector, qe, record.get(), store_part) != 0) {
    qe_option_delete(qe, DORV_KEY_MESSAGEIDIN);
    return 0;
  }
  access_charge(cc);
  if (id) {
    vbuf_init(id);
    vbuf_append(id, idin);
  }
  merge_add_part(cc, qe, xgetsecs2(__func__));
  return 1;
}

void merge_add_part(connectorchild_t *cc, QE *qe, time_t now) {
  if (!cc || !qe) return;
  connector_t *c = cc->connector;
  const int max = part_count(qe), slot = part_seq(qe) - 1;
  if (max <= 0 || slot < 0 || slot >= max) {
    // Only a damaged stored copy gets here: what the client was told is accepted goes on alone.
    route_result(connector_getdummychild(c), qe);
    return;
  }
  kyt::Vbuf key;
  connector_build_mergekey(cc, qe, key.get());
  auto part = static_cast<merge_in_qe_and_id_t *>(ovk_calloc(1, sizeof(merge_in_qe_and_id_t)));
  part->qe = qe;
  xstrcopy(part->id, sizeof part->id, qe_id_s(qe));
  merge_in_qe_and_id_t *replaced = nullptr;
  merge_in_info_t *done = nullptr;
  const std::unique_ptr<pbuf_t, void (*)(pbuf_t *)> results(pbuf_create(1, 0, PBUF_NOFREE),
                                                            pbuf_free);
  {
    kyt::MutexLock guard(c->merge_in_lock);
    merge_in_info_t *info = find_info(c->merge_in_entries, key.get());
    if (!info) {
      info = static_cast<merge_in_info_t *>(ovk_calloc(1, sizeof(merge_in_info_t)));
      info->concatmax = max;
      info->expires = now + connector_get_merge_expires();
      vbuf_init0(&info->key);
      vbuf_append2(&info->key, key.data(), key.len());
      info->parts = pbuf_create(max, 0, PBUF_NOFREE);
      pbuf_append(c->merge_in_entries, info);
      CC_LOG(cc, XLOG_DEBUG2, "%s: %s create new entry for key `%s'\n", __func__, name_of(cc),
             vbuf_notnull(&info->key));
    }
    replaced = part_at(info, slot);
    pbuf_putat(info->parts, slot, part);
    // Only this message can have changed: the others are the merge thread's once a second, so a
    // part costs the same however many messages are open.
    if (merge_check_parts(connector_getdummychild(c), info, now, results.get())) {
      pbuf_remove2(c->merge_in_entries, info, PBUF_NOFREE);
      done = info;
    }
  }
  // The later part wins; the earlier copy goes, unless it is the very record just filed.
  if (replaced) merge_in_qe_and_id_free(replaced, std::strcmp(replaced->id, part->id) != 0);
  hand_on(c, results.get(), &done, done ? 1 : 0);
}

int merge_check_parts(connectorchild_t *cc, merge_in_info_t *info, time_t now, pbuf_t *results) {
  bool complete = true;
  for (int i = 0; i < info->concatmax && complete; i++) {
    const merge_in_qe_and_id_t *part = part_at(info, i);
    complete = part && part->qe;
  }
  if (!complete) {
    if (info->expires >= now) return 0;
    for (int i = 0; i < info->concatmax; i++) {
      merge_in_qe_and_id_t *part = part_at(info, i);
      if (!part || !part->qe) continue;
      pbuf_append(results, part->qe);
      part->qe = nullptr;
    }
    return 1;
  }
  pbuf_append(results, build_merged(cc, info));
  return 1;
}

void merge_connector(connector_t *c, time_t now) {
  if (!c || !c->merge_in_lock) return;
  connectorchild_t *cc = connector_getdummychild(c);
  pbuf_t *results = pbuf_create(4, 0, PBUF_NOFREE);
  std::vector<merge_in_info_t *> done;
  {
    kyt::MutexLock guard(c->merge_in_lock);
    for (int i = 0; i < pbuf_size(c->merge_in_entries); i++) {
      auto info = static_cast<merge_in_info_t *>(pbuf_getat(c->merge_in_entries, i));
      if (info && merge_check_parts(cc, info, now, results)) done.push_back(info);
    }
    for (merge_in_info_t *info : done) pbuf_remove2(c->merge_in_entries, info, PBUF_NOFREE);
  }
  hand_on(c, results, done.data(), static_cast<int>(done.size()));
  pbuf_free(results);
}

void merge_in_fail_store(int nth) { writes_until_failure.store(nth > 0 ? nth : 0); }

void merge_in_set_pause(void (*hook)(int point)) { pause_hook.store(hook); }

int merge_in_init(void) {
  store = ldb_open("merge");
  if (!store) return -1;
  settle_marks();
  merge_load_info_t load{xgetsecs2(__func__), pbuf_create(4, 0, ovk_free)};
  struct Walk {
    merge_load_info_t *load;
    time_t created;
  };
  Walk walk{&load, xgetsystime()};
  ldb_foreach(
      store,
      [](const char *key, size_t keylen, const char *value, size_t valuelen, time_t, void *arg) {
        auto w = static_cast<Walk *>(arg);
        if (qe_db_add_from_data(key, static_cast<int>(keylen), value, static_cast<int>(valuelen),
                                w->created, reload_one, w->load, 0) != 0) {
          xlog(XLOG_WARNING, "%s: stored part `%.*s' does not decode, left as it is\n",
               "merge_in_init", static_cast<int>(keylen), key);
        }
        return true;
      },
      &walk);
  for (int i = 0; i < pbuf_size(load.deathrow); i++) {
    forget_copy(static_cast<const char *>(pbuf_getat(load.deathrow, i)));
  }
  pbuf_free(load.deathrow);
  state_lock = mutex_create();
  wakeup = list_create_fast(LISTTYPE_LL, nullptr);
  state = OVKTHREADSTATE_IDLE;
  if (ovkthread_create(merge_worker, nullptr) != 0) {
    state = OVKTHREADSTATE_DEAD;
    return -1;
  }
  return 0;
}

void merge_in_shutdown(void) {
  if (!state_lock) return;
  {
    kyt::MutexLock guard(state_lock);
    if (state == OVKTHREADSTATE_DEAD) return;
  }
  thread_stopone(state_lock, &state, wakeup);
}

void merge_in_cleanup(void) {
  if (wakeup) list_destroy(wakeup);
  wakeup = nullptr;
  if (state_lock) mutex_destroy(state_lock);
  state_lock = nullptr;
  ldb_close(store);
  store = nullptr;
}

}  // extern "C"
