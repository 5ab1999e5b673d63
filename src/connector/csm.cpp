#include "connector/csm.h"

#include <event2/event.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorconnect.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorlog.h"
#include "connector/connectormerge.h"
#include "connector/connectornext.h"
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectorresponse.h"
#include "connector/connectorsend.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "connector/proxy.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/ssl.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/notifier.h"

struct csm_s {
  int flags = 0;
  int state = CSM_STATE_IDLE;
  thread_state_t threadstate = OVKTHREADSTATE_IDLE;
  time_t disconnect_after = 0;  // monotonic seconds; 0 not armed
  ovkcond_t *cond = nullptr;    // the instance's; its mutex guards every field
  QE *qe = nullptr;             // held for the next connect, sent first once bound; owned
  event_base *base = nullptr;
  event *read_event = nullptr;
  event *selfpipe_event = nullptr;
  int selfpipe[2] = {-1, -1};
  vbuf_t flagbuf{};
  // The I/O handle reference taken with the read event, released by DISCONNECTED.
  FaxData *fb = nullptr;
  // A byte lies in the self-pipe that the thread has not drained: more would say nothing new, and
  // a feeder must never wait for room in the pipe.
  bool pipe_armed = false;
  // The machine's own thread fed it an event that asks for a pass: the next pass looks at the
  // machine at once instead of waiting in the loop or on the condition (no pipe byte, no signal).
  bool rerun = false;
  // Ends each wait in the event loop after at most a second: made once, armed for good.
  event *tick_event = nullptr;
  // A driver that must not read its session for a while (back-pressure) takes the read event off
  // and arms `resume_event`, which reads again. `ct` is the context the events were made with.
  event *resume_event = nullptr;
  connectorthread_t *ct = nullptr;
  bool read_paused = false;
  // The entries one pass took for the window's room; the instance thread's alone.
  std::vector<QE *> batch;
};

namespace {

using kyt::connector::name_of;

// The machine whose pass the calling thread runs under the machine's mutex: an event it feeds
// meanwhile (a driver's write that finds the connection gone) applies without locking again.
thread_local const csm_t *held_by_this_thread = nullptr;

// The machine the calling thread runs (inside csm_run): what it feeds itself needs no wake-up.
thread_local const csm_t *run_by_this_thread = nullptr;

// The machine's mutex for a scope of its own thread's pass.
class PassLock {
 public:
  explicit PassLock(csm_t *csm) : csm_(csm) {
    ovkcond_lock(csm_->cond);
    held_by_this_thread = csm_;
  }
  ~PassLock() {
    held_by_this_thread = nullptr;
    ovkcond_unlock(csm_->cond);
  }
  PassLock(const PassLock &) = delete;
  PassLock &operator=(const PassLock &) = delete;

 private:
  csm_t *csm_;
};

constexpr const char *kFlagNames[] = {
    "TERMINATE",      "PROXY",  "PROXY_CAN_BIND", "BIND_RESPONSE_SENT", "ALL_PROXIES_GONE",
    "RUN_EVENT_LOOP", "UNBIND", "ADD_SESSION",    "SESSION_OK"};

constexpr const char *kEventNames[] = {"NONE",
                                       "ENTRY_IN_QUEUE",
                                       "CONNECTED",
                                       "GOT_BIND_REQUEST",
                                       "GOT_BIND_RESPONSE",
                                       "BIND_RESPONSE_SENT",
                                       "GOT_MSG_RESPONSE",
                                       "TIMEOUT_ETC",
                                       "GOT_UNBIND_REQUEST",
                                       "GOT_UNBIND_RESPONSE",
                                       "READ_FATAL",
                                       "GOT_FAILED_RESPONSE",
                                       "BIND",
                                       "UNBIND",
                                       "UNBIND_SENT",
                                       "OK_TO_CONNECT",
                                       "SLAVE_IS_BOUND",
                                       "ALL_PROXIES_GONE",
                                       "DATA_TO_SEND",
                                       "WINDOW_IS_FULL",
                                       "TERMINATE",
                                       "CAN_RECEIVE"};

// The thread-state values the machine publishes.
constexpr thread_state_t kConnected = OVKTHREADSTATE_CONNECTED;
constexpr thread_state_t kIdle = OVKTHREADSTATE_IDLE;
constexpr thread_state_t kBound = OVKTHREADSTATE_BOUND;

time_t mono_secs() { return get_timing_secs(nullptr); }

// What one event does, decided by the event first and by the state only for the events the first
// table leaves. True when the thread is to be woken. REQUIRES: the machine's mutex held.
bool apply(csm_t *csm, int event, const void *arg) {
  int &st = csm->state;
  switch (event) {
    case CSM_EVENT_TERMINATE:
      csm->flags |= CSM_FLAG_TERMINATE;
      return true;
    case CSM_EVENT_BIND_RESPONSE_SENT:
      csm->flags |= CSM_FLAG_BIND_RESPONSE_SENT;
      return true;
    case CSM_EVENT_GOT_UNBIND_REQUEST:
      st = CSM_STATE_DISCONNECTED;
      return true;
    case CSM_EVENT_READ_FATAL:
      if (st == CSM_STATE_CONNECTING) {
        st = CSM_STATE_FAILED;
      } else if (st == CSM_STATE_BIND_OUT || st == CSM_STATE_BIND_SENT ||
                 st == CSM_STATE_SET_BOUND) {
        st = CSM_STATE_DISCONNECTED;
      } else if (st != CSM_STATE_DISCONNECTED) {
        st = (csm->flags & CSM_FLAG_PROXY) ? CSM_STATE_STOP_PROXY : CSM_STATE_DISCONNECTED;
      }
      return true;
    case CSM_EVENT_BIND:
      csm->flags |= CSM_FLAG_PROXY_CAN_BIND;
      return true;
    case CSM_EVENT_UNBIND:
      csm->flags |= CSM_FLAG_UNBIND;
      return true;
    case CSM_EVENT_ALL_PROXIES_GONE:
      if (st != CSM_STATE_IDLE && st != CSM_STATE_LISTENING)
        csm->flags |= CSM_FLAG_ALL_PROXIES_GONE;
      return false;
    case CSM_EVENT_DATA_TO_SEND:
      if (st == CSM_STATE_IDLE) return true;
      if (st != CSM_STATE_ACTIVE) return false;
      st = CSM_STATE_SEND_PDUS;
      return true;
    case CSM_EVENT_WINDOW_IS_FULL:
      if (st == CSM_STATE_ACTIVE || st == CSM_STATE_SEND_PDUS) st = CSM_STATE_WINDOW_FULL;
      return false;
    default:
      break;
  }
  switch (st) {
    case CSM_STATE_IDLE:
      if (event == CSM_EVENT_ENTRY_IN_QUEUE) return true;
      if (event == CSM_EVENT_OK_TO_CONNECT) {
        st = CSM_STATE_CONNECTING;
        return true;
      }
      return false;
    case CSM_STATE_CONNECTING:
      if (event == CSM_EVENT_CONNECTED) {
        st = CSM_STATE_CONNECTED_OUT;
        csm->threadstate = kConnected;
      }
      return false;
    case CSM_STATE_BIND_SENT:
      if (event != CSM_EVENT_GOT_BIND_RESPONSE) return false;
      st = !arg || *static_cast<const int *>(arg) == 0 ? CSM_STATE_SET_BOUND
                                                       : CSM_STATE_DISCONNECTED;
      return true;
    case CSM_STATE_CONNECTED_IN:
      if (event == CSM_EVENT_GOT_BIND_RESPONSE) {
        st = CSM_STATE_DISCONNECTED;
        return true;
      }
      if (event == CSM_EVENT_CAN_RECEIVE) {
        csm->flags |= CSM_FLAG_ADD_SESSION;
        return false;
      }
      if (event == CSM_EVENT_GOT_BIND_REQUEST) {
        st = (csm->flags & CSM_FLAG_PROXY) ? CSM_STATE_PROXY_SLAVE_BIND : CSM_STATE_BOUND;
        return true;
      }
      return false;
    case CSM_STATE_BOUND:
      return event == CSM_EVENT_ENTRY_IN_QUEUE;
    case CSM_STATE_ACTIVE:
      return event == CSM_EVENT_ENTRY_IN_QUEUE || event == CSM_EVENT_GOT_MSG_RESPONSE;
    case CSM_STATE_SEND_PDUS:
      return event == CSM_EVENT_GOT_MSG_RESPONSE;
    case CSM_STATE_WINDOW_FULL:
      if (event != CSM_EVENT_GOT_MSG_RESPONSE) return false;
      st = CSM_STATE_SEND_PDUS;
      return true;
    case CSM_STATE_CLOSING_OUT:
      if (event == CSM_EVENT_GOT_UNBIND_RESPONSE) st = CSM_STATE_DISCONNECTED;
      if (event == CSM_EVENT_UNBIND_SENT) st = CSM_STATE_UNBIND_SENT;
      return false;
    case CSM_STATE_UNBIND_SENT:
      if (event != CSM_EVENT_GOT_UNBIND_RESPONSE) return false;
      st = CSM_STATE_DISCONNECTED;
      return true;
    case CSM_STATE_GET_PROXY_IN:
      if (event == CSM_EVENT_CONNECTED) st = CSM_STATE_CONNECTED_IN;
      return false;
    case CSM_STATE_PROXY_SLAVE_BIND:
    case CSM_STATE_PROXY_SLAVE_BINDING:
      if (event != CSM_EVENT_SLAVE_IS_BOUND) return false;
      st = CSM_STATE_BOUND;
      return true;
    case CSM_STATE_PROXY_BIND_SENT:
      if (event != CSM_EVENT_GOT_BIND_RESPONSE) return false;
      st = CSM_STATE_PROXY_SLAVE_BOUND;
      return true;
    default:
      return false;
  }
}

// Wakes the machine's thread: through the self-pipe while it may sit in the event loop, and
// through the condition, where a pass that waits for its bind response sleeps even with a socket.
// A pipe that holds a byte already (or is full) has a wake-up pending: one byte is enough, and
// the write never waits. REQUIRES: the machine's mutex held.
void wake(csm_t *csm) {
  if (run_by_this_thread == csm) {
    csm->rerun = true;
    return;
  }
  if ((csm->flags & CSM_FLAG_RUN_EVENT_LOOP) && !csm->pipe_armed) {
    const ssize_t n = write(csm->selfpipe[1], "x", 1);
    if (n == 1 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) csm->pipe_armed = true;
  }
  ovkcond_signal_locked(csm->cond);
}

// Drains the self-pipe; the bytes read. REQUIRES: the machine's mutex held.
int drain(csm_t *csm) {
  char buf[1024];
  int total = 0;
  for (;;) {
    const ssize_t n = read(csm->selfpipe[0], buf, sizeof buf);
    if (n <= 0) break;
    total += static_cast<int>(n);
  }
  csm->pipe_armed = false;
  return total;
}

void csm_event_log_cb(int severity, const char *msg) {
  (void)severity;
  xlog(XLOG_DEBUG2, "%s: libevent error: %s\n", __func__, msg ? msg : "");
}

// Once per process, before any event base exists.
void csm_init_libevent() {
  static std::once_flag once;
  std::call_once(once, [] {
    event_set_log_callback(csm_event_log_cb);
    evthread_use_pthreads();
    csm_libevent_initialized = 1;
  });
}

// The self-pipe's callback: a feeder wants the pass to look at the machine.
void csm_read_selfpipe(evutil_socket_t, short, void *arg) {
  auto csm = static_cast<csm_t *>(arg);
  xlog(XLOG_DEBUG2, "%s: breaking the loop with csm at %p\n", __func__, static_cast<void *>(csm));
  {
    kyt::CondLock guard(csm->cond);
    drain(csm);
  }
  event_base_loopbreak(csm->base);
}

// The tick: the loop returns to the pass, which does its periodic work.
void csm_tick(evutil_socket_t, short, void *) {}

int state_of(csm_t *csm) {
  kyt::CondLock guard(csm->cond);
  return csm->state;
}

// Reads what the peer sent: the first read may wait 0.1 s for the rest of an operation, later
// ones take only what has arrived already (a deadline already passed), so an idle connection
// never holds the thread.
void csm_do_read(connectorthread_t *ct, bool wait_first) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  csm_t *csm = cc->csm;
  for (bool first = wait_first;; first = false) {
    connector_checkrefresh(cc, 0);
    if (connectorchild_logcheck(cc, XLOG_CONNECTOR | XLOG_DEBUG2)) {
      kyt::CondLock guard(csm->cond);
      CC_LOG(cc, XLOG_DEBUG2, "%s: %s csm at %p in state %d (%s) has flags 0x%02x (%s)\n", __func__,
             name_of(cc), static_cast<void *>(csm), csm->state, csm_state_name(csm->state),
             csm->flags, csm_flag_name(csm));
    }
    if (!c->func_readoperation) return;
    deadline_t deadline;
    deadline_init(first ? 1 : 0, &deadline);
    const int rc = c->func_readoperation(ct, &deadline);
    if (rc == -2) {
      csm_handle_event(csm, CSM_EVENT_READ_FATAL, nullptr);
      return;
    }
    if (state_of(csm) == CSM_STATE_DISCONNECTED || rc == -1) return;
    if (rc == 0) connector_readok(cc);
  }
}

// The socket's read callback (its argument is the thread context). A read always ends the loop:
// the pass acts on what it changed.
void csm_read_data(evutil_socket_t fd, short mask, void *arg) {
  auto ct = static_cast<connectorthread_t *>(arg);
  connectorchild_t *cc = ct->cc;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s enter with mask 0x%02x for fd %d\n", __func__, name_of(cc),
         static_cast<int>(mask), static_cast<int>(fd));
  if (mask & EV_READ) csm_do_read(ct, true);
  event_base_loopbreak(cc->csm->base);
}

// The timer a paused read armed: the socket is watched again and the driver reads what it set
// aside or what arrived meanwhile, without waiting for more.
void csm_resume_read(evutil_socket_t, short, void *arg) {
  auto csm = static_cast<csm_t *>(arg);
  connectorthread_t *ct;
  {
    kyt::CondLock guard(csm->cond);
    if (!csm->read_event || !csm->ct) return;
    if (csm->read_paused) event_add(csm->read_event, nullptr);
    csm->read_paused = false;
    ct = csm->ct;
  }
  csm_do_read(ct, false);
  event_base_loopbreak(csm->base);
}

// The held entry. REQUIRES: the machine's mutex held.
QE *csm_get_qe(csm_t *csm) { return csm->qe; }

// Waits on the condition until the context's next moment (at most 1000 ms). REQUIRES: the
// machine's mutex held.
void csm_wait(csm_t *csm, connectorthread_t *ct) {
  time_t secs;
  long usecs;
  xgettime2(&secs, &usecs);
  const struct timeval now = {secs, static_cast<suseconds_t>(usecs)};
  struct timeval left;
  tv_diff(&now, &ct->next, &left);
  int ms = 1000;
  if (left.tv_sec == 0) ms = static_cast<int>(left.tv_usec / 1000) + 1;
  if (ms < 1 || ms > 1000) ms = 1000;
  if (std::exchange(csm->rerun, false)) return;
  CC_LOG(ct->cc, XLOG_DEBUG2, "%s: %s wait for at most %d ms\n", __func__, name_of(ct->cc), ms);
  ovkcond_wait(csm->cond, ms);
}

// Opens the outgoing connection: 0, or -1 (the connector core's failure handling ran).
int csm_connect(csm_t *csm, connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  const connectorconf_t *cf = connector_conf(c);
  cc_setlastop(cc, mono_secs());
  cc->nopssentsession = 0;
  cc_register_instance(cc);
  QE *held;
  {
    kyt::CondLock guard(csm->cond);
    held = csm_get_qe(csm);
  }
  // Whatever the instance still had as its current entry goes back to its queue.
  if (QE *old = cc_swap_qe(cc, held); old && old != held) retryornotbusy(old, cc);
  char *host = nullptr, *port = nullptr;
  const int fd = ct_make_connection(ct, cf->full_url, &host, &port);
  if (fd < 0) {
    // The connect failure's handling took the current entry (retried or given back).
    {
      kyt::CondLock guard(csm->cond);
      csm->qe = nullptr;
    }
    cc_unregister_instance(cc);
    return -1;
  }
  cc_swap_qe(cc, nullptr);
  cc_new_connection(cc, fd);
  kyt::Vbuf version;
  const char *tls = nullptr;
  if (cf->sslinfo && cf->tls == 0 && cf->conntype != CONNECTOR_CONNTYPE_MODEM) {
    if (!fd_ssl_new(cc->FD, cf->sslinfo, 1, host, version.get(), connector_shouldterminate_cb,
                    cc)) {
      constexpr int kTlsFailed = 13;
      connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, kTlsFailed, host, &cc->inaddr,
                                  port, nullptr);
      // No disconnection line for a session that never was: uncounted first.
      cc_unregister_instance(cc);
      connector_connect_error_text(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, kTlsFailed,
                                   ssl_last_error());
      connector_disconnect(cc);
      ovk_free(host);
      ovk_free(port);
      return -1;  // the held entry stays: FAILED gives it back
    }
    tls = vbuf_notnull(version.get());
  }
  connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 0, host, &cc->inaddr, port, tls);
  ovk_free(host);
  ovk_free(port);
  if (cf->waitdelay > 0) xpause(cf->waitdelay * 100);
  return 0;
}

// Writes the login: `next` (BIND_SENT or PROXY_BIND_SENT) when it went, DISCONNECTED when the
// driver refused; without a login slot the session counts as bound at once. The state changes
// only when nothing moved the machine on meanwhile (an event of another thread).
void csm_login(csm_t *csm, connectorthread_t *ct, int next) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  // A proxy slave logs in with its client's login, which the master queues for it before it lets
  // the slave bind. Without one queued yet (a leave to bind left over from the slave's last
  // session, say) it waits for the next leave: looked for under the machine's lock, so the BIND
  // that follows a login queued meanwhile is never lost.
  QE *login = nullptr;
  if (next == CSM_STATE_PROXY_BIND_SENT) {
    auto is_login = [](const QE *qe) {
      return qe &&
             qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL) == DORV_MSGTYPE_LOGIN;
    };
    QE *other = nullptr;
    {
      PassLock guard(csm);
      csm->flags &= ~CSM_FLAG_PROXY_CAN_BIND;
      if (is_login(csm->qe)) {
        std::swap(csm->qe, login);
      } else if (QE *qe = ct_getqeorwait(ct, CONNECTOR_TAKE_LOCKED, nullptr)) {
        (is_login(qe) ? login : other) = qe;
      }
      // Not the login: sent first once bound, as a held entry is.
      if (other && !csm->qe) std::swap(csm->qe, other);
      if (!login && csm->state == CSM_STATE_PROXY_BIND_OUT) {
        csm->state = CSM_STATE_PROXY_BEFORE_BIND;
      }
    }
    if (other) connector_addqe(c, other);
    if (!login) return;
  }
  int to = CSM_STATE_SET_BOUND;
  if (c->func_login) to = c->func_login(ct, login) != 0 ? CSM_STATE_DISCONNECTED : next;
  if (login) {
    connector_queue_delete(cc, login);
    qe_free(login);
  }
  const int from = next == CSM_STATE_BIND_SENT ? CSM_STATE_BIND_OUT : CSM_STATE_PROXY_BIND_OUT;
  kyt::CondLock guard(csm->cond);
  if (csm->state == from) csm->state = to;
}

// What a pass decided to do once the machine's mutex is released, run in this order.
struct Actions {
  QE *retry = nullptr;  // held when the connect failed: the retry choice
  bool add_session = false;
  bool load_entry = false;
  QE *send = nullptr;  // the entry in hand
  bool connect = false;
  bool poll = false;
  int login = -1;  // the state after a written login
  bool keepalive = false;
  bool send_replies = false;
  bool check_expiry = false;
  bool send_pending = false;
  bool logout = false;
  QE *fail = nullptr;
  bool disconnect = false;
  bool uncount = false;  // the session being closed was counted
  bool get_proxy = false;
  int proxy_event = -1;
  bool notify = false;
  // Read the socket in the event loop for up to a second, unless an entry is in hand.
  bool event_loop = false;
};

bool is_outgoing(const connector_t *c) { return c->type == CONNECTOR_TYPE_OUTGOING; }

// The connector's hold: true while it is ahead of now.
bool held(connector_t *c) {
  struct timeval now;
  get_timing_tv(&now);
  const struct timeval hold = connector_holduntil(c);
  return timercmp(&hold, &now, >);
}

// Whether an outgoing session without proxy ends this pass: aborted, bounced or force-closed, or
// idle. Idle time is counted in whole seconds from the last write, so a session writing without a
// pause can look a second idle: a session with operations unanswered, PDUs waiting to be written,
// the entry it connected for still in hand or an entry in its queue is not idle (an entry taken
// here is sent this pass, in `a.send`). REQUIRES: the machine's mutex held.
bool session_ends(csm_t *csm, connectorthread_t *ct, Actions &a) {
  if (!connector_timedout(ct)) return false;
  ct_update2(ct, CT_UPDATE_COUNTS);
  if (!connector_should_disconnect(ct)) return false;
  // Asked to end, or closing anyway, or never sending: nothing to take.
  const bool asked =
      (ct->cc_flags & (CC_FLAG_ABORT | CC_FLAG_BOUNCE | CC_FLAG_CLOSE_AFTER_REPLIES)) ||
      (ct->connector_flags[1] & CONNECTOR_FLAG2_FORCED_CLOSE) || ct->bindtype == BINDTYPE_RX;
  if (asked) return true;
  // A bind slower than the idle time-out leaves the first pass idle with the entry taken while
  // idle still to send: that one goes out now, and nothing more is taken for it to displace.
  if (csm->qe) return false;
  a.send = ct_getqeorwait(ct, CONNECTOR_TAKE_LOCKED, nullptr);
  return a.send == nullptr;
}

// Whether a bound client's session ends this pass: past IDLETIMEOUT (or its user's idle time-out)
// since the last write, with nothing unanswered or waiting to be written. REQUIRES: the machine's
// mutex held.
bool client_idles_out(connectorthread_t *ct) {
  if (!connector_idle_timedout(ct)) return false;
  ct_update2(ct, CT_UPDATE_COUNTS);
  return connector_should_disconnect(ct) != 0;
}

// The decisions of a pass, one function per state the pass began in: each changes the machine and
// fills the actions; true to sleep. REQUIRES: the machine's mutex held (every one of them).

// A connector that left the configuration, or an instance beyond INSTANCES, ends here.
bool ends_early(csm_t *csm, connectorchild_t *cc) {
  if (!connector_early_exit(cc, 1)) return false;
  csm->flags |= CSM_FLAG_TERMINATE;
  return true;
}

// Every partner of a proxy session went: the machine moves to `next`. True when it did.
bool partners_gone(csm_t *csm, int next) {
  if (!(csm->flags & CSM_FLAG_ALL_PROXIES_GONE)) return false;
  csm->flags &= ~CSM_FLAG_ALL_PROXIES_GONE;
  csm->state = next;
  return true;
}

bool on_idle(csm_t *csm, connectorthread_t *ct, Actions &a) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  csm->flags &= CSM_FLAG_TERMINATE;
  a.event_loop = false;
  if (ends_early(csm, cc)) return false;
  if ((ct->connector_flags[1] & CONNECTOR_FLAG2_FORCED_CLOSE) || held(c)) return true;
  if (!is_outgoing(c)) {
    csm->state = CSM_STATE_LISTENING;
    return false;
  }
  if (cc->instance < connector_conf(c)->persistent_instances &&
      (ct->connector_flags[0] & CONNECTOR_FLAG_STATIC)) {
    csm->state = CSM_STATE_CONNECTING;
    return false;
  }
  // Under the mutex: an entry queued before the wait wakes it instead of waiting a second.
  if (QE *qe = ct_getqeorwait(ct, CONNECTOR_TAKE_LOCKED, nullptr)) {
    csm->qe = qe;
    csm->state = CSM_STATE_CONNECTING;
    return false;
  }
  return true;
}

bool on_listening(csm_t *csm, connectorthread_t *ct, Actions &a) {
  if (ends_early(csm, ct->cc)) return false;
  a.poll = true;
  return false;
}

bool on_failed(csm_t *csm, connectorthread_t *, Actions &a) {
  a.retry = csm->qe;
  csm->qe = nullptr;
  csm->state = CSM_STATE_IDLE;
  return false;
}

bool on_connecting(csm_t *, connectorthread_t *, Actions &a) {
  a.connect = true;
  return false;
}

bool on_connected_out(csm_t *csm, connectorthread_t *ct, Actions &a) {
  csm->flags |= CSM_FLAG_RUN_EVENT_LOOP;
  if (cc_getproxystate(ct->cc) != PROXY_FREE) {
    csm->flags |= CSM_FLAG_PROXY;
    csm->state = CSM_STATE_PROXY_BEFORE_BIND;
  } else {
    csm->state = CSM_STATE_BIND_OUT;
  }
  csm->threadstate = kConnected;
  a.notify = true;
  return false;
}

bool on_bind_out(csm_t *, connectorthread_t *, Actions &a) {
  a.login = CSM_STATE_BIND_SENT;
  a.event_loop = false;
  return false;
}

// BIND_SENT and PROXY_BIND_SENT: the loop reads the answer; a login never answered expires like
// any request, or the session would wait for it for good.
bool on_bind_sent(csm_t *, connectorthread_t *, Actions &a) {
  a.check_expiry = true;
  return false;
}

bool on_set_bound(csm_t *csm, connectorthread_t *, Actions &a) {
  csm->state = CSM_STATE_ACTIVE;
  csm->threadstate = kBound;
  a.notify = true;
  a.event_loop = false;
  return false;
}

bool on_connected_in(csm_t *csm, connectorthread_t *ct, Actions &) {
  if (partners_gone(csm, CSM_STATE_DISCONNECTED)) return false;
  // A refused bind ends the session once its answer is written; a client that never binds would
  // hold the instance for good: the idle time-out (and a forced close or a bounce) ends it as it
  // ends a bound session.
  if ((ct->cc_flags & CC_FLAG_CLOSE_AFTER_REPLIES) || connector_timedout(ct)) {
    csm->state = CSM_STATE_DISCONNECTED;
  }
  return false;
}

bool on_bound(csm_t *csm, connectorthread_t *, Actions &a) {
  int &fl = csm->flags;
  a.event_loop = false;
  if (fl & CSM_FLAG_ADD_SESSION) {
    fl &= ~CSM_FLAG_ADD_SESSION;
    fl |= CSM_FLAG_SESSION_OK;
    a.add_session = true;
  }
  if (fl & CSM_FLAG_BIND_RESPONSE_SENT) {
    fl &= ~CSM_FLAG_BIND_RESPONSE_SENT;
    csm->state = (fl & CSM_FLAG_PROXY) ? CSM_STATE_BOUND_SEND_REPLY : CSM_STATE_SET_BOUND;
    return false;
  }
  // The driver answers the bind later: wait for it (BIND_RESPONSE_SENT wakes) instead of spinning
  // through passes.
  return true;
}

bool on_bound_send_reply(csm_t *csm, connectorthread_t *, Actions &a) {
  csm->state = CSM_STATE_SET_BOUND;
  a.send_replies = true;
  a.event_loop = false;
  return false;
}

bool on_active(csm_t *csm, connectorthread_t *ct, Actions &a) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (partners_gone(csm, CSM_STATE_CLOSING_OUT)) return false;
  const bool proxy = csm->flags & CSM_FLAG_PROXY;
  if (is_outgoing(c)) {
    a.keepalive = true;
    if (proxy ? (cc_getproxyflags(cc) & 0x100) != 0 : session_ends(csm, ct, a)) {
      csm->state = CSM_STATE_CLOSING_OUT;
      a.event_loop = false;
      return false;
    }
  }
  if (ct->cc_flags & CC_FLAG_CLOSE_AFTER_REPLIES) {
    csm->state = CSM_STATE_CLOSING_OUT;
    a.event_loop = false;
    return false;
  }
  if (!is_outgoing(c) && csm->state == CSM_STATE_ACTIVE && client_idles_out(ct)) {
    // Closed as the plain session loop closes an idle client: without an unbind of ours; a proxy
    // master's partners hear of it.
    csm->state = proxy ? CSM_STATE_STOP_PROXY : CSM_STATE_DISCONNECTED;
    a.event_loop = false;
    return false;
  }
  if (!proxy && ((is_outgoing(c) && ct->bindtype == BINDTYPE_RX) ||
                 (!is_outgoing(c) && ct->bindtype == BINDTYPE_TX))) {
    return false;
  }
  if (csm->qe) {
    a.send = csm->qe;
    csm->qe = nullptr;
  } else if (!a.send) {
    a.load_entry = true;
  }
  a.send_pending = true;
  a.check_expiry = true;
  if (proxy) a.send_replies = true;
  return false;
}

bool on_send_pdus(csm_t *csm, connectorthread_t *ct, Actions &a) {
  if (ct->pending_messages > 0) a.send_pending = true;
  if (ct->pending_replies > 0) a.send_replies = true;
  if (a.send_pending || a.send_replies) {
    a.event_loop = false;
  } else {
    csm->state = CSM_STATE_ACTIVE;
    a.event_loop = true;
  }
  a.check_expiry = true;
  return false;
}

bool on_window_full(csm_t *csm, connectorthread_t *ct, Actions &a) {
  // A request queued behind others waits for a response; with none outstanding no response will
  // come: send again.
  if (ct->opssent == 0) csm->state = CSM_STATE_SEND_PDUS;
  a.check_expiry = true;
  return false;
}

bool on_closing_out(csm_t *csm, connectorthread_t *ct, Actions &a) {
  a.send_replies = true;
  a.proxy_event = CSM_EVENT_UNBIND;
  a.event_loop = false;
  if (ct->cc_flags & CC_FLAG_CLOSE_AFTER_REPLIES) {
    csm->state = CSM_STATE_DISCONNECTED;
  } else {
    a.logout = true;
    csm->disconnect_after = mono_secs() + 5;
  }
  return false;
}

bool on_unbind_sent(csm_t *, connectorthread_t *, Actions &a) {
  a.event_loop = true;
  return false;
}

bool on_disconnected(csm_t *csm, connectorthread_t *ct, Actions &a) {
  csm->disconnect_after = 0;
  if (csm->read_event) {
    event_free(csm->read_event);
    csm->read_event = nullptr;
  }
  if (csm->resume_event) event_del(csm->resume_event);
  csm->read_paused = false;
  csm->flags &= ~CSM_FLAG_RUN_EVENT_LOOP;
  if (FaxData *closing = fd_fb_get_for_close(ct->cc->FD)) fd_fb_release(closing);
  if (csm->fb) {
    fd_fb_release(csm->fb);
    csm->fb = nullptr;
  }
  // Only a counted session is uncounted: remembered before the mark goes.
  a.uncount = (csm->flags & CSM_FLAG_SESSION_OK) != 0;
  csm->flags &= ~CSM_FLAG_SESSION_OK;
  a.fail = csm->qe;
  csm->qe = nullptr;
  csm->state = CSM_STATE_IDLE;
  // The thread state goes IDLE in the disconnect action, after the replies still queued are
  // written: published now, it would make them unwritable.
  a.notify = true;
  a.disconnect = true;
  a.event_loop = false;
  return false;
}

bool on_get_proxy_in(csm_t *, connectorthread_t *, Actions &a) {
  a.get_proxy = true;
  a.event_loop = false;
  return false;
}

bool on_proxy_slave_bind(csm_t *csm, connectorthread_t *, Actions &a) {
  csm->state = CSM_STATE_PROXY_SLAVE_BINDING;
  a.proxy_event = CSM_EVENT_BIND;
  a.event_loop = false;
  return false;
}

bool on_proxy_slave_binding(csm_t *csm, connectorthread_t *, Actions &a) {
  if (partners_gone(csm, CSM_STATE_DISCONNECTED)) return false;
  a.send_replies = true;
  return false;
}

bool on_proxy_before_bind(csm_t *csm, connectorthread_t *, Actions &a) {
  // The master went before its client logged in: nobody will let this slave bind.
  if (partners_gone(csm, CSM_STATE_DISCONNECTED)) return false;
  if (csm->flags & CSM_FLAG_PROXY_CAN_BIND) {
    csm->state = CSM_STATE_PROXY_BIND_OUT;
    a.event_loop = false;
  }
  return false;
}

bool on_proxy_bind_out(csm_t *, connectorthread_t *, Actions &a) {
  a.login = CSM_STATE_PROXY_BIND_SENT;
  return false;
}

bool on_proxy_slave_bound(csm_t *csm, connectorthread_t *, Actions &a) {
  csm->state = CSM_STATE_SET_BOUND;
  a.proxy_event = CSM_EVENT_SLAVE_IS_BOUND;
  a.event_loop = false;
  return false;
}

bool on_stop_proxy(csm_t *csm, connectorthread_t *, Actions &a) {
  csm->state = CSM_STATE_DISCONNECTED;
  a.proxy_event = CSM_EVENT_UNBIND;
  a.send_replies = true;
  a.event_loop = false;
  return false;
}

constexpr int kStays = -1;

// One state of the machine: its name in logs, where a termination request takes a pass that
// begins in it (kStays: the pass decides as usual), and its decision (nullptr: nothing to do).
struct StateRow {
  int state;
  const char *name;
  int on_terminate;
  bool (*decide)(csm_t *csm, connectorthread_t *ct, Actions &a);
};

constexpr StateRow kStates[] = {
    {CSM_STATE_IDLE, "IDLE", CSM_STATE_TERMINATED, on_idle},
    {CSM_STATE_LISTENING, "LISTENING", CSM_STATE_TERMINATED, on_listening},
    {CSM_STATE_FAILED, "FAILED", kStays, on_failed},
    {CSM_STATE_ERROR, "ERROR", CSM_STATE_TERMINATED, nullptr},
    {CSM_STATE_CONNECTING, "CONNECTING", CSM_STATE_TERMINATED, on_connecting},
    {CSM_STATE_CONNECTED_OUT, "CONNECTED_OUT", CSM_STATE_DISCONNECTED, on_connected_out},
    {CSM_STATE_BIND_OUT, "BIND_OUT", CSM_STATE_DISCONNECTED, on_bind_out},
    {CSM_STATE_BIND_SENT, "BIND_SENT", CSM_STATE_DISCONNECTED, on_bind_sent},
    {CSM_STATE_SET_BOUND, "SET_BOUND", kStays, on_set_bound},
    {CSM_STATE_CONNECTED_IN, "CONNECTED_IN", CSM_STATE_DISCONNECTED, on_connected_in},
    {CSM_STATE_BOUND, "BOUND", kStays, on_bound},
    {CSM_STATE_BOUND_SEND_REPLY, "BOUND_SEND_REPLY", kStays, on_bound_send_reply},
    {CSM_STATE_ACTIVE, "ACTIVE", CSM_STATE_CLOSING_OUT, on_active},
    {CSM_STATE_SEND_PDUS, "SEND_PDUS", kStays, on_send_pdus},
    {CSM_STATE_WINDOW_FULL, "WINDOW_FULL", CSM_STATE_CLOSING_OUT, on_window_full},
    {CSM_STATE_CLOSING_OUT, "CLOSING_OUT", kStays, on_closing_out},
    {CSM_STATE_UNBIND_SENT, "UNBIND_SENT", kStays, on_unbind_sent},
    {CSM_STATE_DISCONNECTED, "DISCONNECTED", kStays, on_disconnected},
    {CSM_STATE_GET_PROXY_IN, "GET_PROXY_IN", kStays, on_get_proxy_in},
    {CSM_STATE_PROXY_SLAVE_BIND, "PROXY_SLAVE_BIND", kStays, on_proxy_slave_bind},
    {CSM_STATE_PROXY_SLAVE_BINDING, "PROXY_SLAVE_BINDING", kStays, on_proxy_slave_binding},
    {CSM_STATE_PROXY_BEFORE_BIND, "PROXY_BEFORE_BIND", kStays, on_proxy_before_bind},
    {CSM_STATE_PROXY_BIND_OUT, "PROXY_BIND_OUT", kStays, on_proxy_bind_out},
    {CSM_STATE_PROXY_BIND_SENT, "PROXY_BIND_SENT", kStays, on_bind_sent},
    {CSM_STATE_PROXY_SLAVE_BOUND, "PROXY_SLAVE_BOUND", kStays, on_proxy_slave_bound},
    {CSM_STATE_STOP_PROXY, "STOP_PROXY", kStays, on_stop_proxy},
    {CSM_STATE_TERMINATED, "TERMINATED", kStays, nullptr},
};

// The row of each state value, by value; -1 where no state has the value.
constexpr int kLastState = CSM_STATE_TERMINATED;
constexpr auto kRowOf = [] {
  std::array<int, kLastState + 1> at{};
  at.fill(-1);
  for (int i = 0; i < static_cast<int>(std::size(kStates)); i++) at[kStates[i].state] = i;
  return at;
}();

// The row of `state`; nullptr for a value that is no state.
const StateRow *row_of(int state) {
  if (state < 0 || state > kLastState || kRowOf[state] < 0) return nullptr;
  return &kStates[kRowOf[state]];
}

// Step 6: the read event on the session's socket, made once per connection.
// REQUIRES: the machine's mutex held.
void attach_socket(csm_t *csm, connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  FaxData *fb = fd_fb_get(cc->FD);
  if (!fb || fb->fd < 0) {
    if (fb) fd_fb_release(fb);
    csm->state = CSM_STATE_STOP_PROXY;
    csm->flags &= ~CSM_FLAG_RUN_EVENT_LOOP;
    return;
  }
  csm->fb = fb;
  csm->ct = ct;
  csm->read_event = event_new(csm->base, fb->fd, EV_READ | EV_PERSIST, csm_read_data, ct);
  event_add(csm->read_event, nullptr);
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s created read event for fd %d at %p\n", __func__, name_of(cc),
         fb->fd, static_cast<void *>(csm->read_event));
}

// Waits in the loop until something is to be done (every callback ends the loop) or the tick.
void run_event_loop(csm_t *csm, connectorthread_t *ct) {
  {
    kyt::CondLock guard(csm->cond);
    if (std::exchange(csm->rerun, false)) return;
  }
  CC_LOG(ct->cc, XLOG_DEBUG2, "%s: %s run event loop with base at %p\n", __func__, name_of(ct->cc),
         static_cast<void *>(csm->base));
  event_base_loop(csm->base, EVLOOP_ONCE);
}

// The poll action: a turn at the listening sockets.
void poll_listeners(csm_t *csm, connectorthread_t *ct, bool &notify) {
  connectorchild_t *cc = ct->cc;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s hanging on the connector lock\n", __func__, name_of(cc));
  int released = 0;
  if (cc_lock_connector(cc) && cc_poll(cc, 1000, &released) == 0) {
    const proxyconfig_t *proxies = connector_conf(cc->connector)->proxies;
    const bool partners = proxies && pbuf_size(proxies->entries) > 0;
    int changed = 0;
    cc_setlastop(cc, mono_secs());
    {
      PassLock guard(csm);
      csm->threadstate = kConnected;
      csm->flags |= CSM_FLAG_RUN_EVENT_LOOP;
      if (partners) {
        csm->flags |= CSM_FLAG_PROXY;
        csm->state = CSM_STATE_GET_PROXY_IN;
      } else {
        csm->state = CSM_STATE_CONNECTED_IN;
      }
      cc_setstate2(cc, kConnected, &changed);
    }
    notify = true;
  }
  if (!released) mutex_unlock(cc->connector->lock);
}

void send_pending(connectorthread_t *ct) {
  int brk = 0;
  if (connector_send_all_messages(ct, &brk) == -1) {
    csm_handle_event(ct->cc->csm, CSM_EVENT_WINDOW_IS_FULL, nullptr);
  }
}

// The disconnect action. Replies already queued (the answer to the peer's unbind among them) are
// written first, while the session still counts as connected; none is waited for.
void disconnect(csm_t *csm, connectorthread_t *ct, bool uncount) {
  connectorchild_t *cc = ct->cc;
  if (!cc_socket_closed(cc, 1)) connector_send_replies(ct);
  proxy_logout_reply(cc);
  if (uncount) cc_remove_session(cc);
  // The pairing ends with the session, as the plain session loop ends it: a master the tear-down
  // left CONNECTED goes FREE. Before the close makes the instance IDLE, from when a master may
  // claim it as a slave again.
  connector_clearmyproxy(cc);
  cc_clearproxyflag(cc, PROXY_FLAG_LOGGEDOUT);
  connector_disconnect(cc);
  cc_clearflags(cc, CC_FLAG_CSM_CLOSING);
  PassLock guard(csm);
  csm->threadstate = kIdle;
  cc_setstate2(cc, kIdle, nullptr);
}

// The most entries one pass takes, whatever the window.
constexpr int kMaxBatch = 1000;

// Takes as many entries as the window has room for (one at least: a full window then says so), in
// one take; the count, in csm->batch.
int load_entries(csm_t *csm, connectorthread_t *ct) {
  ct_update2(ct, CT_UPDATE_COUNTS);
  const int window = ct->opsmaxoutstanding > 0 ? ct->opsmaxoutstanding : 1;
  const int room = std::clamp(window - ct->opssent - ct->pending_messages, 1, kMaxBatch);
  if (csm->batch.size() < static_cast<size_t>(room)) csm->batch.resize(room);
  return connector_getqe_many(ct->cc, CONNECTOR_TAKE_LOCKED, ct->connector_flags, csm->batch.data(),
                              room);
}

// Sends the `n` entries load_entries took, in their order. Once the session is no longer sending
// (its connection went, say) the rest go back to their queue untouched, as if never taken.
void send_entries(csm_t *csm, connectorthread_t *ct, int n) {
  for (int i = 0; i < n; i++) {
    QE *qe = std::exchange(csm->batch[i], nullptr);
    const int st = i == 0 ? CSM_STATE_ACTIVE : state_of(csm);
    if (st == CSM_STATE_ACTIVE || st == CSM_STATE_SEND_PDUS || st == CSM_STATE_WINDOW_FULL) {
      ct_send_qe(ct, qe);
    } else {
      connector_addqe(ct->cc->connector, qe);
    }
  }
}

void run_actions(csm_t *csm, connectorthread_t *ct, Actions &a) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (a.retry) connector_retry_or_terminate(cc, a.retry, DORV_SMSCOP_SEND, 0, 0, 1, nullptr);
  if (a.add_session) cc_add_session(cc);
  const int taken = a.load_entry ? load_entries(csm, ct) : 0;
  if (!a.send && taken == 0 && a.event_loop) run_event_loop(csm, ct);
  if (a.connect) {
    csm_handle_event(csm, csm_connect(csm, ct) == 0 ? CSM_EVENT_CONNECTED : CSM_EVENT_READ_FATAL,
                     nullptr);
  }
  if (a.poll) poll_listeners(csm, ct, a.notify);
  if (a.login >= 0) csm_login(csm, ct, a.login);
  if (a.keepalive) ct_keepalive(ct);
  if (a.send_replies) connector_send_replies(ct);
  if (a.send) ct_send_qe(ct, a.send);
  send_entries(csm, ct, taken);
  if (a.check_expiry && connector_ccops_expired(ct) > 0) {
    csm_handle_event(csm, CSM_EVENT_READ_FATAL, nullptr);
  }
  if (a.send_pending) send_pending(ct);
  if (a.logout) {
    if (c->func_logout) {
      c->func_logout(ct);
      csm_handle_event(csm, CSM_EVENT_UNBIND_SENT, nullptr);
    } else {
      csm_handle_event(csm, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr);
    }
  }
  if (a.fail) connector_update_and_fail(cc, a.fail, 0, CONNECTOR_EVENT_SEND, 0, -2);
  if (a.disconnect) disconnect(csm, ct, a.uncount);
  if (a.get_proxy) {
    if (connector_getproxyinstance(cc)) {
      proxy_printslave(cc, __func__, "successfully connected to proxy instance");
      csm_handle_event(csm, CSM_EVENT_CONNECTED, nullptr);
      proxy_wakeup_all(cc, CSM_EVENT_OK_TO_CONNECT);
    } else {
      csm_handle_event(csm, CSM_EVENT_READ_FATAL, nullptr);
    }
  }
  if (a.proxy_event >= 0) proxy_wakeup_all(cc, a.proxy_event);
  if (a.notify) notify_state_change(cc, cc_getstate(cc));
}

}  // namespace

extern "C" {

int csm_libevent_initialized = 0;

const char *csm_state_name(int state) {
  const StateRow *row = row_of(state);
  return row ? row->name : "unknown";
}

const char *csm_event_name(int event) {
  constexpr int n = static_cast<int>(sizeof kEventNames / sizeof kEventNames[0]);
  return event >= 0 && event < n ? kEventNames[event] : "unknown";
}

const char *csm_flag_name(csm_t *csm) {
  if (!csm || !csm->flags) return "-";
  std::string text;
  for (int i = 0; i < 9; i++) {
    if (!(csm->flags & (1 << i))) continue;
    if (!text.empty()) text += " | ";
    text += kFlagNames[i];
  }
  vbuf_t *b = &csm->flagbuf;
  vbuf_truncatehead(b, vbuf_length(b));
  vbuf_append2(b, text.data(), static_cast<int>(text.size()));
  return vbuf_notnull(b);
}

csm_t *csm_create(ovkcond_t *cond) {
  csm_init_libevent();
  auto csm = new csm_s;
  csm->cond = cond;
  if (pipe2(csm->selfpipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    xlog(XLOG_ERROR, "%s: Too many connectors or instances defined, please increase 'ulimit -n'\n",
         __func__);
    delete csm;
    return nullptr;
  }
  csm->base = event_base_new();
  if (!csm->base) {
    xlog(XLOG_ERROR, "%s: Too many connectors or instances defined, please increase 'ulimit -n'\n",
         __func__);
    csm_free(csm);
    return nullptr;
  }
  csm->selfpipe_event =
      event_new(csm->base, csm->selfpipe[0], EV_READ | EV_PERSIST, csm_read_selfpipe, csm);
  event_add(csm->selfpipe_event, nullptr);
  csm->tick_event = event_new(csm->base, -1, EV_PERSIST, csm_tick, csm);
  const struct timeval second = {1, 0};
  event_add(csm->tick_event, &second);
  return csm;
}

void csm_free(csm_t *csm) {
  if (!csm) return;
  if (csm->read_event) event_free(csm->read_event);
  if (csm->resume_event) event_free(csm->resume_event);
  if (csm->tick_event) event_free(csm->tick_event);
  if (csm->selfpipe_event) event_free(csm->selfpipe_event);
  if (csm->base) event_base_free(csm->base);
  for (int fd : csm->selfpipe) {
    if (fd >= 0) close(fd);
  }
  vbuf_freeptr(&csm->flagbuf);
  delete csm;
}

int csm_handle_event(csm_t *csm, int event, void *arg) {
  if (!csm) return 0;
  const bool mine = held_by_this_thread == csm;
  if (!mine) ovkcond_lock(csm->cond);
  if (log_get_xloglevel() >= XLOG_DEBUG) {
    if (arg) {
      xlog(XLOG_DEBUG,
           "%s: csm at %p in state %d (%s) with flags 0x%02x (%s) got event %d (%s) and arg at "
           "%p\n",
           __func__, static_cast<void *>(csm), csm->state, csm_state_name(csm->state), csm->flags,
           csm_flag_name(csm), event, csm_event_name(event), arg);
    } else {
      xlog(XLOG_DEBUG, "%s: csm at %p in state %d (%s) with flags 0x%02x (%s) got event %d (%s) \n",
           __func__, static_cast<void *>(csm), csm->state, csm_state_name(csm->state), csm->flags,
           csm_flag_name(csm), event, csm_event_name(event));
    }
  }
  if (apply(csm, event, arg)) wake(csm);
  if (!mine) ovkcond_unlock(csm->cond);
  return 1;
}

int csm_run(csm_t *csm, struct connectorthread_s *ct) {
  if (!csm || !ct || !ct->cc || !ct->cc->connector) return 0;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  struct RunMark {
    explicit RunMark(const csm_t *csm) { run_by_this_thread = csm; }
    ~RunMark() { run_by_this_thread = nullptr; }
  } mark(csm);
  // 1. This thread reads and writes: what the drivers queue here is written at once.
  ct->flags |= CT_ROLE_READER | CT_ROLE_WRITER;
  connector_checkrefresh(cc, 0);
  connector_get_all_flags(c, ct->connector_flags);
  // 2.
  int S = state_of(csm);
  if (S == CSM_STATE_SEND_PDUS || S == CSM_STATE_WINDOW_FULL) {
    ct_update(ct);
  } else {
    ct_update2(ct, CT_UPDATE_STATE);
  }
  Actions a;
  int final_state;
  {
    PassLock guard(csm);
    // The pass acts on the state as it stands now: an event that moved the machine on while the
    // context was refreshed (a master's OK_TO_CONNECT, then BIND, to an idle slave) must not meet
    // the decision of the state it left, which would clear the flag the event set.
    S = csm->state;
    const StateRow *row = row_of(S);
    thread_state_t published = ct->state;
    csm->threadstate = ct->state;
    // 3.
    if (connectorchild_logcheck(cc, XLOG_CONNECTOR | XLOG_DEBUG)) {
      const QE *qe = csm->qe;
      CC_LOG(
          cc, XLOG_DEBUG,
          "%s: %s enter with csm at %p in state %d (%s) flags 0x%02x (%s) cc_flags "
          "0x%04x%s%s%s%s\n",
          __func__, name_of(cc), static_cast<void *>(csm), csm->state, csm_state_name(csm->state),
          csm->flags, csm_flag_name(csm), ct->cc_flags, qe ? " qe " : "", qe ? qe_id_s(qe) : "",
          qe ? " to " : "",
          qe && qe_option_get(qe, DORV_KEY_DESTADDR) ? qe_option_get(qe, DORV_KEY_DESTADDR) : "");
    }
    // 4. An unanswered logout ends the session all the same.
    if (csm->disconnect_after > 0 && csm->disconnect_after < mono_secs()) {
      csm->state = CSM_STATE_DISCONNECTED;
    }
    // 5. Asked to terminate: the state the row names, without a decision.
    const bool skip = (csm->flags & CSM_FLAG_TERMINATE) && row && row->on_terminate != kStays;
    if (skip) csm->state = row->on_terminate;
    bool sleep = false;
    if (!skip) {
      // 6.
      a.event_loop = csm->flags & CSM_FLAG_RUN_EVENT_LOOP;
      if (a.event_loop && !csm->read_event) attach_socket(csm, ct);
      // 7.
      const int now = csm->state;
      if ((csm->flags & CSM_FLAG_UNBIND) &&
          (now == CSM_STATE_CONNECTING || now == CSM_STATE_ACTIVE || now == CSM_STATE_SEND_PDUS)) {
        csm->flags &= ~CSM_FLAG_UNBIND;
        csm->state = CSM_STATE_CLOSING_OUT;
        cc_setflags(cc, CC_FLAG_CSM_CLOSING);
        a.event_loop = false;
      }
      // 8. The decision of the state the pass began in.
      sleep = row && row->decide && row->decide(csm, ct, a);
    }
    // 9.
    if (sleep) {
      csm_wait(csm, ct);
      published = csm->threadstate;
    }
    final_state = csm->state;
    if (csm->threadstate != published) {
      int changed = 0;
      cc_setstate2(cc, csm->threadstate, &changed);
      if (changed) a.notify = true;
    }
  }
  // 10.
  run_actions(csm, ct, a);
  if (final_state != CSM_STATE_TERMINATED) return 1;
  // An entry held for a connect that termination cut short goes back to its queue.
  QE *left;
  {
    kyt::CondLock guard(csm->cond);
    left = csm->qe;
    csm->qe = nullptr;
  }
  if (left) retryornotbusy(left, cc);
  return 0;
}

void csm_read_again(csm_t *csm, int ms, int watch) {
  if (!csm) return;
  kyt::CondLock guard(csm->cond);
  if (!csm->read_event) return;
  if (watch && csm->read_paused) {
    event_add(csm->read_event, nullptr);
    csm->read_paused = false;
  } else if (!watch && !csm->read_paused) {
    event_del(csm->read_event);
    csm->read_paused = true;
  }
  if (!csm->resume_event) csm->resume_event = evtimer_new(csm->base, csm_resume_read, csm);
  const struct timeval after = {ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
  evtimer_add(csm->resume_event, &after);
}

void csm_peek(csm_t *csm, int *state, int *flags) {
  if (!csm) {
    if (state) *state = -1;
    if (flags) *flags = 0;
    return;
  }
  kyt::CondLock guard(csm->cond);
  if (state) *state = csm->state;
  if (flags) *flags = csm->flags;
}

void csm_poke(csm_t *csm, int state, int flags) {
  if (!csm) return;
  kyt::CondLock guard(csm->cond);
  csm->state = state;
  csm->flags = flags;
}

int csm_drain_wakeups(csm_t *csm) {
  if (!csm) return -1;
  kyt::CondLock guard(csm->cond);
  return drain(csm);
}

int csm_wait_wakeup(csm_t *csm, int timeout_ms) {
  if (!csm) return -1;
  struct pollfd p = {csm->selfpipe[0], POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return 0;
  return csm_drain_wakeups(csm);
}

}  // extern "C"
