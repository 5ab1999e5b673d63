// TODO(stand-in): queueing of loaded entries and the orphan queue, in their smallest form (see
// connectorqueue.h).
#include "connector/connectorqueue.h"

#include <string_view>

#include "connector/connectortype.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/queuetype.h"

namespace {

mutex_t *orphans_lock = mutex_create();
pbuf_t *orphans = nullptr;  // entries, not owned by the array; guarded by orphans_lock

}  // namespace

extern "C" {

int queues_insert(QE *qe) {
  if (!qe) return 0;
  return queues_insert_on(connector_getbyname(qe_option_get(qe, DORV_KEY_CONNECTOR)), qe);
}

int queues_insert_on(struct connector_s *c, QE *qe) {
  if (!qe) return 0;
  if (c) {
    int n = 0;
    const char *user = qe_option_get2(qe, DORV_KEY_USERNAME, &n);
    kyt::StackVbuf<64> key(user && n > 0 ? std::string_view(user, n) : std::string_view(" "));
    kyt::MutexLock guard(c->queuelock);
    auto queue = static_cast<list_t *>(tree_getvalue(c->queues, key.get()));
    if (!queue) {
      queue = list_create(LISTTYPE_AVL_VOREL, queuecompare,
                          [](void *item) { qe_free0(static_cast<QE *>(item)); });
      tree_setvalue(c->queues, key.get(), queue);
    }
    if (queue) {
      list_insert(queue, qe);
      return 1;
    }
  }
  xlog(XLOG_WARNING, "%s: orphaned id=%s\n", "queues_insert", qe_id_s(qe));
  kyt::MutexLock guard(orphans_lock);
  if (!orphans) orphans = pbuf_create(8, 0, PBUF_NOFREE);
  pbuf_append(orphans, qe);
  return 0;
}

void orphans_flush(int flush) {
  kyt::MutexLock guard(orphans_lock);
  for (int i = 0; i < pbuf_size(orphans); i++) {
    auto qe = static_cast<QE *>(pbuf_getat(orphans, i));
    if (!qe) continue;
    if (flush) qe_db_save(nullptr, qe, nullptr);
    qe_free2(qe, 0);
  }
  pbuf_free_ptr(&orphans);
}

void orphans_foreach(void (*func)(QE *qe, void *arg), void *arg, int) {
  if (!func) return;
  kyt::MutexLock guard(orphans_lock);
  for (int i = 0; i < pbuf_size(orphans); i++) {
    if (auto qe = static_cast<QE *>(pbuf_getat(orphans, i))) func(qe, arg);
  }
}

void connector_reroute_queue(connector_t *c, int) {
  if (!c) return;
  const int64_t now = static_cast<int64_t>(get_timing_secs(nullptr));
  {
    kyt::MutexLock guard(c->reroutelock);
    if (c->last_reroute > 0 && now - c->last_reroute <= 4) return;
    c->last_reroute = now;
  }
  // Taken out under the lock, queued again without it: queues_insert takes a queue lock itself.
  pbuf_t *entries = pbuf_create(16, 0, PBUF_NOFREE);
  {
    kyt::MutexLock guard(c->queuelock);
    tree_foreach(
        c->queues,
        [](void *item, void *arg) {
          auto queue = static_cast<list_t *>(item);
          while (void *qe = list_extractfirst(queue)) pbuf_append(static_cast<pbuf_t *>(arg), qe);
        },
        entries);
  }
  for (int i = 0; i < pbuf_size(entries); i++)
    queues_insert(static_cast<QE *>(pbuf_getat(entries, i)));
  pbuf_free(entries);
}

int orphans_size(void) {
  kyt::MutexLock guard(orphans_lock);
  return pbuf_size(orphans);
}

}  // extern "C"
