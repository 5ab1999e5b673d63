#include "connector/connectorthread.h"

#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include <kyt/memory.h>
#include "connector/connectorcheck.h"
#include "connector/connectorconnect.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorlog.h"
#include "connector/connectornext.h"
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectorreceive.h"
#include "connector/connectorroute.h"
#include "connector/connectorsend.h"
#include "connector/connectortype.h"
#include "connector/csm.h"
#include "connector/driver.h"
#include "connector/modem.h"
#include "connector/proxy.h"
#include "connector/qstats.h"
#include "connector/routelog.h"
#include "connector/sessionuser.h"
#include "foundation/cond.h"
#include "foundation/io.h"
#include "foundation/mutex.h"
#include "foundation/strutil.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "policy/accesstype.h"
#include "policy/throttling.h"

namespace {

using kyt::connector::name_of;

constexpr int kReadPiece = 1024;

int64_t mono_secs() { return static_cast<int64_t>(get_timing_secs(nullptr)); }

int outstanding(const connectorthread_t *ct) {
  return ct->opssent + ct->pending_messages + ct->pending_replies;
}

// A thread's own context, freed as the thread leaves (also by a forced unwind).
struct CtFree {
  void operator()(connectorthread_t *ct) const { connectorthread_free(ct); }
};
using CtPtr = std::unique_ptr<connectorthread_t, CtFree>;

std::atomic<connector_thread_create_t> thread_create{nullptr};
std::atomic<int> closereader_wait_ms{30000};

// Stands for a thread being created (an instance's or a reader's) until it records itself: to a
// refresh and to the shutdown's count it already runs.
ovkthread_t starting_thread{};

int create_thread(ovkthread_func_t func, void *ptr) {
  connector_thread_create_t f = thread_create.load();
  return f ? f(func, ptr) : ovkthread_create(func, ptr);
}

// No thread may work before the server has started.
void pass_startlock() {
  mutex_lock(&connector_startlock);
  mutex_unlock(&connector_startlock);
}

bool is_modem(const connector_t *c) {
  return connector_conf(c)->conntype == CONNECTOR_CONNTYPE_MODEM;
}

// The modem device of the instance's I/O handle: "/dev/" and MODEM.
void set_modem_line(connectorchild_t *cc) {
  const char *modem = connector_conf(cc->connector)->modem;
  std::string line = std::string("/dev/") + (modem ? modem : "");
  ovk_free(cc->FD->line);
  cc->FD->line = xstrdup(line.c_str());
}

// A modem connector has no listening socket: its instance waits on its own line, where a call
// begins with the modem's first words (RING), and then answers it. Like cc_poll; a line that is
// not open or in error waits out the timeout, so that the loop does not spin.
int poll_line(connectorchild_t *cc, int timeout_ms, int *released) {
  deadline_t deadline;
  deadline_init_usecs(timeout_ms / 1000, (timeout_ms % 1000) * 1000L, &deadline);
  // Aborted by the last call's reader, the line still takes the next call: the answer renews it.
  FaxData *fb = fb_isvalid(cc->FD) ? fd_fb_get_for_close(cc->FD) : nullptr;
  if (!fb) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s line not open\n", __func__, name_of(cc));
    xpause(timeout_ms);
    return -1;
  }
  // Bytes read ahead with the last session's end come first.
  const int rc = fb->rinx < fb->n ? 0 : iopoll(fb, &deadline);
  fd_fb_release(fb);
  if (rc == 0) return connector_checknet(-1, cc, released) == 1 ? 0 : 1;
  if (rc == -2) xpause(timeout_ms);  // a line in error answers at once: no spinning
  return -1;
}

// An instance whose thread could not be made leaves its slot at once (to `deathrow`, which
// destroys it), so that it neither stays idle in the slot forever nor holds up a refresh.
void drop_unstarted(connectorchild_t *cc) {
  cc_setstate(cc, OVKTHREADSTATE_DEAD);
  connector_retirechild(cc);
}

// The pass checks' last test: while the connector's hold lasts the pass starts again.
int held_pass(connectorthread_t *ct, int *cont) {
  struct timeval now;
  get_timing_tv(&now);
  const int held = connector_blocked(ct->cc, &now);
  if (held) *cont = 1;
  return held;
}

// The last step of an instance thread: its configuration pins go and its record leaves the slot
// for `deathrow`. The thread's result (1: the registry joins it).
int retire(connectorchild_t *cc) {
  connector_conf_unpin();
  connector_retirechild(cc);
  return 1;
}

// Under the connection state machine the instance's loop is the machine's: true when it ran.
bool run_state_machine(connectorthread_t *ct) {
  if (!ct->cc->csm) return false;
  while (csm_run(ct->cc->csm, ct)) {
  }
  return true;
}

// Creates an instance and starts its thread; NULL (the instance dropped) when the thread could not
// be made.
connectorchild_t *start_instance(connector_t *c, ovkthread_func_t body) {
  connectorchild_t *cc = connector_createchild(c);
  if (is_modem(c) && c->type == CONNECTOR_TYPE_OUTGOING) set_modem_line(cc);
  if (connector_getflags(c, 2) & CONNECTOR_FLAG3_CSM) connectorchild_attach_csm(cc);
  connectorchild_setthread(cc, &starting_thread);
  if (create_thread(body, cc) != 0) {
    drop_unstarted(cc);
    return nullptr;
  }
  return cc;
}

// The transaction-rate counters of the connector and the instance.
void count_rates(connectorchild_t *cc) {
  const time_t now = get_timing_secs(nullptr);
  qstats_check(cc->connector->qstats, now);
  qstats_check(cc->qstats, now);
}

void close_listeners(connector_t *c) {
  for (int i = 0; i < c->fd.nfd; i++) close(c->fd.fds[i]);
  fdinfo_clear(&c->fd);
  ovk_free(c->listening_on);
  c->listening_on = nullptr;
}

// The host and port a TCP connector's configuration has it listen on ("host port"; an empty host
// is every local address).
std::string listen_address(const connectorconf_t *cf) {
  const url_t *u = cf->full_url;
  if (!u) return " ";
  return std::string(kyt::view(&u->host)) + " " + std::string(kyt::view(&u->port));
}

// An incoming TCP connector whose sockets listen on another address than its configuration now
// names (a refresh changed ADDRESS). Read without the accepting lock: only the thread that starts
// the connectors (the start or a refresh) changes the sockets.
bool listener_moved(connector_t *c) {
  if (c->type != CONNECTOR_TYPE_INCOMING || !fdinfo_isopen(&c->fd)) return false;
  const connectorconf_t *cf = connector_conf(c);
  if (cf->conntype != CONNECTOR_CONNTYPE_TCP) return false;
  return listen_address(cf) != (c->listening_on ? c->listening_on : "");
}

std::string listeners_text(const connector_t *c) {
  kyt::Vbuf v;
  fdinfo_print(&c->fd, v.get());
  return v.str();
}

// The accepting lock for someone other than the instances, which poll the sockets under it and
// step aside while someone else wants it (see ct_incoming_loop).
class AcceptingLock {
 public:
  explicit AcceptingLock(connector_t *c) : c_(c) {
    __atomic_add_fetch(&c_->lock_wanted, 1, __ATOMIC_SEQ_CST);
    mutex_lock(c_->lock);
    __atomic_sub_fetch(&c_->lock_wanted, 1, __ATOMIC_SEQ_CST);
  }
  ~AcceptingLock() { mutex_unlock(c_->lock); }
  AcceptingLock(const AcceptingLock &) = delete;
  AcceptingLock &operator=(const AcceptingLock &) = delete;

 private:
  connector_t *c_;
};

// The listening sockets of a removed connector, or of one that is to listen elsewhere, closed.
void release_listeners(connector_t *c, const char *why) {
  AcceptingLock guard(c);
  if (!fdinfo_isopen(&c->fd)) return;
  C_LOG(c, XLOG_DEBUG, "%s: %s %s, closing %s\n", __func__, c->name, why,
        listeners_text(c).c_str());
  close_listeners(c);
}

// The reader met a closed connection: the session ends and the entry being sent fails with -2.
// Only the session thread runs the failure path (it closes the connection and stops this reader),
// so the failure is recorded for it. A close this side asked for (a gentle close, a refresh, the
// exit) is no failure of that entry: the session thread's disconnect gives it back.
void reader_lost_connection(connectorchild_t *cc) {
  const int old = cc_getflags(cc);
  cc_setflags(cc, CC_FLAG_ABORT);
  cc_setidle(cc);
  if (old & CC_FLAG_ABORT) return;
  if (QE *qe = cc_swap_qe(cc, nullptr)) connector_mark_fail(cc, qe, 1, CONNECTOR_EVENT_SEND, -2);
}

// ct_is_terminating; without `peek` a reader's connection counts as closed only when our side
// tore it down.
int terminating(connectorthread_t *ct, bool peek) {
  if (!ct || !ct->cc) return 1;
  if (ct->cc_flags & CC_FLAG_TERMINATE) return 1;
  if (ct->connector_flags[1] & CONNECTOR_FLAG2_REMOVED) return 1;
  return (ct->flags & CT_ROLE_READER) && cc_socket_closed(ct->cc, peek ? 1 : 0) ? 1 : 0;
}

}  // namespace

extern "C" {

int ct_is_terminating(connectorthread_t *ct) { return terminating(ct, true); }

int ct_early_exit(connectorthread_t *ct, int idle) {
  if (ct_is_terminating(ct)) return 1;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  const int instances = connector_get_instances(c);
  const bool surplus = cc->instance >= instances;
  const int left = outstanding(ct);
  if (surplus && left == 0 && mono_secs() - cc_getlastop(cc) > 5) {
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
  const struct timeval hold = connector_holduntil(cc->connector);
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
  if (now < cc_getlastop(cc) + cf->keepalive) return;
  c->func_keepalive(ct);
  cc_setlastop(cc, now);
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

/* ---- Threads ---- */

// Starts instance threads (and route workers) until INSTANCES run; -1 at the first that could not
// be made. `caller` names the registration in the log lines.
static int start_instances(connector_t *c, const char *caller) {
  const bool incoming = c->type == CONNECTOR_TYPE_INCOMING;
  while (true) {
    {
      kyt::MutexLock guard(c->childlock);
      if (c->current_instances >= connector_get_instances(c)) return 0;
    }
    connectorchild_t *cc =
        start_instance(c, incoming ? connector_work_incoming : connector_work_outgoing);
    if (!cc) {
      if (incoming) {
        C_LOG(c, XLOG_ERROR, "%s: Could not create thread for connector %s, aborting\n", caller,
              c->name);
      } else {
        C_LOG(c, XLOG_ERROR, "%s: %s Could not create thread, aborting\n", caller, c->name);
      }
      return -1;
    }
    if ((connector_getflags(c, 1) & CONNECTOR_FLAG2_BEFORE_ROUTE) &&
        connector_start_routeworker(cc) != 0) {
      C_LOG(c, XLOG_ERROR, "%s: %s Couldn't create routing thread, aborting.\n", caller,
            name_of(cc));
      return -1;
    }
  }
}

mutex_t connector_startlock = {PTHREAD_MUTEX_INITIALIZER};

void connector_set_thread_create(connector_thread_create_t create) { thread_create.store(create); }

void connector_set_closereader_wait(int ms) { closereader_wait_ms.store(ms > 0 ? ms : 30000); }

void connector_start_threads(void) {
  pbuf_t *all = connectors_copy();
  // Removed connectors give up their ports first, and so do those whose ADDRESS changed (they
  // listen anew below): a connector that takes the port over in the same refresh could not listen
  // on it otherwise.
  for (int i = 0; i < pbuf_size(all); i++) {
    auto c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (c->type != CONNECTOR_TYPE_INCOMING) continue;
    if (connector_getflags(c, 1) & CONNECTOR_FLAG2_REMOVED) {
      release_listeners(c, "removed");
    } else if (listener_moved(c)) {
      release_listeners(c, "address changed");
    }
  }
  for (int i = 0; i < pbuf_size(all); i++) {
    auto c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (connector_getflags(c, 1) & CONNECTOR_FLAG2_REMOVED) continue;
    C_LOG(c, XLOG_DEBUG2, "%s: %s enter\n", __func__, c->name);
    const int instances = connector_get_instances(c);
    int records = 0;
    int current = 0;
    {
      kyt::MutexLock guard(c->childlock);
      if (!c->children) c->children = pbuf_create(std::max(instances, 8), 0, PBUF_NOFREE);
      for (int j = 0; j < pbuf_size(c->children); j++) records += pbuf_getat(c->children, j) != 0;
      current = c->current_instances;
    }
    // Also for instances that already run: a refresh may have given the connector its first
    // before_route plug-in.
    if (connector_start_routeworkers(c) != 0) {
      C_LOG(c, XLOG_ERROR, "%s: %s Couldn't create routing thread, aborting.\n", __func__, c->name);
    }
    C_LOG(c, XLOG_DEBUG2, "%s: %s Creating threads for %d children (%d exists)\n", __func__,
          c->name, instances - current, records);
    if (c->type == CONNECTOR_TYPE_INCOMING || c->type == CONNECTOR_TYPE_OUTGOING) {
      const int rc = c->type == CONNECTOR_TYPE_INCOMING ? connector_register_incoming(c)
                                                        : connector_register_outgoing(c);
      if (rc != 0) {
        C_LOG(c, XLOG_ERROR, "%s: Connector %s could not be registered\n", __func__, c->name);
      }
    } else {
      C_LOG(c, XLOG_ERROR, "%s: %s Invalid type %d\n", __func__, c->name, c->type);
    }
  }
  pbuf_free(all);
}

int connector_register_incoming(connector_t *c) {
  if (!c) return -1;
  C_LOG(c, XLOG_DEBUG, "%s: %s enter\n", __func__, c->name);
  if (c->type != CONNECTOR_TYPE_INCOMING) return -1;
  const connectorconf_t *cf = connector_conf(c);
  // Only this thread (the start or a refresh) changes the sockets, so they are read here without
  // the lock: instances already waiting for it each hold it for a poll of a second, and a
  // refresh would wait for every one of them to change nothing.
  const bool open = fdinfo_isopen(&c->fd);
  const bool instances = connector_get_instances(c) > 0;
  const bool change = instances ? !open && cf->conntype == CONNECTOR_CONNTYPE_TCP : open;
  if (!instances && !change) return 0;
  if (change) {
    AcceptingLock guard(c);
    if (connector_get_instances(c) == 0) {
      close_listeners(c);
      return 0;
    }
    if (cf->conntype == CONNECTOR_CONNTYPE_TCP && !fdinfo_isopen(&c->fd)) {
      const url_t *u = cf->full_url;
      kyt::Vbuf host(u ? kyt::view(&u->host) : std::string_view());
      const int rc =
          tcp_make_listener(host.empty() ? nullptr : host.c_str(), u ? &u->port : nullptr, &c->fd);
      if (rc != 0) {
        C_LOG(c, XLOG_ERROR, "%s: %s tcp_make_listener returned %d\n", __func__, c->name, rc);
        return rc;
      }
      c->listening_on = xstrdup(listen_address(cf).c_str());
    }
  }
  if (start_instances(c, __func__) != 0) return -1;
  C_LOG(c, XLOG_DEBUG, "%s: port=%s, fd=%s\n", __func__,
        cf->full_url ? kyt::Vbuf(kyt::view(&cf->full_url->port)).c_str() : "",
        listeners_text(c).c_str());
  return 0;
}

int connector_register_outgoing(connector_t *c) {
  if (!c) return -1;
  C_LOG(c, XLOG_DEBUG, "%s: %s enter\n", __func__, c->name);
  return start_instances(c, __func__);
}

int connector_work_incoming(void *arg, ovkthread_t *self) {
  auto cc = static_cast<connectorchild_t *>(arg);
  connectorchild_setthread(cc, self);
  connector_t *c = cc->connector;
  {
    CtPtr ct(connectorthread_create(cc, 0));
    pass_startlock();
    const bool modem = is_modem(c);
    if (modem) {
      ct->flags = CT_ROLE_READER | CT_ROLE_WRITER;
      set_modem_line(cc);
      if (modem_open(cc) != 0) {
        cc_setflags(cc, CC_FLAG_TERMINATE);
        CC_LOG(cc, XLOG_DEBUG, "%s: %s could not open modem, terminating\n", __func__, name_of(cc));
      }
    }
    ct_incoming_loop(ct.get());
    if (modem) modem_disconnect(cc, 0);
  }
  cc_setstate(cc, OVKTHREADSTATE_DEAD);
  CC_LOG(cc, XLOG_DEBUG,
         "%s: exit thread for %s, states %d/%d flags 0x%02x proxy state %d proxy flags 0x%02x\n",
         __func__, name_of(cc), static_cast<int>(cc_getstate(cc)),
         static_cast<int>(cc_getreaderstate(cc)), cc_getflags(cc),
         static_cast<int>(cc_getproxystate(cc)), cc_getproxyflags(cc));
  return retire(cc);
}

void ct_incoming_loop(connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  if (run_state_machine(ct)) return;
  connector_t *c = cc->connector;
  while (!connector_early_exit(cc, -1)) {
    // The instances hand the accepting lock to each other at once, and a mutex is not fair: a
    // refresh registering the connector would wait for ever behind them.
    while (__atomic_load_n(&c->lock_wanted, __ATOMIC_SEQ_CST) > 0) xpause(1);
    cc_lock_connector(cc);
    if (!connector_check(cc)) mutex_unlock(c->lock);
    count_rates(cc);
  }
}

int cc_lock_connector(connectorchild_t *cc) {
  cc_setflags(cc, CC_FLAG_WAITING_LOCK);
  mutex_lock(cc->connector->lock);
  const int old = cc_clearflags(cc, CC_FLAG_WAITING_LOCK);
  if (old & CC_FLAG_WRITER_PAUSE) connector_checkrefresh(cc, 0);
  return cc_getflags(cc) & CC_FLAG_TERMINATE ? 0 : 1;
}

int connector_check(connectorchild_t *cc) {
  connector_t *c = cc->connector;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s enter fd %s, state %d reader state %d flags 0x%02x\n", __func__,
         name_of(cc), listeners_text(c).c_str(), static_cast<int>(cc_getstate(cc)),
         static_cast<int>(cc_getreaderstate(cc)), cc_getflags(cc));
  if ((cc_getflags(cc) & CC_FLAG_TERMINATE) ||
      (connector_getflags(c, 1) & CONNECTOR_FLAG2_REMOVED)) {
    return 0;
  }
  connector_checkrefresh(cc, 0);
  if (connector_getflags(c, 1) & CONNECTOR_FLAG2_FORCED_CLOSE) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s forced being closed, not listening\n", __func__, name_of(cc));
    xpause(1000);
    return 0;
  }
  int released = 0;
  if (cc_poll(cc, 1000 + 10 * cc->instance, &released) == 0) protocol_server(cc);
  return released;
}

int cc_poll(connectorchild_t *cc, int timeout_ms, int *released) {
  *released = 0;
  connector_t *c = cc->connector;
  if (is_modem(c)) return poll_line(cc, timeout_ms, released);
  if (!fdinfo_isopen(&c->fd)) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s no sockets open, returning immediately\n", __func__,
           name_of(cc));
    return -1;
  }
  int n = 0;
  std::unique_ptr<struct pollfd, decltype(&ovk_free)> fds(fdinfo_pollfd(&c->fd, &n), ovk_free);
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s poll for %d fd's (first is %d) with timeout %d\n", __func__,
         name_of(cc), n, n > 0 ? fds.get()[0].fd : -1, timeout_ms);
  const int rc = poll(fds.get(), static_cast<nfds_t>(n), timeout_ms);
  if (rc <= 0) return -1;
  for (int i = 0; i < n; i++) {
    const struct pollfd &p = fds.get()[i];
    const bool fail = p.revents & (POLLERR | POLLHUP | POLLNVAL);
    const bool readable = p.revents & POLLIN;
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s fd %d revents fail? %s connection? %s\n", __func__, name_of(cc),
           p.fd, fail ? "yes" : "no", readable ? "yes" : "no");
    if (readable && !fail) return connector_checknet(p.fd, cc, released) == 1 ? 0 : rc;
  }
  return rc;
}

void protocol_server(connectorchild_t *cc) {
  connector_t *c = cc->connector;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s enter\n", __func__, name_of(cc));
  CtPtr ct(connectorthread_create(cc, 0));
  cc_setlastop(cc, mono_secs());
  const connector_driver_t *d = c->driver;
  if (d && d->serve_incoming) {
    d->serve_incoming(ct.get());
    connector_disconnect(cc);
  } else if (d && (d->caps & CONNECTOR_DRIVER_SESSIONS)) {
    ct->flags = CT_ROLE_WRITER;
    connector_sms_serve(ct.get());
  } else {
    connector_disconnect(cc);
  }
  ct_update(ct.get());
  connector_reader_has_failed(ct.get());
}

int connector_work_outgoing(void *arg, ovkthread_t *self) {
  auto cc = static_cast<connectorchild_t *>(arg);
  connectorchild_setthread(cc, self);
  {
    CtPtr ct(connectorthread_create(cc, CT_ROLE_WRITER));
    pass_startlock();
    xpause(1000);
    CC_LOG(cc, XLOG_DEBUG, "%s: %s enter\n", __func__, name_of(cc));
    ct_outgoing_loop(ct.get());
    cc_setstate(cc, OVKTHREADSTATE_DEAD);
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s removed\n", __func__, name_of(cc));
  }
  return retire(cc);
}

void ct_outgoing_loop(connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  if (run_state_machine(ct)) return;
  while (true) {
    ct_update(ct);
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s state %d readerstate %d\n", __func__, name_of(cc),
           static_cast<int>(ct->state), static_cast<int>(ct->reader_state));
    cc_setlastop(cc, mono_secs());
    if (ct_early_exit(ct, 1)) break;
    connector_sms_serve(ct);
    connector_disconnect(cc);
  }
}

void connector_sms_serve(connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  const connectorconf_t *cf = connector_conf(c);
  if (cf->delayfirstmessage > 0) {
    // The whole connector waits, not only this instance: the peer is not ready for any of them.
    connector_set_holduntil(
        c, timeval{static_cast<time_t>(cc_getlastop(cc) + cf->delayfirstmessage), 0});
  }
  if (c->driver && c->driver->serve) {
    c->driver->serve(ct);
    return;
  }
  // A proxy session is served only with a partner instance to forward to.
  bool paired = true;
  if (c->type == CONNECTOR_TYPE_INCOMING && connector_conf(c)->proxies) {
    paired = connector_getproxyinstance(cc) == 1;
    if (paired) proxy_printslave(cc, __func__, "successfully connected to proxy instance");
  }
  int64_t rates_at = 0;
  while (paired) {
    ct_update(ct);
    if (ct_is_terminating(ct) || (ct->cc_flags & CC_FLAG_ABORT)) break;
    const int64_t alive_at = cc->reader_alive_at.load(std::memory_order_relaxed);
    if (alive_at > 0) {
      CC_LOG(cc, XLOG_DEBUG2, "%s: %s reader alive %ld seconds ago, abortrequested=%d\n", __func__,
             name_of(cc), static_cast<long>(mono_secs() - alive_at),
             (ct->cc_flags & CC_FLAG_ABORT) ? 1 : 0);
    }
    if (connector_reader_has_failed(ct)) continue;
    if (mono_secs() != rates_at) {
      rates_at = mono_secs();
      count_rates(cc);
    }
    ct_checkrefresh(ct, 0);
    connector_start_reader(ct);
    const int idle = !connector_state_bound_or_connected(ct->state);
    if (ct_early_exit(ct, idle) || (idle && ct->reader_state != OVKTHREADSTATE_DEAD &&
                                    ct->reader_state != OVKTHREADSTATE_NULL)) {
      break;
    }
    int brk = 0;
    if (connector_disconnect_if_needed(ct, &brk)) {
      if (brk) break;
      continue;
    }
    if (connector_handle_expired(ct) || connector_maxfailsleep(ct) || connector_check_max_ops(ct)) {
      continue;
    }
    if (connector_connect_if_needed(ct, idle, &brk)) {
      if (brk) break;
      continue;
    }
    connector_send_replies(ct);
    int cont = 0;
    connector_queue_message(ct, &cont);
    if (cont) continue;
    connector_send_all_messages(ct, &brk);
    if (brk) break;
    if (ct->state == OVKTHREADSTATE_DEAD) {
      CC_LOG(cc, XLOG_ERROR, "%s: %s thread died\n", __func__, name_of(cc));
      break;
    }
    check_pollreceive(ct, 0, nullptr);
    ct_keepalive(ct);
    CC_LOG(cc, XLOG_DEBUG2,
           "%s: %s after keepalive, readerstate=%d flags=0x%02x proxy state %d flags 0x%02x\n",
           __func__, name_of(cc), static_cast<int>(ct->reader_state), ct->cc_flags, ct->proxy_state,
           cc_getproxyflags(cc));
  }
  CC_LOG(cc, XLOG_DEBUG, "%s: %s terminating with states %d/%d flags 0x%02x proxy_state %d\n",
         __func__, name_of(cc), static_cast<int>(cc_getstate(cc)),
         static_cast<int>(cc_getreaderstate(cc)), cc_getflags(cc),
         static_cast<int>(cc_getproxystate(cc)));
  cc_closereader(cc);
  // An incoming modem line is hung up but kept for the next call (connector_disconnect knows):
  // the session's state must go all the same, or the next caller would inherit its login.
  connector_disconnect(cc);
  proxy_disconnect_me(cc);
  cc_setproxystate(cc, PROXY_FREE);
  cc_clearproxyflag(cc, PROXY_FLAG_LOGGEDOUT | PROXY_FLAG_DISCONNECTING);
  // Last: a clear abort bit lets a master claim the instance again.
  cc_clearflags(cc, CC_FLAG_ABORT);
  connector_clearcurrent(cc, nullptr);
}

void router_serve(connectorchild_t *cc) {
  connector_t *c = cc->connector;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s enter\n", __func__, name_of(cc));
  pass_startlock();
  CtPtr ct(connectorthread_create(cc, 0));
  while (true) {
    int brk = 0;
    int cont = 0;
    ct_update_for_outgoing(ct.get(), &brk, &cont);
    if (brk) break;
    if (cont) continue;
    QE *qe = ct_getqeorwait(ct.get(), CONNECTOR_TAKE_WAIT, nullptr);
    if (!qe) {
      if (cc_unregister_instance(cc)) cc_setidle(cc);
      continue;
    }
    if (cc_getstate(cc) != OVKTHREADSTATE_BOUND) {
      cc_setstate(cc, OVKTHREADSTATE_BOUND);
      cc_register_instance(cc);
    }
    qe_option_delete(qe, DORV_KEY_ROUTE);
    // A refusing plug-in has already ended the entry.
    if (connector_plugin_before_send2(cc, qe) != 0) continue;
    // The stored record stays: queueing the entry on its next connector writes it again under
    // the same key (its id), and an entry that receiving refuses or that ends later is removed
    // then. Removed here, the entry would be in no store until then (a receive throttle's wait),
    // and a kill in between would lose it.
    // Receiving frees an entry it refuses: its route-log record is found again by the id.
    qeid_t id{qe_id_i(qe), {}};
    xstrcopy(id.s, sizeof id.s, qe_id_s(qe));
    if (connector_handle_received(cc, qe, nullptr, nullptr) != 0) {
      dlrinfo_t *orphaned = dlrinfo_create();
      orphaned->status = DORV_STATUS_ORPHANED;
      routelog_updatestatus_id(&id, orphaned);
      dlrinfo_free(orphaned);
    }
    const int delay = connector_conf(c)->msgdelay;
    if (delay > 0) xpause(delay);
  }
  ct.reset();
  cc_setidle(cc);
  cc_unregister_instance(cc);
  CC_LOG(cc, XLOG_DEBUG, "%s: %s exit\n", __func__, name_of(cc));
}

void connector_start_reader(connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  if ((ct->cc_flags & CC_FLAG_ABORT) || ct->reader_state != OVKTHREADSTATE_DEAD ||
      !connector_state_bound_or_connected(ct->state)) {
    return;
  }
  kyt::MutexLock guard(cc->readerlock);
  cc_setreaderstate(cc, OVKTHREADSTATE_IDLE);
  // Recorded before it runs: a refresh that begins before the reader records itself pauses it all
  // the same, and the exit waits for it.
  cc->readerthread = &starting_thread;
  if (create_thread(connector_reader, cc) != 0) {
    cc->readerthread = nullptr;
    cc_setreaderstate(cc, OVKTHREADSTATE_DEAD);
    CC_LOG(cc, XLOG_ERROR, "%s: %s Could not create reader thread\n", __func__, name_of(cc));
    return;
  }
  ct->reader_state = OVKTHREADSTATE_IDLE;
}

int connector_reader(void *arg, ovkthread_t *self) {
  auto cc = static_cast<connectorchild_t *>(arg);
  connector_t *c = cc->connector;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s enter with readerthread %p\n", __func__, name_of(cc),
         static_cast<void *>(self));
  {
    kyt::MutexLock guard(cc->readerlock);
    cc->readerthread = self;
  }
  {
    CtPtr ct(connectorthread_create(cc, CT_ROLE_READER));
    cc_setreaderstate(cc, OVKTHREADSTATE_CONNECTED);
    // The last pass read an operation: the connection was open a moment ago, and a peer that
    // closed since is met by the next read, which ends the session as a close found between reads
    // does. Only after a pass that read nothing is the peer's side looked at (a system call).
    bool read_one = false;
    while (true) {
      // Holding no lock: where the cancel of a reader that would not stop lands.
      ovkthread_testcancel();
      ct_update(ct.get());
      cc->reader_alive_at.store(mono_secs(), std::memory_order_relaxed);
      CC_LOG(cc, XLOG_DEBUG2, "%s: %s Connector has state 0x%02x and reader state 0x%02x\n",
             __func__, name_of(cc), static_cast<int>(ct->state),
             static_cast<int>(ct->reader_state));
      if (!connector_state_bound_or_connected(ct->state) ||
          ct->reader_state == OVKTHREADSTATE_IDLE) {
        break;
      }
      const bool peek = !read_one;
      read_one = false;
      if (terminating(ct.get(), peek)) {
        // A peer that closed between two reads ends the session as one that closed during a
        // read: otherwise the session would stay bound and start reader after reader.
        if (!(ct->cc_flags & CC_FLAG_TERMINATE) &&
            !(ct->connector_flags[1] & CONNECTOR_FLAG2_REMOVED)) {
          reader_lost_connection(cc);
        }
        break;
      }
      ct_checkrefresh(ct.get(), 1);
      if (ct->cc_flags & CC_FLAG_CLOSE_AFTER_REPLIES) {
        if (ct->pending_replies == 0) {
          CC_LOG(cc, XLOG_DEBUG2, "%s: %s bounce afterwards\n", __func__, name_of(cc));
          cc_setidle(cc);
          break;
        }
        CC_LOG(cc, XLOG_DEBUG2, "%s: %s bounce soon\n", __func__, name_of(cc));
        xpause(100);
        continue;
      }
      if (ct_handle_unbind(ct.get())) continue;
      if (!c->func_readoperation) {
        xpause(100);
        continue;
      }
      deadline_t deadline;
      deadline_init(10, &deadline);  // one second
      const int rc = c->func_readoperation(ct.get(), &deadline);
      if (rc == 0) {
        read_one = true;
        connector_readok(cc);
      } else if (rc == -2) {
        reader_lost_connection(cc);
        break;
      }
    }
    fd_abort(cc->FD);
  }
  connector_conf_unpin();
  CC_LOG(cc, XLOG_DEBUG, "%s: %s terminating, final states %d/%d flags 0x%02x\n", __func__,
         name_of(cc), static_cast<int>(cc_getstate(cc)), static_cast<int>(OVKTHREADSTATE_DEAD),
         cc_getflags(cc));
  proxy_disconnect_me(cc);
  kyt::MutexLock guard(cc->readerlock);
  cc_setreaderstate(cc, OVKTHREADSTATE_DEAD);
  cc->readerthread = nullptr;  // the last touch of the instance
  return 1;
}

int ct_handle_unbind(connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  if (!cc->unbindreceived) return 0;
  ct_update(ct);
  CC_LOG(cc, XLOG_DEBUG, "%s: %s unbind=%d pending replies=%d proxy state %d flags 0x%02x\n",
         __func__, name_of(cc), cc->unbindreceived, ct->pending_replies, ct->proxy_state,
         cc_getproxyflags(cc));
  if (ct->pending_replies == 0) {
    cc_setreaderstate(cc, OVKTHREADSTATE_IDLE);
    cc_setbindtype(cc, BINDTYPE_RX);
    cc_setidle(cc);
    cc->unbindreceived = 0;
    connector_logout(cc);
  } else {
    xpause(100);
  }
  return 1;
}

void cc_closereader(connectorchild_t *cc) {
  if (!cc) return;
  kyt::MutexLock guard(cc->readerlock);
  const thread_state_t state = cc_getreaderstate(cc);
  if (!cc->readerthread && (state == OVKTHREADSTATE_NULL || state == OVKTHREADSTATE_DEAD)) return;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s Closing reader thread, readerstate 0x%02x, readerthread %p\n",
         __func__, name_of(cc), static_cast<int>(state), static_cast<void *>(cc->readerthread));
  // A reader just started has not recorded itself yet: it is waited for all the same, so that it
  // never outlives the session it was started for.
  if (state != OVKTHREADSTATE_NULL && state != OVKTHREADSTATE_DEAD) {
    cc_signalreader(cc);
    const int waits = std::max(1, closereader_wait_ms.load() / 100);
    for (int i = 0; i < waits; i++) {
      mutex_unlock(cc->readerlock);
      connector_checkrefresh(cc, 0);
      xpause(100);
      sched_yield();
      mutex_lock(cc->readerlock);
      CC_LOG(cc, XLOG_DEBUG, "%s: %s Reader thread is in state %d, with flags 0x%02x.\n", __func__,
             name_of(cc), static_cast<int>(cc_getreaderstate(cc)), cc_getflags(cc));
      if (cc_getreaderstate(cc) == OVKTHREADSTATE_DEAD && !cc->readerthread) return;
    }
    if (cc_getreaderstate(cc) != OVKTHREADSTATE_DEAD || cc->readerthread) {
      CC_LOG(cc, XLOG_INFO, "%s: %s Closing reader thread failed, ended in state %d flags 0x%02x\n",
             __func__, name_of(cc), static_cast<int>(cc_getreaderstate(cc)), cc_getflags(cc));
      if (cc->readerthread && cc->readerthread->thread) {
        ovkthread_cancelpthread(*cc->readerthread->thread);
      }
      cc_setreaderstate(cc, OVKTHREADSTATE_DEAD);
    }
  }
  cc->readerthread = nullptr;
}

int ct_update_for_outgoing(connectorthread_t *ct, int *brk, int *cont) {
  *brk = 0;
  *cont = 0;
  ct_update(ct);
  if (ct_early_exit(ct, 1)) {
    *brk = 1;
    return 1;
  }
  if (connector_checktimeout(ct)) ct_update(ct);
  return held_pass(ct, cont);
}

int ct_update_for_incoming(connectorthread_t *ct, int *brk, int *cont) {
  *brk = 0;
  *cont = 0;
  ct_update(ct);
  if (ct_is_terminating(ct) || connector_timedout(ct) ||
      (ct->cc_flags & CC_FLAG_CLOSE_AFTER_REPLIES)) {
    *brk = 1;
    return 1;
  }
  return held_pass(ct, cont);
}

int cc_throttle_in(connectorchild_t *cc, QE *qe, throttling_result_t *result) {
  if (!cc || !cc->connector) return 0;
  const time_t now = xgetsecs2(__func__);
  int verdict = throttling_check(nullptr, qe, 1, now, result);
  if (verdict) return verdict;
  verdict = throttling_check_list(connector_conf(cc->connector)->throttle_in, qe, 1, now, result);
  if (verdict) return verdict;
  const std::string user_throttle = kyt::connector::session_user(cc).throttle_name;
  if (!user_throttle.empty()) {
    verdict = throttling_check(user_throttle.c_str(), qe, 1, now, result);
    if (verdict) return verdict;
  }
  for (int i = 0; result && i < result->delay; i++) {
    if (connector_shouldterminate(cc)) return CC_THROTTLE_TERMINATING;
    xpause(1000);
  }
  return 0;
}

}  // extern "C"
