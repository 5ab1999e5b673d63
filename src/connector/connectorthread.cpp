#include "connector/connectorthread.h"

#include <algorithm>
#include <cerrno>

#include "connector/connectorcontrol.h"
#include "connector/connectorpriv.h"
#include "foundation/io.h"
#include "foundation/mutex.h"
#include "foundation/xtime.h"

namespace {

using kyt::connector::name_of;

constexpr int kReadPiece = 1024;

int64_t mono_secs() { return static_cast<int64_t>(get_timing_secs(nullptr)); }

int outstanding(const connectorthread_t *ct) {
  return ct->opssent + ct->pending_messages + ct->pending_replies;
}

}  // namespace

extern "C" {

int ct_is_terminating(connectorthread_t *ct) {
  if (!ct || !ct->cc) return 1;
  if (ct->cc_flags & CC_FLAG_TERMINATE) return 1;
  if (ct->connector_flags[1] & CONNECTOR_FLAG2_REMOVED) return 1;
  return (ct->flags & CT_ROLE_READER) && cc_socket_closed(ct->cc) ? 1 : 0;
}

int ct_early_exit(connectorthread_t *ct, int idle) {
  if (ct_is_terminating(ct)) return 1;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  const int instances = connector_get_instances(c);
  const bool surplus = cc->instance >= instances;
  const int left = outstanding(ct);
  if (surplus && left == 0 && mono_secs() - cc->lastop > 5) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s max %d instances, closing down an idle instance\n", __func__,
           name_of(cc), instances);
    return 1;
  }
  if (!idle) return 0;
  if (surplus) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s max %d instances, closing down\n", __func__, name_of(cc),
           instances);
    return 1;
  }
  if (c->type == CONNECTOR_TYPE_OUTGOING) return 0;
  return left == 0 || ct->reader_state == OVKTHREADSTATE_DEAD ? 1 : 0;
}

int connector_early_exit(connectorchild_t *cc, int idle) {
  if (!cc || !cc->connector) return 1;
  if ((cc_getflags(cc) & CC_FLAG_TERMINATE) ||
      (connector_getflags(cc->connector, 1) & CONNECTOR_FLAG2_REMOVED)) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s terminating\n", __func__, name_of(cc));
    return 1;
  }
  if (!idle) return 0;
  const int instances = connector_get_instances(cc->connector);
  if (cc->instance >= instances) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s max %d instances, closing down\n", __func__, name_of(cc),
           instances);
    return 1;
  }
  return 0;
}

int connector_blocked(connectorchild_t *cc, const struct timeval *now) {
  if (!cc || !cc->connector || !now) return 0;
  connector_checkrefresh(cc, 0);
  struct timeval hold;
  {
    kyt::MutexLock guard(cc->connector->reroutelock);
    hold = cc->connector->holduntil;
  }
  if (!timercmp(&hold, now, >)) {
    if (cc_getstate(cc) == OVKTHREADSTATE_ERROR) {
      cc_clear_error(cc);
      cc_setstate(cc, OVKTHREADSTATE_IDLE);
    }
    return 0;
  }
  struct timeval left;
  timersub(&hold, now, &left);
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s Holding for %ld.%06ld more seconds.\n", __func__, name_of(cc),
         static_cast<long>(left.tv_sec), static_cast<long>(left.tv_usec));
  const long ms = left.tv_sec >= 1 ? 1000 : std::max(1L, static_cast<long>(left.tv_usec / 1000));
  xpause(static_cast<int>(ms));
  return 1;
}

void ct_keepalive(connectorthread_t *ct) {
  if (!ct || !ct->cc) return;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (ct->state != OVKTHREADSTATE_BOUND || (ct->cc_flags & CC_FLAG_ABORT) || ct_is_terminating(ct))
    return;
  const connectorconf_t *cf = connector_conf(c);
  if (!c->func_keepalive || cf->keepalive == 0) return;
  // Instances past the persistent ones are meant to end through the idle time-out.
  if (cc->instance >= cf->persistent_instances) return;
  const int64_t now = mono_secs();
  if (now < cc->lastop + cf->keepalive) return;
  c->func_keepalive(ct);
  cc->lastop = now;
}

int check_pollreceive(connectorthread_t *ct, int check_only, void *arg) {
  if (!ct || !ct->cc) return 0;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  const connectorconf_t *cf = connector_conf(c);
  const int64_t now = mono_secs();
  if (!c->func_pollreceive || cf->pollreceive == 0 || now < cc->lastpollreceive + cf->pollreceive)
    return 0;
  if (check_only) return 1;
  if (ct->state != OVKTHREADSTATE_BOUND) return 0;
  c->func_pollreceive(ct, arg);
  cc->lastpollreceive = now;
  return 1;
}

// TODO(next): a short read against a deadline below one second does not return yet (see the
// disabled test).
int cc_interruptable_read(connectorchild_t *cc, void *buf, int n, deadline_t *deadline) {
  if (n <= 0) return 0;
  if (!cc || !cc->FD || !fb_isvalid(cc->FD)) return -2;
  struct timeval span {};
  if (deadline) deadline_remains(deadline, &span);
  auto out = static_cast<char *>(buf);
  int got = 0;
  while (got < n) {
    struct timeval left {
      1, 0
    };
    if (deadline && deadline_remains(deadline, &left) < 0) return n - got;
    // At most the sub-second part, so the loop passes at least once a second.
    deadline_t piece;
    const long usecs = left.tv_sec > 0 && left.tv_usec == 0 ? 1000000L : left.tv_usec;
    deadline_init_usecs(0, std::max(1L, std::min(usecs, 1000000L)), &piece);
    const int want = std::min(kReadPiece, n - got);
    errno = 0;
    const int rc = xbreadt(cc->FD, out + got, -want, &piece);
    if (rc == -2) return -2;
    if (rc > 0) {
      if (got == 0 && deadline) deadline_init_usecs(span.tv_sec, span.tv_usec, deadline);
      got += rc;
      continue;
    }
    if (errno == EINTR) {
      if (!deadline || (cc_getflags(cc) & CC_FLAG_TERMINATE)) return n - got;
      // A refresh pause of the reader must not eat the peer's time.
      if (cc_getflags(cc) & CC_FLAG_READER_PAUSED) {
        deadline_init_usecs(left.tv_sec, left.tv_usec, deadline);
      }
    }
  }
  return 0;
}

}  // extern "C"
