// The steps the session loop takes at each pass around its session: whether an idle outgoing
// instance connects, the expiry of operations and the operations-per-session limit, the idle
// time-outs, logging out and disconnecting.
#include <algorithm>
#include <string>

#include "connector/connectorconnect.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorlog.h"
#include "connector/connectornext.h"
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectorsend.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "connector/proxy.h"
#include "foundation/cond.h"
#include "foundation/dns.h"
#include "foundation/mutex.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/accesstype.h"

namespace {

using kyt::connector::name_of;

// Proxy flags that ask the session to end (the partner logged out, or asks for a disconnect).
constexpr int kProxyLoggedOut = 0x80;
constexpr int kProxyDisconnect = 0x100;
constexpr int kProxyLogoutWritten = 0x8;

int64_t mono_secs() { return static_cast<int64_t>(get_timing_secs(nullptr)); }

bool connected(thread_state_t state) { return connector_state_bound_or_connected(state) != 0; }

bool force_closed(const connectorthread_t *ct) {
  return ct->connector_flags[1] & CONNECTOR_FLAG2_FORCED_CLOSE;
}

bool has_proxy_role(const connectorthread_t *ct) { return ct->proxy_state != PROXY_FREE; }

}  // namespace

extern "C" {

int connector_should_connect_now(connectorthread_t *ct, QE **qe, struct domaininfo_s **domain) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s enter\n", __func__, name_of(cc));
  if (qe) *qe = nullptr;
  struct timeval now;
  get_timing_tv(&now);
  const struct timeval hold = connector_holduntil(c);
  if (timercmp(&hold, &now, >)) return 0;
  if (connector_closing_all()) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s closing all connections, not connecting\n", __func__,
           name_of(cc));
    return 0;
  }
  const connectorconf_t *cf = connector_conf(c);
  if (cc->instance < cf->persistent_instances && (ct->connector_flags[0] & CONNECTOR_FLAG_STATIC)) {
    return 1;
  }
  // A receive-only connector connects only as a static one.
  if (cf->mode == BINDTYPE_RX) return 0;
  if (QE *found = ct_getqeorwait(ct, 0, domain)) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s found qe %s at %p\n", __func__, name_of(cc), qe_id_s(found),
           static_cast<void *>(found));
    if (qe) {
      *qe = found;
    } else {
      connector_addqe(c, found);
    }
    return 1;
  }
  if (ct->pending_messages + ct->pending_replies > 0) return 1;
  return check_pollreceive(ct, 1, nullptr);
}

int ct_should_connect(connectorthread_t *ct) {
  return ct && (ct->state == OVKTHREADSTATE_IDLE || ct->state == OVKTHREADSTATE_ERROR);
}

int connector_connect_if_needed(connectorthread_t *ct, int idle, int *brk) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (c->type != CONNECTOR_TYPE_OUTGOING || !idle || force_closed(ct)) return 0;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s enter\n", __func__, name_of(cc));
  *brk = 0;
  connector_clearcurrent(cc, nullptr);
  const int proxyflags = cc_getproxyflags(cc);
  if ((proxyflags & (kProxyLoggedOut | kProxyDisconnect)) || (ct->cc_flags & CC_FLAG_ABORT)) {
    {
      kyt::MutexLock guard(cc->threadlock);
      cc->proxy_state = PROXY_FREE;
    }
    *brk = 1;
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s we should disconnect\n", __func__, name_of(cc));
    return 1;
  }
  QE *qe = nullptr;
  struct domaininfo_s *domain = nullptr;
  const bool waits = !has_proxy_role(ct);
  if (waits) connector_idle_begin(cc, CC_IDLE_CONNECT);
  if (waits && !connector_should_connect_now(ct, &qe, &domain)) {
    // Nothing to do: wait for work, a wake-up or the next second.
    struct timeval now;
    get_timing_tv(&now);
    {
      kyt::CondLock guard(cc->cond);
      connector_waitfornext(cc, &now, nullptr);
    }
    connector_idle_end(cc, 0);
    return 1;
  }
  if (waits) connector_idle_end(cc, 1);
  if (qe) {
    QE *old = cc_swap_qe(cc, qe);
    if (old) connector_addqe(c, old);
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s set cc->qe to %p with id `%s' and flags %d\n", __func__,
           name_of(cc), static_cast<void *>(qe), qe_id_s(qe), qe->flags);
  }
  CC_LOG(cc, XLOG_DEBUG2,
         "%s: %s about to connect proxy state %d proxy flags 0x%02x qe `%s' at %p with qe->flags "
         "0x%02x msgtype %d pending messages %d pending replies %d\n",
         __func__, name_of(cc), ct->proxy_state, proxyflags, qe ? qe_id_s(qe) : "",
         static_cast<void *>(qe), qe ? qe->flags : 0, qe_option_getint(qe, DORV_KEY_MSGTYPE, 0),
         ct->pending_messages, ct->pending_replies);
  if (connector_usedomain(ct, domain) == 0) connector_connect_ct(ct);
  return 1;
}

// TODO(stand-in): mail domains (sessions per domain, pausing a domain, its addresses) come with
// the mail-exchanger issue; this keeps the instance's domain and its session count straight.
int connector_usedomain(connectorthread_t *ct, struct domaininfo_s *domain) {
  connectorchild_t *cc = ct->cc;
  if (!(ct->connector_flags[0] & CONNECTOR_FLAG_MX)) {
    if (domain) dns_domainrelease(domain);
    return 0;
  }
  if (domain && domain != cc->domaininfo) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s switch domain to %s\n", __func__, name_of(cc),
           domain->domainname ? domain->domainname : "");
    if (connected(ct->state)) {
      connector_logout_outgoing(ct);
      connector_gentleclose(cc);
      ct_update(ct);
    }
    if (cc->domaininfo) dns_domainrelease(cc->domaininfo);
    cc->domaininfo = domain;
    return 0;
  }
  if (domain) dns_domainrelease(domain);  // the take counted a second session on the same domain
  if (cc->domaininfo) return 0;
  connector_failcurrent(cc);
  return -1;
}

int connector_handle_expired(connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s enter\n", __func__, name_of(cc));
  if (connector_ccops_expired(ct) == 0) return 0;
  if (has_proxy_role(ct)) return 0;
  const connectorconf_t *cf = connector_conf(cc->connector);
  if (cf->opsmaxexpired > 0 && cc->nexpired < cf->opsmaxexpired) return 1;
  const bool unconfirmed = cc_getflags(cc) & CC_FLAG_UNCONFIRMED;
  if (!(ct->connector_flags[2] & CONNECTOR_FLAG3_NO_DISCONNECT_ON_EXPIRE)) {
    connector_gentleclose(cc);
  }
  if (unconfirmed) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s failedconnects=%d\n", __func__, name_of(cc), cc->failedconnects);
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_SEND, 0, 2);
  }
  return 1;
}

int connector_check_max_ops(connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  const connectorconf_t *cf = connector_conf(cc->connector);
  if (cf->opsmaxpersession <= 0 || cc->nopssentsession < cf->opsmaxpersession) return 0;
  if (ct->opssent + ct->pending_messages + ct->pending_replies > 0) return 0;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s max operations for session exceeded\n", __func__, name_of(cc));
  connector_gentleclose(cc);
  return 1;
}

int connector_timedout(connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  if (ct->cc_flags & CC_FLAG_ABORT) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s abort\n", __func__, name_of(cc));
    return 1;
  }
  if ((ct->cc_flags & CC_FLAG_BOUNCE) || force_closed(ct)) return 1;
  return connector_idle_timedout(ct);
}

int connector_idle_timedout(connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  const int64_t now = mono_secs();
  const int64_t lastop = cc_getlastop(cc);
  const connectorconf_t *cf = connector_conf(cc->connector);
  if (cf->idletimeout > 0 && now >= lastop + cf->idletimeout) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s timed out with idletimeout %d, has been %ld seconds\n",
           "connector_timedout", name_of(cc), cf->idletimeout, static_cast<long>(now - lastop));
    return 1;
  }
  // Timeouts are whole seconds, at least one: within the second of the last activity none can
  // have run out, and a busy session is spared the user's locks on every pass.
  if (now - lastop < 1) return 0;
  std::string user;
  {
    kyt::MutexLock guard(cc->userlock);
    if (cc->au) {
      kyt::MutexLock user_guard(cc->au->lock);
      if (cc->au->idletimeout > 0 && now >= lastop + cc->au->idletimeout) {
        user = cc->au->user ? cc->au->user : "";
      }
    }
  }
  if (user.empty()) return 0;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s user `%s' timed out\n", "connector_timedout", name_of(cc),
         user.c_str());
  return 1;
}

int connector_should_disconnect(connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  if (ct->cc_flags & (CC_FLAG_REFRESH_HOLD | CC_FLAG_WRITER_PAUSED | CC_FLAG_READER_PAUSED)) {
    CC_LOG(cc, XLOG_DEBUG2,
           "%s: %s state 0x%02x reader state 0x%02x flags 0x%02x => don't disconnect\n", __func__,
           name_of(cc), static_cast<int>(ct->state), static_cast<int>(ct->reader_state),
           ct->cc_flags);
    return 0;
  }
  if (!connected(ct->state)) return 0;
  if (ct->opssent + ct->pending_messages + ct->pending_replies > 0) return 0;
  const int proxyflags = cc_getproxyflags(cc);
  CC_LOG(cc, XLOG_DEBUG, "%s: %s state %d flags 0x%02x proxy state %d, proxy flags 0x%02x\n",
         __func__, name_of(cc), static_cast<int>(ct->state), ct->cc_flags, ct->proxy_state,
         proxyflags);
  // A master answering its client's logout stays up until its last slave has gone.
  const bool proxy_done = (proxyflags & kProxyDisconnect) && !proxy_logout_pending(cc);
  if (!proxy_done && !connector_timedout(ct)) return 0;
  // The counts were read at the top of the pass: a partner may since have queued its last answer
  // for the client and then marked the session for closing. That answer is written first.
  ct_update2(ct, CT_UPDATE_COUNTS);
  if (ct->opssent + ct->pending_messages + ct->pending_replies > 0) return 0;
  // Asked to end: it ends, whatever it holds.
  if (proxy_done || (ct->cc_flags & (CC_FLAG_ABORT | CC_FLAG_BOUNCE)) || force_closed(ct)) return 1;
  // Idle time is counted in whole seconds, so a session can look idle just after its bind: the
  // entry it connected for, held to go out next, is work in hand. Closed now, it would fail
  // unsent.
  return cc->qe.load(std::memory_order_acquire) ? 0 : 1;
}

int connector_logout_outgoing(connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  const int proxyflags = cc_getproxyflags(cc);
  if (c->type != CONNECTOR_TYPE_OUTGOING || ct->state != OVKTHREADSTATE_BOUND ||
      (proxyflags & kProxyLoggedOut)) {
    return 0;
  }
  CC_LOG(cc, XLOG_DEBUG, "%s: %s logout\n", __func__, name_of(cc));
  if (!c->func_logout) {
    cc_setstate(cc, OVKTHREADSTATE_CONNECTED);
    ct->state = OVKTHREADSTATE_CONNECTED;
    return 0;
  }
  const int rc = (proxyflags & kProxyLogoutWritten) ? 0 : c->func_logout(ct);
  CC_LOG(cc, XLOG_DEBUG,
         "%s: %s after logout which returned %d, proxystate %d proxy flags 0x%02x\n", __func__,
         name_of(cc), rc, ct->proxy_state, proxyflags);
  if (has_proxy_role(ct)) {
    cc_setproxyflag(cc, kProxyLoggedOut);
    return 1;
  }
  if (rc == -2) {
    cc_setidle(cc);
  } else {
    cc_clearflags(cc, CC_FLAG_ABORT);
    // Logged out: the session is no longer bound, so the next pass disconnects instead of
    // writing a second logout.
    if (cc_getstate(cc) == OVKTHREADSTATE_BOUND) cc_setstate(cc, OVKTHREADSTATE_CONNECTED);
  }
  return 1;
}

int connector_disconnect_if_needed(connectorthread_t *ct, int *brk) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  *brk = 0;
  if (!connector_should_disconnect(ct)) return 0;
  if (connector_logout_outgoing(ct)) return 1;
  const connectorconf_t *cf = connector_conf(c);
  CC_LOG(cc, XLOG_DEBUG, "%s: %s disconnecting, idle timeout %d\n", __func__, name_of(cc),
         cf->idletimeout);
  if (c->type == CONNECTOR_TYPE_INCOMING && connected(ct->state)) {
    {
      // Asks the reader to stop; one that has already ended stays dead (it records that under
      // this lock), or the close of the session would wait its whole timeout for a thread that is
      // gone, and the instance would take no new client meanwhile.
      kyt::MutexLock guard(cc->readerlock);
      const thread_state_t reader = cc_getreaderstate(cc);
      if (reader != OVKTHREADSTATE_DEAD && reader != OVKTHREADSTATE_NULL) {
        cc_setreaderstate(cc, OVKTHREADSTATE_IDLE);
      }
    }
    *brk = 1;
  } else if (c->type == CONNECTOR_TYPE_OUTGOING || cf->conntype == CONNECTOR_CONNTYPE_TCP) {
    const int old = cc_clearflags(cc, CC_FLAG_ABORT);
    // A session closed before the peer ever answered counts as a failed connect.
    const bool unconfirmed = old & CC_FLAG_UNCONFIRMED;
    connector_gentleclose(cc);
    if (!(old & CC_FLAG_ABORT) && unconfirmed) {
      CC_LOG(cc, XLOG_DEBUG, "%s: %s failedconnects=%d\n", __func__, name_of(cc),
             cc->failedconnects);
      connector_connect_error(cc, nullptr, CONNECTOR_EVENT_SEND, 0, 1);
    }
    if (cc_getproxyflags(cc) & kProxyDisconnect) {
      *brk = 1;
      return 1;
    }
  } else {
    cc_setidle(cc);
  }
  cc_clearflags(cc, CC_FLAG_BOUNCE);
  return 1;
}

int connector_checktimeout(connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  if (!connected(ct->state) || !connector_timedout(ct)) return 0;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s idle timeout\n", __func__, name_of(cc));
  if (cc->connector->func_logout) cc->connector->func_logout(ct);
  connector_disconnect(cc);
  return 1;
}

}  // extern "C"
