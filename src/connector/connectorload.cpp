// Loading stored queue entries into the connector queues at start, and saving every queued entry
// again.
#include "connector/connectorload.h"

#include <string_view>
#include <vector>

#include "connector/connectorqueue.h"
#include "connector/connectorroute.h"
#include "connector/connectortype.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/tree.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/queuetype.h"

extern "C" int connector_load_one(QE *qe, const char *connector, void *arg) {
  if (!qe) return 0;
  if (qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL) == DORV_MSGTYPE_LOGIN) {
    xlog(XLOG_WARNING, "%s: qe %s has message type login, which should not be restored\n", __func__,
         qe_id_s(qe));
    qe_free(qe);
    return 0;
  }
  if (connector_t *c = connector && *connector ? connector_getbyname(connector) : nullptr) {
    // Accepted from a peer but not yet routed: routed once the connectors start.
    if (qe->flags & QE_FLAG_UNROUTED) {
      connector_unrouted_add(c, qe);
      return 0;
    }
    connector_add_to_user(c, qe, arg ? *static_cast<const int *>(arg) : 0, 0);
    return 0;
  }
  if (connector && *connector) {
    xlog(XLOG_WARNING, "%s: qe %s is orphaned, connector `%s' does not exist\n", __func__,
         qe_id_s(qe), connector);
  } else {
    xlog(XLOG_WARNING, "%s: qe %s is orphaned\n", __func__, qe_id_s(qe));
  }
  qe->flags &= ~QE_FLAG_UNROUTED;  // an orphan is routed again with the others
  orphan_add(qe, 0);
  return 0;
}

extern "C" int connector_load_batch(QE *const *entries, const char *const *names, int n,
                                    void *arg) {
  const bool saveit = arg && *static_cast<const int *>(arg);
  std::vector<QE *> run;  // entries for `target`, in store order
  connector_t *target = nullptr;
  std::string_view target_name;
  auto queue_run = [&] {
    if (!run.empty()) connector_add_many(target, run.data(), static_cast<int>(run.size()));
    run.clear();
  };
  for (int i = 0; i < n; i++) {
    QE *qe = entries[i];
    const char *name = names[i] ? names[i] : "";
    const bool plain =
        qe && !saveit && *name != '\0' && !(qe->flags & QE_FLAG_UNROUTED) && qe->instance < 0 &&
        qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL) != DORV_MSGTYPE_LOGIN;
    if (plain && (!target || target_name != name)) {
      queue_run();
      target = connector_getbyname(name);
      target_name = target ? std::string_view(name) : std::string_view();
    }
    if (!plain || !target) {
      queue_run();
      connector_load_one(qe, name, arg);
      continue;
    }
    run.push_back(qe);
  }
  queue_run();
  return 0;
}

namespace {

struct SaveAll {
  connector_t *connector;
  int result;
};

int save_entry(void *item, void *arg) {
  auto s = static_cast<SaveAll *>(arg);
  const int r = qe_db_save(s->connector, static_cast<QE *>(item), nullptr);
  if (r != 0) s->result = r;
  return 0;
}

void save_queue(void *list, void *arg) {
  auto queue = static_cast<list_t *>(list);
  list_lock(queue);
  list_foreach(queue, save_entry, arg);
  list_unlock(queue);
}

}  // namespace

extern "C" int connector_save_all(void) {
  SaveAll s{nullptr, 0};
  pbuf_t *all = connectors_copy();
  for (int i = 0; i < pbuf_size(all); i++) {
    auto c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (!c) continue;
    bool removed;
    {
      kyt::MutexLock flags(c->flaglock);
      removed = c->flags2 & CONNECTOR_FLAG2_REMOVED;
    }
    if (removed) continue;
    s.connector = c;
    {
      kyt::MutexLock queues(c->queuelock);
      tree_foreach(c->queues, save_queue, &s);
    }
    // Entries taken in but not yet routed are stored under this connector too: a store started
    // afresh from what is held in memory would lose them otherwise.
    if (list_t *unrouted = __atomic_load_n(&c->unrouted, __ATOMIC_ACQUIRE))
      save_queue(unrouted, &s);
  }
  pbuf_free(all);
  return s.result;
}
