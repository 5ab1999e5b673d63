// Rate throttles: a ring of planned times per direction holds the calling thread back so that no
// more than `max` messages pass in any window of `period` seconds.
#include <sys/time.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorpriv.h"
#include "connector/connectortype.h"
#include "connector/sessionuser.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "policy/accesstype.h"
#include "policy/throttling.h"

// One direction: the planned times of the last `max` messages (a zero second: an unused slot).
struct throttle1_s {
  int max = 1;
  int next = 0;
  int period = 1;
  std::vector<struct timeval> times;
};

// `lock` is held for a whole check, sleep included, so the threads of one throttle pass one after
// another; `halves_lock` only while a half is looked up or replaced, so a reload replacing a half
// never waits for a sleeping thread (which keeps the half it planned on).
struct throttle_s {
  mutex_t *lock = mutex_create();
  mutex_t *halves_lock = mutex_create();
  std::atomic<int> refs{1};  // the owner's, and one per thread checking outside its owner's lock
  // Guarded by `lock`.
  int throttle_count = 0;
  throttle_state_t throttle_state = THROTTLE_NOT;
  time_t throttle_start = 0;
  time_t throttle_last = 0;
  vbuf_t typebuf{};
  // Guarded by `halves_lock`; each half's ring by `lock`.
  std::shared_ptr<throttle1_t> throttle_in;
  std::shared_ptr<throttle1_t> throttle_out;
  ~throttle_s() {
    vbuf_freeptr(&typebuf);
    mutex_destroy(halves_lock);
    mutex_destroy(lock);
  }
};

namespace {

std::atomic<void (*)(int)> sleeper{nullptr};
std::atomic<int> warning_limit{10};

// The half for a configured speed: none for -1 (any negative) and above THROTTLE_MAX_SPEED; a
// speed of 0 lets one message through every two seconds.
std::shared_ptr<throttle1_t> half_for(int speed) {
  if (speed < 0 || speed > THROTTLE_MAX_SPEED) return nullptr;
  auto h = std::make_shared<throttle1_t>();
  h->max = speed == 0 ? 1 : speed;
  h->period = speed == 0 ? 2 : 1;
  h->times.assign(static_cast<size_t>(h->max), timeval{0, 0});
  return h;
}

std::shared_ptr<throttle1_t> &half_of(throttle_t *t, int type) {
  return type == THROTTLETYPE_RECEIVE ? t->throttle_in : t->throttle_out;
}

// Replaces the half of `type` by one for `speed` unless it has that rate already (its ring then
// stays): the same messages and period; with `renew_zero`, a half of rate 0 (max 1 against the
// speed 0) is always replaced. Takes `halves_lock`; the old half goes once no sleeping thread
// holds it.
void replace_half(throttle_t *t, int type, int speed, bool renew_zero) {
  std::shared_ptr<throttle1_t> fresh = half_for(speed);
  kyt::MutexLock guard(t->halves_lock);
  std::shared_ptr<throttle1_t> &h = half_of(t, type);
  const bool same =
      h && fresh ? h->max == fresh->max && h->period == fresh->period && !(renew_zero && speed == 0)
                 : !h && !fresh;
  if (!same) std::swap(h, fresh);  // the old half leaves with `fresh`, after the lock
}

void release(throttle_t *t) {
  if (t && t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete t;
}

// Milliseconds the message must wait; plans its time into the ring. REQUIRES: the throttle's lock.
int throttle1_pause_required(throttle1_t *h, const struct timeval &now) {
  const int ix = h->next;
  h->next = (h->next + 1) % h->max;
  struct timeval &slot = h->times[static_cast<size_t>(ix)];
  int delay = 0;
  struct timeval diff = {0, 0};
  if (slot.tv_sec != 0) {
    // A slot ahead of now (the clock stepped back) counts as now: no wait beyond one period.
    if (tv_compare(&slot, &now) > 0) slot = now;
    tv_diff(&slot, &now, &diff);
    if (diff.tv_sec < h->period) {
      delay = static_cast<int>((h->period - diff.tv_sec) * 1000 - diff.tv_usec / 1000);
    }
  }
  xlog(XLOG_DEBUG2,
       "current ix %d next ix %d oldest %ld.%06ld now is %ld.%06ld => diff is %ld.%06ld period %d "
       "=> delay %d\n",
       ix, h->next, static_cast<long>(slot.tv_sec), static_cast<long>(slot.tv_usec),
       static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec),
       static_cast<long>(diff.tv_sec), static_cast<long>(diff.tv_usec), h->period, delay);
  struct timeval planned = now;
  if (delay > 0) {
    struct timeval extra;
    tv_assign(&extra, delay / 1000, delay % 1000);
    tv_add(&planned, &extra);
  }
  slot = planned;
  return delay;
}

void reset_line(throttle_t *t) {
  xlog(XLOG_INFO, "sustained throttling reset (type=%s), active for %ld secs, %d messages\n",
       vbuf_notnull(&t->typebuf), static_cast<long>(t->throttle_last - t->throttle_start + 1),
       t->throttle_count);
}

// Holds the calling thread as the half of `type` requires; `connectorname` or `username` names
// the throttle in its log lines. Takes the throttle's lock, held while sleeping.
void throttle_check(throttle_t *t, int type, const char *connectorname, const char *username) {
  if (!t) return;
  kyt::MutexLock guard(t->lock);
  std::shared_ptr<throttle1_t> half;
  {
    kyt::MutexLock halves(t->halves_lock);
    half = half_of(t, type);
  }
  throttle1_t *h = half.get();
  if (!h) return;
  struct timespec ts;
  xgetsystime2(&ts);
  if (ts.tv_sec <= 0) return;
  const struct timeval now = {ts.tv_sec, static_cast<suseconds_t>(ts.tv_nsec / 1000)};
  const int delay = throttle1_pause_required(h, now);
  if (delay <= 0) {
    if (t->throttle_state == THROTTLE_LOGGED) reset_line(t);
    t->throttle_state = THROTTLE_NOT;
    return;
  }
  if (vbuf_length(&t->typebuf) == 0) {
    vbuf_append(&t->typebuf, connectorname ? "connector:" : "user:");
    vbuf_append(&t->typebuf, connectorname ? connectorname : username ? username : "");
  }
  xlog(XLOG_DEBUG2, "throttle %p type %d sleeps %d ms\n", static_cast<void *>(t), type, delay);
  if (t->throttle_state == THROTTLE_NOT) {
    t->throttle_state = THROTTLE_ACTIVE;
    t->throttle_start = now.tv_sec;
    t->throttle_count = 0;
    xlog(XLOG_DEBUG2, "throttle %p activated at %ld\n", static_cast<void *>(t),
         static_cast<long>(now.tv_sec));
  }
  if (t->throttle_state == THROTTLE_ACTIVE &&
      now.tv_sec - t->throttle_start >= warning_limit.load(std::memory_order_relaxed)) {
    xlog(XLOG_WARNING, "sustained (>%d secs) throttling active (type=%s)\n",
         warning_limit.load(std::memory_order_relaxed), vbuf_notnull(&t->typebuf));
    t->throttle_state = THROTTLE_LOGGED;
  }
  t->throttle_count++;
  t->throttle_last = now.tv_sec;
  if (auto sleep = sleeper.load()) {
    sleep(delay);
  } else {
    xpause(delay);
  }
}

}  // namespace

extern "C" {

void throttle_set_sleep(void (*sleep)(int ms)) { sleeper.store(sleep); }

void throttle_set_warning_limit(int seconds) {
  warning_limit.store(seconds < 0 ? 10 : seconds, std::memory_order_relaxed);
}

throttle_t *throttle_create(int speed_in, int speed_out) {
  if (speed_in == -1 && speed_out == -1) return nullptr;
  auto t = new throttle_t;
  t->throttle_in = half_for(speed_in);
  t->throttle_out = half_for(speed_out);
  return t;
}

throttle_t *throttle_setspeed(throttle_t *t, int type, int speed) {
  if (!t) t = new throttle_t;
  // A reload of the user sets its speed again at every login: an unchanged rate keeps its ring.
  replace_half(t, type, speed, false);
  return t;
}

throttle_t *throttle_update(throttle_t *t, int speed_in, int speed_out) {
  if (!t) t = new throttle_t;
  replace_half(t, THROTTLETYPE_RECEIVE, speed_in, true);
  replace_half(t, THROTTLETYPE_SEND, speed_out, true);
  return t;
}

int throttle_getspeed(const throttle_t *t, int type) {
  if (!t) return -1;
  auto self = const_cast<throttle_t *>(t);
  kyt::MutexLock guard(self->halves_lock);
  const throttle1_t *h = half_of(self, type).get();
  return h ? h->max : -1;
}

void throttle_destroy(throttle_t *t) {
  if (!t) return;
  {
    kyt::MutexLock guard(t->lock);
    if (t->throttle_state == THROTTLE_LOGGED) reset_line(t);
  }
  release(t);
}

void throttle_control(throttle_t *t, int type, const char *name) {
  throttle_check(t, type, name ? name : "", nullptr);
}

void throttle_hold(throttle_t *t) {
  if (t) t->refs.fetch_add(1, std::memory_order_relaxed);
}

void throttle_release(throttle_t *t) { release(t); }

void throttle_control_cc(struct connectorchild_s *cc) {
  if (!cc) return;
  // The user's throttle sleeps outside the user's locks: logins, credit checks and charges of
  // the user's other sessions go on meanwhile. The reference keeps it alive when the user goes.
  throttle_t *user = nullptr;
  std::string username;
  if (cc->userlock) {
    const kyt::connector::SessionUser &u = kyt::connector::session_user(cc);
    user = u.throttle;
    throttle_hold(user);
    if (user && u.has_username) username = u.username;
  }
  if (user) {
    throttle_check(user, THROTTLETYPE_RECEIVE, nullptr, username.c_str());
    release(user);
  }
  if (connector_t *c = cc->connector) {
    throttle_check(connector_conf(c)->throttle, THROTTLETYPE_RECEIVE, kyt::connector::name_of(c),
                   nullptr);
  }
}

}  // extern "C"
