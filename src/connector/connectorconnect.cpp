#include "connector/connectorconnect.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <kyt/memory.h>
#include "connector/connectorcontrol.h"
#include "connector/connectorlog.h"
#include "connector/connectornext.h"
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectorresponse.h"
#include "foundation/config_reader.h"
#include "foundation/errorfilter.h"
#include "foundation/io.h"
#include "foundation/list.h"
#include "foundation/mutex.h"
#include "foundation/xtime.h"

namespace {

using kyt::connector::name_of;

std::atomic<int> gentleclose_wait_ms{9000};

// Reads "*", "N" or "N-M" (automatic base, split at the first "-").
bool parse_range(const std::string &text, int32_t *low, int32_t *high, bool *any) {
  *any = false;
  if (text == "*") {
    *low = 0;
    *high = 0;
    *any = true;
    return true;
  }
  const size_t dash = text.find('-', 1);
  const std::string a = dash == std::string::npos ? text : text.substr(0, dash);
  const std::string b = dash == std::string::npos ? text : text.substr(dash + 1);
  if (a.empty() || b.empty()) return false;
  char *end = nullptr;
  *low = static_cast<int32_t>(std::strtol(a.c_str(), &end, 0));
  if (*end) return false;
  *high = static_cast<int32_t>(std::strtol(b.c_str(), &end, 0));
  return *end == '\0';
}

bool on_reader_thread(connectorchild_t *cc) {
  kyt::MutexLock guard(cc->readerlock);
  return cc->readerthread && cc->readerthread->thread &&
         pthread_equal(*cc->readerthread->thread, pthread_self());
}

int64_t now_secs() { return static_cast<int64_t>(get_timing_secs(nullptr)); }

void raise_holduntil(connector_t *c, int64_t until_sec, long until_usec) {
  kyt::MutexLock guard(c->reroutelock);
  if (c->holduntil.tv_sec < until_sec ||
      (c->holduntil.tv_sec == until_sec && c->holduntil.tv_usec < until_usec)) {
    c->holduntil.tv_sec = until_sec;
    c->holduntil.tv_usec = until_usec;
  }
}

int load_line_cb(void *obj, const vbuf_t *line) {
  auto list = static_cast<list_t **>(obj);
  retryinfo_t ri;
  if (connector_retryscheme_load_line(vbuf_notnull(line), &ri) != 0) return -1;
  xlog(XLOG_DEBUG,
       "%s: Got %d args: level=%d cmd=%d..%d, error=%d..%d, retrytime=%d, connects=%d, "
       "maxsleep=%d, holddelay=%ld.%06ld, flags=%d\n",
       "connector_retryscheme_load_line", 7, ri.level, ri.command_low, ri.command_high,
       ri.error_low, ri.error_high, ri.retrytime, ri.connects, ri.maxsleep,
       static_cast<long>(ri.holddelay.tv_sec), static_cast<long>(ri.holddelay.tv_usec), ri.flags);
  if (!*list) *list = list_create(LISTTYPE_LL, nullptr, ovk_free);
  auto copy = static_cast<retryinfo_t *>(ovk_malloc(sizeof ri));
  *copy = ri;
  list_insert(*list, copy);
  return 0;
}

struct MatchArg {
  int level, command, status;
};

int match_pred(void *item, void *arg) {
  auto m = static_cast<MatchArg *>(arg);
  return connector_match_retryinfo(static_cast<retryinfo_t *>(item), m->level, m->command,
                                   m->status);
}

}  // namespace

extern "C" {

int connector_retryscheme_load_line(const char *line, retryinfo_t *ri) {
  *ri = retryinfo_t{};
  char f[2][1024] = {};
  int retrytime = 0, connects = 0, maxsleep = 0, flags = 0;
  char hold[64] = "";
  const int n = std::sscanf(line, "%1023s %1023s %d %d %d %63s %d", f[0], f[1], &retrytime,
                            &connects, &maxsleep, hold, &flags);
  if (n < 3) return -1;
  const char *cmd = f[0];
  ri->level = 1;
  if (*cmd == 'C' || *cmd == 'c') {
    ri->level = 0;
    cmd++;
  } else if (*cmd == 'M' || *cmd == 'm') {
    cmd++;
  }
  bool any_cmd, any_err;
  if (!parse_range(cmd, &ri->command_low, &ri->command_high, &any_cmd)) return -1;
  if (!parse_range(f[1], &ri->error_low, &ri->error_high, &any_err)) return -1;
  ri->retrytime = retrytime;
  ri->connects = connects;
  ri->maxsleep = maxsleep;
  if (n >= 6) {
    const double d = std::strtod(hold, nullptr);
    if (d > 0) {
      ri->holddelay.tv_sec = static_cast<time_t>(d);
      ri->holddelay.tv_usec =
          static_cast<suseconds_t>((d - static_cast<double>(ri->holddelay.tv_sec)) * 1e6 + 0.5);
      if (ri->holddelay.tv_usec >= 1000000) {
        ri->holddelay.tv_sec++;
        ri->holddelay.tv_usec -= 1000000;
      }
    }
  }
  ri->flags = flags | (any_err ? RETRY_FLAG_ANY_ERROR : 0) | (any_cmd ? RETRY_FLAG_ANY_COMMAND : 0);
  return 0;
}

int connector_retryscheme_load(list_t **list, const char *filename) {
  config_reader_t r;
  config_reader_init(&r, load_line_cb, CONFIG_READER_LINES_SAFE);
  const int rc = config_reader_read(&r, filename, list);
  xlog(XLOG_DEBUG, "%s: loading `%s' ended with status %d\n", __func__, filename ? filename : "",
       rc);
  return rc;
}

list_t *connector_retryscheme_loadlist(const pbuf_t *names) {
  list_t *list = nullptr;
  const int n = pbuf_size(names);
  for (int i = 0; i < n; i++) {
    auto name = static_cast<const char *>(names->ptr[i]);
    if (name && *name) connector_retryscheme_load(&list, name);
  }
  return list;
}

void connector_retryscheme_destroy(list_t *list) {
  if (list) list_destroy(list);
}

int connector_match_retryinfo(const retryinfo_t *ri, int level, int command, int status) {
  if (!ri || ri->level != level) return 0;
  if (!(ri->flags & RETRY_FLAG_ANY_COMMAND) &&
      (command < ri->command_low || command > ri->command_high)) {
    return 0;
  }
  return (ri->flags & RETRY_FLAG_ANY_ERROR) ||
         (status >= ri->error_low && status <= ri->error_high);
}

void connector_update_retries(connectorchild_t *cc, int level, int command, int status) {
  if (!cc || !cc->connector) return;
  connector_t *c = cc->connector;
  const connectorconf_t *cf = connector_conf(c);
  cc->retryflags = 0;
  cc->holddelay = {0, 0};
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s level %d cmd/status %d/%d with proxy state %d\n", __func__,
         name_of(cc), level, command, status, static_cast<int>(cc_getproxystate(cc)));
  cc->lastlevel = level;
  cc->lastcommand = command;
  cc->lasterror = status;
  const bool mx = (connector_getflags(c, 0) & CONNECTOR_FLAG_MX) != 0;
  if (level == 0) {
    cc->retryflags = mx ? (RETRY_FLAG_RETRY | RETRY_FLAG_PAUSE_DOMAIN)
                        : (RETRY_FLAG_RETRY | RETRY_FLAG_FAILEDCONNECT);
    cc->holddelay.tv_sec = cf->retrytime;
  }
  MatchArg m{level, command, status};
  auto ri = cf->retryscheme
                ? static_cast<retryinfo_t *>(list_search(cf->retryscheme, match_pred, &m))
                : nullptr;
  if (ri) {
    cc->retrytime = ri->retrytime;
    cc->maxfailedconnects = ri->connects;
    cc->maxfailedsleep = ri->maxsleep;
    cc->holddelay = ri->holddelay;
    cc->retryflags =
        ri->flags & (RETRY_FLAG_RETRY | RETRY_FLAG_PAUSE_DOMAIN | RETRY_FLAG_FAILEDCONNECT);
    CC_LOG(cc, XLOG_DEBUG,
           "%s: %s Using retry values for command %d..%d on level %d, error %d..%d "
           "holddelay=%ld.%06ld flags=%d\n",
           __func__, name_of(cc), ri->command_low, ri->command_high, ri->level, ri->error_low,
           ri->error_high, static_cast<long>(ri->holddelay.tv_sec),
           static_cast<long>(ri->holddelay.tv_usec), ri->flags);
  } else {
    cc->retrytime = cf->retrytime;
    cc->maxfailedconnects = cf->maxfailedconnects;
    cc->maxfailedsleep = cf->maxfailedsleep;
    cc->holddelay = {static_cast<time_t>(cf->retrytime), 0};
    if (c->func_update_retries) {
      c->func_update_retries(cc, level, command, status);
    } else {
      CC_LOG(cc, XLOG_DEBUG,
             "%s: %s Using default retry values for command %d (0x%x) on level %d, error %d "
             "(0x%x) retryflags=%d\n",
             __func__, name_of(cc), command, command, level, status, status, cc->retryflags);
    }
  }
  // TODO(stand-in): the mail-domain issue pauses the domain here when retryflags has 0x2.
  // The connector-wide hold waits for connector_handle_failed, past the ERROR_LIMIT check.
}

void connector_mark_fail(connectorchild_t *cc, QE *qe, int level, int event, int status) {
  if (!cc || status == 0) return;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s delaying handling event %d status %d for qe `%s'\n", __func__,
         name_of(cc), event, status, qe_id_s(qe));
  QE *old = nullptr;
  {
    kyt::MutexLock guard(cc->threadlock);
    old = cc->failedqe;
    cc->failedqe = qe;
    cc->failedlevel = level;
    cc->failedevent = event;
    cc->failedflags = 0;
    cc->failedstatus = status;
    cc->flags |= CC_FLAG_FAILED;
  }
  // A second failure before the session thread looked: the first entry still needs a verdict.
  if (old && old != qe) connector_retry_or_terminate(cc, old, 0, event, 0, status, nullptr);
}

void connector_update_and_fail(connectorchild_t *cc, QE *qe, int level, int event, int flags,
                               int status) {
  if (!cc) return;
  if (on_reader_thread(cc)) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s oops, called from a read thread! Marking it...\n", __func__,
           name_of(cc));
    connector_mark_fail(cc, qe, level, event, status);
    return;
  }
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s qe '%s' level %d event 0x%02x flags %d status %d\n", __func__,
         name_of(cc), qe_id_s(qe), level, event, flags, status);
  connector_update_retries(cc, level, event, status);
  if (qe) {
    connector_clearcurrent(cc, qe);
    connector_retry_or_terminate(cc, qe, 0, event, flags, status, nullptr);
  }
  connector_handle_failed(cc, event, flags, status);
}

void connector_connect_error(connectorchild_t *cc, QE *qe, int event, int flags, int status) {
  if (!cc) return;
  if (on_reader_thread(cc)) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s oops, called from a read thread! Marking it...\n", __func__,
           name_of(cc));
    connector_mark_fail(cc, qe, 0, event, status);
    return;
  }
  connector_update_and_fail(cc, qe, 0, event, flags, status);
}

void connector_pause(connectorchild_t *cc, int seconds) {
  if (!cc || !cc->connector) return;
  cc->maxfailedtime = now_secs() + seconds;
  raise_holduntil(cc->connector, cc->maxfailedtime, 0);
}

void connector_handle_maxfailed(connectorchild_t *cc) {
  if (!cc || !cc->connector) return;
  cc->failedconnects = 0;
  connector_disconnect(cc);
  cc_setstate(cc, OVKTHREADSTATE_ERROR);
  char reason[128];
  std::snprintf(reason, sizeof reason, "maxfailedconnects reached, sleeping for %d seconds",
                cc->maxfailedsleep);
  connector_log(XLOG_ERROR, CONNECTOR_EVENT_MAXFAIL, cc, logdata_create2(0, 0, reason));
  {
    // A long pause always reroutes, however recent the last reroute was.
    kyt::MutexLock guard(cc->connector->reroutelock);
    cc->connector->last_reroute = 0;
  }
  connector_reroute_queue(cc->connector, 0);
  connector_pause(cc, cc->maxfailedsleep);
}

void connector_handle_failed(connectorchild_t *cc, int event, int flags, int status) {
  if (!cc || !cc->connector) return;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s event %d flags 0x%02x rc %d proxy state %d proxy flags 0x%02x\n",
         __func__, name_of(cc), event, flags, status, static_cast<int>(cc_getproxystate(cc)), 0);
  if (on_reader_thread(cc)) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s oops, called from a read thread! Marking it...\n", __func__,
           name_of(cc));
    connector_mark_fail(cc, nullptr, 0, event, status);
    return;
  }
  connector_t *c = cc->connector;
  if (event != CONNECTOR_EVENT_SEND && event != CONNECTOR_EVENT_RECEIVE) {
    connector_log(XLOG_ERROR, static_cast<connector_event_t>(event), cc,
                  logdata_create2(0, status, nullptr));
  }
  if (!error_filter(cc->error_limit, static_cast<time_t>(now_secs()))) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s error limit not reached\n", __func__, name_of(cc));
    return;
  }
  // Only a reached limit holds the connector: fewer errors leave every instance working.
  if (cc->lastlevel == 0 && c->type == CONNECTOR_TYPE_OUTGOING &&
      (cc->holddelay.tv_sec > 0 || cc->holddelay.tv_usec > 0)) {
    struct timeval now;
    get_timing_tv(&now);
    struct timeval until;
    timeradd(&now, &cc->holddelay, &until);
    raise_holduntil(c, until.tv_sec, until.tv_usec);
  }
  if (cc_getproxystate(cc) != PROXY_FREE) {
    // TODO(stand-in): the proxy issue hands the failure to the proxy module.
    return;
  }
  connector_gentleclose(cc);
  if (c->type == CONNECTOR_TYPE_INCOMING) return;
  // TODO(stand-in): the mail-domain issue drops the failed address when retryflags has 0x2.
  if (!(cc->retryflags & RETRY_FLAG_FAILEDCONNECT) || (flags & CONNECTOR_FAIL_NOCOUNT)) return;
  cc->failedconnects++;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s failedconnects %d currmaxfailedconnects %d\n", __func__,
         name_of(cc), cc->failedconnects, cc->maxfailedconnects);
  cc_setstate(cc, OVKTHREADSTATE_ERROR);
  if (cc->maxfailedconnects <= 0 || cc->failedconnects < cc->maxfailedconnects) {
    connector_pause(cc, cc->retrytime);
  } else {
    connector_handle_maxfailed(cc);
  }
}

int connector_maxfailsleep(connectorthread_t *ct) {
  if (!ct || !ct->cc) return 0;
  connectorchild_t *cc = ct->cc;
  if (cc_getstate(cc) != OVKTHREADSTATE_ERROR) return 0;
  const int64_t now = now_secs();
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s maxfailedtime %ld, now %ld (%ld seconds left)\n", __func__,
         name_of(cc), static_cast<long>(cc->maxfailedtime), static_cast<long>(now),
         static_cast<long>(cc->maxfailedtime - now));
  if (now < cc->maxfailedtime) {
    xpause(1000);
    return 1;
  }
  cc_clear_error(cc);
  cc_setstate(cc, OVKTHREADSTATE_IDLE);
  return 0;
}

void connector_readok(connectorchild_t *cc) {
  if (!cc) return;
  kyt::MutexLock guard(cc->threadlock);
  if (!(cc->flags & CC_FLAG_UNCONFIRMED)) return;
  cc->flags &= ~CC_FLAG_UNCONFIRMED;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s\n", __func__, name_of(cc));
  cc->failedconnects = 0;
}

void connector_disconnect(connectorchild_t *cc) {
  if (!cc || !cc->connector) return;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s proxy state %d proxy flags 0x%02x cc state %d flags 0x%02x\n",
         __func__, name_of(cc), static_cast<int>(cc_getproxystate(cc)), 0,
         static_cast<int>(cc_getstate(cc)), cc_getflags(cc));
  connector_clearcurrent(cc, nullptr);
  cc_clearflags(cc, CC_FLAG_ABORT | CC_FLAG_CLOSE_AFTER_REPLIES);
  connector_ccops_flush(cc);
  std::string remote;
  {
    kyt::MutexLock guard(cc->userlock);
    ovk_free(cc->systemid);
    cc->systemid = nullptr;
    if (cc->remoteip) remote = cc->remoteip;
  }
  connector_logout(cc);
  cc_setidle(cc);
  cc->nopssentsession = 0;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s close fd %d\n", __func__, name_of(cc), cc->FD ? cc->FD->fd : -1);
  // TODO(stand-in): the modem issue hangs up a modem line here instead.
  if (cc->FD && cc->FD->fd >= 0) fd_fb_release(cc->FD);
  if (cc_unregister_instance(cc)) {
    // TODO(stand-in): the PDU-log issue writes the disconnection line with `remote`.
    connector_log(XLOG_INFO, CONNECTOR_EVENT_DISCONNECT, cc,
                  logdata_create2(LOGDATA_OK, 0, remote.empty() ? nullptr : remote.c_str()));
  }
  // TODO(stand-in): unmatched delivery reports, the mail domain and REFRESH_SLEEP come with their
  // issues.
  CC_LOG(cc, XLOG_DEBUG, "%s: %s done\n", __func__, name_of(cc));
}

void connector_gentleclose(connectorchild_t *cc) {
  if (!cc) return;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s enter readerstate %d\n", __func__, name_of(cc),
         static_cast<int>(cc_getreaderstate(cc)));
  if (cc_getreaderstate(cc) != OVKTHREADSTATE_DEAD &&
      cc_getreaderstate(cc) != OVKTHREADSTATE_NULL) {
    cc_setflags(cc, CC_FLAG_ABORT);
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s before pause-loop\n", __func__, name_of(cc));
    const int rounds = gentleclose_wait_ms.load() / 250;
    for (int i = 0; i <= rounds && connector_isconnected(cc); i++) {
      if (cc_getreaderstate(cc) == OVKTHREADSTATE_DEAD) break;
      xpause(250);
    }
    // TODO(next): cc_closereader (the reader thread) joins the reader here.
    CC_LOG(cc, XLOG_DEBUG, "%s: %s reader joined\n", __func__, name_of(cc));
  }
  connector_disconnect(cc);
}

void connector_set_gentleclose_wait(int ms) { gentleclose_wait_ms.store(ms > 0 ? ms : 9000); }

}  // extern "C"

// TODO(stand-in): the connect path is being built; until then every connect fails at once.
int connector_connect(connectorchild_t *) { return -1; }
int connector_connect_ct(connectorthread_t *) { return -1; }
int connector_connectqe(connectorthread_t *, QE *) { return -1; }
int connector_connecturl(connectorthread_t *, url_t *) { return -1; }
int connector_connect2(connectorthread_t *, url_t *, QE *) { return -1; }
int ct_make_connection(connectorthread_t *, url_t *, char **, char **) { return -1; }
void connector_connect_error_list(connectorchild_t *, list_t *, int, int, int) {}
void connector_clear_connect_qe(connectorchild_t *) {}
void cc_bounce(connectorchild_t *) {}
int connector_force_close(connector_t *, int, int, const char *) { return 5; }
void connector_gentlecloseall(int, connectorchild_t *) {}
