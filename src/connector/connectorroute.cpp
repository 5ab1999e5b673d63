// Routing decisions, the loop guard of ROUTE connectors and the route workers.
#include "connector/connectorroute.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include <kyt/memory.h>
#include "connector/connectorcreate.h"
#include "connector/connectorgroup.h"
#include "connector/connectorlog.h"
#include "connector/connectorplugin.h"
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectorresponse.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "connector/driver.h"
#include "connector/proxy.h"
#include "connector/sessionuser.h"
#include "foundation/list.h"
#include "foundation/mutex.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "message/storesettings.h"
#include "plugin/plugin.h"
#include "policy/accesstype.h"
#include "policy/routelisttype.h"

using kyt::connector::name_of;

namespace {

// How long a worker waits for the list before it looks at its stop conditions again.
constexpr int kWorkerWaitMs = 100;

// Instances served by a route worker: a second one is never started for them. An instance leaves
// the set when its worker ends, before its record can be freed.
std::mutex workers_lock;
std::unordered_set<const connectorchild_t *> served;  // guarded by workers_lock

// connector_route2 attaches a user to a pseudo instance for one call. Each call borrows one of
// the connector's own, so calls at once neither see another's user nor wait for each other
// (plug-ins included); the connector keeps as many as ever ran at once.
connectorchild_t *borrow_route_child(connector_t *c) {
  {
    kyt::MutexLock guard(c->routechildlock);
    if (const int n = pbuf_size(c->routechildren); n > 0) {
      auto cc = static_cast<connectorchild_t *>(pbuf_getat(c->routechildren, n - 1));
      pbuf_putat(c->routechildren, n - 1, nullptr);
      return cc;
    }
  }
  return connectorchild_create(c, -1);
}

void return_route_child(connector_t *c, connectorchild_t *cc) {
  kyt::MutexLock guard(c->routechildlock);
  pbuf_append(c->routechildren, cc);
}

const char *name_or_not_found(const connector_t *c) { return c ? c->name : "not found"; }

bool is_dlr(const QE *qe) {
  return qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL) == DORV_MSGTYPE_DLR;
}

std::string option_text(const QE *qe, int key) {
  int len = 0;
  const char *t = qe_option_get2(qe, key, &len);
  return t ? std::string(t, static_cast<size_t>(len)) : std::string();
}

connector_t *resolve(const std::string &name, QE *qe) {
  return connector_get_routing_target(name.c_str(), qe, nullptr);
}

// The first of the four names a delivery report may be routed by, and where it came from.
bool dlr_route_name(connector_t *c, const QE *qe, std::string *name, const char **source) {
  *name = option_text(qe, DORV_KEY_ROUTE);
  *source = "ROUTE on dlr";
  if (!name->empty()) return true;
  if (const char *t = connector_option_get(c, DORV_KEY_ROUTEDLR); t && *t) {
    *name = t;
    *source = "ROUTEDLR on connector";
    return true;
  }
  if (char *t = connector_general_routedlr()) {
    *name = t;
    ovk_free(t);
    *source = "global ROUTEDLR";
    if (!name->empty()) return true;
  }
  *name = option_text(qe, DORV_KEY_ROUTEDLR);
  *source = "ROUTEDLR on dlr";
  return !name->empty();
}

// Copies the logged-in user's route settings into the entry.
void copy_user_settings(connectorchild_t *cc, QE *qe) {
  const kyt::connector::SessionUser &u = kyt::connector::session_user(cc);
  if (!u.logged_in) return;
  if (u.has_route) qe_option_replace(qe, DORV_KEY_AUROUTE, u.route.c_str());
  if (u.has_routelist) qe_option_replace(qe, DORV_KEY_AUROUTELIST, u.routelist.c_str());
  if (u.has_routesat) qe_option_replace(qe, DORV_KEY_ROUTESAT, u.routesat.c_str());
}

void give_id(QE *qe, qeid_t *id) {
  if (!id) return;
  id->i = qe_id_i(qe);
  std::strncpy(id->s, qe_id_s(qe), sizeof id->s - 1);
  id->s[sizeof id->s - 1] = '\0';
}

void route_one(connectorchild_t *cc, QE *qe) {
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s Routing %s\n", "connector_routeworker", name_of(cc), qe_id_s(qe));
  connector_plugin(cc, PLUGIN_BEFORE_ROUTE, qe, nullptr);
  // Queueing stores it again under its target, without the mark.
  qe->flags &= ~QE_FLAG_UNROUTED;
  connector_doroute2(cc, qe, connector_route_eventflags(qe), nullptr);
}

// Whether received entries wait for a route worker: only while a before_route plug-in is
// configured. The list itself stays with the connector once made (threads that read it hold it
// without a lock); a refresh that takes the plug-in away only stops its use.
bool routes_later(connector_t *c) {
  return (connector_getflags(c, 1) & CONNECTOR_FLAG2_BEFORE_ROUTE) != 0;
}

bool worker_should_end(connectorchild_t *cc) {
  connector_t *c = cc->connector;
  return (cc_getflags(cc) & CC_FLAG_TERMINATE) ||
         (connector_getflags(c, 1) & CONNECTOR_FLAG2_REMOVED) ||
         connector_routeworker_shouldstop(c) || !routes_later(c);
}

list_t *unrouted_of(const connector_t *c) {
  return __atomic_load_n(&c->unrouted, __ATOMIC_ACQUIRE);
}

// The connector's list of entries waiting for a route worker, made when missing; never freed
// before the connector. Configuring thread (or start-up).
list_t *ensure_unrouted(connector_t *c) {
  list_t *l = unrouted_of(c);
  if (!l) {
    l = list_create(LISTTYPE_LL, nullptr, connector_unrouted_free);
    __atomic_store_n(&c->unrouted, l, __ATOMIC_RELEASE);
  }
  return l;
}

}  // namespace

extern "C" {

int connector_route_eventflags(const QE *qe) {
  return is_dlr(qe) ? LOGDATA_OK | LOGDATA_DLR : LOGDATA_OK;
}

int connector_doroute(connectorchild_t *cc, QE *qe, int flags, qeid_t *id) {
  if (!qe) return 0;
  connector_t *c = cc ? cc->connector : nullptr;
  list_t *unrouted = c ? unrouted_of(c) : nullptr;
  if (!unrouted || !routes_later(c)) return connector_doroute2(cc, qe, flags, id);
  // The peer is answered with this id; the queueing step keeps an id the entry has.
  qe_db_getid(qe);
  give_id(qe, id);
  if (persistfiles && qe_db_queue_internally() &&
      qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL) != DORV_MSGTYPE_LOGIN) {
    qe->flags |= QE_FLAG_UNROUTED;
    // The peer must not be told the entry is accepted when a crash would lose it.
    if (qe_db_save(c, qe, nullptr) != 0) {
      qe_free(qe);
      return ADDQE_REFUSED;
    }
  }
  {
    // Looked at again under the list's caller lock: a refresh that took the plug-in away drains
    // the list under it, and nothing may join the list after that drain.
    list_lock(unrouted);
    const bool later = routes_later(c);
    if (later) {
      CC_LOG(cc, XLOG_DEBUG2, "%s: %s Queueing %s for routing\n", __func__, name_of(cc),
             qe_id_s(qe));
      list_insertx(unrouted, qe);
    }
    list_unlock(unrouted);
    if (later) return 0;
  }
  // Queueing stores it again under its target, without the mark.
  qe->flags &= ~QE_FLAG_UNROUTED;
  return connector_doroute2(cc, qe, flags, id);
}

int connector_doroute2(connectorchild_t *cc, QE *qe, int flags, qeid_t *id) {
  if (!qe) return 0;
  connector_t *c = cc ? cc->connector : nullptr;
  int err = 0;
  int instance = -1;
  connector_t *target = proxy_nextroutingtarget(cc, qe, &instance, nullptr);
  if (target) {
    const char *routedlr = connector_option_get(c, DORV_KEY_ROUTEDLR);
    if (routedlr && *routedlr && is_dlr(qe)) {
      target = resolve(routedlr, qe);
    } else {
      qe_option_replaceint(qe, DORV_KEY_INSTANCE, instance);
      qe->flags |= QE_FLAG_PROXY;
    }
  } else {
    target = connector_xroute2(cc, qe, 1, &err);
  }
  if (err != 0) {
    qe_free(qe);
    return err;
  }
  if (target && target == c && (connector_caps(c) & CONNECTOR_DRIVER_ROUTER)) {
    CC_LOG(cc, XLOG_ERROR,
           "%s: %s message `%s' routed back to the same connector and is therefore killed to "
           "avoid a loop\n",
           __func__, name_of(cc), qe_id_s(qe));
    connector_terminateqe2(cc, qe, CONNECTOR_EVENT_REJECT, 0, DORV_STATUS_REJECTED, 20, nullptr);
    return 20;
  }
  return connector_routeto(cc, qe, flags, target, id);
}

int connector_routeto(connectorchild_t *cc, QE *qe, int flags, connector_t *target, qeid_t *id) {
  if (!qe) return 0;
  return connector_addqe_and_log(cc, connector_follow_redirect(cc, target, qe), qe, flags, id);
}

connector_t *connector_xroute2(connectorchild_t *cc, QE *qe, int flag, int *err) {
  if (err) *err = 0;
  if (!cc || !qe) return nullptr;
  connector_t *c = cc->connector;
  const char *me = name_of(cc);
  std::string name;

  if (is_dlr(qe)) {
    const char *source = nullptr;
    if (!dlr_route_name(c, qe, &name, &source)) {
      CC_LOG(cc, XLOG_DLR | XLOG_DEBUG, "%s: %s unroutable dlr\n", __func__, me);
      return nullptr;
    }
    CC_LOG(cc, XLOG_DLR | XLOG_DEBUG, "%s: %s dlr routed to %s, %s\n", __func__, me, name.c_str(),
           source);
    return resolve(name, qe);
  }

  // A named source: its target, logged as `how`, remembered for the later parts of a multipart
  // message when `remember`.
  auto by = [&](const std::string &route, const char *how, bool remember) {
    connector_t *target = resolve(route, qe);
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s %s, out=%s\n", "connector_xroute2", me, how,
           name_or_not_found(target));
    if (remember) cmr_add(qe, c, target);
    return target;
  };

  name = option_text(qe, DORV_KEY_THROTTLING_ROUTE);
  if (!name.empty()) return by(name, "routed by throttling", true);

  copy_user_settings(cc, qe);

  // A later part of a multipart message follows its first part; the choice is remembered once.
  bool cmr = false;
  if (connector_t *target = cmr_route(cc, qe)) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s cmr active, out=%s\n", __func__, me, target->name);
    qe_option_replace(qe, DORV_KEY_ROUTE, target->name);
    cmr = true;
  }

  int plugin_err = 0;
  if (char *route = connector_plugin_route(cc, qe, &plugin_err)) {
    name = route;
    ovk_free(route);
    connector_t *target = resolve(name, qe);
    if (target) {
      CC_LOG(cc, XLOG_DEBUG2, "%s: %s plugin routed to %s\n", __func__, me, name.c_str());
    } else {
      CC_LOG(cc, XLOG_WARNING, "%s: %s plugin routed to %s, which doesn't exist\n", __func__, me,
             name.c_str());
    }
    if (!cmr) cmr_add(qe, c, target);
    return target;
  }
  if (plugin_err != 0) {
    CC_LOG(cc, XLOG_WARNING, "%s: %s plugin rejected the message with error code %d\n", __func__,
           me, plugin_err);
    if (err) *err = plugin_err;
    return nullptr;
  }

  name = option_text(qe, DORV_KEY_ROUTE);
  if (!name.empty()) return by(name, "route on message", !cmr);
  name = option_text(qe, DORV_KEY_AUROUTE);
  if (!name.empty()) return by(name, "route for user", true);

  // No list of the connector's own: the routing module's global list.
  routelist_s *list = connector_conf(c)->routelist;
  if (list) CC_LOG(cc, XLOG_DEBUG2, "%s: %s using connector routelist\n", __func__, me);

  name = option_text(qe, DORV_KEY_AUROUTELIST);
  if (!name.empty()) {
    list = routelist_load(nullptr, name.c_str());
    routelist_loadall();
  } else if (flag) {
    if (const char *route = connector_option_get(c, DORV_KEY_ROUTE); route && *route) {
      return by(route, "route for connector", true);
    }
  }
  return routelist_route(cc, list, qe, err);
}

connector_t *connector_xroute(connectorchild_t *cc, QE *qe, int flag) {
  connector_t *target = connector_xroute2(cc, qe, flag, nullptr);
  if (!target || (connector_getflags(target, 1) & CONNECTOR_FLAG2_REMOVED)) return nullptr;
  return connector_follow_redirect(cc, target, qe);
}

connector_t *connector_route2(connector_t *c, QE *qe, int flag) {
  if (!c || !qe) return nullptr;
  connectorchild_t *dummy = borrow_route_child(c);
  accessuser_t *au = accessuser_getau(dummy, qe_option_get(qe, DORV_KEY_USERNAME));
  {
    kyt::MutexLock guard(dummy->userlock);
    dummy->au = au;
    kyt::connector::session_user_changed_locked(dummy);
  }
  connector_t *target = connector_xroute(dummy, qe, flag);
  {
    kyt::MutexLock guard(dummy->userlock);
    dummy->au = nullptr;
    kyt::connector::session_user_changed_locked(dummy);
  }
  accessuser_release(dummy, au);
  return_route_child(c, dummy);
  return target;
}

connectorchild_t *connector_getmyproxycc(connectorchild_t *cc) {
  if (!cc || !cc->proxyinfo) return nullptr;
  connector_t *partner = nullptr;
  int instance = -1;
  int count = 0;
  connectorchild_t *found = nullptr;
  if (proxyinfo_firstpartner(cc->proxyinfo, &partner, &instance, &count) == 0) {
    found = connector_getchild(partner, instance);
  }
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s first proxy partner of %d is %p %s\n", __func__, name_of(cc),
         count, static_cast<void *>(found), found ? name_of(found) : "none");
  return found;
}

int connector_routeworker(void *arg, ovkthread_t *) {
  auto cc = static_cast<connectorchild_t *>(arg);
  connector_t *c = cc->connector;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s Enter\n", __func__, name_of(cc));
  mutex_lock(&connector_startlock);
  mutex_unlock(&connector_startlock);
  connector_routeworker_enter(c);
  list_t *unrouted = unrouted_of(c);
  while (!worker_should_end(cc)) {
    // Holding no lock and no entry: where a refresh pauses the worker.
    connector_routeworker_checkrefresh(c);
    QE *qe = static_cast<QE *>(list_extractfirst(unrouted));
    if (!qe) {
      // A refresh need not wait for a worker that has nothing to do. Unlike a timed extraction,
      // the wait sees the list's wake-up, so a stop is noticed at once.
      connector_routeworker_setidle(c, 1);
      list_timedwait(unrouted, kWorkerWaitMs);
      connector_routeworker_setidle(c, 0);
      continue;
    }
    route_one(cc, qe);
  }
  // Entries were accepted from peers: the last worker out routes what is left.
  while (auto qe = static_cast<QE *>(list_extractfirst(unrouted))) route_one(cc, qe);
  {
    std::lock_guard guard(workers_lock);
    served.erase(cc);
  }
  connector_conf_unpin();
  CC_LOG(cc, XLOG_DEBUG, "%s: %s Exit\n", __func__, name_of(cc));
  connector_routeworker_exit(c);
  return 1;
}

int connector_start_routeworker(connectorchild_t *cc) {
  if (!cc || !cc->connector || !unrouted_of(cc->connector)) return 0;
  if (cc_getflags(cc) & CC_FLAG_TERMINATE) return 0;
  {
    std::lock_guard guard(workers_lock);
    if (!served.insert(cc).second) return 0;
  }
  if (ovkthread_create(connector_routeworker, cc) != 0) {
    std::lock_guard guard(workers_lock);
    served.erase(cc);
    return -1;
  }
  return 0;
}

int connector_start_routeworkers(connector_t *c) {
  if (!c) return 0;
  if (!routes_later(c)) {
    list_t *loaded = unrouted_of(c);
    if (!loaded) return 0;
    // Without workers an entry left on the list would wait forever. The list stays: workers that
    // have not yet seen the change and receivers hold it, and the workers end by themselves.
    pbuf_t *left;
    {
      list_lock(loaded);
      left = list_extractall(
          loaded, [](void *, void *) { return 1; }, nullptr);
      list_unlock(loaded);
    }
    list_wakeup(loaded);
    connectorchild_t *dummy = connector_getdummychild(c);
    for (int i = 0; i < pbuf_size(left); i++) {
      auto qe = static_cast<QE *>(pbuf_getat(left, i));
      if (!qe) continue;
      qe->flags &= ~QE_FLAG_UNROUTED;
      connector_doroute2(dummy, qe, connector_route_eventflags(qe), nullptr);
    }
    pbuf_free(left);
    return 0;
  }
  ensure_unrouted(c);
  pbuf_t *children = connector_get_children(c);
  int rc = 0;
  for (int i = 0; i < pbuf_size(children) && rc == 0; i++) {
    auto cc = static_cast<connectorchild_t *>(pbuf_getat(children, i));
    if (cc) rc = connector_start_routeworker(cc);
  }
  pbuf_free(children);
  return rc;
}

void connector_unrouted_free(void *qe) { qe_free0(static_cast<QE *>(qe)); }

void connector_unrouted_add(connector_t *c, QE *qe) {
  if (!qe) return;
  if (!c) {
    qe_free0(qe);
    return;
  }
  C_LOG(c, XLOG_DEBUG, "%s: %s qe %s waits to be routed\n", __func__, c->name, qe_id_s(qe));
  list_insertx(ensure_unrouted(c), qe);
}

}  // extern "C"
