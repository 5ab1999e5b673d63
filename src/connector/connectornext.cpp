// Taking the next entry of a connector: eligibility in queue order, mail-domain sessions, merging,
// preferred routes after a failover, the outgoing named throttles and the idle wait.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "connector/connectorcontrol.h"
#include "connector/connectorlog.h"
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectorresponse.h"
#include "connector/connectortype.h"
#include "connector/driver.h"
#include "connector/proxy.h"
#include "connector/sessionuser.h"
#include "foundation/cond.h"
#include "foundation/dns.h"
#include "foundation/log.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "policy/accesstype.h"
#include "policy/throttling.h"

using kyt::connector::name_of;

namespace {

constexpr int kDefaultIdleWaitMs = 1000;
std::atomic<int> idle_wait_ms{kDefaultIdleWaitMs};

// Entries a take moves to other connectors, or refuses, while it holds its instance's condition
// lock: queued or finished only after the lock is released, since queueing wakes the target's
// instances, whose takers may be moving entries here under their own condition lock at the same
// time, and finishing a refused entry queues its delivery report, which may wake this very
// instance (a state machine's wake-up takes that lock).
struct Move {
  connector_t *target;  // nullptr: refused by the outgoing throttles of `taker`, for `refusal`
  QE *qe;
  connectorchild_t *taker;
  std::string refusal;
};
thread_local std::vector<Move> *deferred_moves = nullptr;

void move_to(connector_t *target, QE *qe) {
  if (deferred_moves) {
    deferred_moves->push_back({target, qe, nullptr, {}});
  } else {
    connector_addqe(target, qe);
  }
}

void refuse(connectorchild_t *cc, QE *qe, const char *text) {
  notify_throttle(cc, text);
  connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, 0, DORV_STATUS_REJECTED, 0, text);
}

bool tv_unset(const struct timeval &t) { return t.tv_sec == 0 && t.tv_usec == 0; }

struct timeval system_now() {
  struct timespec ts;
  xgetsystime2(&ts);
  struct timeval tv;
  tv_assign2(&tv, ts.tv_sec, ts.tv_nsec / 1000);
  return tv;
}

void lower_next(qe_match_t *m, const struct timeval &t) {
  if (m->next && (tv_unset(*m->next) || tv_compare(&t, m->next) < 0)) *m->next = t;
}

// The first key of queuecompare: a queue holds its entries grouped by it.
int same_qpriority(const void *a, const void *b) {
  const int qa = qe_option_getint(static_cast<const QE *>(a), DORV_KEY_QPRIORITY, 3);
  const int qb = qe_option_getint(static_cast<const QE *>(b), DORV_KEY_QPRIORITY, 3);
  return qa < qb ? -1 : qa > qb ? 1 : 0;
}

int eligible(void *item, void *arg) {
  return qe_pick(static_cast<QE *>(item), static_cast<qe_match_t *>(arg));
}

int same_entry(void *item, void *arg) { return item == arg ? 1 : 0; }

// The IP the entry is meant for is one of the user's other sessions. Read on first need: most
// walks meet no entry with REMOTEIP_OUT.
bool for_other_session(qe_match_t *m, const char *ip) {
  if (!m->other_ips_read) {
    m->other_ips_read = 1;
    m->other_ips = pbuf_create(4, 0, nullptr);
    cc_get_other_ips(m->cc, m->other_ips);
  }
  for (int i = 0; i < pbuf_size(m->other_ips); i++) {
    auto other = static_cast<const char *>(pbuf_getat(m->other_ips, i));
    if (other && std::strcmp(other, ip) == 0) return true;
  }
  return false;
}

// The destination domain of a mail entry and the port of its connection; false when the entry
// names none.
bool domain_of(connectorchild_t *cc, QE *qe, std::string_view *domain, const vbuf_t **port) {
  connector_t *c = cc->connector;
  *port = nullptr;
  if (connector_caps(c) & CONNECTOR_DRIVER_MAIL) {
    const char *sub = connector_conf(c)->subaddress;
    const char *dest = sub && *sub ? sub : qe_option_get(qe, DORV_KEY_DESTADDR);
    const char *at = dest ? std::strrchr(dest, '@') : nullptr;
    if (at && at[1]) {
      *domain = at + 1;
      return true;
    }
    const char *configured = connector_option_get(c, DORV_KEY_DOMAIN);
    if (!configured || !*configured) return false;
    *domain = configured;
    return true;
  }
  qe_rare_t *rare = qe_rare(qe);
  if (!rare->url) rare->url = url_create(qe_option_get(qe, DORV_KEY_DLRADDRESS));
  if (!rare->url || rare->url->host.len == 0) return false;
  *domain = kyt::view(rare->url->host);
  *port = &rare->url->port;
  return true;
}

bool same_domain(const domaininfo_t *d, std::string_view domain, const vbuf_t *port) {
  const std::string_view name = d->domainname ? std::string_view(d->domainname) : "";
  if (name.size() != domain.size() || strncasecmp(name.data(), domain.data(), domain.size()) != 0) {
    return false;
  }
  // Without a port of its own the entry goes to whatever port the domain's record names.
  return !port || kyt::view(port) == kyt::view(d->port);
}

// Whether the entry suits the instance's domain session; along the way remembers the first entry
// of another domain that may open a session now.
int domainok(connectorchild_t *cc, QE *qe, qe_match_t *m) {
  std::string_view domain;
  const vbuf_t *port = nullptr;
  if (!domain_of(cc, qe, &domain, &port)) return 0;
  domaininfo_t *session = cc->domaininfo;
  if (session && (qe->domaininfo == session || same_domain(session, domain, port))) {
    if (dns_throttleok(session, 1)) {
      CC_LOG(cc, XLOG_DEBUG2, "%s: Mail to %s ok\n", "connector_domainok", session->domainname);
      return 1;
    }
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s No, too many emails to %s for now\n", "connector_domainok",
           name_of(cc), session->domainname);
    return 0;
  }
  if (m->result.anotherdomain) return 0;
  kyt::StackVbuf<128> name(domain);
  domaininfo_t *d = dns_getlockeddomain(name.c_str(), port);
  if (!d) return 0;
  if (d->sessions < d->maxsessions && dns_throttleok(d, 0)) {
    m->result.anotherdomain = qe;
    m->result.domaininfo = d;
    d->sessions++;
  }
  dns_domainunlock(d);
  return 0;
}

int checkmailqe(void *item, void *arg) {
  auto qe = static_cast<QE *>(item);
  auto m = static_cast<qe_match_t *>(arg);
  const int pick = qe_pick(qe, m);
  if (pick != LIST_PICK_YES) return pick;
  return domainok(m->cc, qe, m) ? LIST_PICK_YES : LIST_PICK_NO;
}

QE *getidleqe(connectorchild_t *cc, list_t *list, int flags, const struct timeval *now,
              struct timeval *next) {
  qe_match_t m;
  qe_match_init(&m, cc, now, flags, next);
  auto qe = static_cast<QE *>(list_extractbygroup(list, same_qpriority, eligible, &m));
  if (!qe && !(flags & CONNECTOR_TAKE_NOSTORE)) qe = qe_db_next(&m);
  qe_match_clear(&m);
  return qe;
}

// The list stays locked across the walk and the extraction of a remembered entry of another
// domain: another mail taker cannot take it in between.
QE *getmailqe(connectorchild_t *cc, list_t *list, int flags, const struct timeval *now,
              struct timeval *next, domaininfo_t **domain) {
  qe_match_t m;
  qe_match_init(&m, cc, now, flags, next);
  *domain = nullptr;
  list_lock(list);
  auto qe = static_cast<QE *>(list_extractbygroup(list, same_qpriority, checkmailqe, &m));
  domaininfo_t *d = m.result.domaininfo;
  if (!qe && m.result.anotherdomain) {
    qe = static_cast<QE *>(list_extractbyfunc(list, same_entry, m.result.anotherdomain));
    if (qe) {
      *domain = d;
      if (!qe->domaininfo) {
        dns_domainlock(d);
        dns_usedomain(d);
        dns_domainunlock(d);
        qe->domaininfo = d;
      }
      d = nullptr;
    }
  }
  list_unlock(list);
  // A session counted for an entry that is not handed out is given back.
  if (d) dns_domainrelease(d);
  qe_match_clear(&m);
  return qe;
}

// Back into its list without saving and without waking anyone: the taker holds its own condition.
void put_back(connectorchild_t *cc, QE *qe) {
  connector_t *c = cc->connector;
  connectorchild_t *owner = qe->instance >= 0 ? connector_getchild(c, qe->instance) : c->dummychild;
  if (!owner) owner = c->dummychild;
  connector_add_to_list(owner, qe, nullptr, 0, 0);
}

// The first usable connector of the entry's preferred routes, or NULL.
connector_t *preferred_route(QE *qe) {
  for (int i = 0; i < pbuf_size(qe->preferredroute); i++) {
    auto c = static_cast<connector_t *>(pbuf_getat(qe->preferredroute, i));
    if (c && connector_isusable(c)) return c;
  }
  return nullptr;
}

QE *cc_getnextqe(connectorchild_t *cc, list_t *list, int flags, domaininfo_t **domain,
                 const struct timeval *now, const int32_t *cflags, struct timeval *next) {
  connector_t *c = cc->connector;
  if (!(flags & CONNECTOR_TAKE_CLEARING) && (cflags[0] & CONNECTOR_FLAG_HOLD)) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s connector on hold, returning NULL\n", "cc_getnextqe",
           name_of(cc));
    return nullptr;
  }
  if (cflags[0] & CONNECTOR_FLAG_USEDELTIME) flags |= CONNECTOR_TAKE_DELTIME;
  const bool merging = (cflags[1] & CONNECTOR_FLAG2_MERGE) != 0;
  for (;;) {
    QE *qe = merging ? connector_merge_expired(cc, now->tv_sec) : nullptr;
    if (!qe) {
      qe = (cflags[0] & CONNECTOR_FLAG_MX) ? getmailqe(cc, list, flags, now, next, domain)
                                           : getidleqe(cc, list, flags, now, next);
      if (!qe) return nullptr;
      if (merging) {
        qe = connector_merge(cc, qe, now->tv_sec);
        if (!qe) continue;
      }
    }
    connector_t *back = preferred_route(qe);
    if (back && back != c) {
      CC_LOG(cc, XLOG_DEBUG, "%s: %s QE %s moved back to %s\n", "cc_getnextqe", name_of(cc),
             qe_id_s(qe), back->name);
      connector_unmerge(cc, qe);
      move_to(back, qe);
      continue;
    }
    if (flags & CONNECTOR_TAKE_CLEARING) return qe;
    if (!cc_throttle_out(cc, qe, now)) return qe;
  }
}

}  // namespace

extern "C" {

void qe_match_init(qe_match_t *m, connectorchild_t *cc, const struct timeval *now, int flags,
                   struct timeval *next) {
  *m = qe_match_t{};
  vbuf_init0(&m->username);
  m->cc = cc;
  m->flags = flags;
  m->now = now ? *now : system_now();
  m->oldest = {0, 0};
  m->newest = m->oldest;
  m->newest.tv_sec += 15;
  if (tv_compare(&m->newest, &m->now) > 0) m->newest = m->now;
  m->next = next;
  if (flags & CONNECTOR_TAKE_DELTIME) m->deltime = m->now.tv_sec;
  if (!cc) return;
  if (cc_getproxystate(cc) != PROXY_FREE) m->flags |= CONNECTOR_TAKE_PROXY;
  const kyt::connector::SessionUser &u = kyt::connector::session_user(cc);
  if (u.has_remoteip) {
    const size_t n = std::min(u.remoteip.size(), sizeof m->my_ip - 1);
    std::memcpy(m->my_ip, u.remoteip.data(), n);
    m->my_ip[n] = '\0';
  }
}

void qe_match_clear(qe_match_t *m) {
  if (!m) return;
  pbuf_free_ptr(&m->other_ips);
  vbuf_freeptr(&m->username);
}

int qe_pick(QE *qe, qe_match_t *m) {
  if (!qe || qe_ismerging(qe)) return LIST_PICK_NO;
  if (!(m->flags & CONNECTOR_TAKE_CLEARING) && tv_compare(&qe->holduntil, &m->now) > 0) {
    lower_next(m, qe->holduntil);
    // The queue orders entries of one priority by hold-until time: the rest of this priority is
    // held at least as long, and this entry already gave the walk its earliest time.
    return LIST_PICK_SKIP_GROUP;
  }
  if ((m->flags & CONNECTOR_TAKE_DELTIME) && qe->deltime > m->deltime) return LIST_PICK_NO;
  if (qe->instance >= 0) {
    if (!m->cc || m->cc->instance != qe->instance) return LIST_PICK_NO;
  } else if (m->flags & CONNECTOR_TAKE_PROXY) {
    return LIST_PICK_NO;
  }
  if (m->my_ip[0]) {
    const char *ip = qe_option_get(qe, DORV_KEY_REMOTEIP_OUT);
    if (ip && *ip && std::strcmp(ip, m->my_ip) != 0 && for_other_session(m, ip)) {
      return LIST_PICK_NO;
    }
  }
  return LIST_PICK_YES;
}

int qe_oktosend(QE *qe, qe_match_t *m) { return qe_pick(qe, m) == LIST_PICK_YES ? 1 : 0; }

int connector_isusable(connector_t *c) {
  if (!c || (connector_getflags(c, 1) & CONNECTOR_FLAG2_FORCED_CLOSE)) return 0;
  switch (connector_getstate(c) & 0xf) {
    case OVKTHREADSTATE_CONNECTED:
    case OVKTHREADSTATE_IDLE:
    case OVKTHREADSTATE_BOUND:
      return 1;
    default:
      return 0;
  }
}

int connectorchild_can_send(connectorchild_t *cc) {
  if (!cc || !cc->connector) return 0;
  connector_t *c = cc->connector;
  int32_t flags[3] = {0, 0, 0};
  connector_get_all_flags(c, flags);
  if (flags[1] & CONNECTOR_FLAG2_FORCED_CLOSE) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s FORCED_CLOSE is set, not sending anything\n", __func__,
           name_of(cc));
    return 0;
  }
  if (flags[0] & CONNECTOR_FLAG_HOLD) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s HOLD is set, not sending anything\n", __func__, name_of(cc));
    return 0;
  }
  const int ccflags = cc_getflags(cc);
  const kyt::connector::SessionUser &u = kyt::connector::session_user(cc);
  if (u.logged_in) {
    if (ccflags & (CC_FLAG_SENDONE | CC_FLAG_SENDALL)) return 1;
    if (u.rx) {
      CC_LOG(cc, XLOG_DEBUG2, "%s: %s user %s is RX, send prohibited\n", __func__, name_of(cc),
             u.user.c_str());
      return 0;
    }
    return 1;
  }
  if (c->type == CONNECTOR_TYPE_OUTGOING) return 1;
  const int pflags = cc_getproxyflags(cc);
  return cc_getproxystate(cc) == PROXY_CONNECTED && (pflags & 0x20) && !(pflags & 0x100);
}

}  // extern "C"

namespace {

// The take of connector_getqeorwait, for up to `want` entries into `out` (want > 1 only without a
// domain to hand back): each entry is the one a single take would give next. The count taken.
int take_entries(connectorchild_t *cc, int flags, domaininfo_t **domain, const struct timeval *now,
                 const int32_t *connector_flags, struct timeval *next, QE **out, int want) {
  if (domain) *domain = nullptr;
  if (!cc || !cc->connector) return 0;
  connector_t *c = cc->connector;
  int32_t cflags[3] = {0, 0, 0};
  if (connector_flags) {
    std::copy(connector_flags, connector_flags + 3, cflags);
  } else {
    connector_get_all_flags(c, cflags);
  }
  const struct timeval t = now ? *now : system_now();
  struct timeval local_next {
    0, 0
  };
  if (!next) next = &local_next;
  *next = {0, 0};  // a stale earliest time of an earlier pass must not shape this wait
  domaininfo_t *local_domain = nullptr;
  if (!domain) domain = &local_domain;
  const bool locked = (flags & CONNECTOR_TAKE_LOCKED) != 0;
  const bool take = !(flags & CONNECTOR_TAKE_IDLE_ONLY);
  // A mail domain's session is counted per entry, and a send-one request asks for one.
  if ((cflags[0] & CONNECTOR_FLAG_MX) || (cc_getflags(cc) & CC_FLAG_SENDONE)) want = 1;
  auto pass = [&]() -> int {
    if (!take || !((flags & CONNECTOR_TAKE_CLEARING) || connectorchild_can_send(cc))) return 0;
    list_t *second = nullptr;
    list_t *first = connector_getqueue(cc, nullptr, 0, &second, nullptr);
    if (!first && qe_db_queue_internally()) return 0;
    int n = 0;
    while (n < want) {
      QE *found = cc_getnextqe(cc, first, flags, domain, &t, cflags, next);
      if (!found && second && second != first) {
        found = cc_getnextqe(cc, second, flags | CONNECTOR_TAKE_NOSTORE, domain, &t, cflags, next);
      }
      if (!found) break;
      out[n++] = found;
    }
    return n;
  };
  // A take that finds an entry needs no condition lock, so adds that wake this instance never
  // queue behind it. Only before waiting is the queue looked at once more under the lock: an add
  // after that look signals a waiter, never nobody.
  std::vector<Move> moves;
  std::vector<Move> *outer_moves = deferred_moves;
  int n = pass();
  const bool lock_here = n == 0 && !locked && (flags & CONNECTOR_TAKE_WAIT);
  // Idle for work only when it would take some: a wait for a window to open is not woken by
  // entries, which it could not take.
  const bool idle = lock_here && take;
  if (lock_here) {
    ovkcond_lock(cc->cond);
    deferred_moves = &moves;
    *next = {0, 0};
    if (idle) connector_idle_begin(cc, CC_IDLE_BOUND);
    n = pass();
  }
  if (take) {
    const int ccflags = cc_getflags(cc);
    if (n > 0 && (ccflags & CC_FLAG_SENDONE)) cc_clearflags(cc, CC_FLAG_SENDONE);
    if (n == 0 && (ccflags & CC_FLAG_SENDALL)) cc_clearflags(cc, CC_FLAG_SENDALL);
  }
  if (n > 0) {
    connector_backlog_check(c);
    if (profiling_enabled() && qe_db_queue_internally()) {
      for (int i = 0; i < n; i++) {
        kyt::StackVbuf<160> text("queue time for message ");
        text.append(qe_id_s(out[i]));
        text.append(" on ");
        text.append(c->name ? c->name : "");
        profiling_complete(qe_profiling(out[i]), text.get());
      }
    }
  } else {
    // An automatic window starts again after a pause; a fixed one has nothing to reset.
    if (cc->wsinfo.load() && (cflags[1] & CONNECTOR_FLAG2_WINDOWSIZE_AUTO)) {
      kyt::MutexLock guard(cc->threadlock);
      if (cc->wsinfo) {
        *cc->wsinfo = cc_windowsize_t{};
        cc->wsinfo.load()->ws = 1;
        cc->wsinfo.load()->delta = 1;
      }
    }
    // Entries moved away are queued at their target first: no wait holds them up.
    if ((flags & CONNECTOR_TAKE_WAIT) && (locked || lock_here) && moves.empty()) {
      connector_waitfornext(cc, &t, next);
    }
  }
  if (lock_here) ovkcond_unlock(cc->cond);
  if (idle) connector_idle_end(cc, n > 0);
  deferred_moves = outer_moves;
  for (const Move &m : moves) {
    if (m.target) {
      connector_addqe(m.target, m.qe);
    } else {
      refuse(m.taker, m.qe, m.refusal.c_str());
    }
  }
  return n;
}

}  // namespace

extern "C" {

QE *connector_getqeorwait(connectorchild_t *cc, int flags, domaininfo_t **domain,
                          const struct timeval *now, const int32_t *connector_flags,
                          struct timeval *next) {
  QE *qe = nullptr;
  take_entries(cc, flags, domain, now, connector_flags, next, &qe, 1);
  return qe;
}

int connector_getqe_many(connectorchild_t *cc, int flags, const int32_t *connector_flags, QE **out,
                         int max) {
  if (!out || max <= 0) return 0;
  const struct timeval now = system_now();
  return take_entries(cc, flags & ~CONNECTOR_TAKE_WAIT, nullptr, &now, connector_flags, nullptr,
                      out, max);
}

QE *ct_getqeorwait(connectorthread_t *ct, int flags, domaininfo_t **domain) {
  if (!ct || !ct->cc) return nullptr;
  const struct timeval now = system_now();
  struct timeval next {
    0, 0
  };
  return connector_getqeorwait(ct->cc, flags, domain, &now, ct->connector_flags, &next);
}

int connector_waitms(const struct timeval *now, const struct timeval *next) {
  const int most = idle_wait_ms.load();
  int ms = most;
  if (now && next && !tv_unset(*next)) {
    struct timeval diff;
    tv_diff(now, next, &diff);
    if (diff.tv_sec < 1) ms = static_cast<int>(diff.tv_sec * 1000 + diff.tv_usec / 1000) + 1;
  }
  return std::clamp(ms, 1, most);
}

void connector_waitfornext(connectorchild_t *cc, const struct timeval *now,
                           const struct timeval *next) {
  if (!cc) return;
  std::atomic_ref<int32_t> woken(cc->woken), sleeping(cc->sleeping);
  // A wake-up since the session thread last looked for work (a reply pushed, a response that
  // opened the window) signalled nobody: it would otherwise wait out the whole idle wait.
  if (woken.exchange(0, std::memory_order_acquire)) return;
  const int ms = connector_waitms(now, next);
  // Asleep on the wake-up word, not on the condition: a thread woken from a condition wait takes
  // the mutex back marked as contended, so its next unlock cost a system call even with nobody
  // waiting, and every wake-up had to pass through the mutex this thread holds while it looks
  // for work. Pairs with cc_wakeup: either the wake-up sees this thread asleep and wakes the word,
  // or this sees the word set and does not sleep.
  sleeping.store(1, std::memory_order_seq_cst);
  ovkcond_unlock(cc->cond);
  if (woken.load(std::memory_order_seq_cst) == 0) kyt::futex_wait(&cc->woken, 0, ms);
  sleeping.store(0, std::memory_order_relaxed);
  ovkcond_lock(cc->cond);
  // The look that follows answers this wake-up too.
  woken.exchange(0, std::memory_order_acquire);
}

void connector_idle_begin(connectorchild_t *cc, int how) {
  if (!cc) return;
  if (__atomic_exchange_n(&cc->idle, how, __ATOMIC_RELAXED) == 0 && cc->connector) {
    __atomic_add_fetch(&cc->connector->idle_instances, 1, __ATOMIC_RELAXED);
  }
  // Pairs with the fence of connector_wakeup_idle between queueing and its look at the marks:
  // either that look sees this mark, or the look at the queue after this fence sees the entry.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void connector_idle_end(connectorchild_t *cc, int took) {
  if (!cc) return;
  const int was = __atomic_exchange_n(&cc->idle, 0, __ATOMIC_RELAXED);
  if (was != 0 && cc->connector) {
    __atomic_sub_fetch(&cc->connector->idle_instances, 1, __ATOMIC_RELAXED);
  }
  // Claimed by an entry it did not look for: another idle instance takes that one.
  if (was == 0 && took && cc->connector) connector_wakeup_idle(cc->connector, 1);
}

void connector_set_idle_wait(int ms) { idle_wait_ms.store(ms > 0 ? ms : kDefaultIdleWaitMs); }

int cc_throttle_out(connectorchild_t *cc, QE *qe, const struct timeval *now) {
  if (!cc || !qe) return 0;
  connector_t *c = cc->connector;
  const pbuf_t *names = connector_conf(c)->throttle_out;
  throttling_result_t r;
  throttling_result_init(&r);
  const time_t wall = xgetsecs2(__func__);
  int verdict = throttling_check(nullptr, qe, 0, wall, &r);
  if (verdict == THROTTLING_PASS && names) verdict = throttling_check_list(names, qe, 0, wall, &r);
  if (verdict == THROTTLING_REROUTE) {
    connector_t *target =
        vbuf_length(&r.reroute_to) ? connector_getbyname(vbuf_notnull(&r.reroute_to)) : nullptr;
    if (target == c) {
      verdict = THROTTLING_PASS;
      r.delay = 0;
    } else if (!target) {
      verdict = THROTTLING_REJECT;
    } else {
      CC_LOG(cc, XLOG_DEBUG, "%s: %s qe %s throttled, rerouted to %s\n", __func__, name_of(cc),
             qe_id_s(qe), target->name);
      connector_unmerge(cc, qe);
      move_to(target, qe);
      throttling_result_cleanup(&r);
      return 1;
    }
  }
  if (verdict == THROTTLING_REJECT || verdict == THROTTLING_DROP) {
    kyt::StackVbuf<128> text(vbuf_length(&r.status_info_text) ? vbuf_notnull(&r.status_info_text)
                                                              : "throttled");
    throttling_result_cleanup(&r);
    if (deferred_moves) {
      deferred_moves->push_back({nullptr, qe, cc, text.c_str()});
    } else {
      refuse(cc, qe, text.c_str());
    }
    return 1;
  }
  const int delay = r.delay;
  throttling_result_cleanup(&r);
  if (delay <= 0) return 0;
  const struct timeval t = now ? *now : system_now();
  qe->holduntil.tv_sec = t.tv_sec + delay;
  qe->holduntil.tv_usec = t.tv_usec;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s qe %s throttled, held for %d s\n", __func__, name_of(cc),
         qe_id_s(qe), delay);
  put_back(cc, qe);
  return 1;
}

}  // extern "C"
