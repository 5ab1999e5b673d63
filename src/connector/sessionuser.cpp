// Per-thread copies of the instances' login facts, checked against two generations.
#include "connector/sessionuser.h"

#include <atomic>

#include <kyt/pbuf.h>
#include "connector/connectortype.h"
#include "foundation/mutex.h"
#include "policy/accesstype.h"
#include "policy/routelisttype.h"
#include "policy/throttling.h"

namespace kyt::connector {

namespace {

// The first number handed out is 2, because session_user_generation returns the value after its
// increment; 0, which an unused slot carries, is not handed out.
std::atomic<uint64_t> next_generation{1};
// Moved by every change of a user's settings in place.
std::atomic<uint64_t> settings_generation{1};

// One slot of a thread's cache, valid only while the instance and both generations match. The
// destructor gives back the throttle hold when the thread ends.
struct Known {
  const connectorchild_t *cc = nullptr;
  uint64_t generation = 0;  // the instance's username_generation at the copy
  uint64_t settings = 0;    // settings_generation at the copy
  SessionUser facts;
  ~Known() { throttle_release(facts.throttle); }
};
// A session's own threads serve one instance; a reader queueing receipts serves a few.
constexpr size_t kKnown = 4;
thread_local Known known[kKnown];
thread_local size_t next_slot = 0;

void text_of(const char *from, bool *has, std::string *to) {
  *has = from != nullptr;
  to->assign(from ? from : "");
}

// REQUIRES: cc->userlock held.
void copy_facts(const connectorchild_t *cc, SessionUser *u) {
  // The old hold must go before the reset below, which overwrites the only pointer to it.
  throttle_release(u->throttle);
  *u = SessionUser{};
  text_of(cc->username, &u->has_username, &u->username);
  text_of(cc->remoteip, &u->has_remoteip, &u->remoteip);
  text_of(cc->remoteport, &u->has_remoteport, &u->remoteport);
  accessuser_t *au = cc->au;
  u->au = au;
  u->logged_in = au != nullptr;
  if (!au) return;
  // Taken inside userlock, so the order is userlock first, then the user's lock; taking them the
  // other way round elsewhere could deadlock.
  kyt::MutexLock guard(au->lock);
  u->rx = (au->flags & ACCESSUSER_FLAG_RX) != 0;
  if (au->user) u->user = au->user;
  u->min_vp = au->min_vp;
  u->max_vp = au->max_vp;
  if (au->forcesourceaddr) u->forcesourceaddr = au->forcesourceaddr;
  const pbuf_t *valid = au->valid_source_addresses;
  for (int i = 0; i < pbuf_size(valid); i++) {
    auto text = static_cast<const char *>(pbuf_getat(valid, i));
    u->valid_sources.emplace_back(text ? text : "");
  }
  text_of(au->route, &u->has_route, &u->route);
  if (au->routedlr) u->routedlr = au->routedlr;
  u->dlr_delay = au->dlr_delay;
  text_of(au->routelist ? routelist_filename(au->routelist) : nullptr, &u->has_routelist,
          &u->routelist);
  u->satpool_create = au->satpool_create;
  text_of(au->routesat, &u->has_routesat, &u->routesat);
  if (au->throttleName) u->throttle_name = au->throttleName;
  u->throttle = au->throttle;
  // The copied pointer is used after the user's lock is released, so the copy needs a hold of its
  // own.
  throttle_hold(u->throttle);
}

}  // namespace

uint64_t session_user_generation() { return next_generation.fetch_add(1) + 1; }

void session_user_changed_locked(connectorchild_t *cc) {
  // The release store pairs with the acquire load in session_user, whose lookup compares this
  // number without a lock.
  cc->username_generation.store(session_user_generation(), std::memory_order_release);
}

void session_users_settings_changed() { settings_generation.fetch_add(1); }

const SessionUser &session_user(connectorchild_t *cc) {
  static const SessionUser none;
  if (!cc) return none;
  const uint64_t settings = settings_generation.load(std::memory_order_acquire);
  const uint64_t generation = cc->username_generation.load(std::memory_order_acquire);
  for (const Known &k : known) {
    if (k.cc == cc && k.generation == generation && k.settings == settings) return k.facts;
  }
  Known *slot = nullptr;
  // A stale slot of the same instance is reused first, so no instance fills two slots. Otherwise
  // the slots are replaced in turn: a fifth instance takes slot 0 again.
  for (Known &k : known) {
    if (k.cc == cc) slot = &k;
  }
  if (!slot) {
    slot = &known[next_slot];
    next_slot = (next_slot + 1) % kKnown;
  }
  // The settings' generation is read before the settings: a change after the copy moves it.
  kyt::MutexLock guard(cc->userlock);
  slot->cc = cc;
  // Read again under the lock, since the instance may have changed after the first read; number
  // and facts then belong together.
  slot->generation = cc->username_generation.load(std::memory_order_relaxed);
  // If a reload moves the number from 5 to 6 during the copy, the slot keeps 5 and the next call
  // copies again.
  slot->settings = settings;
  copy_facts(cc, &slot->facts);
  return slot->facts;
}

void session_user_validate_source(const SessionUser &u, vbuf_t *source) {
  // A user without a list of valid sources may use any source.
  if (!source || u.valid_sources.empty()) return;
  for (const std::string &s : u.valid_sources) {
    if (kyt::view(source) == s) return;
  }
  // With valid sources 100 and 200, a source 300 becomes 100, while 200 has already returned
  // above.
  vbuf_init(source);
  vbuf_append2(source, u.valid_sources.front().data(),
               static_cast<int>(u.valid_sources.front().size()));
}

}  // namespace kyt::connector
