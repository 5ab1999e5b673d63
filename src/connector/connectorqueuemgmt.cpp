// Queue management: searches by id, query, delete, reschedule, move, the queue listing, the
// replace and modify search, emptying a failed connector, and the orphan queue.
#include "connector/connectorqueuemgmt.h"

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include <kyt/memory.h>
#include "connector/connectorlog.h"
#include "connector/connectormerge.h"
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectorreceive.h"
#include "connector/connectorresponse.h"
#include "connector/connectorroute.h"
#include "connector/connectorsend.h"
#include "connector/connectortype.h"
#include "connector/queue.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "message/storesettings.h"
#include "policy/accesstype.h"

using kyt::connector::name_of;

namespace {

constexpr int kStatusUnknown = 11;  // STATUS of an entry that carries none
constexpr int kNotFound = 7;
constexpr int kUnknownConnector = 5;
constexpr int kDeniedStatus = 10;

std::atomic<int> reroute_guard{4};

bool removed(connector_t *c) { return (connector_getflags(c, 1) & CONNECTOR_FLAG2_REMOVED) != 0; }

bool server_itself(const connectorchild_t *cc) { return !cc || cc->instance < 0; }

// The user logged in on the instance, into `out` (emptied first).
void requester_name(connectorchild_t *cc, vbuf_t *out) {
  vbuf_init(out);
  if (!cc || !cc->userlock) return;
  kyt::MutexLock guard(cc->userlock);
  if (cc->au && cc->username) vbuf_append(out, cc->username);
}

const char *user_or_dash(const vbuf_t &user) { return user.len > 0 ? user.ptr : "-"; }

int status_of(const QE *qe) { return qe_option_getint(qe, DORV_KEY_STATUS, kStatusUnknown); }

// Whether `me` owns the entry, queued on `where` (NULL: the orphan queue): its USERNAME received
// on one of `peers`, or its XUSERNAME received on or queued on one of them.
bool owned(const pbuf_t *peers, const vbuf_t &me, const QE *qe, const connector_t *where) {
  const char *received_on = qe_option_get(qe, DORV_KEY_CONNECTOR);
  const char *name = me.len > 0 ? me.ptr : nullptr;
  return access_owner_match(peers, name, qe_option_get(qe, DORV_KEY_USERNAME), received_on,
                            nullptr) ||
         access_owner_match(peers, name, qe_option_get(qe, DORV_KEY_XUSERNAME), received_on,
                            where ? where->name : nullptr);
}

// ---- Searches over a connector's lists and held parts ----

// Accepts the first entry the search `arg` (isnode_t) matches, and remembers it.
int accept_first_node(void *item, void *arg) {
  auto n = static_cast<isnode_t *>(arg);
  if (n->qe || !connector_isnodeid(static_cast<QE *>(item), n)) return 0;
  n->qe = static_cast<QE *>(item);
  return 1;
}

// The first entry the search accepts, taken out of the connector's lists, else out of the parts
// it holds for merging. The queue locks and `mergelock` are never held together.
QE *extract_one(connector_t *c, isnode_t *n) {
  n->qe = nullptr;
  n->where = c;
  {
    kyt::MutexLock guard(c->queuelock);
    tree_foreach(
        c->queues,
        [](void *item, void *arg) {
          if (static_cast<isnode_t *>(arg)->qe) return;
          list_extractbyfunc(static_cast<list_t *>(item), accept_first_node, arg);
        },
        n);
  }
  if (!n->qe) {
    pbuf_free(connector_merge_extractall(
        c, [](QE *qe, void *arg) { return accept_first_node(qe, arg); }, n));
  }
  if (n->qe) n->target = c;
  return n->qe;
}

// Every entry of the connector that pred(entry, arg) accepts, out of its lists (in queue order),
// then out of its held parts: a new array not owning them.
pbuf_t *extract_all(connector_t *c, list_extract_all_func_t pred, void *arg) {
  pbuf_t *out = pbuf_create(16, 0, PBUF_NOFREE);
  struct Walk {
    pbuf_t *out;
    list_extract_all_func_t pred;
    void *arg;
  } walk{out, pred, arg};
  {
    kyt::MutexLock guard(c->queuelock);
    tree_foreach(
        c->queues,
        [](void *item, void *a) {
          auto w = static_cast<Walk *>(a);
          pbuf_t *got = list_extractall(static_cast<list_t *>(item), w->pred, w->arg);
          for (int i = 0; i < pbuf_size(got); i++) pbuf_append(w->out, pbuf_getat(got, i));
          pbuf_free(got);
        },
        &walk);
  }
  pbuf_t *held = connector_merge_extractall(
      c,
      [](QE *qe, void *a) { return static_cast<Walk *>(a)->pred(qe, static_cast<Walk *>(a)->arg); },
      &walk);
  for (int i = 0; i < pbuf_size(held); i++) pbuf_append(out, pbuf_getat(held, i));
  pbuf_free(held);
  return out;
}

int accept_any(void *, void *) { return 1; }

int accept_node(void *item, void *arg) {
  return connector_isnodeid(static_cast<QE *>(item), static_cast<isnode_t *>(arg));
}

}  // namespace

// ---- The orphan queue's state ----

namespace {

// The orphans' lock: guards `orphans` and every walk over it; orphans_foreach may leave it taken
// for its caller.
mutex_t *orphans_lock = mutex_create();
list_t *orphans = nullptr;  // LISTTYPE_LL in arrival order; guarded by orphans_lock
std::atomic<int> orphanssize{ORPHANS_DEFAULT_SIZE};
int expire_countdown = 0;  // calls of orphans_expire left until it acts; guarded by orphans_lock

// The pseudo instance of orphans whose receiving connector is gone, over a connector record that
// is never registered.
mutex_t *substitute_lock = mutex_create();
connector_t *substitute = nullptr;  // guarded by substitute_lock

// REQUIRES: orphans_lock held.
list_t *orphan_list() {
  if (!orphans) {
    list_register_defaults();
    orphans = list_create(LISTTYPE_LL, nullptr, nullptr);
  }
  return orphans;
}

connectorchild_t *orphans_instance() {
  kyt::MutexLock guard(substitute_lock);
  if (!substitute) {
    list_register_defaults();
    substitute = connector_create(ORPHANS_CONNECTOR_NAME);
    connectorchild_t *cc = substitute->dummychild;
    vbuf_init(&cc->namenobuf);
    vbuf_append(&cc->namenobuf, ORPHANS_INSTANCE_NAME);
    cc->nameno = vbuf_tostring(&cc->namenobuf);
  }
  return substitute->dummychild;
}

// The pseudo instance an orphan is finished or routed on: its receiving connector's, or the
// orphans' one.
connectorchild_t *home_of(const QE *qe) {
  connector_t *in = connector_getbyname(qe_option_get(qe, DORV_KEY_CONNECTOR));
  return in ? in->dummychild : orphans_instance();
}

void finish_each(pbuf_t *entries, connectorchild_t *cc, int event, int status) {
  for (int i = 0; i < pbuf_size(entries); i++) {
    auto qe = static_cast<QE *>(pbuf_getat(entries, i));
    connector_terminateqe2(cc ? cc : home_of(qe), qe, event, 0, status, 0, nullptr);
  }
}

// Takes out, under the orphans' lock, every orphan pred accepts.
pbuf_t *orphans_extractall(list_extract_all_func_t pred, void *arg) {
  kyt::MutexLock guard(orphans_lock);
  return list_extractall(orphan_list(), pred, arg);
}

QE *extract_orphan(isnode_t *n) {
  n->qe = nullptr;
  n->target = nullptr;
  n->where = nullptr;
  return orphans_extract(accept_first_node, n);
}

// Back where it was found: its connector, or the orphan queue; with `save` saved again (on a
// connector with PERSISTFILES), kept all the same when that save fails.
void put_back(connector_t *owner, QE *qe, bool save) {
  if (owner && save) {
    connector_addqe(owner, qe);
  } else if (owner) {
    connector_add_to_user(owner, qe, 0, 0);
  } else if (save) {
    orphan_keep(qe);
  } else {
    orphan_add(qe, 0);
  }
}

}  // namespace

extern "C" {

/* ---- The requester ---- */

int connector_requester_isadmin(connectorchild_t *cc, int perm) {
  if (server_itself(cc)) return 1;
  return perm != 0 && connector_havepermission(cc, perm) ? 1 : 0;
}

void isnode_init(isnode_t *n, connectorchild_t *cc, int perm, const char *id) {
  *n = isnode_t{};
  vbuf_init0(&n->username);
  n->id = id;
  requester_name(cc, &n->username);
  n->isadmin = connector_requester_isadmin(cc, perm);
  if (!server_itself(cc)) n->peers = accessuser_peer_connectors(cc->connector);
}

void isnode_clear(isnode_t *n) {
  if (!n) return;
  vbuf_freeptr(&n->username);
  pbuf_free(n->peers);
  n->peers = nullptr;
}

int connector_isnodeid(QE *qe, isnode_t *n) {
  if (!qe || !n) return 0;
  if (n->id && std::strcmp(qe_id_s(qe), n->id) != 0) return 0;
  if (n->isadmin & 1) return 1;
  if (owned(n->peers, n->username, qe, n->where)) return 1;
  n->dorvstatus = kDeniedStatus;
  return 0;
}

/* ---- Taking entries out by id ---- */

QE *connector_queue_extractid(connectorchild_t *cc, int perm, connector_t *c, const char *id,
                              int *status) {
  isnode_t n;
  isnode_init(&n, cc, perm, id);
  QE *qe = nullptr;
  if (!c) {
    qe = extract_orphan(&n);
    if (qe && status) *status = DORV_STATUS_ORPHANED;
  } else {
    if (!qe_db_queue_internally()) {
      connector_t *owner = nullptr;
      qe = qe_db_extractid(id, &owner);
      n.where = owner ? owner : c;
      if (qe && !connector_isnodeid(qe, &n)) {
        connector_addqe(owner ? owner : c, qe);
        qe = nullptr;
      }
    }
    if (!qe) qe = extract_one(c, &n);
    if (qe && status) *status = status_of(qe);
  }
  if (!qe && status) *status = kNotFound;
  isnode_clear(&n);
  return qe;
}

QE *connector_queue_extractid_anywhere(connectorchild_t *cc, int perm, const char *id, int *status,
                                       connector_t **owner, const char *name) {
  if (owner) *owner = nullptr;
  if (status) *status = kNotFound;
  if (name) {
    connector_t *c = connector_getbyname(name);
    if (!c) {
      if (status) *status = kUnknownConnector;
      return nullptr;
    }
    QE *qe = connector_queue_extractid(cc, perm, c, id, status);
    if (qe && owner) *owner = c;
    return qe;
  }
  QE *found = nullptr;
  pbuf_t *all = connectors_copy();
  for (int i = 0; i < pbuf_size(all) && !found; i++) {
    auto c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (!c || removed(c)) continue;
    found = connector_queue_extractid(cc, perm, c, id, status);
    if (found && owner) *owner = c;
  }
  pbuf_free(all);
  return found;
}

QE *connector_extract(connectorchild_t *cc, int perm, const char *id, int *err, int *status,
                      connector_t **owner, const char *name) {
  if (err) *err = 0;
  if (owner) *owner = nullptr;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s looking for id %s%s%s\n", __func__, name_of(cc), id ? id : "(any)",
         name ? " on connector " : "", name ? name : "");
  int found_status = kNotFound;
  QE *qe = connector_queue_extractid_anywhere(cc, perm, id, &found_status, owner, name);
  if (!qe && found_status == kUnknownConnector) {
    if (err) *err = kUnknownConnector;
  } else if (!qe && !name) {
    qe = connector_queue_extractid(cc, perm, nullptr, id, &found_status);
    if (qe) {
      CC_LOG(cc, XLOG_DEBUG, "%s: %s id %s found as orphan with status %d\n", __func__, name_of(cc),
             qe_id_s(qe), found_status);
    }
  }
  if (status) *status = qe ? found_status : kNotFound;
  return qe;
}

int connector_routelog_owned(connectorchild_t *cc, const char *id, const dorv_oh_t *oh) {
  const char *user = dorv_oh_get(oh, DORV_KEY_XUSERNAME);
  if (!user) user = dorv_oh_get(oh, DORV_KEY_USERNAME);
  if (const char *received_on = dorv_oh_get(oh, DORV_KEY_CONNECTOR)) {
    return access_owns(cc, user, received_on, dorv_oh_get(oh, DORV_KEY_OUTCONNECTOR));
  }
  kyt::Vbuf me;
  requester_name(cc, me.get());
  if (!user || me.str() != user) return 0;
  connector_t *owner = nullptr;
  QE *qe = connector_extract(nullptr, 0, id, nullptr, nullptr, &owner, nullptr);
  if (!qe) return 1;
  isnode_t n;
  isnode_init(&n, cc, 0, id);
  n.where = owner;
  const int mine = connector_isnodeid(qe, &n);
  isnode_clear(&n);
  put_back(owner, qe, 0);
  return mine;
}

QE *connector_getqefromid(connectorchild_t *cc, const char *id) {
  if (!cc || !cc->connector) return nullptr;
  isnode_t n;
  isnode_init(&n, cc, 0, id);
  n.isadmin = 0;  // even the server's own instance asks as the user logged in on it
  QE *qe = extract_one(cc->connector, &n);
  isnode_clear(&n);
  return qe;
}

/* ---- Operations ---- */

int connector_query(connectorchild_t *cc, const char *id, dorv_oh_t *oh) {
  connector_t *owner = nullptr;
  int status = kNotFound;
  QE *qe = connector_extract(cc, ACCESS_PERM_OTHERS, id, nullptr, &status, &owner, nullptr);
  if (!qe) return kNotFound;
  if (oh) {
    dorv_option_addint(oh, DORV_KEY_STATUS, status);
    qe_foreach_option(
        qe,
        [](dorv_option_t *o, void *arg) {
          if (o->key != DORV_KEY_STATUS) {
            dorv_oh_add0(static_cast<dorv_oh_t *>(arg), dorv_option_dup(o));
          }
        },
        oh);
  }
  put_back(owner, qe, false);
  return 0;
}

int connector_delete_message(connectorchild_t *cc, const char *id) {
  connector_t *owner = nullptr;
  QE *qe = connector_extract(cc, ACCESS_PERM_DELETE, id, nullptr, nullptr, &owner, nullptr);
  if (!qe) return kNotFound;
  connector_terminateqe2(owner ? owner->dummychild : home_of(qe), qe, CONNECTOR_EVENT_DELETE, 0,
                         DORV_STATUS_DELETED, 0, nullptr);
  return 0;
}

int connector_deletemessages(connectorchild_t *cc, connector_t *c, int perm) {
  if (!c) return -1;
  isnode_t n;
  isnode_init(&n, cc, perm, nullptr);
  n.where = c;
  pbuf_t *gone = extract_all(c, accept_node, &n);
  CC_LOG(cc, XLOG_INFO, "%s: %s deleting %d messages of %s by user %s\n", __func__, name_of(cc),
         pbuf_size(gone), name_of(c), user_or_dash(n.username));
  isnode_clear(&n);
  finish_each(gone, c->dummychild, CONNECTOR_EVENT_DELETE, DORV_STATUS_DELETED);
  pbuf_free(gone);
  return 0;
}

int ct_reschedule_message(connectorthread_t *ct, const char *id, int delay, const char *name) {
  connectorchild_t *cc = ct ? ct->cc : nullptr;
  connector_t *owner = nullptr;
  QE *qe = connector_extract(cc, ACCESS_PERM_RESCHEDULE, id, nullptr, nullptr, &owner, name);
  if (!qe) return kNotFound;
  // Hold-until times and DELTIME are compared with the system clock by the take.
  const time_t until = xgetsystime() + delay;
  qe->holduntil.tv_sec = until;
  qe->holduntil.tv_usec = 0;
  if (qe->deltime > 0) {
    if (delay <= 0) {
      qe_option_delete(qe, DORV_KEY_DELTIME);
    } else {
      qe_option_replaceint64(qe, DORV_KEY_DELTIME, until);
    }
  }
  CC_LOG(cc, XLOG_DEBUG, "%s: %s qe %s held %d seconds\n", __func__, name_of(cc), qe_id_s(qe),
         delay);
  put_back(owner, qe, true);
  return 0;
}

}  // extern "C"

namespace {

struct MoveArg {
  isnode_t node;
  std::unordered_set<std::string> ids;  // still to move; empty with `all`
  bool all;
};

int accept_move(void *item, void *arg) {
  auto m = static_cast<MoveArg *>(arg);
  auto qe = static_cast<QE *>(item);
  if (!m->all && m->ids.empty()) return 0;
  if (!connector_isnodeid(qe, &m->node)) return 0;
  // Each id moves once, however often the request names it.
  return m->all || m->ids.erase(qe_id_s(qe)) > 0 ? 1 : 0;
}

// The move's one save, for the connector that takes the entry: 1 saved, 0 none needed (an entry
// no store holds, or none kept with PERSISTFILES 0), -1 refused. The entry is handed over only
// after it, and the hand-over saves nothing again: a refused save leaves the entry where it was,
// its record as it was, where a failed save during the hand-over would free it, record and all.
int save_for_move(connector_t *target, QE *qe) {
  if (!target || qe->post_response.hook || (qe->flags & QE_FLAG_NEVER_STORE)) return 0;
  const bool in_memory = qe_db_queue_internally() || qe->instance >= 0;
  if (in_memory && !persistfiles) return 0;
  return qe_db_save(target, qe, nullptr) == 0 ? 1 : -1;
}

}  // namespace

extern "C" {

int connector_movemessages(connectorchild_t *cc, connector_t *from, connector_t *to,
                           const char *const *ids, int nids) {
  if (!from || !to) return 0;
  MoveArg arg;
  isnode_init(&arg.node, cc, ACCESS_PERMS_ADMIN, nullptr);
  for (int i = 0; ids && i < nids; i++) {
    if (ids[i]) arg.ids.insert(ids[i]);
  }
  arg.all = arg.ids.empty();
  pbuf_t *taken = extract_all(from, accept_move, &arg);
  int moved = 0;
  int refused = 0;
  connectorchild_t *mover = cc ? cc : from->dummychild;
  for (int i = 0; i < pbuf_size(taken); i++) {
    auto qe = static_cast<QE *>(pbuf_getat(taken, i));
    cc_remove_qe_from_pending(cc, qe);
    // The destination decided once (its REDIRECT may pick among several): saved for the
    // connector that queues it.
    connector_t *target = connector_follow_redirect(mover, to, qe);
    const int saved = save_for_move(target, qe);
    if (saved < 0) {
      CC_LOG(cc, XLOG_WARNING, "%s: %s %s refused qe %s, kept on %s\n", __func__, name_of(cc),
             name_of(to), qe_id_s(qe), name_of(from));
      connector_add_to_user(from, qe, 0, 0);
      refused++;
    } else if (connector_addqe_and_log(mover, target, qe,
                                       ADDQE_NO_RECEIVE_LOG | (saved > 0 ? ADDQE_SAVED : 0),
                                       nullptr) == ADDQE_QUEUED) {
      moved++;
    } else {
      refused++;
    }
  }
  pbuf_free(taken);
  CC_LOG(cc, XLOG_INFO, "%s: %s messages moved %d by user %s, refused %d\n", __func__, name_of(cc),
         moved, user_or_dash(arg.node.username), refused);
  isnode_clear(&arg.node);
  return moved;
}

}  // extern "C"

namespace {

// One queue listing: the matching rule and, in the hand-over pass, the window.
struct Collect {
  bool isadmin;
  std::string filter;
  pbuf_t *peers;  // the requester's accessuser_peer_connectors (not an administrator's); owned
  const connector_t *where;  // the connector listed; NULL: the orphan queue
  long matches;              // counted so far in this pass
  long skip;                 // matches before the window (hand-over pass)
  bool handing;
  void (*func)(QE *, void *);
  void *arg;
};

bool collect_matches(const Collect &w, const QE *qe) {
  const char *user = qe_option_get(qe, DORV_KEY_USERNAME);
  if (w.isadmin) return w.filter.empty() || (user && w.filter == user);
  const char *received_on = qe_option_get(qe, DORV_KEY_CONNECTOR);
  if (access_owner_match(w.peers, w.filter.c_str(), user, received_on, nullptr)) return true;
  return qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL) == DORV_MSGTYPE_DLR &&
         access_owner_match(w.peers, w.filter.c_str(), qe_option_get(qe, DORV_KEY_XUSERNAME),
                            received_on, w.where ? w.where->name : nullptr);
}

void collect_one(QE *qe, void *arg) {
  auto w = static_cast<Collect *>(arg);
  if (!collect_matches(*w, qe)) return;
  if (w->handing && w->matches >= w->skip) {
    if (w->func) {
      w->func(qe, w->arg);
    } else {
      qe_copy_to_oh(qe, static_cast<dorv_oh_t *>(w->arg));
    }
  }
  w->matches++;
}

int collect_item(void *item, void *arg) {
  collect_one(static_cast<QE *>(item), arg);
  return 0;
}

// One pass over the connector's lists, then its held parts. Each callback runs inside the walk of
// its list (or under `mergelock`), while the entry cannot be taken.
void collect_pass(connector_t *c, Collect *w) {
  {
    kyt::MutexLock guard(c->queuelock);
    tree_foreach(
        c->queues,
        [](void *list, void *a) { list_foreach(static_cast<list_t *>(list), collect_item, a); }, w);
  }
  connector_merge_foreach(c, collect_one, w);
}

void orphans_pass(Collect *w) {
  kyt::MutexLock guard(orphans_lock);
  list_foreach(orphan_list(), collect_item, w);
}

}  // namespace

extern "C" {

int connectorqueue_collect(connectorthread_t *ct, const char *name, const char *user, int maximum,
                           void (*func)(QE *qe, void *arg), void *arg) {
  connectorchild_t *cc = ct ? ct->cc : nullptr;
  connector_t *c = nullptr;
  if (name) {
    c = connector_getbyname(name);
    if (!c) return 0;
  }
  Collect w{};
  w.isadmin = connector_requester_isadmin(cc, ACCESS_PERM_OTHERS) != 0;
  if (w.isadmin) {
    if (user) w.filter = user;
  } else {
    kyt::Vbuf own;
    requester_name(cc, own.get());
    w.filter = own.str();
    w.peers = accessuser_peer_connectors(cc ? cc->connector : nullptr);
  }
  w.where = c;
  w.func = func;
  w.arg = arg;
  // The window is the last `maximum` matches: a counting pass, then a pass that hands over the
  // matches after the first (count - maximum). Entries taken or added in between move the window.
  if (c) {
    collect_pass(c, &w);
  } else {
    orphans_pass(&w);
  }
  const long total = w.matches;
  if (!func && !arg) {
    pbuf_free(w.peers);
    return static_cast<int>(total);
  }
  w.skip = total - (maximum > 0 ? maximum : 0);
  w.matches = 0;
  w.handing = true;
  if (c) {
    collect_pass(c, &w);
  } else {
    orphans_pass(&w);
  }
  CC_LOG(cc, XLOG_DEBUG, "%s: %s %ld matching entries on %s\n", __func__, name_of(cc), total,
         c ? c->name : "the orphan queue");
  pbuf_free(w.peers);
  return static_cast<int>(total);
}

int queue_match(QE *qe, qe_match_t *m) {
  if (!qe || !m) return 0;
  if (qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL) == DORV_MSGTYPE_RAW) return 0;
  const char *idin = qe_option_get(qe, DORV_KEY_MESSAGEIDIN);
  if (idin) {
    if (!m->id || std::strcmp(idin, m->id) != 0) return 0;
  } else if (m->flags & QUEUE_MATCH_NEED_MESSAGEIDIN) {
    return 0;
  }
  const char *dest = qe_option_get(qe, DORV_KEY_DESTADDR);
  if (m->dest && dest && std::strcmp(dest, m->dest) != 0) return 0;
  const char *source = qe_option_get(qe, DORV_KEY_SOURCEADDR);
  if (source) {
    if (m->source && std::strcmp(source, m->source) != 0) return 0;
  } else if (m->flags & QUEUE_MATCH_NEED_SOURCEADDR) {
    return 0;
  }
  return 1;
}

void connector_find_qe(qe_match_t *m) {
  if (!m) return;
  m->qe = nullptr;
  m->target = nullptr;
  auto accept = [](void *item, void *arg) {
    auto m = static_cast<qe_match_t *>(arg);
    if (m->qe || !queue_match(static_cast<QE *>(item), m)) return 0;
    m->qe = static_cast<QE *>(item);
    return 1;
  };
  pbuf_t *all = connectors_copy();
  for (int i = 0; i < pbuf_size(all) && !m->qe; i++) {
    auto c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (!c || removed(c)) continue;
    pbuf_free(extract_all(c, accept, m));
    if (m->qe) m->target = c;
  }
  pbuf_free(all);
  if (!m->qe && m->id) m->qe = qe_db_find(m->id);
}

/* ---- Emptying a failed connector ---- */

void connector_set_reroute_guard(int secs) { reroute_guard = secs < 0 ? 4 : secs; }

connector_t *connector_failover_target(connector_t *c) {
  if (!c) return nullptr;
  connector_t *target = nullptr;
  if (connector_getflags(c, 1) & CONNECTOR_FLAG2_FAILOVER_ALL_TO_SELF) {
    target = c;
  } else {
    const char *name = connector_conf(c)->failover_all;
    if (!name || !*name) return nullptr;
    target = connector_getbyname(name);
    if (!target) {
      C_LOG(c, XLOG_WARNING, "%s: %s has an invalid FAILOVER_ALL value `%s'\n", __func__, c->name,
            name);
      return nullptr;
    }
  }
  const char *redirect = connector_conf(target)->redirect;
  if (redirect && *redirect) return connector_getbyname(redirect);
  return target;
}

void connector_reroute_queue(connector_t *c, int) {
  if (!c) return;
  const int64_t now = kyt::connector::monotonic_secs();
  {
    kyt::MutexLock guard(c->reroutelock);
    if (c->last_reroute > 0 && now - c->last_reroute <= reroute_guard) {
      C_LOG(c, XLOG_DEBUG, "%s: %s leave early, we've recently rerouted\n", __func__, c->name);
      return;
    }
    c->last_reroute = now;
  }
  reroute_arg_t arg{0, c, connector_failover_target(c), nullptr};
  arg.to_reroute = extract_all(c, accept_any, nullptr);
  for (int i = 0; i < pbuf_size(arg.to_reroute); i++) {
    auto qe = static_cast<QE *>(pbuf_getat(arg.to_reroute, i));
    connector_t *target = arg.failoverConnector;
    if (target && target != c) {
      // Taken back by the first usable preferred route once this connector works again.
      bool listed = false;
      for (int j = 0; j < pbuf_size(qe->preferredroute); j++) {
        listed = listed || pbuf_getat(qe->preferredroute, j) == c;
      }
      if (!qe->preferredroute) qe->preferredroute = pbuf_create(4, 0, PBUF_NOFREE);
      if (!listed) pbuf_append(qe->preferredroute, c);
      C_LOG(c, XLOG_DEBUG, "%s: moving message on failed connector %s to %s\n", __func__, c->name,
            target->name);
    } else if (!target) {
      connector_t *in = connector_getbyname(qe_option_get(qe, DORV_KEY_CONNECTOR));
      target = connector_route2(in ? in : orphans_instance()->connector, qe, 1);
    }
    if (target) {
      connector_addqe(target, qe);
    } else {
      C_LOG(c, XLOG_INFO, "%s: %s qe %s has no route, orphaned\n", __func__, c->name, qe_id_s(qe));
      orphan_keep(qe);
    }
  }
  C_LOG(c, XLOG_INFO, "%s: %s rerouted %d messages\n", __func__, c->name,
        pbuf_size(arg.to_reroute));
  pbuf_free(arg.to_reroute);
  qe_db_reroute(c);
}

/* ---- The orphan queue ---- */

void orphans_init(void) {
  {
    kyt::MutexLock guard(orphans_lock);
    orphan_list();
    expire_countdown = 0;
  }
  orphans_instance();
}

void orphans_refresh(struct dynconf3_s *conf) {
  orphanssize = static_cast<int>(dynconf3_get_long_value(conf, CONF_ORPHANSSIZE, 10000));
  xlog(XLOG_DEBUG, "%s: orphans size=%d\n", __func__, orphanssize.load());
}

void orphans_cleanup(void) {
  {
    kyt::MutexLock guard(orphans_lock);
    queue_clear(nullptr, orphans, 0);
    list_destroy(orphans);
    orphans = nullptr;
  }
  kyt::MutexLock guard(substitute_lock);
  connector_free(substitute);
  substitute = nullptr;
}

int orphans_maxsize(void) { return orphanssize; }

int orphans_size(void) {
  kyt::MutexLock guard(orphans_lock);
  return list_size(orphans);
}

int orphan_add(QE *qe, int saveit) {
  if (!qe) return 0;
  if (saveit && qe_db_save(nullptr, qe, nullptr) != 0) return -1;
  pbuf_t *over = nullptr;
  {
    kyt::MutexLock guard(orphans_lock);
    list_t *list = orphan_list();
    list_insertx(list, qe);
    const int most = orphanssize > 0 ? orphanssize.load() : 0;
    while (list_size(list) > most) {
      if (!over) over = pbuf_create(4, 0, PBUF_NOFREE);
      pbuf_append(over, list_extractfirst(list));
    }
  }
  for (int i = 0; i < pbuf_size(over); i++) {
    xlog(XLOG_DEBUG, "%s: orphan queue full, qe %s finished\n", __func__,
         qe_id_s(static_cast<QE *>(pbuf_getat(over, i))));
  }
  finish_each(over, nullptr, CONNECTOR_EVENT_EXPIRE, DORV_STATUS_ORPHANED);
  pbuf_free(over);
  return 0;
}

void orphan_keep(QE *qe) {
  if (orphan_add(qe, 1) == 0) return;
  // What the entry had stored (if anything) stays: better queued without a new copy than lost.
  xlog(XLOG_ERROR, "%s: qe %s could not be saved, orphaned without a stored copy\n", __func__,
       qe_id_s(qe));
  orphan_add(qe, 0);
}

void orphans_expire(void) {
  time_t now = 0;
  long usecs = 0;
  xgettime2(&now, &usecs);
  pbuf_t *expired;
  {
    kyt::MutexLock guard(orphans_lock);
    if (expire_countdown > 0) {
      expire_countdown--;
      return;
    }
    expire_countdown = 10;
    expired = list_extractall(
        orphan_list(),
        [](void *item, void *arg) {
          const time_t at = qe_expire_at(static_cast<QE *>(item));
          return at != 0 && at < *static_cast<time_t *>(arg) ? 1 : 0;
        },
        &now);
  }
  if (pbuf_size(expired) > 0) {
    xlog(XLOG_INFO, "%s: %d orphans expired\n", __func__, pbuf_size(expired));
  }
  finish_each(expired, orphans_instance(), CONNECTOR_EVENT_EXPIRE, DORV_STATUS_EXPIRED);
  pbuf_free(expired);
}

void orphans_reroute(void) {
  // Hold-until times are system-clock times.
  time_t now = xgetsystime();
  pbuf_t *due = orphans_extractall(
      [](void *item, void *arg) {
        return static_cast<QE *>(item)->holduntil.tv_sec > *static_cast<time_t *>(arg) ? 0 : 1;
      },
      &now);
  for (int i = 0; i < pbuf_size(due); i++) {
    auto qe = static_cast<QE *>(pbuf_getat(due, i));
    // An entry that finds no route again comes back through orphan_add.
    connector_doroute2(home_of(qe), qe, ADDQE_NO_RECEIVE_LOG, nullptr);
  }
  pbuf_free(due);
}

int orphans_clear(connectorchild_t *cc) {
  isnode_t n;
  isnode_init(&n, cc, ACCESS_PERMS_ADMIN, nullptr);
  pbuf_t *gone = orphans_extractall(accept_node, &n);
  CC_LOG(cc, XLOG_INFO, "%s: %s deleting %d orphans by user %s\n", __func__, name_of(cc),
         pbuf_size(gone), user_or_dash(n.username));
  isnode_clear(&n);
  finish_each(gone, nullptr, CONNECTOR_EVENT_EXPIRE, DORV_STATUS_ORPHANED);
  pbuf_free(gone);
  return 0;
}

void orphans_flush(int flush) {
  kyt::MutexLock guard(orphans_lock);
  queue_clear(nullptr, orphans, flush);
}

void orphans_foreach(void (*func)(QE *qe, void *arg), void *arg, int unlock) {
  mutex_lock(orphans_lock);
  struct Call {
    void (*func)(QE *, void *);
    void *arg;
  } call{func, arg};
  if (func) {
    list_foreach(
        orphan_list(),
        [](void *item, void *a) {
          auto c = static_cast<Call *>(a);
          c->func(static_cast<QE *>(item), c->arg);
          return 0;
        },
        &call);
  }
  if (unlock) mutex_unlock(orphans_lock);
}

void orphans_unlock(void) { mutex_unlock(orphans_lock); }

QE *orphans_extract(int (*pred)(void *qe, void *arg), void *arg) {
  if (!pred) return nullptr;
  kyt::MutexLock guard(orphans_lock);
  return static_cast<QE *>(list_extractbyfunc(orphan_list(), pred, arg));
}

}  // extern "C"
