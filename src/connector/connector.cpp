// The connector and instance records, the registry by name, instance bookkeeping, states and
// thread contexts.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorcontrol.h"
#include "connector/connectorlog.h"
#include "connector/connectormerge.h"
#include "connector/connectorpriv.h"
#include "connector/connectorsend.h"
#include "connector/connectorsplit.h"
#include "connector/connectortype.h"
#include "connector/csm.h"
#include "connector/driver.h"
#include "connector/protodriver.h"
#include "connector/proxy.h"
#include "connector/qstats.h"
#include "connector/sessionuser.h"
#include "foundation/log.h"
#include "foundation/refcount.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "plugin/plugintype.h"
#include "policy/accesstype.h"
#include "policy/merge.h"
#include "policy/routelisttype.h"
#include "policy/throttling.h"

pbuf_t *connectors = nullptr;

// Sessions per user and remote IP (kytuser_sessions_t per user).
struct kytuser_sessionmap_s {
  std::map<std::string, std::map<std::string, kytuser_ips_t, std::less<>>, std::less<>> users;
};

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kSpareOps = 0;  // every record freed at once: a use after free stays visible
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kSpareOps = 0;
#else
constexpr int kSpareOps = 16;
#endif
#else
constexpr int kSpareOps = 16;
#endif

// A few freed operation records kept by each thread for its next ones: a session thread writes
// one per PDU and frees it once written. Records freed by another thread than the one that made
// them simply join that thread's spares. Lives as long as the thread; no lock.
class SpareOps {
 public:
  SpareOps() = default;
  SpareOps(const SpareOps &) = delete;
  SpareOps &operator=(const SpareOps &) = delete;
  ~SpareOps() {
    gone_ = true;  // a record freed by a later thread-exit destructor is freed for good
    while (count_ > 0) ovk_free(ops_[--count_]);
  }
  oppending_t *take() { return count_ > 0 ? ops_[--count_] : nullptr; }
  bool keep(oppending_t *op) {
    if (gone_ || count_ >= kMax) return false;
    ops_[count_++] = op;
    return true;
  }

 private:
  static constexpr int kMax = kSpareOps > 0 ? kSpareOps : 1;
  bool gone_ = kSpareOps == 0;
  oppending_t *ops_[kMax] = {};
  int count_ = 0;
};
thread_local SpareOps spare_ops;

// Guards `connectors` and the publication of the name index below; a leaf, but for the index's
// own reference locks. The registry only grows until exit.
mutex_t registry_lock = {PTHREAD_MUTEX_INITIALIZER};

// The names, and the index of them that lookups read without the registry lock: every thread
// routing or reporting a message looks connectors up by name several times, and the one lock of
// the whole registry was a meeting point of all of them. `names` follows every addition under the
// registry lock. A published index is an immutable copy of it; a change of the registry (an
// addition, the clear) moves `registry_generation`, after which lookups go to `names` under the
// lock until as many of them as there are names were made, and only then is the next copy
// published: a configuration pass that adds a connector between lookups builds no copy per
// connector. A thread keeps a reference to the index it last used and checks the generation at
// each lookup, so an index goes once no thread uses it.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameIndex = std::unordered_map<std::string, connector_t *, NameHash, std::equal_to<>>;
// Under registry_lock; a later connector of a name takes it over. Made on first use and never
// destroyed: programs register and clear connectors from static constructors and exit handlers.
NameIndex &names() {
  static auto *all = new NameIndex;
  return *all;
}
std::atomic<uint64_t> registry_generation{1};
uint64_t index_generation = 0;       // that of the published index; under registry_lock
size_t lookups_since_change = 0;     // under registry_lock
refcounter_t *name_index = nullptr;  // created once, under registry_lock; lives until exit

struct IndexPin {
  uint64_t generation = 0;
  refobj_t *ref = nullptr;
  const NameIndex *index = nullptr;
  ~IndexPin() { refobj_release(ref); }
};
thread_local IndexPin index_pin;

void free_name_index(void *index) { delete static_cast<NameIndex *>(index); }

connector_t *find_name(const NameIndex &index, std::string_view name) {
  const auto found = index.find(name);
  return found == index.end() ? nullptr : found->second;
}

// The connector of that name (not empty), from this thread's index while the registry is
// unchanged.
connector_t *lookup_name(std::string_view name) {
  const uint64_t generation = registry_generation.load(std::memory_order_acquire);
  if (index_pin.ref && index_pin.generation == generation) return find_name(*index_pin.index, name);
  refobj_release(index_pin.ref);
  index_pin = IndexPin{};
  kyt::MutexLock guard(&registry_lock);
  const uint64_t now = registry_generation.load(std::memory_order_relaxed);
  if (!name_index || index_generation != now) {
    if (++lookups_since_change <= names().size()) return find_name(names(), name);
    auto index = new NameIndex(names());
    if (!name_index) {
      name_index = refcounter_create(index, free_name_index);
    } else {
      refcounter_set(name_index, index, free_name_index);
    }
    index_generation = now;
  }
  void *object = nullptr;
  index_pin.ref = refcounter_get(name_index, &object);
  index_pin.index = static_cast<const NameIndex *>(object);
  index_pin.generation = now;
  return find_name(*index_pin.index, name);
}

// A change of the registry. REQUIRES: registry_lock held.
void registry_changed() {
  lookups_since_change = 0;
  registry_generation.fetch_add(1, std::memory_order_release);
}
std::atomic<uint64_t> next_serial{1};

// Instance handles (cc_handle, cc_pin): every live record by its handle, with its pins. A record
// marked going takes no new pins; its destruction waits until the last pin is gone.
struct Handles {
  struct Pinned {
    connectorchild_t *cc;
    int pins;
    bool going;
  };
  std::mutex lock;  // a leaf
  std::condition_variable unpinned;
  std::unordered_map<uint64_t, Pinned> records;
  uint64_t next = 1;
};

// Never destroyed: threads may pin and unpin while the process exits.
Handles &handles() {
  static Handles *h = new Handles;
  return *h;
}

uint64_t handle_add(connectorchild_t *cc) {
  Handles &h = handles();
  std::lock_guard<std::mutex> guard(h.lock);
  const uint64_t handle = h.next++;
  h.records.emplace(handle, Handles::Pinned{cc, 0, false});
  return handle;
}

// The record takes no new pins; returns once the last one is gone. A record already forgotten is
// ignored.
void handle_forget(connectorchild_t *cc) {
  Handles &h = handles();
  std::unique_lock<std::mutex> guard(h.lock);
  auto it = h.records.find(cc->handle);
  if (it == h.records.end()) return;
  it->second.going = true;
  h.unpinned.wait(guard, [&] { return it->second.pins == 0; });
  h.records.erase(it);
}

// Every record of the connector, slotted, retired and the pseudo instance: no handle of them is
// pinned once this returns.
void forget_children(connector_t *c) {
  std::vector<connectorchild_t *> records;
  if (c->dummychild) records.push_back(c->dummychild);
  for (int i = 0; i < pbuf_size(c->routechildren); i++) {
    records.push_back(static_cast<connectorchild_t *>(pbuf_getat(c->routechildren, i)));
  }
  {
    kyt::MutexLock guard(c->childlock);
    for (pbuf_t *list : {c->children, c->deathrow}) {
      for (int i = 0; i < pbuf_size(list); i++) {
        if (auto cc = static_cast<connectorchild_t *>(pbuf_getat(list, i))) records.push_back(cc);
      }
    }
  }
  for (connectorchild_t *cc : records) handle_forget(cc);
}

void free_qe(void *item) { qe_free0(static_cast<QE *>(item)); }
void free_connector(void *item) { connector_free(static_cast<connector_t *>(item)); }
void destroy_child(void *item) { connectorchild_destroy(static_cast<connectorchild_t *>(item)); }

std::string_view trimmed(const char *name) {
  std::string_view n(name);
  while (!n.empty() && n.back() == ' ') n.remove_suffix(1);
  return n;
}

bool removed(connector_t *c) { return (connector_getflags(c, 1) & CONNECTOR_FLAG2_REMOVED) != 0; }

char *dup_or_null(const char *s) { return s ? xstrdup(s) : nullptr; }

// Adds `delta` to the session count of the instance's user and IP: an added session creates the
// records, a removed one only changes a count that exists.
void change_sessions(connectorchild_t *cc, int delta, const char *func) {
  connector_t *c = cc ? cc->connector : nullptr;
  if (!c) return;
  kyt::MutexLock user(cc->userlock);
  if (!cc->username) return;
  const char *ip = cc->remoteip ? cc->remoteip : "";
  int count;
  {
    kyt::MutexLock guard(c->sessions_lock);
    auto &users = c->sessions->users;
    auto u = users.find(std::string_view(cc->username));
    if (u == users.end()) {
      if (delta < 0) return;
      u = users.emplace(cc->username, decltype(u->second){}).first;
    }
    auto i = u->second.find(std::string_view(ip));
    if (i == u->second.end()) {
      if (delta < 0) return;
      i = u->second.emplace(ip, kytuser_ips_t{0}).first;
    }
    count = i->second.count += delta;
  }
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s user `%s' IP `%s' gets new session count %d\n", func,
         kyt::connector::name_of(cc), cc->username, ip, count);
}

}  // namespace

namespace kyt::connector {

int logcheck_cc(const void *cc, int flags) {
  return connectorchild_logcheck(static_cast<const connectorchild_t *>(cc), flags);
}

int logcheck_c(const void *c, int flags) {
  return connector_logcheck(static_cast<const connector_t *>(c), flags);
}

int64_t monotonic_secs() { return static_cast<int64_t>(get_timing_secs(nullptr)); }

}  // namespace kyt::connector

using kyt::connector::name_of;

extern "C" {

void connector_init(void) {
  // The rotation participant takes the registry lock under the manager's lock: never called
  // under it.
  connector_log_init();
}

/* ---- Records ---- */

connector_t *connector_create(const char *name) {
  auto c = static_cast<connector_t *>(ovk_calloc(1, sizeof(connector_t)));
  c->loglevel = log_get_cc_loglevel();
  c->dlr_loglevel = log_get_dlr_loglevel();
  c->name = xstrdup(name ? name : "");
  c->queue = list_create(LISTTYPE_AVL_VOREL, queuecompare, free_qe);
  c->childlock = mutex_create();
  c->flaglock = mutex_create();
  c->lock = mutex_create();
  c->mergelock = mutex_create();
  c->queuelock = mutex_create();
  c->queuesizelock = mutex_create();
  c->registerlock = mutex_create();
  c->reroutelock = mutex_create();
  c->retry_offset_lock = mutex_create();
  c->expire_at_lock = mutex_create();
  c->merge_in_lock = mutex_create();
  c->sessions_lock = mutex_create();
  c->log_lock = mutex_create();
  c->routechildlock = mutex_create();
  c->routechildren = pbuf_create(4, 0, PBUF_NOFREE);
  c->qstats = qstats_create();
  c->parts = tree_create(qe_mergeinfo_free_with_parts);
  c->queues = tree_create(PBUF_NOFREE);
  c->merge_in_entries = pbuf_create(10, 0, merge_in_info_release);
  c->sessions = new kytuser_sessionmap_s;
  c->rotate_params = static_cast<rotate_params_t *>(ovk_calloc(1, sizeof(rotate_params_t)));
  c->serial = next_serial.fetch_add(1);
  c->routeworkers.cond = ovkcond_create();
  c->conf = refcounter_create(connectorconf_create(c), kyt::connector::conf_free_item);
  c->dummychild = connectorchild_create(c, -1);
  C_LOG(c, XLOG_DEBUG2, "%s: %s queue at %p\n", __func__, c->name, static_cast<void *>(c->queue));
  return c;
}

void connector_add(connector_t *c) {
  if (!c) return;
  kyt::MutexLock guard(&registry_lock);
  if (!connectors) connectors = pbuf_create(16, 0, free_connector);
  for (int i = 0; i < pbuf_size(connectors); i++) {
    if (pbuf_getat(connectors, i) == c) return;
  }
  pbuf_append(connectors, c);
  if (c->name && *c->name) names()[c->name] = c;
  registry_changed();
}

void connector_clear(connector_t *c, int everything) {
  if (!c) return;
  C_LOG(c, XLOG_DEBUG, "%s: %s enter\n", __func__, c->name);
  if (!everything) {
    // The connector lives on and its threads read the published configuration meanwhile: the
    // empty one is the caller's draft until it publishes it.
    connector_conf_begin(c);
    return;
  }
  kyt::connector::conf_replace(c, connectorconf_create(c));
  {
    kyt::MutexLock guard(c->childlock);
    const int n = pbuf_size(c->children);
    if (n > 0) {
      C_LOG(c, XLOG_DEBUG2, "%s: %s clear plugin_info for %d children\n", __func__, c->name, n);
    }
    for (int i = 0; i < n; i++) {
      if (auto cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, i))) {
        http_plugin_info_free(cc);
      }
    }
  }
  accessuserholder_free(c->auh);
  c->auh = nullptr;
  ovk_free_ptr(&c->name);
  qstats_free(c->qstats);
  c->qstats = nullptr;
  for (mutex_t **m : {&c->flaglock, &c->lock, &c->mergelock, &c->queuelock, &c->queuesizelock,
                      &c->registerlock, &c->reroutelock, &c->retry_offset_lock, &c->expire_at_lock,
                      &c->sessions_lock, &c->log_lock, &c->merge_in_lock, &c->routechildlock}) {
    mutex_destroy(*m);
    *m = nullptr;
  }
  list_destroy(c->queue);
  c->queue = nullptr;
  // Entries still queued go with their lists, unsaved: the shutdown saved them when it should.
  tree_foreach(
      c->queues, [](void *list, void *) { list_destroy(static_cast<list_t *>(list)); }, nullptr);
  tree_free(c->queues);
  c->queues = nullptr;
  pbuf_free_ptr(&c->urlhandlers);
  pbuf_free_ptr(&c->merge_in_entries);
}

void connector_free(connector_t *c) {
  if (!c) return;
  // A thread answering on one of its instances may still use the connector: it finishes first.
  forget_children(c);
  connector_conf_discard(c);
  connector_clear(c, 1);
  kyt::connector::conf_forget(c);
  refcounter_free(c->conf);
  connectorchild_destroy(c->dummychild);
  for (int i = 0; i < pbuf_size(c->routechildren); i++) {
    connectorchild_destroy(static_cast<connectorchild_t *>(pbuf_getat(c->routechildren, i)));
  }
  pbuf_free(c->routechildren);
  // Records still in their slots belong to threads that never ran (or ended): deathrow frees all.
  for (int i = 0; i < pbuf_size(c->children); i++) {
    if (void *cc = pbuf_getat(c->children, i)) {
      if (!c->deathrow) c->deathrow = pbuf_create(8, 0, destroy_child);
      pbuf_append(c->deathrow, cc);
    }
  }
  pbuf_free(c->children);
  pbuf_free(c->deathrow);
  for (int i = 0; i < c->fd.nfd; i++) close(c->fd.fds[i]);
  fdinfo_clear(&c->fd);
  ovk_free(c->listening_on);
  list_destroy(c->unrouted);
  tree_free(c->parts);
  mutex_destroy(c->childlock);
  ovkcond_free(c->routeworkers.cond);
  delete c->sessions;
  ovk_free(c->rotate_params);
  ovk_free(c);
}

void connector_clear_replacements(list_t *list) {
  while (auto r = static_cast<replace_t *>(list_extractfirst(list))) replace_destroy(r);
}

replace_t *replace_create(void) {
  auto r = static_cast<replace_t *>(ovk_calloc(1, sizeof(replace_t)));
  vbuf_init0(&r->oldstr);
  vbuf_init0(&r->newstr);
  return r;
}

void replace_destroy(replace_t *r) {
  if (!r) return;
  vbuf_freeptr(&r->oldstr);
  vbuf_freeptr(&r->newstr);
  ovk_free(r);
}

void proxyentry_free(proxyentry_t *entry) {
  if (!entry) return;
  ovk_free(entry->name);
  ovk_free(entry);
}

void proxy_clear(proxyconfig_t *proxies) {
  if (!proxies) return;
  pbuf_free(proxies->entries);
  mutex_destroy(proxies->lock);
  ovk_free(proxies);
}

void connectors_clear(void) {
  connector_log_shutdown();
  pbuf_t *all = connectors_copy();
  std::vector<connector_t *> left;
  if (all) left = kyt::connector::stop_all_threads(all);
  pbuf_free(all);
  pbuf_t *owned;
  {
    kyt::MutexLock guard(&registry_lock);
    owned = connectors;
    connectors = nullptr;
    names().clear();
    registry_changed();
  }
  if (!owned) return;
  // A connector whose threads did not end stays allocated: they may still use it.
  owned->func_free = PBUF_NOFREE;
  for (int i = 0; i < pbuf_size(owned); i++) {
    auto c = static_cast<connector_t *>(pbuf_getat(owned, i));
    if (std::find(left.begin(), left.end(), c) == left.end()) connector_free(c);
  }
  pbuf_free(owned);
}

/* ---- Registry ---- */

connector_t *connector_getbyname2(const char *name, int find_removed) {
  if (!name) return nullptr;
  const std::string_view n = trimmed(name);
  if (n.empty()) return nullptr;
  connector_t *c = lookup_name(n);
  if (!c || (!find_removed && removed(c))) return nullptr;
  return c;
}

connector_t *connector_getbyname(const char *name) { return connector_getbyname2(name, 0); }

const char *connector_name(const connector_t *c) { return c ? c->name : nullptr; }

int connector_order_by_name(const void *a, const void *b) {
  auto ca = *static_cast<connector_t *const *>(a);
  auto cb = *static_cast<connector_t *const *>(b);
  return std::string_view(name_of(ca)).compare(name_of(cb));
}

pbuf_t *connectors_copy(void) {
  kyt::MutexLock guard(&registry_lock);
  if (pbuf_size(connectors) == 0) return nullptr;
  pbuf_t *copy = pbuf_create(pbuf_size(connectors), 0, PBUF_NOFREE);
  pbuf_appendall(copy, connectors);
  return copy;
}

connector_t *connector_follow_redirect(connectorchild_t *cc, connector_t *target, QE *qe) {
  if (!target) return nullptr;
  const connectorconf_t *cf = connector_conf(target);
  if (cf->redirect && *cf->redirect) {
    if (connector_t *to = connector_getbyname(cf->redirect)) {
      CC_LOG(cc, XLOG_DEBUG, "%s: %s redirected qe `%s' from %s to %s\n", __func__, name_of(cc),
             qe_id_s(qe), target->name, to->name);
      return to;
    }
  }
  if (!cf->redirect_routelist) return target;
  int err = 0;
  connector_t *to = routelist_route(cc, cf->redirect_routelist, qe, &err);
  return to ? to : target;
}

void connector_foreach(void (*func)(connectorchild_t *cc, void *arg), void *arg) {
  if (!func) return;
  pbuf_t *all = connectors_copy();
  for (int i = 0; i < pbuf_size(all); i++) {
    auto c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (removed(c)) continue;
    kyt::MutexLock guard(c->childlock);
    for (int j = 0; j < pbuf_size(c->children); j++) {
      if (auto cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, j))) func(cc, arg);
    }
  }
  pbuf_free(all);
}

pbuf_t *connector_get_children(connector_t *c) {
  if (!c) return nullptr;
  kyt::MutexLock guard(c->childlock);
  pbuf_t *copy = pbuf_create(pbuf_size(c->children) + 1, 0, PBUF_NOFREE);
  for (int i = 0; i < pbuf_size(c->children); i++) {
    if (void *cc = pbuf_getat(c->children, i)) pbuf_append(copy, cc);
  }
  return copy;
}

connectorchild_t *connector_getchild(connector_t *c, int number) {
  if (!c) return nullptr;
  kyt::MutexLock guard(c->childlock);
  return static_cast<connectorchild_t *>(pbuf_getat(c->children, number));
}

connectorchild_t *connector_getdummychild(connector_t *c) { return c ? c->dummychild : nullptr; }

const connectorinfo_t *connectorchild_getinfo(const connectorchild_t *cc) {
  return cc ? cc->info : nullptr;
}

/* ---- Instances ---- */

connectorchild_t *connector_createchild(connector_t *c) {
  if (!c) return nullptr;
  connectorchild_t *cc;
  {
    kyt::MutexLock guard(c->childlock);
    if (!c->children) c->children = pbuf_create(8, 0, PBUF_NOFREE);
    if (!c->deathrow) c->deathrow = pbuf_create(8, 0, destroy_child);
    int slot = 0;
    while (slot < pbuf_size(c->children) && pbuf_getat(c->children, slot)) slot++;
    C_LOG(c, XLOG_DEBUG2, "%s: %s Creating child %d\n", __func__, c->name, slot);
    cc = connectorchild_create(c, slot);
    cc->threadstate = OVKTHREADSTATE_IDLE;
    pbuf_putat(c->children, slot, cc);
    c->current_instances++;
  }
  cc->info = connectorinfo_create(cc);
  cc_clear_error(cc);
  return cc;
}

void connectorchild_setthread(connectorchild_t *cc, ovkthread_t *self) {
  connector_t *c = cc ? cc->connector : nullptr;
  if (!c) return;
  kyt::MutexLock guard(c->childlock);
  cc->thread = self;
}

void connector_retirechild(connectorchild_t *cc) {
  connector_t *c = cc ? cc->connector : nullptr;
  if (!c) return;
  {
    // Entries bound to this instance can now only be failed by the expiry sweep, whatever their
    // validity: the next sweep must not skip the connector.
    kyt::MutexLock guard(c->expire_at_lock);
    c->expire_at = 0;
  }
  kyt::MutexLock guard(c->childlock);
  cc->thread = nullptr;
  int left = 0;
  for (int i = 0; i < pbuf_size(c->children); i++) {
    void *item = pbuf_getat(c->children, i);
    if (item == cc) {
      pbuf_clearat(c->children, i);
    } else if (item) {
      left++;
    }
  }
  c->current_instances = left;
  if (!c->deathrow) c->deathrow = pbuf_create(8, 0, destroy_child);
  pbuf_append(c->deathrow, cc);
}

connectorchild_t *connectorchild_create(connector_t *c, int number) {
  auto cc = static_cast<connectorchild_t *>(ovk_calloc(1, sizeof(connectorchild_t)));
  cc->FD = fd_create();
  cc->opssent = pbuf_create(10, 0, PBUF_NOFREE);
  cc->pending_messages = pbuf_create(10, 0, PBUF_NOFREE);
  cc->pending_replies = pbuf_create(10, 0, PBUF_NOFREE);
  for (mutex_t **m :
       {&cc->opssent_lock, &cc->pending_messages_lock, &cc->pending_replies_lock, &cc->readerlock,
        &cc->refreshlock, &cc->threadlock, &cc->userlock, &cc->writelock}) {
    *m = mutex_create();
  }
  cc->proxyinfo = proxyinfo_create();
  cc->qstats = qstats_create();
  cc->cond = ovkcond_create();
  cc->refreshcond = ovkcond_create();
  cc->bindtype = -1;
  // A new thread context (generation 0) copies the name at its first refresh.
  cc->username_generation = kyt::connector::session_user_generation();
  cc->instance = number;
  cc->connector = c;
  cc->lastlevel = -1;
  vbuf_init0(&cc->inaddr.name);
  vbuf_init0(&cc->remoteaddr.name);
  vbuf_init0(&cc->namenobuf);
  vbuf_init0(&cc->parked);
  if (c) {
    const connectorconf_t *cf = connector_conf(c);
    if (cf->proxies) proxyinfo_setflags(cc->proxyinfo, cf->proxies->flags & (0x8 | 0x10));
    cc->trn.store(cf->first_trn, std::memory_order_relaxed);
    if (cf->error_limit_interval > 0 && cf->error_limit_maxcount > 0) {
      C_LOG(c, XLOG_DEBUG2, "%s: %s error limit interval %d maxcount %d\n", __func__, c->name,
            cf->error_limit_interval, cf->error_limit_maxcount);
      cc->error_limit = error_filter_create(cf->error_limit_interval, cf->error_limit_maxcount);
    }
  }
  vbuf_append(&cc->namenobuf, "(");
  vbuf_append(&cc->namenobuf, c ? c->name : "<unknown>");
  vbuf_append(&cc->namenobuf, ",");
  vbuf_appendint(&cc->namenobuf, number);
  vbuf_append(&cc->namenobuf, ")");
  cc->nameno = vbuf_tostring(&cc->namenobuf);
  cc->readerthreadstate = OVKTHREADSTATE_DEAD;
  cc->handle = handle_add(cc);
  return cc;
}

void connectorchild_destroy(connectorchild_t *cc) {
  if (!cc) return;
  handle_forget(cc);
  fd_free(cc->FD);
  proxy_unlink(cc);
  http_plugin_info_free(cc);
  for (mutex_t *m :
       {cc->opssent_lock, cc->pending_messages_lock, cc->pending_replies_lock, cc->readerlock,
        cc->refreshlock, cc->threadlock, cc->userlock, cc->writelock}) {
    mutex_destroy(m);
  }
  // Operations left behind by a session that ended without a flush still own their units.
  for (pbuf_t *list : {cc->pending_messages, cc->pending_replies}) {
    for (int i = 0; i < pbuf_size(list); i++) {
      if (auto op = static_cast<oppending_t *>(pbuf_getat(list, i))) {
        qepdu_free(op->qepdu);
        oppending_free(op);
      }
    }
    pbuf_free(list);
  }
  for (int i = 0; i < pbuf_size(cc->opssent); i++) {
    opsent_free(static_cast<opsent_t *>(pbuf_getat(cc->opssent, i)));
  }
  pbuf_free(cc->opssent);
  connectorinfo_free(cc->info);
  proxyinfo_free(cc->proxyinfo);
  error_filter_free(cc->error_limit);
  qstats_free(cc->qstats);
  if (cc->connector && cc->connector->func_trninfo_free) cc->connector->func_trninfo_free(cc);
  ovk_free(cc->wsinfo);
  ovkcond_free(cc->cond);
  ovkcond_free(cc->refreshcond);
  vbuf_freeptr(&cc->namenobuf);
  vbuf_freeptr(&cc->parked);
  vbuf_freeptr(&cc->inaddr.name);
  vbuf_freeptr(&cc->remoteaddr.name);
  // What the instance counted among its connector's idle ones.
  int counted = __atomic_exchange_n(&cc->idle, 0, __ATOMIC_RELAXED) != 0 ? 1 : 0;
  if (cc->csm) counted++;
  if (counted > 0 && cc->connector) {
    __atomic_sub_fetch(&cc->connector->idle_instances, counted, __ATOMIC_RELAXED);
  }
  csm_free(cc->csm);
  ovk_free(cc->remoteip);
  ovk_free(cc->remoteport);
  ovk_free(cc->systemid);
  ovk_free(cc->username);
  ovk_free(cc);
}

void connectorchild_attach_csm(connectorchild_t *cc) {
  if (!cc || cc->csm) return;
  cc->csm = csm_create(cc->cond);
  if (cc->connector) __atomic_add_fetch(&cc->connector->idle_instances, 1, __ATOMIC_RELAXED);
}

/* ---- Thread contexts ---- */

connectorthread_t *connectorthread_create(connectorchild_t *cc, int role) {
  auto ct = static_cast<connectorthread_t *>(ovk_calloc(1, sizeof(connectorthread_t)));
  ct->flags = role;
  ct->cc = cc;
  vbuf_init0(&ct->username);
  ct_update2(ct, 0);
  return ct;
}

void ct_update2(connectorthread_t *ct, int selection) {
  if (!ct) return;
  time_t secs;
  long usecs;
  xgettime2(&secs, &usecs);
  ct->now.realtime.tv_sec = secs;
  ct->now.realtime.tv_usec = usecs;
  ct->next = ct->now.realtime;
  ct->next.tv_sec += 1;
  get_timing_tv(&ct->now.monotonic);
  connectorchild_t *cc = ct->cc;
  if (!cc) return;
  connector_t *c = cc->connector;
  if (selection & CT_UPDATE_STATE) {
    // Each word is changed on its own under `threadlock` and read here without it; only the
    // adaptive window's record, freed under the lock, needs it to be read.
    ct->state = cc->threadstate;
    ct->reader_state = cc->readerthreadstate;
    ct->cc_flags = cc->flags;
    ct->bindtype = cc->bindtype;
    ct->proxy_state = cc->proxy_state;
    bool adaptive = false;
    if (cc->wsinfo.load() != nullptr) {
      kyt::MutexLock guard(cc->threadlock);
      if (const cc_windowsize_t *w = cc->wsinfo) {
        ct->opsmaxoutstanding = ct->opsmaxpending = w->ws;
        adaptive = true;
      }
    }
    if (!adaptive) {
      if (const connectorconf_t *cf = connector_conf(c)) {
        ct->opsmaxoutstanding = cf->opsmaxoutstanding;
        ct->opsmaxpending = cf->opsmaxpending;
      }
    }
    connector_get_all_flags(c, ct->connector_flags);
    // The name changes once a session at most: it is copied again only after a change.
    if (cc->username_generation.load(std::memory_order_acquire) != ct->username_generation) {
      kyt::MutexLock guard(cc->userlock);
      vbuf_init(&ct->username);
      if (cc->username) vbuf_append(&ct->username, cc->username);
      ct->username_generation = cc->username_generation.load(std::memory_order_relaxed);
    }
  }
  if (selection & CT_UPDATE_COUNTS) {
    // Each as the list's last holder left it (OpListLock), as a read under the lock would see it.
    ct->opssent = cc->nopssent.load(std::memory_order_acquire);
    ct->pending_messages = cc->npending_messages.load(std::memory_order_acquire);
    ct->pending_replies = cc->npending_replies.load(std::memory_order_acquire);
  }
}

void ct_update(connectorthread_t *ct) { ct_update2(ct, CT_UPDATE_ALL); }

void connectorthread_free(connectorthread_t *ct) {
  if (!ct) return;
  vbuf_freeptr(&ct->username);
  if (ct->protoinfo && ct->protoinfo_free) ct->protoinfo_free(ct->protoinfo);
  ovk_free(ct);
}

void connectorthread_free_ptr(connectorthread_t **pct) {
  if (!pct) return;
  connectorthread_free(*pct);
  *pct = nullptr;
}

/* ---- Instance bookkeeping ---- */

void connector_registerinstance(connectorchild_t *cc) {
  connector_t *c = cc ? cc->connector : nullptr;
  if (!c) return;
  int inuse, maxinuse;
  {
    kyt::MutexLock guard(c->registerlock);
    inuse = ++c->inuse;
    if (c->inuse > c->maxinuse) c->maxinuse = c->inuse;
    maxinuse = c->maxinuse;
  }
  CC_LOG(cc, XLOG_DEBUG, "%s: %s now %d instances in use, maxinuse %d\n", __func__, name_of(cc),
         inuse, maxinuse);
}

void connector_unregisterinstance(connectorchild_t *cc) {
  connector_t *c = cc ? cc->connector : nullptr;
  if (!c) return;
  int inuse;
  {
    kyt::MutexLock guard(c->registerlock);
    inuse = --c->inuse;
  }
  CC_LOG(cc, XLOG_DEBUG, "%s: %s now %d instances in use\n", __func__, name_of(cc), inuse);
}

void cc_register_instance(connectorchild_t *cc) {
  if (!cc || cc->sessionid > 0) return;
  cc->sessionid = 1;
  connector_registerinstance(cc);
}

int cc_unregister_instance(connectorchild_t *cc) {
  if (!cc || cc->sessionid == 0) return 0;
  cc->sessionid = 0;
  connector_unregisterinstance(cc);
  return 1;
}

void connector_instances_inuse(connector_t *c, int *inuse, int *maxinuse) {
  int a = 0, b = 0;
  if (c) {
    kyt::MutexLock guard(c->registerlock);
    a = c->inuse;
    b = c->maxinuse;
  }
  if (inuse) *inuse = a;
  if (maxinuse) *maxinuse = b;
}

void cc_new_connection(connectorchild_t *cc, int fd) {
  if (!cc) return;
  // A modem line is the handle's connection since it was opened: bound already, and what was read
  // ahead with the modem's CONNECT belongs to the session.
  const bool bound = fb_isvalid(cc->FD) && cc->FD->fd == fd;
  if (!bound) fd_fb_create(cc->FD, fd);
  connector_t *c = cc->connector;
  cc->trn.store(c ? connector_conf(c)->first_trn : 1, std::memory_order_relaxed);
  cc->session_generation.fetch_add(1, std::memory_order_release);
  cc->unbindreceived = 0;
  vbuf_truncatehead(&cc->parked, static_cast<int>(cc->parked.len));
  // What the last peer bound as must not carry over: the new one's own bind decides both.
  cc_setbindtype(cc, -1);
  std::atomic_ref<int32_t>(cc->interfaceversion).store(0, std::memory_order_relaxed);
  if (c && c->func_trninfo_init) c->func_trninfo_init(cc);
}

uint64_t cc_handle(const connectorchild_t *cc) { return cc ? cc->handle : 0; }

connectorchild_t *cc_pin(uint64_t handle) {
  Handles &h = handles();
  std::lock_guard<std::mutex> guard(h.lock);
  auto it = h.records.find(handle);
  if (it == h.records.end() || it->second.going) return nullptr;
  it->second.pins++;
  return it->second.cc;
}

void cc_unpin(connectorchild_t *cc) {
  if (!cc) return;
  Handles &h = handles();
  std::lock_guard<std::mutex> guard(h.lock);
  auto it = h.records.find(cc->handle);
  if (it == h.records.end()) return;
  if (--it->second.pins == 0 && it->second.going) h.unpinned.notify_all();
}

uint32_t cc_session_generation(connectorchild_t *cc) {
  return cc ? cc->session_generation.load(std::memory_order_acquire) : 0;
}

void cc_add_session(connectorchild_t *cc) { change_sessions(cc, 1, __func__); }

void cc_remove_session(connectorchild_t *cc) { change_sessions(cc, -1, __func__); }

void cc_get_other_ips(connectorchild_t *cc, pbuf_t *ips) {
  connector_t *c = cc ? cc->connector : nullptr;
  if (!c || !ips) return;
  kyt::MutexLock user(cc->userlock);
  if (!cc->remoteip || !cc->username) return;
  kyt::MutexLock guard(c->sessions_lock);
  auto u = c->sessions->users.find(std::string_view(cc->username));
  if (u == c->sessions->users.end()) return;
  for (const auto &[ip, rec] : u->second) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s found ip `%s' with %d sessions\n", __func__, name_of(cc),
           ip.c_str(), rec.count);
    if (ip != cc->remoteip && rec.count > 0) pbuf_append(ips, xstrdup(ip.c_str()));
  }
}

int connector_sessions_count(connector_t *c, const char *user, const char *ip) {
  if (!c || !user) return 0;
  kyt::MutexLock guard(c->sessions_lock);
  auto u = c->sessions->users.find(std::string_view(user));
  if (u == c->sessions->users.end()) return 0;
  auto i = u->second.find(std::string_view(ip ? ip : ""));
  return i == u->second.end() ? 0 : i->second.count;
}

void connector_set_au(connectorchild_t *cc, struct accessuser_s *au) {
  if (!cc) return;
  char *name = nullptr;
  int sessions = 0;
  if (au) {
    kyt::MutexLock guard(au->lock);
    name = dup_or_null(au->user);
    sessions = au->sessions;
  }
  CC_LOG(cc, XLOG_DEBUG, "%s: %s enter for `%s' at %p which now has %d sessions\n", __func__,
         name_of(cc), name ? name : "", static_cast<void *>(au), sessions);
  kyt::MutexLock guard(cc->userlock);
  cc->au = au;
  ovk_free(cc->username);
  cc->username = name;
  kyt::connector::session_user_changed_locked(cc);
}

void connector_set_username_locked(connectorchild_t *cc, const char *username) {
  if (!cc) return;
  ovk_free(cc->username);
  cc->username = dup_or_null(username);
  kyt::connector::session_user_changed_locked(cc);
}

void connector_set_username(connectorchild_t *cc, const char *username) {
  if (!cc) return;
  kyt::MutexLock guard(cc->userlock);
  connector_set_username_locked(cc, username);
}

void connector_logout(connectorchild_t *cc) {
  if (!cc) return;
  struct accessuser_s *au;
  {
    kyt::MutexLock guard(cc->userlock);
    au = cc->au;
    cc->au = nullptr;
    ovk_free(cc->username);
    cc->username = nullptr;
    kyt::connector::session_user_changed_locked(cc);
  }
  accessuser_release(cc, au);
}

/* ---- States ---- */

thread_state_t cc_getstate(connectorchild_t *cc) {
  return cc ? cc->threadstate.load() : OVKTHREADSTATE_NULL;
}

thread_state_t cc_getreaderstate(connectorchild_t *cc) {
  return cc ? cc->readerthreadstate.load() : OVKTHREADSTATE_NULL;
}

int cc_getbindtype(connectorchild_t *cc) { return cc ? cc->bindtype.load() : 0; }

void cc_setbindtype(connectorchild_t *cc, int bindtype) {
  if (!cc) return;
  kyt::MutexLock guard(cc->threadlock);
  cc->bindtype = bindtype;
}

int64_t cc_getlastop(const connectorchild_t *cc) {
  if (!cc) return 0;
  return std::atomic_ref<const int64_t>(cc->lastop).load(std::memory_order_relaxed);
}

void cc_setlastop(connectorchild_t *cc, int64_t secs) {
  if (cc) std::atomic_ref<int64_t>(cc->lastop).store(secs, std::memory_order_relaxed);
}

int cc_getflags(connectorchild_t *cc) { return cc ? cc->flags.load() : 0; }

void cc_setstate2(connectorchild_t *cc, thread_state_t state, int *changed) {
  if (changed) *changed = 0;
  if (!cc) return;
  thread_state_t old;
  {
    kyt::MutexLock guard(cc->threadlock);
    // The bit first: a reader without the lock that sees the new state sees it cleared.
    if (state == OVKTHREADSTATE_IDLE || state == OVKTHREADSTATE_ERROR ||
        state == OVKTHREADSTATE_DEAD) {
      cc->flags &= ~CC_FLAG_BOUNCE;
    }
    old = cc->threadstate.exchange(state);
  }
  if (old == state) return;
  // A new instance becoming idle is no change anyone needs to hear of.
  if (changed && !(old == OVKTHREADSTATE_NULL && state == OVKTHREADSTATE_IDLE)) *changed = 1;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s state 0x%02x -> 0x%02x\n", __func__, name_of(cc), old, state);
}

void cc_setstate(connectorchild_t *cc, thread_state_t state) {
  int changed = 0;
  cc_setstate2(cc, state, &changed);
  if (changed && cc->connector) notify_state_change(cc, state);
}

void cc_setreaderstate(connectorchild_t *cc, thread_state_t state) {
  if (!cc) return;
  thread_state_t old;
  {
    kyt::MutexLock guard(cc->threadlock);
    old = cc->readerthreadstate.exchange(state);
  }
  CC_LOG(cc, XLOG_DEBUG, "%s: %s reader state 0x%02x -> 0x%02x\n", __func__, name_of(cc), old,
         state);
}

int connector_state_bound_or_connected(thread_state_t state) {
  return state == OVKTHREADSTATE_CONNECTED || state == OVKTHREADSTATE_BOUND;
}

int connector_isconnected(connectorchild_t *cc) {
  return cc && connector_state_bound_or_connected(cc_getstate(cc));
}

int cc_isidle(connectorchild_t *cc) { return !connector_isconnected(cc); }

void cc_setidle(connectorchild_t *cc) {
  if (connector_isconnected(cc)) cc_setstate(cc, OVKTHREADSTATE_IDLE);
}

void cc_clear_error(connectorchild_t *cc) {
  if (!cc) return;
  cc->lastlevel = -1;
  cc->lastcommand = 0;
  cc->lasterror = 0;
}

int cc_socket_closed(connectorchild_t *cc, int peek) {
  if (!cc) return 1;
  if (connector_caps(cc->connector) & CONNECTOR_DRIVER_PROGRAM) return 0;
  return fb_is_closed(cc->FD, peek);
}

proxy_state_t cc_getproxystate(connectorchild_t *cc) {
  return cc ? static_cast<proxy_state_t>(cc->proxy_state.load()) : PROXY_FREE;
}

int connector_getstate(connector_t *c) {
  if (!c) return OVKTHREADSTATE_DEAD;
  int records = 0, bound = 0, connected = 0, idle = 0, error = 0;
  {
    kyt::MutexLock guard(c->childlock);
    for (int i = 0; i < pbuf_size(c->children); i++) {
      auto cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, i));
      if (!cc) continue;
      records++;
      const thread_state_t s = cc_getstate(cc);
      bound += s == OVKTHREADSTATE_BOUND;
      connected += s == OVKTHREADSTATE_CONNECTED;
      idle += s == OVKTHREADSTATE_IDLE;
      error += s == OVKTHREADSTATE_ERROR;
    }
  }
  int state = OVKTHREADSTATE_DEAD;
  if (records > 0) {
    if (bound) {
      state = OVKTHREADSTATE_BOUND;
    } else if (connected) {
      state = OVKTHREADSTATE_CONNECTED;
    } else if (idle == records) {
      state = OVKTHREADSTATE_IDLE;
    } else if (error == records) {
      state = OVKTHREADSTATE_ERROR;
    }
  }
  int32_t words[3];
  connector_get_all_flags(c, words);
  if (words[0] & CONNECTOR_FLAG_HOLD) state |= CONNECTOR_STATE_HOLD;
  if (words[1] & CONNECTOR_FLAG2_FORCED_CLOSE) {
    if ((state & 0xF) == OVKTHREADSTATE_IDLE) state = (state & ~0xF) | OVKTHREADSTATE_DEAD;
    state |= CONNECTOR_STATE_FORCED_CLOSE;
  }
  return state;
}

/* ---- Plug-in facts ---- */

connectorinfo_t *connectorinfo_create(connectorchild_t *cc) {
  auto info = static_cast<connectorinfo_t *>(ovk_calloc(1, sizeof(connectorinfo_t)));
  if (!cc) return info;
  info->instance = cc->instance;
  connector_t *c = cc->connector;
  if (!c) return info;
  info->loglevel = connector_get_loglevels(c, nullptr);
  info->name = dup_or_null(c->name);
  info->username = dup_or_null(connector_option_get(c, DORV_KEY_USERNAME));
  info->password = dup_or_null(connector_option_get(c, DORV_KEY_PASSWORD));
  return info;
}

void connectorinfo_clear(connectorinfo_t *info) {
  if (!info) return;
  ovk_free(info->name);
  ovk_free(info->username);
  ovk_free(info->password);
  *info = connectorinfo_t{};
}

void connectorinfo_free(connectorinfo_t *info) {
  connectorinfo_clear(info);
  ovk_free(info);
}

void connectorinfo_copy_for(connectorinfo_t *out, const connectorchild_t *cc,
                            const struct http_pluginconfig_s *plugin) {
  if (!out) return;
  connectorinfo_clear(out);
  const connectorinfo_t *info = cc ? cc->info : nullptr;
  if (!info) return;
  out->instance = info->instance;
  out->loglevel = info->loglevel;
  out->name = dup_or_null(info->name);
  out->username = dup_or_null(info->username);
  // HTTP and WUXA plug-ins are other programs, maybe on other hosts: the connector's own
  // password is no business of theirs.
  if (pluginconfig_in_process(plugin)) out->password = dup_or_null(info->password);
}

/* ---- Logging ---- */

int connector_get_loglevels(const connector_t *c, int *dlr_loglevel) {
  if (dlr_loglevel) *dlr_loglevel = c ? kyt::connector::load_relaxed(c->dlr_loglevel) : 1;
  return c ? kyt::connector::load_relaxed(c->loglevel) : 1;
}

void connector_set_loglevels(connector_t *c, int loglevel, int dlr_loglevel) {
  if (!c) return;
  kyt::connector::store_relaxed(c->loglevel, loglevel);
  kyt::connector::store_relaxed(c->dlr_loglevel, dlr_loglevel);
}

int connector_logcheck(const connector_t *c, int flags) {
  if (!c) return 1;
  const int level = flags & 0x0F;
  if ((flags & 0xF0) == XLOG_DLR) return kyt::connector::load_relaxed(c->dlr_loglevel) >= level;
  return kyt::connector::load_relaxed(c->loglevel) >= level;
}

int connectorchild_logcheck(const connectorchild_t *cc, int flags) {
  return cc ? connector_logcheck(cc->connector, flags) : 1;
}

/* ---- Operations ---- */

static_assert(sizeof(oppending_t) <= 1000,
              "an operation record stays in the allocator's small sizes");

oppending_t *oppending_create(void) {
  oppending_t *op = spare_ops.take();
  if (!op) op = static_cast<oppending_t *>(ovk_malloc(sizeof(oppending_t)));
  // Only the header: the inline storage is written before it is read, and zeroing 4 KiB for
  // every PDU written cost more than the write.
  std::memset(op, 0, offsetof(oppending_t, databuf));
  vbuf_initbuf(&op->vbuf, op->databuf, sizeof op->databuf);
  return op;
}

void oppending_free(oppending_t *op) {
  if (!op) return;
  vbuf_freeptr(&op->vbuf);
  if (!spare_ops.keep(op)) ovk_free(op);
}

/* ---- Driver-library tables ---- */

struct protodriver_s *protodriver_create(void) {
  return static_cast<protodriver_t *>(ovk_calloc(1, sizeof(protodriver_t)));
}

void protodriver_free(struct protodriver_s *pd) { ovk_free(pd); }

}  // extern "C"
