#include "connector/proxy.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorcontrol.h"
#include "connector/connectorlog.h"
#include "connector/connectormerge.h"
#include "connector/connectornext.h"
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectortype.h"
#include "connector/csm.h"
#include "foundation/mutex.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/routelisttype.h"

using kyt::connector::name_of;

namespace {

// A partner as the pairing keeps it: an instance by number, looked up each time it is used, so a
// reference never outlives the instance it names.
struct Ref {
  connector_t *connector;
  int instance;
  bool operator==(const Ref &o) const { return connector == o.connector && instance == o.instance; }
};

}  // namespace

struct proxyinfo_s {
  // Read on every entry routed through a session, so read and changed without a lock: each change
  // is one atomic read-modify-write of the word.
  std::atomic<int> flags{0};
  mutex_t *lock = nullptr;  // guards everything below
  int current = -1;
  int login_trn = 0;
  int logout_trn = 0;
  std::vector<Ref> entries;
  // TODO(stand-in): the SMPP raw relay (PROXYRAW) records its relayed transactions here; until it
  // relays, the map stays empty and is only freed.
  std::map<int32_t, proxytrninfo_t *> trnmap;
  QE *login_qe = nullptr;
  proxy_response_t post_login_response = nullptr;
  proxy_response_t post_logout_response = nullptr;
  // Counts the claims of the instance and its returns to PROXY_FREE, so that a master pairs only
  // with the claim it made (proxy_connect_claimed). Guarded by the instance's `threadlock`.
  uint64_t claims = 0;
};

namespace {

constexpr int kFlagRaw = PROXY_FLAG_RAW;
constexpr int kFlagAnswered = PROXY_FLAG_ANSWERED;
constexpr int kFlagDisconnecting = PROXY_FLAG_DISCONNECTING;
constexpr int kFlagMasterGoing = PROXY_FLAG_MASTER_GOING;
constexpr int kClaimTries = 3;

proxyinfo_s *info_of(connectorchild_t *cc) { return cc ? cc->proxyinfo : nullptr; }

// Set for good by the first pairing of the process. Until then no instance has a partner, and the
// per-message look for one (every routed message asks) need not take the instance's lock. A look
// that misses a pairing made at that very moment is one made just before it.
std::atomic<bool> any_pairing{false};

void note_pairing() {
  if (!any_pairing.load(std::memory_order_relaxed)) any_pairing.store(true);
}

bool never_paired() { return !any_pairing.load(std::memory_order_acquire); }

Ref ref_of(connectorchild_t *cc) { return Ref{cc->connector, cc->instance}; }

connectorchild_t *lookup(const Ref &r) { return connector_getchild(r.connector, r.instance); }

// Outgoing instances serve as slaves, incoming ones as masters. The role is told by direction
// rather than by proxy state: a slave passes through PROXY_CONNECTED between its connect and its
// login answer.
bool is_slave(const connectorchild_t *cc) {
  return cc->connector && cc->connector->type == CONNECTOR_TYPE_OUTGOING;
}

// ORs bits into the flag word without the flush of cc_setproxyflag; returns the old word.
int or_flags(proxyinfo_s *info, int bits) { return info->flags.fetch_or(bits); }

// A usable partner for an entry: it exists, is not going away and has a proxy role.
bool usable(connectorchild_t *p, connectorchild_t *master) {
  const int flags = cc_getproxyflags(p);
  const int state = cc_getproxystate(p);
  CC_LOG(master, XLOG_DEBUG2, "%s: %s proxycc %s has proxy state %d and flags 0x%02x\n", __func__,
         name_of(master), name_of(p), state, flags);
  return !(flags & kFlagDisconnecting) && state >= PROXY_CONNECTING && state <= PROXY_SLAVE;
}

// The search round the partner list after `current`, one full turn at most, leaving `current` on
// the partner found. REQUIRES: the master's proxy lock held.
bool find_entry(connectorchild_t *master, proxyinfo_s *info, connector_t *wanted, Ref *found) {
  const int n = static_cast<int>(info->entries.size());
  for (int k = 1; k <= n; k++) {
    const int idx = (info->current + k) % n;
    const Ref &r = info->entries[idx];
    if (wanted && r.connector != wanted) continue;
    connectorchild_t *p = lookup(r);
    if (!p) {
      CC_LOG(master, XLOG_DEBUG2, "%s: %s entry %d is %s,%d which is null\n", __func__,
             name_of(master), idx, name_of(r.connector), r.instance);
      continue;
    }
    if (!usable(p, master)) continue;
    info->current = idx;
    *found = r;
    return true;
  }
  return false;
}

// `current` brought into range: past the end 0, below 0 the last index. REQUIRES: the lock held.
void clamp_current(proxyinfo_s *info) {
  const int n = static_cast<int>(info->entries.size());
  if (info->current >= n) info->current = 0;
  if (info->current < 0) info->current = n - 1;
}

// The partner connector of a configuration entry, resolved by name on first use. REQUIRES: the
// configuration's lock held.
connector_t *resolve(proxyentry_t *e) {
  if (!e->connector && e->name) e->connector = connector_getbyname(e->name);
  return e->connector;
}

// A client's message that its partner will never answer: the client hears the failure through the
// entry's completion hook, once.
void answer_client(connectorchild_t *cc, QE *qe) {
  if (!qe->post_response.hook || !(qe->flags & QE_FLAG_PROXY)) return;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s qe %s unanswered by the partner, failing it to the client\n",
         __func__, name_of(cc), qe_id_s(qe));
  qe_completion_run(&qe->post_response, cc, qe, PROXY_STATUS_PARTNER_GONE);
}

// The entries still queued for this instance of a session that ended are finished: nobody is
// left to send them for, and a later session on the instance must not. Only entries bound to the
// instance are taken, whatever its proxy state has become meanwhile. Their clients are answered.
void drop_bound_entries(connectorchild_t *cc) {
  while (QE *qe = connector_getqeorwait(cc, CONNECTOR_TAKE_CLEARING | CONNECTOR_TAKE_PROXY, nullptr,
                                        nullptr, nullptr, nullptr)) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s drop qe %s bound to the ended session\n", __func__, name_of(cc),
           qe_id_s(qe));
    answer_client(cc, qe);
    connector_unmerge(cc, qe);
    qe_free(qe);
  }
}

// A master left without partners before any of them answered its client's login: the client hears
// the failure rather than nothing. REQUIRES: the master's proxy lock held.
void fail_pending_login_locked(connectorchild_t *m) {
  proxyinfo_s *mi = info_of(m);
  if (!mi->post_login_response || (or_flags(mi, kFlagAnswered) & kFlagAnswered)) return;
  CC_LOG(m, XLOG_DEBUG, "%s: %s no partner left to answer the login with trn %d\n", __func__,
         name_of(m), mi->login_trn);
  QE *answer = qe_create();
  qe_option_replaceint(answer, DORV_KEY_STATUS, PROXY_STATUS_PARTNER_GONE);
  qe_option_replaceint(answer, DORV_KEY_INSTANCE, m->instance);
  mi->post_login_response(m, answer, mi->login_trn);
}

// The master's tear-down lets go of a slave it took off its list: the slave is marked
// disconnecting, its list emptied and woken, as proxy_disconnect does, but only while it still
// names this master. Between the master emptying its list and this call the slave may have left
// by itself and been claimed and paired by another master: that pairing is not the old master's
// to end (the new master would wait for a login answer no partner is left to give).
void release_slave(connectorchild_t *master, connectorchild_t *slave) {
  proxyinfo_s *si = info_of(slave);
  if (!si) return;
  {
    kyt::MutexLock guard(si->lock);
    if (std::find(si->entries.begin(), si->entries.end(), ref_of(master)) == si->entries.end()) {
      CC_LOG(master, XLOG_DEBUG2, "%s: %s slave %s has left already\n", "proxy_logout_reply",
             name_of(master), name_of(slave));
      return;
    }
    or_flags(si, kFlagDisconnecting);
    si->entries.clear();
  }
  cc_wakeup(slave, PROXY_EVENT_ALL_PROXIES_GONE);
}

std::vector<Ref> partners_of(proxyinfo_s *info) {
  kyt::MutexLock guard(info->lock);
  return info->entries;
}

void remove_ref(std::vector<Ref> &entries, const Ref &r) {
  entries.erase(std::remove(entries.begin(), entries.end(), r), entries.end());
}

}  // namespace

extern "C" {

/* ---- Records ---- */

proxyinfo_t *proxyinfo_create(void) {
  auto info = new proxyinfo_s();
  info->lock = mutex_create();
  xlog(XLOG_DEBUG2, "%s: %p\n", __func__, static_cast<void *>(info));
  return info;
}

void proxyinfo_free(proxyinfo_t *info) {
  if (!info) return;
  xlog(XLOG_DEBUG2, "%s: %p\n", __func__, static_cast<void *>(info));
  for (auto &[trn, t] : info->trnmap) proxytrninfo_free(t);
  qe_free(info->login_qe);
  mutex_destroy(info->lock);
  delete info;
}

void proxyinfo_setflags(proxyinfo_t *info, int flags) {
  if (info) or_flags(info, flags);
}

proxyentryinfo_t *proxyentryinfo_create(connectorchild_t *cc) {
  auto e = static_cast<proxyentryinfo_t *>(ovk_calloc(1, sizeof(proxyentryinfo_t)));
  if (cc) {
    e->connector = cc->connector;
    e->instance = cc->instance;
  } else {
    e->instance = -1;
  }
  xlog(XLOG_DEBUG2, "%s: %p\n", __func__, static_cast<void *>(e));
  return e;
}

void proxyentryinfo_free(proxyentryinfo_t *entryinfo) {
  if (!entryinfo) return;
  xlog(XLOG_DEBUG2, "%s: %p\n", __func__, static_cast<void *>(entryinfo));
  ovk_free(entryinfo);
}

proxytrninfo_t *proxytrninfo_create(int trn, proxyentryinfo_t *entryinfo) {
  auto t = static_cast<proxytrninfo_t *>(ovk_calloc(1, sizeof(proxytrninfo_t)));
  t->trn = trn;
  t->entryinfo = entryinfo;
  xlog(XLOG_DEBUG2, "%s: %p\n", __func__, static_cast<void *>(t));
  return t;
}

void proxytrninfo_free(proxytrninfo_t *trninfo) {
  if (!trninfo) return;
  xlog(XLOG_DEBUG2, "%s: %p\n", __func__, static_cast<void *>(trninfo));
  proxyentryinfo_free(trninfo->entryinfo);
  ovk_free(trninfo);
}

int proxyinfo_firstpartner(proxyinfo_t *info, connector_t **partner, int *instance, int *count) {
  if (count) *count = 0;
  if (!info || never_paired()) return -1;
  kyt::MutexLock guard(info->lock);
  if (count) *count = static_cast<int>(info->entries.size());
  if (info->entries.empty()) return -1;
  if (partner) *partner = info->entries.front().connector;
  if (instance) *instance = info->entries.front().instance;
  return 0;
}

void proxy_unlink(connectorchild_t *cc) {
  proxyinfo_s *info = info_of(cc);
  if (!info) return;
  const std::vector<Ref> partners = partners_of(info);
  if (partners.empty()) return;
  // Only partners whose connector is still registered are reached: at exit the connectors are
  // freed one after the other and a partner's may be gone already.
  pbuf_t *live = connectors_copy();
  const Ref me = ref_of(cc);
  for (const Ref &r : partners) {
    bool registered = false;
    for (int i = 0; i < pbuf_size(live) && !registered; i++) {
      registered = pbuf_getat(live, i) == r.connector;
    }
    if (!registered) continue;
    connectorchild_t *p = lookup(r);
    if (!p || p == cc || !p->proxyinfo) continue;
    kyt::MutexLock guard(p->proxyinfo->lock);
    remove_ref(p->proxyinfo->entries, me);
  }
  pbuf_free(live);
}

/* ---- Accessors ---- */

void cc_setproxystate(connectorchild_t *cc, proxy_state_t state) {
  if (!cc) return;
  int old;
  {
    kyt::MutexLock guard(cc->threadlock);
    old = cc->proxy_state;
    cc->proxy_state = state;
    if (state == PROXY_FREE && cc->proxyinfo) cc->proxyinfo->claims++;
  }
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s old %d new %d\n", __func__, name_of(cc), old,
         static_cast<int>(state));
  if (state == PROXY_FREE) cc_clearproxyflag(cc, kFlagDisconnecting);
  // Under a state machine the proxy layer feeds OK_TO_CONNECT itself (proxy_wakeup_all).
  if ((state == PROXY_CONNECTING || state == PROXY_CONNECTED) && !cc->csm) {
    cc_wakeup(cc, CSM_EVENT_OK_TO_CONNECT);
  }
}

int cc_getproxyflags(connectorchild_t *cc) {
  proxyinfo_s *info = info_of(cc);
  if (!info) return 0;
  return info->flags.load();
}

int cc_setproxyflag(connectorchild_t *cc, int bits) {
  proxyinfo_s *info = info_of(cc);
  if (!info) return 0;
  const int old = info->flags.fetch_or(bits);
  const int now = old | bits;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s old 0x%02x | 0x%02x => new 0x%02x\n", __func__, name_of(cc), old,
         bits, now);
  if ((bits & kFlagDisconnecting) && !(old & kFlagDisconnecting) && !cc->csm) {
    connector_ccops_flush(cc);
  }
  return now;
}

int cc_clearproxyflag(connectorchild_t *cc, int bits) {
  proxyinfo_s *info = info_of(cc);
  if (!info) return 0;
  const int old = info->flags.fetch_and(~bits);
  const int now = old & ~bits;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s old 0x%02x & ~0x%02x => new 0x%02x\n", __func__, name_of(cc), old,
         bits, now);
  return now;
}

/* ---- Pairing ---- */

namespace {

// proxy_cc_is_free, giving the claim's number in *claimed.
int claim_free(connectorchild_t *candidate, uint64_t *claimed) {
  proxyinfo_s *info = info_of(candidate);
  if (!info) return 0;
  int old;
  uint64_t claim;
  {
    // Checked and claimed in one step: two masters may look at the same instance at once.
    kyt::MutexLock guard(candidate->threadlock);
    if (candidate->threadstate != OVKTHREADSTATE_IDLE || candidate->proxy_state != PROXY_FREE ||
        (candidate->flags & CC_FLAG_ABORT)) {
      return 0;
    }
    old = candidate->proxy_state;
    info->flags.store(0);
    candidate->proxy_state = PROXY_CONNECTING;
    claim = ++info->claims;
  }
  if (claimed) *claimed = claim;
  CC_LOG(candidate, XLOG_DEBUG2, "%s: %s old %d new %d\n", "cc_setproxystate", name_of(candidate),
         old, static_cast<int>(PROXY_CONNECTING));
  if (!candidate->csm) cc_wakeup(candidate, CSM_EVENT_OK_TO_CONNECT);
  return 1;
}

// Whether `claim` of the slave still holds: the instance was neither freed nor claimed again since
// and its tear-down has not begun. A claimed instance is woken to connect before its master pairs
// with it: it may have connected meanwhile (still its claim), or its session may have ended (the
// instance freed). REQUIRES: the slave's proxy lock held; a tear-down marks the instance before it
// empties the partner list under that lock, so one that has looked at the list is seen here.
bool claim_holds(connectorchild_t *slave, uint64_t claim) {
  if (cc_getproxyflags(slave) & kFlagDisconnecting) return false;
  kyt::MutexLock guard(slave->threadlock);
  return slave->proxyinfo->claims == claim;
}

// proxy_connect; with a claim (not 0), only while it holds: 1 when paired, 0 when not.
int pair(connectorchild_t *master, connectorchild_t *slave, int clear_master, uint64_t claim) {
  proxyinfo_s *mi = info_of(master);
  proxyinfo_s *si = info_of(slave);
  if (!mi || !si || master == slave) return 0;
  note_pairing();
  const int mflags = cc_getproxyflags(master);
  CC_LOG(master, XLOG_DEBUG, "%s: %s connecting with %s proxymaster flags 0x%02x\n",
         "proxy_connect", name_of(master), name_of(slave), mflags);
  kyt::MutexLock m(mi->lock);
  kyt::MutexLock s(si->lock);
  if (claim != 0 && !claim_holds(slave, claim)) {
    CC_LOG(master, XLOG_DEBUG, "%s: %s %s ended or was claimed again before the pairing\n",
           "proxy_connect", name_of(master), name_of(slave));
    return 0;
  }
  if (clear_master) mi->entries.clear();
  si->entries.clear();
  cc_setproxystate(master, PROXY_CONNECTED);
  mi->entries.push_back(ref_of(slave));
  si->entries.push_back(ref_of(master));
  if (mflags & kFlagRaw) {
    cc_setproxyflag(slave, kFlagRaw);
  } else {
    cc_clearproxyflag(slave, kFlagRaw);
  }
  return 1;
}

}  // namespace

int connector_getproxyinstance(connectorchild_t *master) {
  if (!master || !master->proxyinfo || !master->connector) return 0;
  connector_clearmyproxy(master);
  if (cc_getproxyflags(master) & PROXY_FLAG_MULTI) return proxy_connect_multi(master);
  return connector_getnextproxyinstance(master);
}

int connector_getnextproxyinstance(connectorchild_t *master) {
  if (!master || !master->proxyinfo || !master->connector) return 0;
  proxyconfig_t *pc = connector_conf(master->connector)->proxies;
  if (!pc || pbuf_size(pc->entries) == 0) return 0;
  kyt::MutexLock guard(pc->lock);
  const int n = pbuf_size(pc->entries);
  if (pc->next < 0 || pc->next >= n) pc->next = 0;
  const bool lb = pc->flags & PROXYCONFIG_LB;
  const int start = pc->next;
  int idx = start;
  while (true) {
    auto e = static_cast<proxyentry_t *>(pbuf_getat(pc->entries, idx));
    CC_LOG(master, XLOG_DEBUG2, "%s: %s proxies at %p index %d gives entry at %p\n", __func__,
           name_of(master), static_cast<void *>(pc), idx, static_cast<void *>(e));
    const int after = (idx + 1) % n;
    connector_t *c = e ? resolve(e) : nullptr;
    // One step per name looked at: load balancing moves on past every name, failover only past
    // a name that does not resolve.
    if (lb || !c) pc->next = after;
    if (c) {
      CC_LOG(master, XLOG_DEBUG2, "%s: %s no proxy found, looking for a new instance\n", __func__,
             name_of(master));
      // An instance whose session ended before the pairing is let go and another one claimed;
      // a few times at most, for a centre that ends each session at once.
      for (int tries = 0; tries < kClaimTries; tries++) {
        uint64_t claim = 0;
        connectorchild_t *slave = proxy_find_free_child(master, c, &claim);
        if (!slave) break;
        if (proxy_connect_claimed(master, slave, claim)) return 1;
      }
      CC_LOG(master, XLOG_WARNING, "%s: %s can't find free proxy instance on connector %s\n",
             __func__, name_of(master), name_of(c));
      return 0;
    }
    CC_LOG(master, XLOG_WARNING, "%s: %s can't find proxy connector `%s'\n", __func__,
           name_of(master), e && e->name ? e->name : "");
    idx = after;
    if (idx == start) return 0;
  }
}

int proxy_connect_multi(connectorchild_t *master) {
  proxyinfo_s *info = info_of(master);
  if (!info || !master->connector) return 0;
  proxyconfig_t *pc = connector_conf(master->connector)->proxies;
  CC_LOG(master, XLOG_DEBUG, "%s: %s enter with %d proxy slaves\n", __func__, name_of(master),
         static_cast<int>(partners_of(info).size()));
  if (!pc) return 1;
  note_pairing();
  kyt::MutexLock config(pc->lock);
  kyt::MutexLock guard(info->lock);
  info->entries.clear();
  cc_setproxystate(master, PROXY_CONNECTED);
  const bool raw = cc_getproxyflags(master) & kFlagRaw;
  for (int i = 0; i < pbuf_size(pc->entries); i++) {
    connector_t *c = resolve(static_cast<proxyentry_t *>(pbuf_getat(pc->entries, i)));
    if (!c) continue;
    uint64_t claim = 0;
    connectorchild_t *slave = proxy_find_free_child(master, c, &claim);
    if (!slave) {
      CC_LOG(master, XLOG_DEBUG2, "%s: %s no free child for connector %s\n", __func__,
             name_of(master), name_of(c));
      continue;
    }
    {
      kyt::MutexLock s(slave->proxyinfo->lock);
      if (!claim_holds(slave, claim)) {
        CC_LOG(master, XLOG_DEBUG, "%s: %s %s ended before the pairing\n", __func__,
               name_of(master), name_of(slave));
        continue;
      }
      slave->proxyinfo->entries.assign(1, ref_of(master));
    }
    if (raw) {
      cc_setproxyflag(slave, kFlagRaw);
    } else {
      cc_clearproxyflag(slave, kFlagRaw);
    }
    info->entries.push_back(ref_of(slave));
  }
  return 1;
}

connectorchild_t *proxy_find_free_child(connectorchild_t *cc, connector_t *c, uint64_t *claim) {
  if (!c) return nullptr;
  kyt::MutexLock guard(c->childlock);
  const int n = pbuf_size(c->children);
  CC_LOG(cc, XLOG_DEBUG, "%s: %s checking amongst %d children for %s\n", __func__, name_of(cc), n,
         name_of(c));
  for (int i = 0; i < n; i++) {
    auto candidate = static_cast<connectorchild_t *>(pbuf_getat(c->children, i));
    if (candidate && claim_free(candidate, claim)) return candidate;
  }
  return nullptr;
}

int proxy_cc_is_free(connectorchild_t *candidate) { return claim_free(candidate, nullptr); }

void proxy_connect(connectorchild_t *master, connectorchild_t *slave, int clear_master) {
  pair(master, slave, clear_master, 0);
}

int proxy_connect_claimed(connectorchild_t *master, connectorchild_t *slave, uint64_t claim) {
  return pair(master, slave, 1, claim);
}

void connector_clearmyproxy(connectorchild_t *cc) {
  proxyinfo_s *info = info_of(cc);
  if (!info) return;
  QE *login;
  {
    kyt::MutexLock guard(info->lock);
    info->entries.clear();
    info->current = -1;
    info->post_login_response = nullptr;
    info->post_logout_response = nullptr;
    login = info->login_qe;
    info->login_qe = nullptr;
  }
  qe_free(login);
  cc_clearproxyflag(cc, kFlagDisconnecting);
  cc_setproxystate(cc, PROXY_FREE);
}

/* ---- Traffic ---- */

int proxy_login(connectorchild_t *master, QE *login, int trn, proxy_response_t answer) {
  proxyinfo_s *info = info_of(master);
  if (!info) {
    qe_free(login);
    return -1;
  }
  std::vector<Ref> partners;
  {
    kyt::MutexLock guard(info->lock);
    CC_LOG(master, XLOG_DEBUG, "%s: %s enter with trn %d and %d proxy partners\n", __func__,
           name_of(master), trn, static_cast<int>(info->entries.size()));
    cc_clearproxyflag(master, kFlagAnswered);
    info->login_trn = trn;
    info->post_login_response = answer;
    qe_free(info->login_qe);
    info->login_qe = login;
    partners = info->entries;
    const int bindtype = cc_getbindtype(master);
    for (const Ref &r : partners) cc_setbindtype(lookup(r), bindtype);
  }
  // The copies are queued, and the partners woken, with no proxy lock held: queueing reaches the
  // driver and the delivery-report code, which may ask for this session's partners.
  int queued = 0;
  if (login) {
    for (const Ref &r : partners) {
      queued += proxy_send_to(master, qe_duplicate(login), r.connector, r.instance) == ADDQE_QUEUED;
    }
  }
  for (const Ref &r : partners) {
    if (connectorchild_t *p = lookup(r)) cc_wakeup(p, PROXY_EVENT_BIND);
  }
  // A login no partner took would never be answered: the client hears the failure and its session
  // ends, as when its last partner leaves.
  if (login && queued == 0) {
    {
      kyt::MutexLock guard(info->lock);
      CC_LOG(master, XLOG_DEBUG, "%s: %s no partner took the login\n", __func__, name_of(master));
      fail_pending_login_locked(master);
      or_flags(info, kFlagDisconnecting);
    }
    cc_wakeup(master, PROXY_EVENT_ALL_PROXIES_GONE);
  }
  return 0;
}

int proxy_login_reply(connectorchild_t *slave, QE *answer, int fatal) {
  proxyinfo_s *si = info_of(slave);
  if (!si) {
    qe_free(answer);
    return 0;
  }
  std::vector<Ref> masters;
  {
    kyt::MutexLock guard(si->lock);
    CC_LOG(slave, XLOG_DEBUG, "%s: %s enter with %d proxy partners, fatal: %s\n", __func__,
           name_of(slave), static_cast<int>(si->entries.size()), fatal ? "yes" : "no");
    if (!fatal) cc_setproxystate(slave, PROXY_SLAVE);
    masters = si->entries;
  }
  for (const Ref &r : masters) {
    connectorchild_t *m = lookup(r);
    proxyinfo_s *mi = info_of(m);
    if (!mi) continue;
    {
      kyt::MutexLock guard(mi->lock);
      const int mflags = cc_getproxyflags(m);
      CC_LOG(slave, XLOG_DEBUG2,
             "%s: %s proxy cc %d is %s in state %d, would send login reply with trn %d master "
             "proxy flags 0x%02x\n",
             __func__, name_of(slave), m->instance, name_of(m),
             static_cast<int>(cc_getproxystate(m)), mi->login_trn, mflags);
      // The master's session sees the mark and disconnects, flushing its operations itself.
      if (fatal) or_flags(mi, kFlagDisconnecting);
      if (!(or_flags(mi, kFlagAnswered) & kFlagAnswered) && mi->post_login_response && answer) {
        QE *copy = qe_duplicate(answer);
        qe_option_replaceint(copy, DORV_KEY_INSTANCE, m->instance);
        mi->post_login_response(m, copy, mi->login_trn);
      }
      // A state machine does not look at the mark on an incoming session: it is told to stop,
      // which writes the answer given above and lets the other partners go.
      if (fatal) csm_handle_event(m->csm, CSM_EVENT_READ_FATAL, nullptr);
    }
  }
  qe_free(answer);
  return 0;
}

connector_t *proxy_nextroutingtarget(connectorchild_t *master, QE *qe, int *instance,
                                     connector_t *wanted) {
  if (instance) *instance = -1;
  proxyinfo_s *info = info_of(master);
  if (!info || !qe || never_paired()) return nullptr;
  {
    kyt::MutexLock guard(info->lock);
    if (info->entries.empty()) return nullptr;
  }
  // Concatenation routing has its own lock and is asked before this session's is taken.
  connector_t *cmr = nullptr;
  const bool more = qe_option_getint(qe, DORV_KEY_MMS, 0) > 0;
  if (!wanted && !more) cmr = cmr_route(master, qe);
  Ref found{nullptr, -1};
  int previous;
  {
    kyt::MutexLock guard(info->lock);
    if (info->entries.empty()) return nullptr;
    previous = info->current;
    bool have = false;
    clamp_current(info);
    if (more) {
      // More messages of the same batch follow: the partner used last, while it is still usable.
      if (previous < 0) info->current = 0;
      const Ref &r = info->entries[info->current];
      connectorchild_t *p = lookup(r);
      if (p && usable(p, master)) {
        found = r;
        have = true;
      }
    }
    if (!have) {
      CC_LOG(master, XLOG_DEBUG2, "%s: %s checking among %d entries, starting at %d\n", __func__,
             name_of(master), static_cast<int>(info->entries.size()), info->current);
      if (wanted) {
        have = find_entry(master, info, wanted, &found);
      } else {
        if (cmr) {
          CC_LOG(master, XLOG_DEBUG2, "%s: %s CMR wants connector %s\n", __func__, name_of(master),
                 name_of(cmr));
          have = find_entry(master, info, cmr, &found);
        }
        if (!have) have = find_entry(master, info, nullptr, &found);
      }
    }
    if (!have) return nullptr;
    CC_LOG(master, XLOG_DEBUG2, "%s: %s previous entry was %d, now using %d, returning %p\n",
           __func__, name_of(master), previous, info->current,
           static_cast<void *>(found.connector));
  }
  cmr_add(qe, master->connector, found.connector);
  if (instance) *instance = found.instance;
  return found.connector;
}

connector_t *proxy_routingtarget(connectorchild_t *master) {
  proxyinfo_s *info = info_of(master);
  if (!info) return nullptr;
  kyt::MutexLock guard(info->lock);
  const int n = static_cast<int>(info->entries.size());
  if (info->current < 0 || info->current >= n) return nullptr;
  return info->entries[info->current].connector;
}

connector_t *proxy_get_for_messageid(connectorchild_t *master, const char *messageid) {
  proxyinfo_s *info = info_of(master);
  if (!info || !messageid) return nullptr;
  for (const Ref &r : partners_of(info)) {
    const char *prefix = connector_conf(r.connector)->messageid_prefix;
    if (!prefix || !*prefix) {
      CC_LOG(master, XLOG_DEBUG2, "%s: %s no messageid prefix defined\n", __func__,
             name_of(master));
      continue;
    }
    const size_t len = std::strlen(prefix);
    CC_LOG(master, XLOG_DEBUG2, "%s: %s incoming id %s compared with %d chars: %s\n", __func__,
           name_of(master), messageid, static_cast<int>(len), prefix);
    if (std::strncmp(messageid, prefix, len) == 0) return r.connector;
  }
  return nullptr;
}

int proxy_send_to(connectorchild_t *master, QE *qe, connector_t *c, int instance) {
  if (!qe) return ADDQE_QUEUED;
  const int going = cc_getproxyflags(master) & kFlagDisconnecting;
  CC_LOG(master, XLOG_DEBUG2, "%s: %s routing new qe to %s,%d (disconnect flag is 0x%02x)\n",
         __func__, name_of(master), name_of(c), instance, going);
  qe_option_replaceint(qe, DORV_KEY_INSTANCE, instance);
  qe->flags |= QE_FLAG_PROXY;
  if (going) cc_setproxyflag(connector_getchild(c, instance), kFlagMasterGoing);
  return connector_addqe_and_log(master, c, qe, LOGDATA_OK | ADDQE_NO_ROUTELOG, nullptr);
}

int proxy_send_to_all(connectorchild_t *master, const QE *qe) {
  proxyinfo_s *info = info_of(master);
  if (!info || !qe) return 0;
  int queued = 0;
  for (const Ref &r : partners_of(info)) {
    if (proxy_send_to(master, qe_duplicate(qe), r.connector, r.instance) == ADDQE_QUEUED) queued++;
  }
  return queued;
}

int proxy_logout(connectorchild_t *master, QE *logout, int trn, proxy_response_t answer) {
  proxyinfo_s *info = info_of(master);
  if (!info) {
    qe_free(logout);
    return 0;
  }
  std::vector<Ref> partners;
  {
    kyt::MutexLock guard(info->lock);
    CC_LOG(master, XLOG_DEBUG, "%s: %s enter with trn %d and %d proxy partners\n", __func__,
           name_of(master), trn, static_cast<int>(info->entries.size()));
    or_flags(info, kFlagDisconnecting);
    info->logout_trn = trn;
    info->post_logout_response = answer;
    partners = info->entries;
  }
  for (const Ref &r : partners) {
    connectorchild_t *p = lookup(r);
    if (logout) {
      proxy_send_to(master, qe_duplicate(logout), r.connector, r.instance);
    } else if (p) {
      // Nothing to relay: each slave logs out by itself once its outstanding operations are
      // answered, and its leaving answers the client after the last one.
      or_flags(p->proxyinfo, kFlagMasterGoing | kFlagDisconnecting);
      cc_wakeup(p, CSM_EVENT_UNBIND);
    }
  }
  qe_free(logout);
  return 0;
}

void proxy_unanswered(connectorchild_t *cc, QE *qe) {
  if (!cc || !qe || !(qe->flags & QE_FLAG_PROXY)) return;
  if (qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL) != DORV_MSGTYPE_LOGIN) {
    answer_client(cc, qe);
    return;
  }
  if (!is_slave(cc) || cc_getproxystate(cc) == PROXY_FREE) return;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s forwarded login %s unanswered, ending the session\n", __func__,
         name_of(cc), qe_id_s(qe));
  // Its tear-down answers the client when no other partner is left to.
  if (!csm_handle_event(cc->csm, CSM_EVENT_READ_FATAL, nullptr)) cc_setflags(cc, CC_FLAG_ABORT);
}

int proxy_logout_pending(connectorchild_t *master) {
  proxyinfo_s *info = info_of(master);
  if (!info) return 0;
  kyt::MutexLock guard(info->lock);
  return info->post_logout_response && !info->entries.empty() ? 1 : 0;
}

int proxy_logout_reply(connectorchild_t *cc) {
  proxyinfo_s *info = info_of(cc);
  if (!info) return 1;
  or_flags(info, kFlagDisconnecting);
  std::vector<Ref> partners;
  {
    kyt::MutexLock guard(info->lock);
    CC_LOG(cc, XLOG_DEBUG, "%s: %s enter with proxy state %d flags 0x%02x and %d proxy partners\n",
           __func__, name_of(cc), static_cast<int>(cc_getproxystate(cc)), cc_getproxyflags(cc),
           static_cast<int>(info->entries.size()));
    partners.swap(info->entries);
  }
  if (partners.empty()) {
    cc_setproxystate(cc, PROXY_FREE);
    return 1;
  }
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s proxy state %d, handling %d masters/slaves\n", __func__,
         name_of(cc), static_cast<int>(cc_getproxystate(cc)), static_cast<int>(partners.size()));
  if (!is_slave(cc)) {
    for (const Ref &r : partners) {
      connectorchild_t *s = lookup(r);
      if (!s) continue;
      CC_LOG(cc, XLOG_DEBUG2, "%s: %s disconnecting and freeing slave %s\n", __func__, name_of(cc),
             name_of(s));
      release_slave(cc, s);
    }
    // Its own outstanding operations go when its session disconnects, in its own thread.
    return 1;
  }
  struct Master {
    connectorchild_t *cc;
    int alive;
  };
  std::vector<Master> masters;
  for (const Ref &r : partners) {
    connectorchild_t *m = lookup(r);
    if (!m) continue;
    const int alive = proxy_disconnect_slave(m, cc);
    CC_LOG(cc, XLOG_DEBUG2,
           "%s: disconnected slave %s master %s has proxy state %d, %d slaves left\n", __func__,
           name_of(cc), name_of(m), static_cast<int>(cc_getproxystate(m)), alive);
    masters.push_back({m, alive});
  }
  // The operations already written go when the session disconnects (in its own thread: this may
  // be its reader); what is still queued for it goes now.
  drop_bound_entries(cc);
  for (const Master &m : masters) {
    proxyinfo_s *mi = m.cc->proxyinfo;
    size_t left;
    int mflags;
    bool alone;
    {
      // Looked at and marked in one hold of the master's lock. A master this slave served may
      // have ended that session meanwhile and been paired again for a new client: a decision
      // taken on the old partner list and carried out later would empty the new one, and the
      // new partners, claimed but never told, would stay paired with nobody.
      kyt::MutexLock guard(mi->lock);
      if (cc_getproxystate(m.cc) != PROXY_CONNECTED) continue;
      left = mi->entries.size();
      mflags = cc_getproxyflags(m.cc);
      alone = left == 0;
      if (alone) {
        CC_LOG(m.cc, XLOG_DEBUG2, "%s: %s no more slaves, disconnecting\n", __func__,
               name_of(m.cc));
        fail_pending_login_locked(m.cc);
        or_flags(mi, kFlagDisconnecting);
      }
    }
    CC_LOG(m.cc, XLOG_DEBUG2, "%s: %s has %d slaves, %d are alive, proxy flags 0x%02x\n", __func__,
           name_of(m.cc), static_cast<int>(left), m.alive, mflags);
    if (alone) {
      cc_wakeup(m.cc, PROXY_EVENT_ALL_PROXIES_GONE);
    } else if (mflags & kFlagDisconnecting) {
      CC_LOG(m.cc, XLOG_DEBUG2, "%s: %s is disconnecting, no further action\n", __func__,
             name_of(m.cc));
    } else if (m.alive == 0) {
      CC_LOG(m.cc, XLOG_DEBUG2, "%s: %s slaves remain, but probably dying, so no further action\n",
             __func__, name_of(m.cc));
    }
  }
  if (cc_getproxyflags(cc) & kFlagMasterGoing) cc_setidle(cc);
  return 1;
}

int proxy_disconnect_me(connectorchild_t *cc) {
  const int state = cc_getproxystate(cc);
  if (state < PROXY_CONNECTING || state > PROXY_SLAVE) return 0;
  return proxy_logout_reply(cc);
}

int proxy_disconnect(connectorchild_t *cc) {
  proxyinfo_s *info = info_of(cc);
  if (!info) return 0;
  {
    kyt::MutexLock guard(info->lock);
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s shutting down, clearing proxy list with %d entries\n", __func__,
           name_of(cc), static_cast<int>(info->entries.size()));
    or_flags(info, kFlagDisconnecting);
    info->entries.clear();
  }
  cc_wakeup(cc, PROXY_EVENT_ALL_PROXIES_GONE);
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s done\n", __func__, name_of(cc));
  return 0;
}

int proxy_disconnect_slave(connectorchild_t *master, connectorchild_t *slave) {
  proxyinfo_s *mi = info_of(master);
  if (!mi || !slave) return 0;
  cc_setflags(slave, CC_FLAG_ABORT);
  kyt::MutexLock guard(mi->lock);
  remove_ref(mi->entries, ref_of(slave));
  cc_setproxystate(slave, PROXY_FREE);
  CC_LOG(master, XLOG_DEBUG2, "%s: %s %d proxies remain\n", __func__, name_of(master),
         static_cast<int>(mi->entries.size()));
  if (!mi->entries.empty()) {
    int alive = 0;
    for (const Ref &r : mi->entries) {
      connectorchild_t *p = lookup(r);
      if (!p) continue;
      const int state = cc_getproxystate(p);
      CC_LOG(master, XLOG_DEBUG2, "%s: %s slave %s has proxy state %d and flags 0x%02x\n", __func__,
             name_of(master), name_of(p), state, cc_getproxyflags(p));
      if (state == PROXY_CONNECTED || state == PROXY_SLAVE) alive++;
    }
    return alive;
  }
  if (mi->post_logout_response) {
    CC_LOG(master, XLOG_DEBUG, "%s: %s no more slaves, sending back unbind with trn %d\n", __func__,
           name_of(master), mi->logout_trn);
    // Called before it is forgotten: the master's session stays up while the answer is pending.
    mi->post_logout_response(master, nullptr, mi->logout_trn);
    mi->post_logout_response = nullptr;
  } else {
    CC_LOG(master, XLOG_DEBUG, "%s: %s all slaves seems to have died\n", __func__, name_of(master));
  }
  return 0;
}

void proxy_wakeup_all(connectorchild_t *cc, int event) {
  proxyinfo_s *info = info_of(cc);
  if (!info) return;
  // A slave that goes does not close its master's session: whether the master goes is the
  // tear-down's decision (it disconnects a master left without slaves), and a master with
  // other slaves serves its client on through them.
  if (event == CSM_EVENT_UNBIND && is_slave(cc)) return;
  kyt::MutexLock guard(info->lock);
  for (const Ref &r : info->entries) {
    if (connectorchild_t *p = lookup(r)) cc_wakeup(p, event);
  }
}

pbuf_t *proxy_get_proxy_ccs(connectorchild_t *cc) {
  proxyinfo_s *info = info_of(cc);
  if (!info) return nullptr;
  pbuf_t *out = pbuf_create(4, 0, PBUF_NOFREE);
  for (const Ref &r : partners_of(info)) {
    if (connectorchild_t *p = lookup(r)) {
      pbuf_append(out, p);
    } else {
      CC_LOG(cc, XLOG_DEBUG, "%s: %s connector s has no instance %d ???\n", __func__, name_of(cc),
             r.instance);
    }
  }
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s found %d proxies\n", __func__, name_of(cc), pbuf_size(out));
  return out;
}

void proxy_printslave(connectorchild_t *cc, const char *func, const char *text) {
  proxyinfo_s *info = info_of(cc);
  if (!info) return;
  std::string partners;
  for (const Ref &r : partners_of(info)) {
    partners += ' ';
    partners += name_of(r.connector);
    partners += ',';
    partners += std::to_string(r.instance);
  }
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s %s%s\n", func ? func : "", name_of(cc), text ? text : "",
         partners.c_str());
}

}  // extern "C"
