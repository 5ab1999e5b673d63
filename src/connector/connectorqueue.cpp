// Per-connector queues: keys and lists, adding with persistence and wake-ups, the queueing step of
// routed entries with its copy, sizes and limits, the current entry of an instance, and the
// entries of queues.dat and the XML import.
#include "connector/connectorqueue.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connector/connectorcontrol.h"
#include "connector/connectorlog.h"
#include "connector/connectorpriv.h"
#include "connector/connectorresponse.h"
#include "connector/connectorroute.h"
#include "connector/connectortype.h"
#include "connector/proxy.h"
#include "connector/routelog.h"
#include "connector/sessionuser.h"
#include "foundation/cond.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/strutil.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "message/storesettings.h"
#include "message/storeutil.h"
#include "policy/dlrtype.h"
#include "policy/kwstore.h"
#include "policy/throttling.h"

using kyt::connector::name_of;

namespace {

constexpr std::string_view kNoUser = CONNECTOR_QUEUE_NOUSER;
constexpr int kPauseMs = 100;  // the soft limits' pause

void free_qe(void *item) { qe_free0(static_cast<QE *>(item)); }

bool incoming(const connector_t *c) { return c->type == CONNECTOR_TYPE_INCOMING; }

// A list, once made, lives until queues_flush destroys every list at exit (or its connector goes):
// each thread remembers the few user lists it looked up last, and finds them again without the
// connector's queue lock, which every session of the connector and every reader queueing to it
// would otherwise take for each entry. A remembered absence holds until the connector makes a list.
struct KnownQueue {
  const connector_t *c = nullptr;
  uint64_t serial = 0;   // a connector made later at the same address has another
  uint32_t flushed = 0;  // queues_flushed when it was looked up
  uint32_t made = 0;     // queues_made, for a list not made yet
  list_t *list = nullptr;
  std::string user;
};
constexpr size_t kKnownQueues = 4;
thread_local KnownQueue known_queues[kKnownQueues];
thread_local size_t next_known = 0;

// The list remembered for `user` of `c` (*found false: not remembered, or out of date).
list_t *remembered_queue(const connector_t *c, std::string_view user, bool create, bool *found) {
  *found = false;
  const uint32_t flushed = __atomic_load_n(&c->queues_flushed, __ATOMIC_ACQUIRE);
  for (const KnownQueue &k : known_queues) {
    if (k.c != c || k.serial != c->serial || k.flushed != flushed || k.user != user) continue;
    if (!k.list && (create || k.made != __atomic_load_n(&c->queues_made, __ATOMIC_ACQUIRE))) {
      return nullptr;
    }
    *found = true;
    return k.list;
  }
  return nullptr;
}

// REQUIRES: c->queuelock held, `list` what `queues` holds for `user` (NULL: none).
void remember_queue(const connector_t *c, std::string_view user, list_t *list) {
  KnownQueue *slot = nullptr;
  for (KnownQueue &k : known_queues) {
    if (k.c == c && k.serial == c->serial && k.user == user) slot = &k;
  }
  if (!slot) {
    slot = &known_queues[next_known];
    next_known = (next_known + 1) % kKnownQueues;
  }
  slot->c = c;
  slot->serial = c->serial;
  slot->flushed = __atomic_load_n(&c->queues_flushed, __ATOMIC_RELAXED);
  slot->made = __atomic_load_n(&c->queues_made, __ATOMIC_RELAXED);
  slot->list = list;
  slot->user.assign(user);
}

// The list of `user` (empty: " ") of the connector, made when missing with `create`; without
// `create`, a user's key on an incoming connector also finds the shared " " list (see
// connector_getqueue_for).
list_t *queue_for(connector_t *c, std::string_view user, bool create, list_t **second) {
  if (second) *second = nullptr;
  if (!c) return nullptr;
  const bool named = !user.empty() && user != kNoUser;
  list_t *list = nullptr;
  bool found = false;
  if (!named) {
    list = __atomic_load_n(&c->shared_queue, __ATOMIC_ACQUIRE);
    found = list != nullptr;
  } else {
    list = remembered_queue(c, user, create, &found);
  }
  if (!found) {
    kyt::StackVbuf<64> key(named ? user : kNoUser);
    kyt::MutexLock guard(c->queuelock);
    list = static_cast<list_t *>(tree_getvalue(c->queues, key.get()));
    if (!list && create) {
      list = list_create(LISTTYPE_AVL_VOREL, queuecompare, free_qe);
      tree_setvalue(c->queues, key.get(), list);
      __atomic_add_fetch(&c->queues_made, 1, __ATOMIC_RELEASE);
      if (!named) __atomic_store_n(&c->shared_queue, list, __ATOMIC_RELEASE);
      C_LOG(c, XLOG_DEBUG2, "%s: %s new queue `%s' at %p\n", "connector_getqueue_for", c->name,
            key.c_str(), static_cast<void *>(list));
    }
    if (named) remember_queue(c, user, list);
  }
  // The shared list is the " " key's: shared_queue is set when it is made.
  if (!create && named && (!list || second) && incoming(c)) {
    list_t *shared = __atomic_load_n(&c->shared_queue, __ATOMIC_ACQUIRE);
    if (!list) {
      list = shared;
    } else if (second) {
      *second = shared;
    }
  }
  return list;
}

// A login carries a password: never on disk.
void mark_login(QE *qe) {
  if (qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL) == DORV_MSGTYPE_LOGIN) {
    qe->flags |= QE_FLAG_NEVER_STORE;
  }
}

// The connector's next expiry sweep comes no later than `expires` (0: never expires). The look
// without the lock is ordered with a sweep's reset as the look under it was.
void lower_expire_at(connector_t *c, time_t expires) {
  if (expires <= 0 || expires >= c->expire_at.load()) return;
  kyt::MutexLock guard(c->expire_at_lock);
  if (expires < c->expire_at.load(std::memory_order_relaxed)) c->expire_at.store(expires);
}

// A waiting client's callback does not survive a restart: such an entry is not stored.
bool save_due(const QE *qe, int saveit) { return saveit && !qe->post_response.hook; }

void note_not_saved(connectorchild_t *cc, const QE *qe) {
  CC_LOG(cc, XLOG_DEBUG, "%s: %s could not save qe %s\n", "connector_add_to_list", name_of(cc),
         qe_id_s(qe));
}

// The saved (or unsaved) entry into `list`, the instance's list for it.
void into_list(connectorchild_t *cc, list_t *list, QE *qe) {
  lower_expire_at(cc->connector, qe_expire_at(qe));
  if (profiling_enabled()) profiling_start(&qe_rare(qe)->profdata);
  notify_queue_size(cc);
  list_insert(list, qe);
}

// Saves (when asked) and inserts into the entry's list on the instance's connector. On failure
// the entry stays the caller's.
bool insert_into_list(connectorchild_t *cc, QE *qe, vbuf_t *buf, int saveit) {
  list_t *list = connector_getqueue(cc, qe, 1, nullptr, nullptr);
  if (!list) return false;
  mark_login(qe);
  if (save_due(qe, saveit) && qe_db_save(cc->connector, qe, buf) != 0) {
    note_not_saved(cc, qe);
    return false;
  }
  into_list(cc, list, qe);
  return true;
}

// Nothing could ever take an entry bound to an instance that does not exist: it fails at once,
// which answers a waiting client and sends the report it asked for.
void finish_instance_gone(connector_t *c, QE *qe, int instance) {
  CC_LOG(c->dummychild, XLOG_INFO, "%s: %s qe %s is bound to instance %d, which does not exist\n",
         "connector_add_to_user", name_of(c->dummychild), qe_id_s(qe), instance);
  connector_terminateqe2(c->dummychild, qe, CONNECTOR_EVENT_SEND, 0, DORV_STATUS_FAILED, 11,
                         "instance gone");
}

struct AddResult {
  int code;   // connector_add_to_user's result
  bool kept;  // not queued and not freed: the entry is still the caller's
};

// What every entry gets on its way into a queue: its marks, no merge, no parts sent yet. True
// when the connector's queues hold it in memory.
bool prepare_for_queue(QE *qe) {
  const int type = qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL);
  mark_login(qe);
  // An entry no store may hold stays in memory with the remote store too, or it would be lost.
  if (qe->instance >= 0 || (qe->flags & (QE_FLAG_STORED_TC | QE_FLAG_NEVER_STORE)) ||
      type == DORV_MSGTYPE_QUERY || type == DORV_MSGTYPE_QUERY_RESP) {
    qe->flags |= QE_FLAG_SESSION_QUEUE;
  }
  qe_setmerging(qe, 0);
  qe_option_replaceint(qe, DORV_KEY_PDUSEQMAX, 0);
  qe->npdusacked = 0;
  qe->npdusnaked = 0;
  return qe_db_queue_internally() || (qe->flags & QE_FLAG_SESSION_QUEUE);
}

// The pause mark of a connector whose shared list reached MAXQUEUESIZE_PAUSE.
void note_backlog(connector_t *c) {
  const int bound = connector_conf(c)->maxqueuesize_pause;
  if (bound <= 0 || __atomic_load_n(&c->backlogged, __ATOMIC_RELAXED)) return;
  if (connector_backlog(c) < bound) return;
  if (!__atomic_exchange_n(&c->backlogged, 1, __ATOMIC_RELAXED)) {
    C_LOG(c, XLOG_INFO, "%s: %s %d entries queued, incoming sessions routing here pause\n",
          "connector_backlog", c->name, connector_backlog(c));
  }
}

// A client counts as behind once the first entry waiting for it has been free to go this long.
constexpr long long kBehindMs = 1000;
// How often a reader looks at that first entry (under the list's lock) while the list is long.
constexpr long long kHeadLookMs = 10;

// How long the list's first entry has been free to go, in milliseconds; negative while it is
// still held, or when the list is empty.
long long head_lag_ms(list_t *list) {
  struct timeval until = {0, 0};
  const bool found = list_search(
                         list,
                         [](void *item, void *arg) {
                           *static_cast<struct timeval *>(arg) = static_cast<QE *>(item)->holduntil;
                           return 1;
                         },
                         &until) != nullptr;
  if (!found) return -1;
  struct timespec now;
  xgetsystime2(&now);
  return (static_cast<long long>(now.tv_sec) - until.tv_sec) * 1000 +
         (now.tv_nsec / 1000 - until.tv_usec) / 1000;
}

ovkcond_t *backlog_cond() {
  static ovkcond_t *cond = ovkcond_create();  // for the life of the process
  return cond;
}

// connector_backlog_check; `removed_too` also lets go of a connector a refresh removed (a look at
// its flags under their lock, left to the paused readers).
void backlog_check(connector_t *c, bool removed_too) {
  if (!c || !__atomic_load_n(&c->backlogged, __ATOMIC_RELAXED)) return;
  const int bound = connector_conf(c)->maxqueuesize_pause;
  const int size = connector_backlog(c);
  // Down to half, the bound switched off or the connector gone: the paused sessions read again.
  if (bound > 0 && size >= bound / 2 &&
      !(removed_too && (connector_getflags(c, 1) & CONNECTOR_FLAG2_REMOVED))) {
    return;
  }
  if (!__atomic_exchange_n(&c->backlogged, 0, __ATOMIC_RELAXED)) return;
  C_LOG(c, XLOG_INFO, "%s: %s down to %d entries, incoming sessions read again\n",
        "connector_backlog", c->name, size);
  ovkcond_t *cond = backlog_cond();
  kyt::CondLock guard(cond);
  ovkcond_broadcast_locked(cond);
}

// The connector's threads hear of an entry inserted into the list of `owner`.
void note_inserted(connector_t *c, connectorchild_t *owner, int instance) {
  note_backlog(c);
  if (instance >= 0) {
    cc_wakeup(owner, CSM_EVENT_ENTRY_IN_QUEUE);
  } else {
    connector_wakeup_idle(c, 1);
  }
}

// The instance whose list takes an entry bound to `instance` (-1: the connector's shared one).
connectorchild_t *list_owner(connector_t *c, int instance) {
  return instance >= 0 ? connector_getchild(c, instance) : c->dummychild;
}

AddResult add_to_user(connector_t *c, QE *qe, int saveit) {
  const int instance = qe->instance;
  if (prepare_for_queue(qe)) {
    connectorchild_t *owner = list_owner(c, instance);
    if (!owner) {
      finish_instance_gone(c, qe, instance);
      return {0, false};
    }
    if (!insert_into_list(owner, qe, nullptr, saveit)) return {-1, true};
    note_inserted(c, owner, instance);
    return {0, false};
  }
  const int r = qe_db_save(c, qe, nullptr);
  if (r != 0) return {r, true};
  qe_db_release(qe);
  connector_wakeup_idle(c, 1);
  return {0, false};
}

// Queues an entry the system held already (put back, or routed again): one whose save fails is
// queued all the same, in memory (whatever the store) and in the record it already has, rather
// than freed, which would also delete that record. It goes out, and is saved, at its next turn.
// `caller` names the line that says so.
int add_keeping(connector_t *c, QE *qe, int saveit, const char *caller) {
  AddResult r = add_to_user(c, qe, saveit);
  if (!r.kept) return r.code;
  CC_LOG(c->dummychild, XLOG_ERROR, "%s: %s qe %s could not be saved, kept queued as it was\n",
         caller, c->name, qe_id_s(qe));
  qe->flags |= QE_FLAG_SESSION_QUEUE;
  r = add_to_user(c, qe, 0);
  if (r.kept) qe_free(qe);  // a list takes an unsaved entry in memory: not reached
  return r.code;
}

// The COPY_TO copy of an entry received on `cc`, ready to be queued on *to; NULL when there is
// none to make.
QE *make_copy(connectorchild_t *cc, const QE *qe, connector_t **to) {
  *to = nullptr;
  connector_t *c = cc ? cc->connector : nullptr;
  const char *name = c ? connector_conf(c)->copy_to : nullptr;
  if (!name || !*name) return nullptr;
  *to = connector_getbyname(name);
  if (!*to) {
    CC_LOG(cc, XLOG_WARNING, "%s: %s cannot find connector %s\n", "connector_submit_copy",
           name_of(cc), name);
    return nullptr;
  }
  QE *copy = qe_duplicate(qe);
  if (qe_db_getid(copy) != 0) {
    CC_LOG(cc, XLOG_WARNING, "%s: %s no id for the copy of message %s\n", "connector_submit_copy",
           name_of(cc), qe_id_s(qe));
    qe_free0(copy);
    return nullptr;
  }
  qe_option_replace(copy, DORV_KEY_ORIGINAL_ID, qe_id_s(qe));
  const int dlr = qe_option_getint(qe, DORV_KEY_DLR, INT_MIN);
  if (dlr != INT_MIN) qe_option_replaceint(copy, DORV_KEY_ORIGINAL_DLR, dlr);
  qe_option_delete(copy, DORV_KEY_DLR);
  copy->wants_dlr = 0;
  return copy;
}

void submit_copy(connectorchild_t *cc, const char *original, QE *copy, connector_t *to) {
  if (!copy) return;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s copied message %s into message %s, routed to %s\n",
         "connector_submit_copy", name_of(cc), original, qe_id_s(copy), to->name);
  connector_add_to_user(to, copy, persistfiles, 0);
}

// The logged-in user of the instance, into `out`.
void logged_in_user(connectorchild_t *cc, kyt::StackVbuf<64> &out) {
  const kyt::connector::SessionUser &u = kyt::connector::session_user(cc);
  if (u.has_username) out.append(u.username);
}

void reject_unroutable(connectorchild_t *cc, const QE *qe) {
  if (!cc || !cc->connector) return;
  kyt::StackVbuf<64> user;
  logged_in_user(cc, user);
  const char *source = qe_option_get(qe, DORV_KEY_SOURCEADDR);
  char text[256];
  std::snprintf(text, sizeof text,
                "message received on connector `%s' instance %d by user `%s' from `%.32s' has no "
                "valid route and is therefore rejected",
                cc->connector->name, cc->instance, user.c_str(), source ? source : "");
  kyt::StackVbuf<256> line(text);
  periodic_entry(cc, XLOG_INFO, line.get());
}

// The wait record registered for the entry goes again.
void remove_wait_record(const QE *qe) {
  dlr_t *d = dlr_extractbyqe(qe);
  dlr_remove(d);
  dlr_release(d);
}

// An entry connector_addqe_and_log accepts: what its queueing leaves to do once the entry is
// queued, or undo when it is not.
struct Acceptance {
  connectorchild_t *cc = nullptr;
  connector_t *target = nullptr;
  QE *qe = nullptr;
  QE *copy = nullptr;  // the COPY_TO copy, queued once the entry is
  connector_t *copy_to = nullptr;
  char original[QE_ID_SIZE] = {};
  bool routelogged = false;
  bool registered = false;  // a report's wait record was registered
  int body = 0;
  int options = 0;
  // With the save gathered: the instance whose list takes the entry, that list, and the unit of
  // the gathering.
  connectorchild_t *owner = nullptr;
  list_t *list = nullptr;
  int unit = -1;

  void queued() const { submit_copy(cc, original, copy, copy_to); }

  // Not queued (its save failed): the peer must not be told it is accepted.
  int refuse(const char *where) const {
    CC_LOG(cc, XLOG_INFO, "%s: %s qe %s could not be queued on %s\n", "connector_addqe_and_log",
           name_of(cc), original, where);
    if (routelogged) {
      routelog_update(qe, DORV_STATUS_FAILED, target ? target->name : nullptr, body, options);
    }
    if (registered) remove_wait_record(qe);
    qe_free(qe);
    qe_free(copy);
    return ADDQE_REFUSED;
  }
};

// Acceptances done with, for this thread's next gathered saves.
thread_local std::vector<std::unique_ptr<Acceptance>> spare_acceptances;
constexpr size_t kSpareAcceptances = 256;

// What follows a gathered save (qe_db_save_then).
void added_after_save(void *arg, int result) {
  std::unique_ptr<Acceptance> a(static_cast<Acceptance *>(arg));
  if (result != 0) {
    note_not_saved(a->owner, a->qe);
    a->refuse(a->target->name);
    kyt::store::Gathering::refuse(a->unit);
  } else {
    into_list(a->owner, a->list, a->qe);
    note_inserted(a->target, a->owner, a->qe->instance);
    a->queued();
  }
  if (spare_acceptances.size() < kSpareAcceptances) {
    *a = Acceptance{};
    spare_acceptances.push_back(std::move(a));
  }
}

// add_to_user for an accepted entry whose save can join the gathering open on this thread: the
// save is gathered, and the insertion and what follows it (or the refusal) run once it is
// written. False when the entry goes the usual way (nothing done).
bool add_after_save(connector_t *c, const Acceptance &accepted) {
  QE *qe = accepted.qe;
  if (!qe_db_save_gathers() || !prepare_for_queue(qe) || (qe->flags & QE_FLAG_NEVER_STORE) ||
      qe->post_response.hook) {
    return false;
  }
  connectorchild_t *owner = list_owner(c, qe->instance);
  list_t *list = owner ? connector_getqueue(owner, qe, 1, nullptr, nullptr) : nullptr;
  if (!list) return false;
  std::unique_ptr<Acceptance> a;
  if (spare_acceptances.empty()) {
    a = std::make_unique<Acceptance>();
  } else {
    a = std::move(spare_acceptances.back());
    spare_acceptances.pop_back();
  }
  *a = accepted;
  a->owner = owner;
  a->list = list;
  a->unit = kyt::store::Gathering::unit();
  qe_db_save_then(c, qe, added_after_save, a.release());
  return true;
}

struct SumArg {
  int size;
};

void add_list_size(void *list, void *arg) {
  static_cast<SumArg *>(arg)->size += list_size(static_cast<list_t *>(list));
}

// The total queue size and its limits.
mutex_t totalqs_lock = {PTHREAD_MUTEX_INITIALIZER};
// Read for every message received: set apart from the count, whose lock they no longer need.
std::atomic<int> maxtotalqueuesize{-1};
std::atomic<int> maxtotalqueuesize_soft{-1};
time_t countat = 0;  // monotonic second of csize; guarded by totalqs_lock
int csize = 0;       // guarded by totalqs_lock

}  // namespace

extern "C" {

/* ---- Keys and lists ---- */

list_t *connector_getqueue_for(connector_t *c, QE *, int createit, const char *username,
                               list_t **second) {
  return queue_for(c, username ? std::string_view(username) : std::string_view(), createit != 0,
                   second);
}

list_t *connector_getqueue(connectorchild_t *cc, QE *qe, int createit, list_t **second,
                           vbuf_t *key) {
  if (second) *second = nullptr;
  connector_t *c = cc ? cc->connector : nullptr;
  if (!c) return nullptr;
  kyt::StackVbuf<64> user;
  if (incoming(c)) {
    if (!qe) {
      logged_in_user(cc, user);
    } else if (qe->instance < 0) {
      int len = 0;
      const char *xuser = qe_option_get2(qe, DORV_KEY_XUSERNAME, &len);
      if (xuser) user.append(std::string_view(xuser, static_cast<size_t>(len)));
    }
  }
  if (key) {
    vbuf_init(key);
    kyt::append(key, user.empty() ? kNoUser : user.view());
  }
  return queue_for(c, user.view(), createit != 0, second);
}

/* ---- Adding ---- */

int connector_add_to_user(connector_t *c, QE *qe, int saveit, int) {
  if (!qe) return -1;
  if (!c) {
    qe_free(qe);
    return -1;
  }
  const AddResult r = add_to_user(c, qe, saveit);
  if (r.kept) qe_free(qe);
  return r.code;
}

void connector_add_many(connector_t *c, QE *const *qes, int n) {
  if (!qes || n <= 0) return;
  if (!c) {
    for (int i = 0; i < n; i++) qe_free(qes[i]);
    return;
  }
  std::vector<void *> run;  // entries for `list`, in the order given
  list_t *list = nullptr;
  kyt::StackVbuf<64> key;  // the key of `list`
  time_t earliest = 0;     // the earliest expiry among the entries queued
  int queued = 0;
  auto insert_run = [&] {
    if (run.empty()) return;
    notify_queue_size(c->dummychild);
    list_insert_many(list, run.data(), static_cast<int>(run.size()));
    queued += static_cast<int>(run.size());
    run.clear();
  };
  const bool profile = profiling_enabled();
  for (int i = 0; i < n; i++) {
    QE *qe = qes[i];
    if (!qe) continue;
    // Bound to an instance, or held by the remote store: one at a time, as ever.
    if (qe->instance >= 0 || !prepare_for_queue(qe)) {
      insert_run();
      connector_add_to_user(c, qe, 0, 0);
      continue;
    }
    // The key connector_getqueue gives an entry bound to no instance.
    int user_len = 0;
    const char *xuser = incoming(c) ? qe_option_get2(qe, DORV_KEY_XUSERNAME, &user_len) : nullptr;
    const std::string_view user =
        xuser ? std::string_view(xuser, static_cast<size_t>(user_len)) : kNoUser;
    if (!list || user != key.view()) {
      insert_run();
      key.clear();
      key.append(user);
      list = queue_for(c, user, true, nullptr);
    }
    const time_t expires = qe_expire_at(qe);
    if (expires > 0 && (earliest == 0 || expires < earliest)) earliest = expires;
    if (profile) profiling_start(&qe_rare(qe)->profdata);
    run.push_back(qe);
  }
  insert_run();
  lower_expire_at(c, earliest);
  if (queued > 0) {
    note_backlog(c);
    connector_wakeup_idle(c, queued);
  }
}

int connector_add_to_list(connectorchild_t *cc, QE *qe, vbuf_t *buf, int saveit, int) {
  if (!qe) return -1;
  if (!cc || !cc->connector || !insert_into_list(cc, qe, buf, saveit)) {
    qe_free(qe);
    return -1;
  }
  return 0;
}

int connector_addqe(connector_t *c, QE *qe) {
  if (!qe) return 0;
  if (!c) {
    qe_free(qe);
    return -1;
  }
  return add_keeping(c, qe, persistfiles, __func__);
}

int connector_addqe_and_log(connectorchild_t *cc, connector_t *target, QE *qe, int flags,
                            qeid_t *id) {
  if (!qe) return ADDQE_QUEUED;
  connector_t *in = cc ? cc->connector : nullptr;
  int wish = qe->wants_dlr;
  if (qe->instance >= 0 && in && connector_conf(in)->proxies) {
    connectorchild_t *partner = connector_getchild(target, qe->instance);
    if (partner &&
        (cc_getproxystate(partner) == PROXY_FREE || (cc_getproxyflags(partner) & (0x100 | 0x80)))) {
      CC_LOG(cc, XLOG_DEBUG, "%s: %s proxy partner %s is not available for qe %s\n", __func__,
             name_of(cc), name_of(partner), qe_id_s(qe));
      qe_free(qe);
      return ADDQE_PARTNER_GONE;
    }
    wish |= DLRVALUE_PROXY_KILLED;
  }
  if (!target && orphans_maxsize() == -1) {
    reject_unroutable(cc, qe);
    qe_free(qe);
    return ADDQE_NO_ROUTE;
  }
  const int status = target ? DORV_STATUS_QUEUED : DORV_STATUS_ORPHANED;
  int logflags = flags & ~(ADDQE_NO_RECEIVE_LOG | ADDQE_NO_ROUTELOG | ADDQE_SAVED | ADDQE_GATHER);
  if (!target) logflags |= LOGDATA_ORPHANED;
  if (qe_db_getid(qe) != 0) {
    CC_LOG(cc, XLOG_ERROR, "%s: %s no message id could be given\n", __func__, name_of(cc));
    qe_free(qe);
    return ADDQE_NO_ID;
  }
  if (id) {
    id->i = qe_id_i(qe);
    xstrcopy(id->s, sizeof id->s, qe_id_s(qe));
  }
  if (qe->flags & QE_FLAG_PROXY) qe->flags |= QE_FLAG_NEVER_STORE;
  if (target && in && in->func_update_id) in->func_update_id(cc, target, qe);
  if (qe->wants_dlr > 0 && qe_option_get(qe, DORV_KEY_EXTRA_DESTADDR)) {
    qe->wants_dlr = 0;
    qe_option_replaceint(qe, DORV_KEY_DLR, 0);
  }
  // A delivery report carries the status it reports: only other entries take the queue state.
  const int msgtype = qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL);
  if (msgtype != DORV_MSGTYPE_DLR && msgtype != DORV_MSGTYPE_TUNNEL_DLR) {
    qe_option_replaceint(qe, DORV_KEY_STATUS, status);
  }
  const int32_t target_flags3 = connector_getflags(target, 2);
  const int body = target_flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEBODY;
  const int options = target_flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION;
  bool routelogged = false;
  QE *copy = nullptr;
  connector_t *copy_to = nullptr;
  if (!(flags & ADDQE_NO_RECEIVE_LOG)) {
    connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, qe,
                     logdata_create1(logflags, target ? DORV_STATUS_QUEUED : DORV_STATUS_ORPHANED));
    if (!(flags & ADDQE_NO_ROUTELOG)) {
      routelog_add(qe, status, target ? target->name : nullptr, body, options);
      routelogged = true;
    }
    // Made now, queued once the entry is: after its add the entry may be gone already.
    copy = make_copy(cc, qe, &copy_to);
  }
  Acceptance a;
  a.cc = cc;
  a.target = target;
  a.qe = qe;
  a.copy = copy;
  a.copy_to = copy_to;
  xstrcopy(a.original, sizeof a.original, qe_id_s(qe));
  a.routelogged = routelogged;
  a.body = body;
  a.options = options;
  // Refused above only when this add decides whether the entry is accepted. One the system held
  // already (routed again: no receive line; or stored before, by a route worker's or a ROUTE
  // connector's intake) is kept unsaved instead: dropping it would lose what a peer was told is
  // accepted.
  const bool held = (flags & ADDQE_NO_RECEIVE_LOG) || (qe->flags & QE_FLAGS_STORED);
  if (!target) {
    if (held && persistfiles) {
      orphan_keep(qe);
    } else if (orphan_add(qe, persistfiles) != 0) {
      return a.refuse("the orphan queue");
    }
    a.queued();
    return ADDQE_QUEUED;
  }
  a.registered = qe->wants_dlr > 0;
  if (a.registered) dlr_add(cc, qe, wish);
  if (qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL) == DORV_MSGTYPE_NORMAL &&
      ((connector_getflags(in, 1) & CONNECTOR_FLAG2_SAVE_SMSCIDS_IN) ||
       (connector_getflags(target, 1) & CONNECTOR_FLAG2_SAVE_SMSCIDS))) {
    kwstore_add(cc, qe, nullptr, nullptr, nullptr);
  }
  const int saveit = (flags & ADDQE_SAVED) ? 0 : persistfiles;
  if (cc && __atomic_load_n(&cc->last_target, __ATOMIC_RELAXED) != target) {
    __atomic_store_n(&cc->last_target, target, __ATOMIC_RELAXED);
  }
  if (held) {
    add_keeping(target, qe, saveit, __func__);
  } else if ((flags & ADDQE_GATHER) && saveit && add_after_save(target, a)) {
    // Queued, or refused, once the gathering settles; its caller answers no earlier.
    return ADDQE_QUEUED;
  } else if (add_to_user(target, qe, saveit).kept) {
    return a.refuse(target->name);
  }
  a.queued();
  return ADDQE_QUEUED;
}

void connector_submit_copy(connectorchild_t *cc, QE *qe) {
  connector_t *to = nullptr;
  QE *copy = make_copy(cc, qe, &to);
  submit_copy(cc, qe_id_s(qe), copy, to);
}

/* ---- Sizes and limits ---- */

int connector_queuesize(connector_t *c, time_t now, int plus_db_size) {
  if (!c) return 0;
  SumArg sum{0};
  {
    kyt::MutexLock guard(c->queuelock);
    tree_foreach(c->queues, add_list_size, &sum);
  }
  if (!plus_db_size) return sum.size;
  kyt::MutexLock guard(c->queuesizelock);
  if (c->recount_at < now) {
    c->queue_size = qe_db_queuesize(c);
    c->recount_at = now + 1;
  }
  if (c->queue_size > 0) {
    C_LOG(c, XLOG_DEBUG2, "%s: %s found %d entries in the internal queues and %d in the database\n",
          __func__, c->name, sum.size, c->queue_size);
    sum.size += c->queue_size;
  }
  return sum.size;
}

int connectorchild_queuesize(connectorchild_t *cc) {
  list_t *second = nullptr;
  list_t *first = connector_getqueue(cc, nullptr, 0, &second, nullptr);
  return list_size(first) + (second != first ? list_size(second) : 0) + qe_db_queuesize_cc(cc);
}

int connectors_totalqueuesize(time_t now) {
  int total = 0;
  pbuf_t *all = connectors_copy();
  for (int i = 0; i < pbuf_size(all); i++) {
    auto c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (c && !(connector_getflags(c, 1) & CONNECTOR_FLAG2_REMOVED)) {
      // Accepted and held for routing: on no queue yet, but in the system all the same.
      total += connector_queuesize(c, now, 1) +
               list_size(__atomic_load_n(&c->unrouted, __ATOMIC_ACQUIRE));
    }
  }
  pbuf_free(all);
  return total;
}

int connector_maxqueuesize_reached(connector_t *c, time_t *now) {
  if (!c) return 0;
  const connectorconf_t *cf = connector_conf(c);
  const int hard = cf->maxqueuesize;
  const int soft = cf->maxqueuesize_soft;
  if (hard < 0 && soft < 0) return 0;
  time_t t = now && *now > 0 ? *now : kyt::connector::monotonic_secs();
  if (now) *now = t;
  const int size = connector_queuesize(c, t, 1);
  if (hard >= 0 && size >= hard) {
    C_LOG(c, XLOG_DEBUG, "%s: %s current queue size %d >= max %d, message can't be routed here\n",
          __func__, c->name, size, hard);
    return 1;
  }
  if (soft >= 0 && size >= soft) {
    C_LOG(c, XLOG_DEBUG, "%s: %s current queue size %d >= soft max %d, pausing\n", __func__,
          c->name, size, soft);
    xpause(kPauseMs);
  }
  return 0;
}

int connectors_totalqueuesizeexceeded(connector_t *c, connectorthread_t *ct) {
  const int hard = maxtotalqueuesize.load(std::memory_order_relaxed);
  const int soft = maxtotalqueuesize_soft.load(std::memory_order_relaxed);
  if (hard <= 0 && soft <= 0) return 0;
  int32_t flags[3] = {0, 0, 0};
  time_t now;
  if (ct) {
    for (int i = 0; i < 3; i++) flags[i] = ct->connector_flags[i];
    now = ct->now.monotonic.tv_sec;
  } else {
    connector_get_all_flags(c, flags);
    now = kyt::connector::monotonic_secs();
  }
  const char *name = name_of(c);
  C_LOG(c, XLOG_DEBUG2, "%s: %s got flags 0x%02x%02x\n", __func__, name,
        static_cast<unsigned>(flags[0]), static_cast<unsigned>(flags[1]));
  if (flags[0] & CONNECTOR_FLAG_IGNOREMAXTOTALQUEUESIZE) {
    C_LOG(c, XLOG_DEBUG2, "%s: %s ignored\n", __func__, name);
    return 0;
  }
  int total;
  {
    kyt::MutexLock guard(&totalqs_lock);
    if (now != countat) {
      csize = connectors_totalqueuesize(now);
      countat = now;
    }
    total = csize;
  }
  C_LOG(c, XLOG_DEBUG2, "%s: %s got total %d\n", __func__, name, total);
  if (hard > 0 && total > hard) return 1;
  if (soft > 0 && total > soft) {
    C_LOG(c, XLOG_DEBUG, "%s: %s Total size %d, sleeping 0.1 second\n", __func__, name, total);
    xpause(kPauseMs);
  }
  C_LOG(c, XLOG_DEBUG2, "%s: %s done, return NO\n", __func__, name);
  return 0;
}

void connectors_set_maxtotalqueuesize(int hard, int soft) {
  maxtotalqueuesize.store(hard, std::memory_order_relaxed);
  maxtotalqueuesize_soft.store(soft, std::memory_order_relaxed);
}

void connector_totalqueuesize_init(void) {
  kyt::MutexLock guard(&totalqs_lock);
  countat = 0;
  csize = 0;
}

void connector_totalqueuesize_clear(void) { connector_totalqueuesize_init(); }

/* ---- Back-pressure ---- */

int connector_backlog(const connector_t *c) {
  return c ? list_size_relaxed(__atomic_load_n(&c->shared_queue, __ATOMIC_ACQUIRE)) : 0;
}

void connector_backlog_check(connector_t *c) { backlog_check(c, false); }

int connector_backlogged_for(const connectorchild_t *cc) {
  const connector_t *target = cc ? __atomic_load_n(&cc->last_target, __ATOMIC_RELAXED) : nullptr;
  return target && __atomic_load_n(&target->backlogged, __ATOMIC_RELAXED) ? 1 : 0;
}

int connector_receipts_backlogged(connectorthread_t *ct) {
  connectorchild_t *cc = ct ? ct->cc : nullptr;
  connector_t *c = cc ? cc->connector : nullptr;
  if (!c || !incoming(c)) return 0;
  const int bound = connector_conf(c)->maxqueuesize_pause;
  if (ct->user_queue_generation != ct->username_generation) {
    ct->user_queue = nullptr;
    ct->user_queue_generation = ct->username_generation;
    ct->user_queue_seen = __atomic_load_n(&c->queues_made, __ATOMIC_ACQUIRE) - 1;
    ct->receipts_backlogged = 0;
  }
  if (bound <= 0 || ct->username.len == 0) return ct->receipts_backlogged = 0;
  if (!ct->user_queue) {
    // A user's list is made by the first entry queued for it and kept until the queues are
    // flushed at exit, after every session has ended.
    const uint32_t made = __atomic_load_n(&c->queues_made, __ATOMIC_ACQUIRE);
    if (made == ct->user_queue_seen) return 0;
    ct->user_queue_seen = made;
    kyt::MutexLock guard(c->queuelock);
    ct->user_queue = static_cast<list_t *>(tree_getvalue(c->queues, &ct->username));
    if (!ct->user_queue) return 0;
  }
  const int size = list_size_relaxed(ct->user_queue);
  const int was = ct->receipts_backlogged;
  if (size < bound / 2) {
    ct->receipts_backlogged = 0;
  } else if (size >= bound) {
    // Receipts are held for DLR_DELAY after they are made: at a high rate the list is long with
    // entries that only wait for that. The client is behind only when the first entry has been
    // free to go for a while; it has caught up once the first one is still held.
    const long long ms = get_timing_ms();
    if (ms >= ct->user_queue_look_at) {
      ct->user_queue_look_at = ms + kHeadLookMs;
      const long long lag = head_lag_ms(ct->user_queue);
      if (lag >= kBehindMs) {
        ct->receipts_backlogged = 1;
      } else if (lag < 0) {
        ct->receipts_backlogged = 0;
      }
    }
  }
  if (ct->receipts_backlogged != was) {
    CC_LOG(cc, XLOG_INFO,
           ct->receipts_backlogged
               ? "%s: %s %d entries wait for user `%s', the session reads no new requests\n"
               : "%s: %s down to %d entries for user `%s', the session reads again\n",
           "connector_backlog", name_of(cc), size, vbuf_tostring(&ct->username));
  }
  return ct->receipts_backlogged;
}

int connector_backlog_wait(connectorchild_t *cc, int ms) {
  connector_t *target = cc ? __atomic_load_n(&cc->last_target, __ATOMIC_RELAXED) : nullptr;
  if (!target || !__atomic_load_n(&target->backlogged, __ATOMIC_RELAXED)) return 0;
  // Entries may also leave by expiry, deletion or a move: the waiter looks itself too.
  backlog_check(target, true);
  if (ms <= 0) return 1;
  ovkcond_t *cond = backlog_cond();
  kyt::CondLock guard(cond);
  if (__atomic_load_n(&target->backlogged, __ATOMIC_RELAXED)) ovkcond_wait(cond, ms);
  return 1;
}

/* ---- The current entry of an instance ---- */

QE *cc_swap_qe(connectorchild_t *cc, QE *qe) {
  if (!cc) return nullptr;
  return cc->qe.exchange(qe, std::memory_order_acq_rel);
}

void connector_clearcurrent(connectorchild_t *cc, QE *qe) {
  if (!cc) return;
  QE *cleared = nullptr;
  if (!qe) {
    cleared = cc->qe.exchange(nullptr, std::memory_order_acq_rel);
  } else {
    QE *expected = qe;
    if (cc->qe.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) cleared = qe;
  }
  if (!qe && cleared) {
    connector_retry_or_terminate(cc, cleared, DORV_SMSCOP_NONE, CONNECTOR_EVENT_SEND, 0, 0,
                                 nullptr);
  }
}

void connector_failcurrent(connectorchild_t *cc) {
  if (QE *qe = cc_swap_qe(cc, nullptr)) {
    connector_retry_or_terminate(cc, qe, DORV_SMSCOP_NONE, CONNECTOR_EVENT_SEND, 0, 501,
                                 "Domain Missing");
  }
}

void connector_clear_queue(connectorchild_t *cc) {
  while (QE *qe = connector_getqeorwait(cc, CONNECTOR_TAKE_CLEARING, nullptr, nullptr, nullptr,
                                        nullptr)) {
    connector_unmerge(cc, qe);
    CC_LOG(cc, XLOG_DEBUG, "%s: %s kill qe %s at %p\n", __func__, name_of(cc), qe_id_s(qe),
           static_cast<void *>(qe));
    qe_free(qe);
  }
}

/* ---- Entries of queues.dat and the XML import ---- */

int queues_insert(QE *qe) {
  if (!qe) return 0;
  connector_t *in = connector_getbyname(qe_option_get(qe, DORV_KEY_CONNECTOR));
  if (connector_t *target = connector_route2(in, qe, 1)) {
    AddResult r = add_to_user(target, qe, 1);
    if (r.kept) {
      // Nobody could send it again: the file it came from is gone. Better queued unsaved.
      xlog(XLOG_ERROR, "%s: qe %s could not be saved, queued on %s without a stored copy\n",
           __func__, qe_id_s(qe), target->name);
      r = add_to_user(target, qe, 0);
      if (r.kept) qe_free(qe);
    }
    return 1;
  }
  xlog(XLOG_WARNING, "%s: orphaned id=%s\n", __func__, qe_id_s(qe));
  const int32_t flags3 = connector_getflags(in, 2);
  routelog_update(qe, DORV_STATUS_ORPHANED, nullptr, flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEBODY,
                  flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION);
  orphan_keep(qe);
  return 0;
}

}  // extern "C"
