// Instance control: flags with their side effects, wake-ups, hold, the refresh pause and release,
// shutdown, and the route workers' share of the refresh pause.
#include "connector/connectorcontrol.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectortype.h"
#include "connector/csm.h"
#include "connector/driver.h"
#include "foundation/cond.h"
#include "foundation/xtime.h"
#include "policy/accesstype.h"

using kyt::connector::name_of;

namespace {

constexpr connector_timing_t kDefaultTiming = {45, 1000, 60, 250, 100};
connector_timing_t timing = kDefaultTiming;

constexpr int kPauseRequests = CC_FLAG_WRITER_PAUSE | CC_FLAG_READER_PAUSE;
constexpr int kPaused = CC_FLAG_WRITER_PAUSED | CC_FLAG_READER_PAUSED;

const char *plural(int n) { return n == 1 ? "" : "s"; }

bool incoming(const connector_t *c) { return c && c->type == CONNECTOR_TYPE_INCOMING; }

// The instances of a connector at one moment, noted on the stack without an allocation when
// they are few (retired records live on until the connector goes, so they stay valid).
class Children {
 public:
  explicit Children(connector_t *c) {
    kyt::MutexLock guard(c->childlock);
    const int n = pbuf_size(c->children);
    if (n > kOnStack) {
      copy_ = pbuf_create(n, 0, nullptr);
    }
    for (int i = 0; i < n; i++) {
      auto cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, i));
      if (!cc) continue;
      if (copy_) {
        pbuf_append(copy_, cc);
      } else {
        kids_[n_++] = cc;
      }
    }
  }
  ~Children() { pbuf_free(copy_); }
  Children(const Children &) = delete;
  Children &operator=(const Children &) = delete;
  int size() const { return copy_ ? pbuf_size(copy_) : n_; }
  connectorchild_t *at(int i) const {
    return copy_ ? static_cast<connectorchild_t *>(pbuf_getat(copy_, i)) : kids_[i];
  }

 private:
  static constexpr int kOnStack = 64;
  connectorchild_t *kids_[kOnStack];
  int n_ = 0;
  pbuf_t *copy_ = nullptr;
};

// Copies of the registry and of a connector's instances, released at scope end.
struct Array {
  pbuf_t *p;
  explicit Array(pbuf_t *a) : p(a) {}
  ~Array() { pbuf_free(p); }
  Array(const Array &) = delete;
  Array &operator=(const Array &) = delete;
  int size() const { return pbuf_size(p); }
  template <typename T>
  T *at(int i) const {
    return static_cast<T *>(pbuf_getat(p, i));
  }
};

void log_signalled(connectorchild_t *cc, const char *func) {
  thread_state_t state, readerstate;
  {
    kyt::MutexLock guard(cc->threadlock);
    state = cc->threadstate;
    readerstate = cc->readerthreadstate;
  }
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s Please terminate yourself, state 0x%02x readerstate 0x%02x\n",
         func, name_of(cc), state, readerstate);
}

// Opens the instance's refresh gate. REQUIRES: `refreshlock` held.
void open_gate(connectorchild_t *cc) {
  cc->refresh_closed = 0;
  cc->refresh_opened++;
  pthread_cond_broadcast(&cc->refreshcond->cond);
}

// Route workers of the connector that a refresh still waits for.
int routeworkers_busy(connector_t *c) {
  kyt::CondLock guard(c->routeworkers.cond);
  const auto &rw = c->routeworkers;
  return rw.running - rw.paused - rw.idle;
}

void routeworkers_request(connector_t *c, int pause) {
  kyt::CondLock guard(c->routeworkers.cond);
  c->routeworkers.pause = pause;
  if (pause) return;
  c->routeworkers.released++;
  pthread_cond_broadcast(&c->routeworkers.cond->cond);
}

// The instance's threads are gone: its record may be freed. REQUIRES: `childlock` held.
bool instance_ended(connectorchild_t *cc) {
  if (cc->thread) return false;
  kyt::MutexLock reader(cc->readerlock);
  kyt::MutexLock guard(cc->threadlock);
  return !cc->readerthread && (cc->readerthreadstate == OVKTHREADSTATE_NULL ||
                               cc->readerthreadstate == OVKTHREADSTATE_DEAD);
}

// Threads of the connector that have not ended (instances, readers, route workers).
int running_threads(connector_t *c) {
  int n = 0;
  {
    kyt::MutexLock guard(c->childlock);
    for (pbuf_t *list : {c->children, c->deathrow}) {
      for (int i = 0; i < pbuf_size(list); i++) {
        auto cc = static_cast<connectorchild_t *>(pbuf_getat(list, i));
        if (cc && !instance_ended(cc)) n++;
      }
    }
  }
  kyt::CondLock guard(c->routeworkers.cond);
  return n + c->routeworkers.running;
}

// Wakes an instance thread that waits for work in connector_waitfornext, or ends its next wait at
// once. Pairs with that wait: either this sees the thread asleep and wakes its word, or the thread
// sees the word set before it would sleep.
void wake_session_thread(connectorchild_t *cc) {
  std::atomic_ref<int32_t>(cc->woken).store(1, std::memory_order_seq_cst);
  if (std::atomic_ref<int32_t>(cc->sleeping).load(std::memory_order_seq_cst)) {
    kyt::futex_wake(&cc->woken, 1);
  }
}

// Whether a response (its operation already taken off the list of sent ones) is to wake the
// session thread. The one reader of a session takes its responses and only the waiting thread
// sends, so the response that brings the count under the bound is the one that sees it there.
// Requests still pending wait for the same room: they are not counted, or a run of them as long
// as the window would keep the thread asleep however many answers came.
bool response_wakes(connectorchild_t *cc) {
  const int under =
      std::atomic_ref<int32_t>(cc->response_wake_under).load(std::memory_order_seq_cst);
  if (under == 0) return true;
  return cc->nopssent.load(std::memory_order_acquire) < under;
}

// The instance whose response wake-ups this thread holds, and whether one was asked meanwhile.
thread_local connectorchild_t *held_for_response = nullptr;
thread_local bool response_wakeup_held = false;

// The idle wake-ups a reader's run holds: entries queued per connector, in the order first seen.
// Connectors live until exit, so the pointers stay good until the release.
struct HeldIdle {
  connector_t *connector;
  int entries;
};
constexpr int kHeldIdleMost = 4;
thread_local bool holding_idle = false;
thread_local HeldIdle held_idle[kHeldIdleMost];
thread_local int held_idle_count = 0;

// connector_wakeup_idle, not held.
void wakeup_idle_now(connector_t *c, int entries) {
  // Pairs with the fence of connector_idle_begin: the entries are in their list before the marks
  // are read.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Nobody idle (a busy road): nobody to wake, and the instance list is not copied.
  if (__atomic_load_n(&c->idle_instances, __ATOMIC_RELAXED) == 0) return;
  Children kids(c);
  // Instances of an outgoing connector can take any entry not bound to one of them (bound ones
  // wake their own instance): one each is enough. Elsewhere an instance may not take what another
  // could (a client's own entries, mail domains, proxy partners): every idle one looks.
  const bool alike = c->type == CONNECTOR_TYPE_OUTGOING && !connector_conf(c)->proxies &&
                     !(connector_caps(c) & CONNECTOR_DRIVER_MAIL);
  int left = alike ? entries : kids.size();
  // The state machine's instances take their events as ever; of the others, those with a session
  // before those that would have to connect first.
  for (int i = 0; i < kids.size(); i++) {
    connectorchild_t *cc = kids.at(i);
    if (cc->csm) cc_wakeup(cc, CSM_EVENT_ENTRY_IN_QUEUE);
  }
  for (int how : {CC_IDLE_BOUND, CC_IDLE_CONNECT}) {
    for (int i = 0; i < kids.size() && left > 0; i++) {
      connectorchild_t *cc = kids.at(i);
      int expected = how;
      if (cc->csm || !__atomic_compare_exchange_n(&cc->idle, &expected, 0, false, __ATOMIC_RELAXED,
                                                  __ATOMIC_RELAXED)) {
        continue;
      }
      __atomic_sub_fetch(&c->idle_instances, 1, __ATOMIC_RELAXED);
      cc_wakeup(cc, CSM_EVENT_ENTRY_IN_QUEUE);
      left--;
    }
  }
}

// Gives the held idle wake-ups, one call per connector.
void release_idle_wakeups() {
  const int n = held_idle_count;
  held_idle_count = 0;
  for (int i = 0; i < n; i++) wakeup_idle_now(held_idle[i].connector, held_idle[i].entries);
}

// Notes the wake-up while held: false when it is to be given now.
bool hold_idle_wakeup(connector_t *c, int entries) {
  if (!holding_idle) return false;
  for (int i = 0; i < held_idle_count; i++) {
    if (held_idle[i].connector == c) {
      held_idle[i].entries += entries;
      return true;
    }
  }
  if (held_idle_count == kHeldIdleMost) return false;
  held_idle[held_idle_count++] = {c, entries};
  return true;
}

}  // namespace

extern "C" {

void connector_set_timing(const connector_timing_t *t) { timing = t ? *t : kDefaultTiming; }

const connector_timing_t *connector_get_timing(void) { return &timing; }

/* ---- Flags and wake-ups ---- */

void cc_setflags(connectorchild_t *cc, int bits) {
  if (!cc) return;
  int old, now;
  {
    kyt::MutexLock guard(cc->threadlock);
    old = cc->flags;
    cc->flags |= bits;
    now = cc->flags;
  }
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s 0x%02x | 0x%02x => 0x%02x\n", __func__, name_of(cc), old, bits,
         now);
  if (bits & CC_FLAG_ABORT) fd_wakeup(cc->FD);
  int event = CSM_EVENT_NONE;
  if (bits & CC_FLAG_TERMINATE) {
    event = CSM_EVENT_TERMINATE;
  } else if (bits & (CC_FLAG_BOUNCE | CC_FLAG_CLOSE_AFTER_REPLIES)) {
    event = CSM_EVENT_UNBIND;
  }
  if (event != CSM_EVENT_NONE && !csm_handle_event(cc->csm, event, nullptr) &&
      event == CSM_EVENT_TERMINATE) {
    wake_session_thread(cc);  // a plain loop waiting for work sees the request at once
  }
}

int cc_clearflags(connectorchild_t *cc, int bits) {
  if (!cc) return 0;
  int old, now;
  {
    kyt::MutexLock guard(cc->threadlock);
    old = cc->flags;
    cc->flags &= ~bits;
    now = cc->flags;
  }
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s 0x%02x & ~0x%02x => 0x%02x\n", __func__, name_of(cc), old, bits,
         now);
  return old;
}

void cc_signalreader(connectorchild_t *cc) {
  if (!cc) return;
  log_signalled(cc, __func__);
  cc_setflags(cc, CC_FLAG_ABORT);
}

void cc_signalone(connectorchild_t *cc) {
  if (!cc) return;
  log_signalled(cc, __func__);
  const connector_t *c = cc->connector;
  if (c && c->type == CONNECTOR_TYPE_OUTGOING && cc_getproxystate(cc) != PROXY_FREE) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s not closing outgoing proxy\n", __func__, name_of(cc));
    return;
  }
  cc_setflags(cc, CC_FLAG_TERMINATE | (cc->csm ? CC_FLAG_BOUNCE : 0));
}

void cc_wakeup(connectorchild_t *cc, int event) {
  if (!cc) return;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s enter\n", __func__, name_of(cc));
  if (!cc->csm) {
    wake_session_thread(cc);
    return;
  }
  kyt::connector::store_relaxed(cc->woken, 1);
  csm_handle_event(cc->csm, event, nullptr);
}

void connector_hold_wakeups(connectorchild_t *cc) {
  held_for_response = cc && !cc->csm ? cc : nullptr;
  response_wakeup_held = false;
  holding_idle = true;
}

void connector_release_wakeups(void) {
  connectorchild_t *cc = held_for_response;
  held_for_response = nullptr;
  holding_idle = false;
  release_idle_wakeups();
  if (cc && response_wakeup_held && response_wakes(cc)) cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
  response_wakeup_held = false;
}

void cc_wakeup_for_response(connectorchild_t *cc) {
  if (cc && cc == held_for_response) {
    response_wakeup_held = true;
    return;
  }
  if (cc && response_wakes(cc)) cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
}

void connector_set_response_wake(connectorchild_t *cc, int window, int window_full, int may_send) {
  if (!cc || cc->csm) return;
  int under = 0;
  if (window_full && window > 0) {
    under = window - std::max(1, window / 4) + 1;
  } else if (may_send) {
    under = -1;
  }
  // Stored before the thread's last look at `woken`: a response that came before this store woke
  // it as ever (the word stays set), one after it finds the bound.
  std::atomic_ref<int32_t>(cc->response_wake_under).store(under, std::memory_order_seq_cst);
}

void connector_clear_response_wake(connectorchild_t *cc) {
  if (cc) std::atomic_ref<int32_t>(cc->response_wake_under).store(0, std::memory_order_relaxed);
}

void connector_wakeup(connector_t *c, int event) {
  if (!c) return;
  C_LOG(c, XLOG_DEBUG2, "%s: %s enter\n", __func__, c->name);
  Children kids(c);
  for (int i = 0; i < kids.size(); i++) cc_wakeup(kids.at(i), event);
}

void connector_wakeup_idle(connector_t *c, int entries) {
  if (!c || entries <= 0 || hold_idle_wakeup(c, entries)) return;
  wakeup_idle_now(c, entries);
}

void connector_hold(connectorchild_t *requester, connector_t *c, int hold) {
  if (!c && requester) c = requester->connector;
  if (!c) return;
  bool changed = false;
  {
    kyt::MutexLock guard(c->flaglock);
    const bool held = (c->flags & CONNECTOR_FLAG_HOLD) != 0;
    if (hold && !held) {
      c->flags |= CONNECTOR_FLAG_HOLD;
      changed = true;
    } else if (!hold && held) {
      c->flags &= ~CONNECTOR_FLAG_HOLD;
      changed = true;
    }
  }
  if (!changed) return;
  if (hold) {
    CC_LOG(requester, XLOG_DEBUG2, "%s: %s now on hold: %s\n", __func__, name_of(requester),
           c->name);
    return;
  }
  CC_LOG(requester, XLOG_DEBUG2, "%s: %s no longer on hold: %s\n", __func__, name_of(requester),
         c->name);
  connector_wakeup(c, CSM_EVENT_ENTRY_IN_QUEUE);
}

/* ---- Refresh pause ---- */

int connector_lockall(connectorchild_t *initiator, pbuf_t **array) {
  Array all(connectors_copy());
  xlog(XLOG_DEBUG, "%s: enter, pausing %d connectors\n", __func__, all.size());
  if (array && !*array) *array = pbuf_create(32, 0, PBUF_NOFREE);
  std::vector<connectorchild_t *> writers, readers;
  std::vector<connector_t *> routers;
  for (int i = 0; i < all.size(); i++) {
    auto c = all.at<connector_t>(i);
    Array kids(connector_get_children(c));
    C_LOG(c, XLOG_DEBUG2, "%s: %s pausing %d children\n", __func__, c->name, kids.size());
    if (array) pbuf_appendall(*array, kids.p);
    for (int j = 0; j < kids.size(); j++) {
      auto cc = kids.at<connectorchild_t>(j);
      if (cc == initiator) continue;
      CC_LOG(cc, XLOG_DEBUG2, "%s: %s current flags 0x%02x\n", __func__, name_of(cc),
             cc_getflags(cc));
      {
        kyt::MutexLock gate(cc->refreshlock);
        cc->refresh_closed = 1;
        CC_LOG(cc, XLOG_DEBUG2, "%s: %s set refresh bit\n", __func__, name_of(cc));
        kyt::MutexLock guard(cc->threadlock);
        cc->flags =
            (cc->flags & ~CC_FLAG_WRITER_PAUSED) | CC_FLAG_REFRESH_HOLD | CC_FLAG_WRITER_PAUSE;
      }
      writers.push_back(cc);
      kyt::MutexLock reader(cc->readerlock);
      thread_state_t rstate;
      {
        kyt::MutexLock guard(cc->threadlock);
        rstate = cc->readerthreadstate;
      }
      if (!cc->readerthread || rstate == OVKTHREADSTATE_NULL || rstate == OVKTHREADSTATE_DEAD) {
        continue;
      }
      CC_LOG(cc, XLOG_DEBUG2, "%s: %s reader has state 0x%02x, pausing it\n", __func__, name_of(cc),
             rstate);
      {
        kyt::MutexLock guard(cc->threadlock);
        cc->flags = (cc->flags & ~CC_FLAG_READER_PAUSED) | CC_FLAG_READER_PAUSE;
      }
      readers.push_back(cc);
    }
    routeworkers_request(c, 1);
    routers.push_back(c);
  }

  for (int s = 0; s < timing.refresh_checks; s++) {
    xlog(XLOG_DEBUG, "%s: waited %d secs: waiting for %d connector threads (%d + %d) to pause\n",
         __func__, s, static_cast<int>(writers.size() + readers.size()),
         static_cast<int>(writers.size()), static_cast<int>(readers.size()));
    std::erase_if(writers, [](connectorchild_t *cc) {
      return (cc_getflags(cc) & (CC_FLAG_WRITER_PAUSED | CC_FLAG_WAITING_LOCK)) != 0;
    });
    std::erase_if(readers, [](connectorchild_t *cc) {
      return (cc_getflags(cc) & CC_FLAG_READER_PAUSED) ||
             cc_getreaderstate(cc) == OVKTHREADSTATE_DEAD;
    });
    std::erase_if(routers, [](connector_t *c) { return routeworkers_busy(c) <= 0; });
    if (writers.empty() && readers.empty() && routers.empty()) break;
    if (s + 1 < timing.refresh_checks) xpause(timing.refresh_check_ms);
  }

  xlog(XLOG_DEBUG, "%s: %d thread%s and %d reader%s still running\n", __func__,
       static_cast<int>(writers.size()), plural(static_cast<int>(writers.size())),
       static_cast<int>(readers.size()), plural(static_cast<int>(readers.size())));
  bool only_incoming = true;
  for (connectorchild_t *cc : writers) {
    const bool in = incoming(cc->connector);
    only_incoming &= in;
    CC_LOG(cc, in ? XLOG_INFO : XLOG_WARNING, "%s: %s still locked\n", __func__, name_of(cc));
  }
  for (connectorchild_t *cc : readers) {
    CC_LOG(cc, XLOG_INFO, "%s: %s reader still locked\n", __func__, name_of(cc));
  }
  for (connector_t *c : routers) {
    const bool in = incoming(c);
    only_incoming &= in;
    const int busy = routeworkers_busy(c);
    C_LOG(c, in ? XLOG_INFO : XLOG_WARNING, "%s: %s %d route worker%s still running\n", __func__,
          c->name, busy, plural(busy));
  }
  bool paused = writers.empty() && readers.empty() && routers.empty();
  if (!paused && only_incoming) {
    xlog(XLOG_DEBUG2, "%s: only incoming connectors remain, that's ok\n", __func__);
    paused = true;
  }
  xlog(XLOG_DEBUG, "%s: done, returning `%s'\n", __func__, paused ? "yes" : "no");
  return paused ? 1 : 0;
}

void connector_unlockall(connectorchild_t *initiator, pbuf_t *array) {
  xlog(XLOG_DEBUG, "%s: enter, releasing %d connector instances\n", __func__, pbuf_size(array));
  for (int i = 0; i < pbuf_size(array); i++) {
    auto cc = static_cast<connectorchild_t *>(pbuf_getat(array, i));
    if (!cc || cc == initiator) continue;
    kyt::MutexLock gate(cc->refreshlock);
    int flags;
    bool held;
    {
      kyt::MutexLock guard(cc->threadlock);
      flags = cc->flags;
      held = (flags & CC_FLAG_REFRESH_HOLD) != 0;
      if (held) cc->flags &= ~(CC_FLAG_REFRESH_HOLD | kPauseRequests | kPaused);
    }
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s flags 0x%02x\n", __func__, name_of(cc), flags);
    if (held || cc->refresh_closed) open_gate(cc);
  }
  Array all(connectors_copy());
  for (int i = 0; i < all.size(); i++) routeworkers_request(all.at<connector_t>(i), 0);
  xlog(XLOG_DEBUG2, "%s: done\n", __func__);
}

int connector_checkrefresh(connectorchild_t *cc, int reader) {
  if (!cc) return 0;
  ovkthread_testcancel();  // a safe point holds no lock: a pending cancellation may end it here
  const int request = reader ? CC_FLAG_READER_PAUSE : CC_FLAG_WRITER_PAUSE;
  const int paused = reader ? CC_FLAG_READER_PAUSED : CC_FLAG_WRITER_PAUSED;
  bool waited = false;
  if (cc_getflags(cc) & request) {
    // The request is taken up and the gate's openings read under the gate's lock: a release and
    // the next refresh's request in between would otherwise leave this thread waiting for a
    // refresh that never learns it paused.
    kyt::MutexLock gate(cc->refreshlock);
    int flags;
    {
      kyt::MutexLock guard(cc->threadlock);
      flags = cc->flags;
      if (flags & request) cc->flags = (cc->flags & ~request) | paused;
    }
    if (flags & request) {
      waited = true;
      CC_LOG(cc, XLOG_DEBUG2,
             "%s: %s flags 0x%02x -> bit 0x%02x was set (%s), hanging on the refreshlock\n",
             __func__, name_of(cc), flags, request, reader ? "reader" : "writer");
      const uint32_t opened = cc->refresh_opened;
      while (cc->refresh_closed && cc->refresh_opened == opened) {
        kyt_cond_locked_wait(cc->refreshcond, &cc->refreshlock->mutex, 1000);
      }
    }
  }
  // Configurations replaced meanwhile are let go outside the gate: their drivers' shutdown runs.
  connector_conf_unpin();
  if (!waited) return 0;
  // The refresh may have published a new configuration: read it, not the one held before.
  const connectorconf_t *cf = connector_conf(cc->connector);
  const time_t limit =
      static_cast<time_t>(kyt::connector::monotonic_secs()) + (cf ? cf->opsentexpires : 0) + 10;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s waiting for the opssent_lock at %p\n", __func__, name_of(cc),
         static_cast<void *>(cc->opssent_lock));
  std::vector<int32_t> moved;
  {
    kyt::MutexLock guard(cc->opssent_lock);
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
      auto op = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
      if (!op || op->expires >= limit) continue;
      op->expires = limit;
      moved.push_back(op->trn);
    }
  }
  for (int32_t trn : moved) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s moving trn %d to expire at %ld\n", __func__, name_of(cc), trn,
           static_cast<long>(limit));
  }
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s running again\n", __func__, name_of(cc));
  return 1;
}

int ct_checkrefresh(connectorthread_t *ct, int reader) {
  if (!ct) return 0;
  if (reader < 0) reader = (ct->flags & CT_ROLE_READER) && !(ct->flags & CT_ROLE_WRITER);
  if (!connector_checkrefresh(ct->cc, reader)) return 0;
  ct_update(ct);
  return 1;
}

int cc_is_paused(connectorchild_t *cc) { return (cc_getflags(cc) & kPaused) != 0; }

int connector_shouldterminate(connectorchild_t *cc) {
  if (!cc) return 0;
  if (cc_getflags(cc) & (CC_FLAG_ABORT | CC_FLAG_TERMINATE)) return 1;
  return (connector_getflags(cc->connector, 1) & CONNECTOR_FLAG2_REMOVED) != 0;
}

int connector_shouldterminate_cb(void *cc) {
  return connector_shouldterminate(static_cast<connectorchild_t *>(cc));
}

/* ---- Route workers ---- */

void connector_routeworker_enter(connector_t *c) {
  if (!c) return;
  kyt::CondLock guard(c->routeworkers.cond);
  c->routeworkers.running++;
}

void connector_routeworker_exit(connector_t *c) {
  if (!c) return;
  kyt::CondLock guard(c->routeworkers.cond);
  c->routeworkers.running--;
}

void connector_routeworker_setidle(connector_t *c, int idle) {
  if (!c) return;
  kyt::CondLock guard(c->routeworkers.cond);
  c->routeworkers.idle += idle ? 1 : -1;
}

int connector_routeworker_checkrefresh(connector_t *c) {
  if (!c) return 0;
  ovkthread_testcancel();
  bool waited = false;
  {
    kyt::CondLock guard(c->routeworkers.cond);
    auto &rw = c->routeworkers;
    if (rw.pause && !rw.stop) {
      waited = true;
      rw.paused++;
      const unsigned released = rw.released;
      while (rw.pause && !rw.stop && rw.released == released) ovkcond_wait(rw.cond, 1000);
      rw.paused--;
    }
  }
  connector_conf_unpin();
  return waited ? 1 : 0;
}

int connector_routeworker_shouldstop(connector_t *c) {
  if (!c) return 1;
  kyt::CondLock guard(c->routeworkers.cond);
  return c->routeworkers.stop;
}

/* ---- Shutdown ---- */

int cc_countalive(connectorchild_t *cc) {
  if (!cc) return 0;
  bool alive = false;
  {
    kyt::MutexLock reader(cc->readerlock);
    thread_state_t state, rstate;
    int flags;
    {
      kyt::MutexLock guard(cc->threadlock);
      state = cc->threadstate;
      rstate = cc->readerthreadstate;
      flags = cc->flags;
    }
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s state %d readerstate %d flags 0x%04x\n", __func__, name_of(cc),
           state, rstate, flags);
    // A dead reader still recorded is finishing: it forgets its record as its last touch of the
    // instance, and counts as live until then.
    if (state != OVKTHREADSTATE_NULL && state != OVKTHREADSTATE_DEAD) {
      CC_LOG(cc, XLOG_DEBUG2, "%s: %s is in state 0x%04x -> alive\n", __func__, name_of(cc), state);
      alive = true;
    } else if (rstate != OVKTHREADSTATE_NULL && rstate != OVKTHREADSTATE_DEAD) {
      CC_LOG(cc, XLOG_DEBUG2, "%s: %s reader is in state 0x%04x -> alive\n", __func__, name_of(cc),
             rstate);
      alive = true;
    } else if (cc->readerthread) {
      CC_LOG(cc, XLOG_DEBUG2, "%s: %s reader thread pointer not NULL -> alive\n", __func__,
             name_of(cc));
      alive = true;
    }
  }
  if (alive) cc_signalone(cc);
  return alive ? 1 : 0;
}

int connector_shutdownbytype(int direction, int with_partners) {
  xlog(XLOG_DEBUG, "%s: Closing threads of type %d\n", __func__, direction);
  Array all(connectors_copy());
  std::vector<connector_t *> matching;
  int signalled = 0;
  for (int i = 0; i < all.size(); i++) {
    auto c = all.at<connector_t>(i);
    if (c->type != direction) continue;
    const proxyconfig_t *proxies = connector_conf(c)->proxies;
    if ((proxies != nullptr) != (with_partners != 0)) {
      C_LOG(c, XLOG_DEBUG2, "%s: %s wantproxy %d proxies at %p, skipping\n", __func__, c->name,
            with_partners, static_cast<const void *>(proxies));
      continue;
    }
    {
      kyt::MutexLock guard(c->childlock);
      for (int j = 0; j < pbuf_size(c->children); j++) {
        cc_signalone(static_cast<connectorchild_t *>(pbuf_getat(c->children, j)));
      }
    }
    signalled = 1;
    matching.push_back(c);
  }
  xpause(timing.shutdown_round_ms);
  xlog(XLOG_DEBUG, "%s: Check if any threads remain...\n", __func__);
  int live = 0;
  for (int round = 1; round <= timing.shutdown_rounds; round++) {
    live = 0;
    for (connector_t *c : matching) {
      {
        kyt::MutexLock guard(c->childlock);
        for (int j = 0; j < pbuf_size(c->children); j++) {
          live += cc_countalive(static_cast<connectorchild_t *>(pbuf_getat(c->children, j)));
        }
      }
      if (live > 0) {
        xlog(round == timing.shutdown_rounds ? XLOG_INFO : XLOG_DEBUG,
             "%s: Connector %s has %d threads still active\n", __func__, c->name, live);
        break;
      }
    }
    if (live == 0) {
      xlog(XLOG_DEBUG, "%s: exit\n", __func__);
      return signalled;
    }
    xpause(timing.shutdown_round_ms);
  }
  xlog(XLOG_INFO, "%s: Leftover threads: %d or more\n", __func__, live);
  xlog(XLOG_DEBUG, "%s: exit\n", __func__);
  return signalled;
}

void connector_shutdown(void) {
  const int n = [] {
    Array all(connectors_copy());
    return all.size();
  }();
  if (n == 0) {
    xlog(XLOG_DEBUG, "%s: No connectors defined.\n", __func__);
    return;
  }
  xlog(XLOG_DEBUG, "%s: Shutting down %d connector%s\n", __func__, n, plural(n));
  // Proxy sessions first, then the outgoing instances they lean on, then the other listeners.
  if (connector_shutdownbytype(CONNECTOR_TYPE_INCOMING, 1)) {
    xlog(XLOG_DEBUG, "%s: pausing before closing outgoing...\n", __func__);
    xpause(timing.shutdown_pause_ms);
  }
  if (connector_shutdownbytype(CONNECTOR_TYPE_OUTGOING, 0)) {
    xlog(XLOG_DEBUG, "%s: pausing before closing incoming...\n", __func__);
    xpause(timing.shutdown_pause_ms);
  }
  connector_shutdownbytype(CONNECTOR_TYPE_INCOMING, 0);
}

void connector_reroute_if_needed(void) {
  Array all(connectors_copy());
  for (int i = 0; i < all.size(); i++) {
    auto c = all.at<connector_t>(i);
    if (!(connector_getflags(c, 1) & (CONNECTOR_FLAG2_REMOVED | CONNECTOR_FLAG2_FORCED_CLOSE))) {
      continue;
    }
    C_LOG(c, XLOG_INFO, "%s: %s connector removed from config\n", __func__, c->name);
    {
      kyt::MutexLock guard(c->reroutelock);
      c->last_reroute = 0;
    }
    connector_reroute_queue(c, 1);
  }
}

void connector_verifyall(void) {
  Array all(connectors_copy());
  for (int i = 0; i < all.size(); i++) {
    auto c = all.at<connector_t>(i);
    if (connector_getflags(c, 1) & CONNECTOR_FLAG2_REMOVED) continue;
    accessuser_verify(c->auh);
  }
}

}  // extern "C"

namespace kyt::connector {

// Stops every thread of the connectors and waits for them; the connectors with threads left.
std::vector<connector_t *> stop_all_threads(pbuf_t *all) {
  for (int i = 0; i < pbuf_size(all); i++) {
    auto c = static_cast<connector_t *>(pbuf_getat(all, i));
    {
      kyt::CondLock guard(c->routeworkers.cond);
      c->routeworkers.stop = 1;
      c->routeworkers.pause = 0;
      pthread_cond_broadcast(&c->routeworkers.cond->cond);
    }
    list_wakeup(c->unrouted);
    Array kids(connector_get_children(c));
    for (int j = 0; j < kids.size(); j++) {
      auto cc = kids.at<connectorchild_t>(j);
      // At exit an outgoing instance paired with a proxy ends too, and a paused one is let go.
      cc_setflags(cc, CC_FLAG_TERMINATE | CC_FLAG_ABORT);
      kyt::MutexLock gate(cc->refreshlock);
      open_gate(cc);
    }
  }
  std::vector<connector_t *> left;
  for (int round = 0; round <= timing.shutdown_rounds; round++) {
    left.clear();
    for (int i = 0; i < pbuf_size(all); i++) {
      auto c = static_cast<connector_t *>(pbuf_getat(all, i));
      if (running_threads(c) > 0) left.push_back(c);
    }
    if (left.empty() || round == timing.shutdown_rounds) break;
    xpause(timing.shutdown_round_ms);
  }
  for (connector_t *c : left) {
    const int n = running_threads(c);
    xlog(XLOG_WARNING, "%s: %s %d thread%s did not end: the connector is not freed\n",
         "connectors_clear", c->name, n, plural(n));
  }
  return left;
}

}  // namespace kyt::connector
