// TODO(stand-in): the orphan queue and the emptying of failed connectors in their smallest form
// (see connectorqueue.h).
#include <atomic>
#include <cstring>

#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectorqueuemgmt.h"
#include "connector/connectorroute.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "server/kytd.h"

namespace {

mutex_t *orphans_lock = mutex_create();
pbuf_t *orphans = nullptr;  // entries, not owned by the array; guarded by orphans_lock
std::atomic<int> orphanssize{10000};

// Routes each entry again from its receiving connector: queued on the target, else orphaned
// (saved first with `save_orphans`). Frees the array, not the entries.
void route_again(pbuf_t *entries, int save_orphans) {
  for (int i = 0; i < pbuf_size(entries); i++) {
    auto qe = static_cast<QE *>(pbuf_getat(entries, i));
    if (!qe) continue;
    connector_t *in = connector_getbyname(qe_option_get(qe, DORV_KEY_CONNECTOR));
    if (connector_t *target = connector_route2(in, qe, 1)) {
      connector_add_to_user(target, qe, persistfiles, 0);
    } else {
      orphan_add(qe, save_orphans);
    }
  }
  pbuf_free(entries);
}

}  // namespace

extern "C" {

void orphans_refresh(struct dynconf3_s *conf) {
  orphanssize = static_cast<int>(dynconf3_get_long_value(conf, CONF_ORPHANSSIZE, 10000));
  xlog(XLOG_DEBUG, "%s: orphans size=%d\n", __func__, orphanssize.load());
}

int orphans_maxsize(void) { return orphanssize; }

void orphan_add(QE *qe, int saveit) {
  if (!qe) return;
  if (saveit) qe_db_save(nullptr, qe, nullptr);
  kyt::MutexLock guard(orphans_lock);
  if (!orphans) orphans = pbuf_create(8, 0, PBUF_NOFREE);
  pbuf_append(orphans, qe);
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

void orphans_foreach(void (*func)(QE *qe, void *arg), void *arg, int) {  // first form: always unlocks
  if (!func) return;
  kyt::MutexLock guard(orphans_lock);
  for (int i = 0; i < pbuf_size(orphans); i++) {
    if (auto qe = static_cast<QE *>(pbuf_getat(orphans, i))) func(qe, arg);
  }
}

int orphans_size(void) {
  kyt::MutexLock guard(orphans_lock);
  return pbuf_size(orphans);
}

void orphans_reroute(void) {
  pbuf_t *entries;
  {
    kyt::MutexLock guard(orphans_lock);
    entries = orphans;
    orphans = nullptr;
  }
  // Routed without the lock: a queue add may orphan the entry again, which takes it.
  route_again(entries, 0);
}

void connector_reroute_queue(connector_t *c, int) {
  if (!c) return;
  const int64_t now = kyt::connector::monotonic_secs();
  {
    kyt::MutexLock guard(c->reroutelock);
    if (c->last_reroute > 0 && now - c->last_reroute <= 4) return;
    c->last_reroute = now;
  }
  // Taken out under the lock, queued again without it: an add takes queue locks itself.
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
  route_again(entries, 1);
}

QE *connector_queue_extractid_anywhere(connectorchild_t *, int, const char *id, int *status,
                                       connector_t **owner, const char *) {
  if (owner) *owner = nullptr;
  if (status) *status = 11;
  if (!id || !*id) return nullptr;
  struct Search {
    const char *id;
    QE *found;
  };
  pbuf_t *all = connectors_copy();
  QE *found = nullptr;
  for (int i = 0; i < pbuf_size(all) && !found; i++) {
    auto c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (!c) continue;
    Search s{id, nullptr};
    {
      kyt::MutexLock guard(c->queuelock);
      tree_foreach(
          c->queues,
          [](void *item, void *arg) {
            auto search = static_cast<Search *>(arg);
            auto queue = static_cast<list_t *>(item);
            if (search->found) return;
            list_lock(queue);
            search->found = static_cast<QE *>(list_extractbyfunc(
                queue,
                [](void *qe, void *want) {
                  return strcmp(qe_id_s(static_cast<QE *>(qe)), static_cast<const char *>(want)) ==
                                 0
                             ? 1
                             : 0;
                },
                const_cast<char *>(search->id)));
            list_unlock(queue);
          },
          &s);
    }
    if (s.found) {
      found = s.found;
      if (owner) *owner = c;
    }
  }
  pbuf_free(all);
  return found;
}


// First forms of the operations: nothing found, nothing done.
int connector_requester_isadmin(connectorchild_t *cc, int) { return !cc || cc->instance < 0; }
void isnode_init(isnode_t *n, connectorchild_t *cc, int perm, const char *id) {
  *n = isnode_t{};
  vbuf_init0(&n->username);
  n->id = id;
  n->isadmin = connector_requester_isadmin(cc, perm);
}
void isnode_clear(isnode_t *n) {
  if (n) vbuf_freeptr(&n->username);
}
int connector_isnodeid(QE *, isnode_t *) { return 0; }
QE *connector_queue_extractid(connectorchild_t *, int, connector_t *, const char *, int *) {
  return nullptr;
}
QE *connector_extract(connectorchild_t *, int, const char *, int *err, int *, connector_t **,
                      const char *) {
  if (err) *err = 0;
  return nullptr;
}
QE *connector_getqefromid(connectorchild_t *, const char *) { return nullptr; }
int connector_query(connectorchild_t *, const char *, dorv_oh_t *) { return 7; }
int connector_delete_message(connectorchild_t *, const char *) { return 7; }
int connector_deletemessages(connectorchild_t *, connector_t *c, int) { return c ? 0 : -1; }
int ct_reschedule_message(connectorthread_t *, const char *, int, const char *) { return 7; }
int connector_movemessages(connectorchild_t *, connector_t *, connector_t *, const char *const *,
                           int) {
  return 0;
}
int connectorqueue_collect(connectorthread_t *, const char *, const char *, int,
                           void (*)(QE *, void *), void *) {
  return 0;
}
void connector_find_qe(qe_match_t *m) {
  m->qe = nullptr;
  m->target = nullptr;
}
int queue_match(QE *, qe_match_t *) { return 0; }
void connector_set_reroute_guard(int) {}
connector_t *connector_failover_target(connector_t *) { return nullptr; }
void orphans_init(void) {}
void orphans_cleanup(void) { orphans_flush(0); }
void orphans_expire(void) {}
int orphans_clear(connectorchild_t *) { return 0; }
void orphans_unlock(void) {}
QE *orphans_extract(int (*)(void *, void *), void *) { return nullptr; }

}  // extern "C"
