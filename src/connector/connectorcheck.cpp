// References between connectors, retry values around a pass, and the checks of an accepted peer.
#include "connector/connectorcheck.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <kyt/memory.h>
#include "connector/connectorconnect.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorgroup.h"
#include "connector/connectorlog.h"
#include "connector/connectorpriv.h"
#include "connector/connectorsection.h"
#include "connector/connectortype.h"
#include "connector/modem.h"
#include "connector/sessionuser.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/ssl.h"
#include "foundation/tcp.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "policy/accesstype.h"

namespace {

using kyt::connector::name_of;

// A pause long enough for other threads to give descriptors back.
constexpr int kOutOfDescriptorsPauseMs = 1000;
// Shared by the PDU-log line and the connector-log event. A peer refused by its address and one
// whose TLS handshake failed are both reported with it.
constexpr int kRefusedCode = 10;

// Both texts are copied, so callers may pass buffers from their stack; null leaves the field
// empty. The session-user hook runs while `userlock` is still held, as its name demands, so nobody
// holding that lock sees a new peer without the hook having run.
void set_peer(connectorchild_t *cc, const char *ip, const char *port) {
  kyt::MutexLock guard(cc->userlock);
  ovk_free(cc->remoteip);
  ovk_free(cc->remoteport);
  cc->remoteip = ip ? xstrdup(ip) : nullptr;
  cc->remoteport = port ? xstrdup(port) : nullptr;
  kyt::connector::session_user_changed_locked(cc);
}

void log_connection(connectorchild_t *cc, int error, const char *ip, const char *port,
                    const char *version) {
  connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 1, error, ip, &cc->remoteaddr, port,
                              version);
}

bool group_exists(const char *name) { return connectorgroup_get(name) != nullptr; }

}  // namespace

extern "C" {

// An unset target passes. On failure *rc becomes -1, and success never resets it, so one *rc can
// collect the outcome of a whole pass.
int connector_check_reference(connector_t *c, const char *target, const char *option, int *rc) {
  if (!target || !*target) return 1;
  if (connector_getbyname(target) || group_exists(target)) return 1;
  C_LOG(c, XLOG_WARNING, "%s: %s %s target `%s' not found\n", __func__, name_of(c), option, target);
  if (rc) *rc = -1;
  return 0;
}

int connector_proxy_ok(connector_t *c, int *rc) {
  // The published configuration, which the connector's instances read meanwhile: the check only
  // looks. The instances resolve the names themselves, under the partner list's lock.
  const proxyconfig_t *pc = connector_conf(c)->proxies;
  if (!pc) return 1;
  int ok = 1;
  const int n = pbuf_size(pc->entries);
  for (int i = 0; i < n; i++) {
    auto e = static_cast<const proxyentry_t *>(pc->entries->ptr[i]);
    if (!e) continue;
    const connector_t *partner = connector_getbyname(e->name);
    // A name that is not found passes here; only a partner that exists with another type fails.
    // The loop goes on after a failure, so one pass reports every wrong partner.
    if (partner && partner->type != CONNECTOR_TYPE_OUTGOING) {
      C_LOG(c, XLOG_ERROR, "%s: %s PROXY target %s must have TYPE=OUTGOING\n", __func__, name_of(c),
            e->name);
      if (rc) *rc = -1;
      ok = 0;
    }
  }
  return ok;
}

int connector_isok(connector_t *c, int *rc) {
  if (!c) return 1;
  int ok = connector_proxy_ok(c, rc);
  const connectorconf_t *cf = connector_conf(c);
  const struct {
    const char *target;
    const char *option;
  } refs[] = {{cf->failover, "FAILOVER"},
              {cf->failover_all, "FAILOVER_ALL"},
              {cf->dlr_failover, "DLR_FAILOVER"},
              {cf->redirect, "REDIRECT"},
              {cf->copy_to, "COPY_TO"}};
  // `&=` does not short-circuit: with a bad FAILOVER and a bad COPY_TO, both are logged although
  // the result is already 0 after the first.
  for (const auto &r : refs) ok &= connector_check_reference(c, r.target, r.option, rc);
  // A ROUTE to nothing is no configuration error (its messages wait as orphans until the target
  // appears), but messages are accepted from clients and then go nowhere: said at every pass.
  const std::string route = cf->route ? std::string(kyt::view(cf->route)) : std::string();
  // Only a warning: neither `ok` nor *rc changes, so a connector whose sole problem is its ROUTE
  // still counts as passed.
  if (!route.empty() && !connector_getbyname(route.c_str()) && !group_exists(route.c_str())) {
    xlog(XLOG_WARNING,
         "%s: %s ROUTE target `%s' is no connector or connector group: its messages will wait "
         "as orphans\n",
         __func__, name_of(c), route.c_str());
  }
  return ok;
}

// Works on a copy of the connector list, which is freed at the end. Connectors flagged as removed
// are skipped, so their stale targets cannot fail the pass.
void connectors_check_references(int *rc) {
  pbuf_t *all = connectors_copy();
  const int n = pbuf_size(all);
  for (int i = 0; i < n; i++) {
    auto c = static_cast<connector_t *>(all->ptr[i]);
    if (c && !(connector_getflags(c, 1) & CONNECTOR_FLAG2_REMOVED)) connector_isok(c, rc);
  }
  pbuf_free(all);
}

void connector_resetretry_cc(connectorchild_t *cc) {
  if (!cc || !cc->connector) return;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s level %d command %d error %d\n", __func__, name_of(cc),
         cc->lastlevel, cc->lastcommand, cc->lasterror);
  // The retry values are recomputed from the stored last failure as if it had just happened.
  // Saving the count and putting it back keeps a configuration pass from counting as another
  // failed connection.
  const int failed = cc->failedconnects;
  connector_update_retries(cc, cc->lastlevel, cc->lastcommand, cc->lasterror);
  cc->failedconnects = failed;
  const connectorconf_t *cf = connector_conf(cc->connector);
  // The old filter goes first and the pointer is cleared, because a new one is made only when both
  // values are positive. An interval of 60 with a maximum count of 0 leaves the instance without a
  // filter.
  error_filter_free(cc->error_limit);
  cc->error_limit = nullptr;
  if (cf->error_limit_interval > 0 && cf->error_limit_maxcount > 0) {
    cc->error_limit = error_filter_create(cf->error_limit_interval, cf->error_limit_maxcount);
  }
}

void connector_resetretry(connector_t *c) {
  if (!c) return;
  // Held for the whole walk, so no instance can join or leave the list while its values are
  // recomputed.
  kyt::MutexLock guard(c->childlock);
  const int n = pbuf_size(c->children);
  for (int i = 0; i < n; i++) {
    connector_resetretry_cc(static_cast<connectorchild_t *>(c->children->ptr[i]));
  }
}

int cc_is_remote_address_ok(connectorchild_t *cc, int *level) {
  if (!cc || !cc->connector) return 0;
  auto addr = reinterpret_cast<const sockaddr *>(&cc->remoteaddr.addr);
  char ip[CC_REMOTEIP_SIZE + 1] = "";
  xinet_ntoa(addr, ip, sizeof ip);
  if (ipaccess_globally_denied(addr)) {
    if (level) *level = XLOG_DEBUG;
    return 0;
  }
  int allowed = 0;
  if (ipaccess_globally_allowed(addr, &allowed)) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s remote address %s is globally allowed\n", __func__, name_of(cc),
           ip);
    return 1;
  }
  // Without an ACCESS list the connector itself restricts nothing, and the decision falls to the
  // IP_ALLOW result below.
  const pbuf_t *access = connector_conf(cc->connector)->aah;
  if (access && !ipaccess_isok(access, addr)) return 0;
  // Above 0 means IP_ALLOW has entries and none matched. That refuses even a peer the connector's
  // ACCESS list covers: ACCESS narrows IP_ALLOW and cannot widen it.
  if (allowed > 0) {
    CC_LOG(cc, XLOG_INFO, "%s: %s IP_ALLOWED is set, but remote address %s is not covered\n",
           __func__, name_of(cc), ip);
    return 0;
  }
  return 1;
}

void cc_log_no_access(connectorchild_t *cc, int level, const char *remoteip,
                      const char *remoteport) {
  log_connection(cc, kRefusedCode, remoteip, remoteport, nullptr);
  connector_log(XLOG_WARNING, CONNECTOR_EVENT_CONNECT, cc,
                logdata_create2(0, kRefusedCode, remoteip));
  CC_LOG(cc, level, "%s: %s Connection from %s rejected.\n", __func__, name_of(cc),
         remoteip ? remoteip : "");
}

int connector_checknet(int fd, connectorchild_t *cc, int *unlocked) {
  if (!cc || !cc->connector) return 0;
  connector_t *c = cc->connector;
  // Forgets the previous peer before anything can fail, so an instance that returns 0 does not go
  // on showing an old address.
  set_peer(cc, nullptr, nullptr);
  char ip[CC_REMOTEIP_SIZE + 1] = "";
  char port[256] = "";
  const connectorconf_t *cf = connector_conf(c);
  // A modem line has been the handle's connection since the instance opened it: the call on it
  // is answered instead of accepted.
  const bool modem = cf->conntype == CONNECTOR_CONNTYPE_MODEM;
  // The handle is tested first, so modem_answer is tried only on a line that is open.
  if (modem && (!fb_isvalid(cc->FD) || modem_answer(cc) != 0)) {
    CC_LOG(cc, XLOG_ERROR, "%s: %s modem answer failed\n", __func__, name_of(cc));
    return 0;
  }
  const int newfd =
      modem ? cc->FD->fd : fd_accept(fd, ip, sizeof ip, &cc->remoteaddr, port, sizeof port);
  if (newfd < 0) {
    // Saved at once, since logging may overwrite errno before the EMFILE test.
    const int error = errno;
    CC_LOG(cc, XLOG_ERROR, "%s: %s accept() failed errno=%d\n", __func__, name_of(cc), error);
    if (error == EMFILE) xpause(kOutOfDescriptorsPauseMs);
    return 0;
  }
  int level = XLOG_WARNING;
  if (!modem && !cc_is_remote_address_ok(cc, &level)) {
    // The descriptor does not belong to the instance's handle yet, so it is closed directly. The
    // accepting lock is still held and *unlocked untouched, which leaves the release to the
    // caller.
    close(newfd);
    cc_log_no_access(cc, level, ip, port);
    return 0;
  }
  if (!modem) set_peer(cc, ip, port);  // a line has no address
  int aborting;
  {
    kyt::MutexLock guard(cc->threadlock);
    cc->flags &= ~CC_FLAG_ABORT;
    aborting = (cc->flags & CC_FLAG_ABORT) ? 1 : 0;
  }
  CC_LOG(cc, XLOG_DEBUG, "%s: %s Got new fd %d abortrequested=%d\n", __func__, name_of(cc), newfd,
         aborting);
  cc_register_instance(cc);
  // From here on each return, even a 0 after a failed handshake, comes with the accepting lock
  // released. A caller that passes no `unlocked` has no way to learn this.
  if (unlocked) *unlocked = 1;
  mutex_unlock(c->lock);
  cc_new_connection(cc, newfd);

  kyt::Vbuf version;
  // The handshake waits for the peer. Doing it after the unlock lets other instances accept
  // meanwhile, so one slow client cannot hold them up.
  if (cf->sslinfo && cf->tls == 0) {
    if (!fd_ssl_new(cc->FD, cf->sslinfo, 0, nullptr, version.get(), connector_shouldterminate_cb,
                    cc)) {
      // Undoes the steps above: the handle is released, the instance unregistered and the peer
      // texts cleared, so that the instance can poll again.
      cc_log_no_access(cc, XLOG_WARNING, ip, port);
      fd_fb_release(cc->FD);
      cc_unregister_instance(cc);
      set_peer(cc, nullptr, nullptr);
      return 0;
    }
  }
  connector_log(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc, logdata_create2(LOGDATA_OK, 0, ip));
  log_connection(cc, 0, ip, port, version.empty() ? nullptr : version.c_str());
  // Loaded atomically because another thread may replace the user list; only its presence matters
  // here.
  const bool has_users =
      std::atomic_ref<accessuserholder_t *>(c->auh).load(std::memory_order_acquire) != nullptr;
  cc_setstate(cc, has_users ? OVKTHREADSTATE_CONNECTED : OVKTHREADSTATE_BOUND);
  // On a modem line `port` is still the empty text, which atoi turns into 0.
  access_autologin(cc, std::atoi(port));
  if (cf->prompt && cf->prompt->len > 0) fd_write_vbuf(cc->FD, cf->prompt);
  return 1;
}

int connector_reader_has_failed(connectorthread_t *ct) {
  // Tests the view's own copy of the flags, so the usual pass without a failure takes no lock.
  if (!ct || !ct->cc || !(ct->cc_flags & CC_FLAG_FAILED)) return 0;
  connectorchild_t *cc = ct->cc;
  QE *qe;
  int level, event, flags, status;
  {
    // Reading the record and clearing it happen under one lock, so a failure is handled once and
    // the reader cannot change it halfway through the copy.
    kyt::MutexLock guard(cc->threadlock);
    qe = cc->failedqe;
    level = cc->failedlevel;
    event = cc->failedevent;
    flags = cc->failedflags;
    status = cc->failedstatus;
    cc->failedqe = nullptr;
    cc->failedstatus = 0;
    cc->flags &= ~CC_FLAG_FAILED;
  }
  ct->cc_flags &= ~CC_FLAG_FAILED;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s event=%d, status=%d\n", __func__, name_of(cc), event, status);
  // Runs after `threadlock` is released, with the local copies. The instance has already given up
  // its pointer to the entry, so `qe` is handed on just once.
  connector_update_and_fail(cc, qe, level, event, flags, status);
  return 1;
}

}  // extern "C"
