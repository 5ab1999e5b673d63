// Connector groups: the sections applied on every pass, member selection by weighted round robin
// or failover, the group report of the management server and the group log files.
#include "connector/connectorgroup.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorqueue.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "message/dorv.h"
#include "message/queuetype.h"

namespace {

// Result code of a selection that skipped a member at its queue limit.
constexpr int kQueueFull = 17;
// Summary states of connector_getstate that make a member unusable.
constexpr int kStateError = 3;
constexpr int kStateDead = 4;
// Only the low four bits are compared, so a state of 0x13 counts as 3, ERROR.
constexpr int kStateMask = 0xf;

struct Groups {
  std::shared_mutex lock;
  std::vector<connectorgroup_t *> list;  // owns the groups; guarded by lock
  // Holds the same pointers as `list` without owning them; both are changed together under the
  // exclusive lock.
  std::unordered_map<std::string, connectorgroup_t *> by_name;
  bool rotation_registered = false;  // guarded by lock
};

Groups &groups() {
  static Groups *g = new Groups;  // never destroyed: threads may still look up at exit
  return *g;
}

// Frees the item alone, because the connector it points to does not belong to the group.
void item_free(void *item) { ovk_free(item); }

connectorgroup_t *group_create(const char *name) {
  auto g = static_cast<connectorgroup_t *>(ovk_calloc(1, sizeof(connectorgroup_t)));
  // With -1 the first step of a selection, (index + 1) % n, lands on member 0. The weights, flags
  // and threshold start at 0 from the zeroed allocation.
  g->current = -1;
  g->gcd = 1;
  g->type = CONNECTORGROUP_TYPE_FAILOVER;
  g->lock = mutex_create();
  g->items = pbuf_create(4, 0, item_free);
  g->name = xstrdup(name);
  return g;
}

void group_free(connectorgroup_t *g) {
  pbuf_free(g->items);
  mutex_destroy(g->lock);
  ovk_free(g->name);
  ovk_free(g);
}

// REQUIRES: g->lock held. Everything but the round-robin threshold starts afresh.
void group_reset(connectorgroup_t *g) {
  g->current = -1;
  // Clears the stale bit too, which is how a group whose section is found again becomes visible to
  // look-ups.
  g->flags = 0;
  g->gcd = 1;
  g->max_weight = 0;
  g->total_weight = 0;
  g->type = CONNECTORGROUP_TYPE_FAILOVER;
  pbuf_clear(g->items);
}

// REQUIRES: g->lock held.
void group_add(connectorgroup_t *g, connector_t *c, int weight) {
  if (weight < CONNECTORGROUP_WEIGHT_MIN) {
    xlog(XLOG_INFO, "%s: group `%s' ignores connector %s as weight < 1\n", __func__, g->name,
         connector_name(c));
    return;
  }
  if (weight > CONNECTORGROUP_WEIGHT_MAX) {
    xlog(XLOG_INFO, "%s: connector `%s' in group `%s' given weight %d, lowered to 999\n", __func__,
         connector_name(c), g->name, weight);
    weight = CONNECTORGROUP_WEIGHT_MAX;
  }
  auto item = static_cast<connectoritem_t *>(ovk_calloc(1, sizeof(connectoritem_t)));
  item->weight = weight;
  item->connector = c;
  // Taken before the append, because the first weight has to seed the divisor. Weights 4 and 6
  // give 4, then gcd(4, 6) = 2; starting from the reset value 1 the result would stay 1.
  const bool first = pbuf_size(g->items) == 0;
  pbuf_append(g->items, item);
  if (weight > g->max_weight) g->max_weight = weight;
  g->total_weight += weight;
  xlog(XLOG_DEBUG, "%s: adding connector `%s' with weight %d to group `%s', total weight %d\n",
       __func__, connector_name(c), weight, g->name, g->total_weight);
  // Reads the group's type, so the type must be set before the members are added.
  if (g->type == CONNECTORGROUP_TYPE_LB) g->gcd = first ? weight : std::gcd(g->gcd, weight);
}

// The weight written after the first ':' of a member value: decimal, 1 without ':'. Anything
// that is no number reads as 0 (and is ignored as too small); large values end above the cap.
int weight_of(const char *text) {
  if (!text) return 1;
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (end == text) return 0;
  // Where long is as wide as int, an overflow shows only through ERANGE, hence the second test.
  // group_add then lowers INT_MAX to 999.
  if (v > INT_MAX || (errno == ERANGE && v > 0)) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Holds the sections between collecting and applying. The names are copies, but the section
// pointers must stay valid until connectorgroup_create_all has applied them.
struct Pass {
  int test;
  int rc = 0;
  std::vector<std::pair<std::string, conf_section_t *>> sections;
};

// Only notes the section, so no connector look-up happens during the iteration over the store.
void collect_section(const char *name, conf_section_t *section, void *arg) {
  static_cast<Pass *>(arg)->sections.emplace_back(name, section);
}

// Applies one section to its group (found or created). Runs outside the configuration lock: it
// looks connectors up in the registry.
void apply_section(Pass &pass, const std::string &name, conf_section_t *section) {
  Groups &all = groups();
  connectorgroup_t *g;
  {
    std::unique_lock guard(all.lock);
    auto it = all.by_name.find(name);
    if (it != all.by_name.end()) {
      g = it->second;
      xlog(XLOG_DEBUG2, "%s: find existing group `%s' at %p\n", __func__, name.c_str(),
           static_cast<void *>(g));
      // The group is locked before the array's lock is dropped and stays locked until its members
      // are in. A look-up that finds it meanwhile waits and never meets an emptied or half filled
      // group.
      mutex_lock(g->lock);
      group_reset(g);
    } else {
      g = group_create(name.c_str());
      xlog(XLOG_DEBUG2, "%s: creating new group `%s' at %p\n", __func__, name.c_str(),
           static_cast<void *>(g));
      // Locked before it enters the list, so a thread that finds the new group has to wait until
      // it is filled.
      mutex_lock(g->lock);
      all.list.push_back(g);
      all.by_name.emplace(name, g);
    }
  }
  xlog(XLOG_DEBUG2, "%s: create connector group `%s' at %p\n", __func__, name.c_str(),
       static_cast<void *>(g));

  vbuf_t *type = nullptr;
  dynconf3_section_get_string_value(section, CONF_CONNECTORGROUP_TYPE, &type);
  // A missing TYPE reads as empty text and ends in the unknown branch: FAILOVER, and -1 in verify
  // mode. The comparison minds letter case, so "lb" is unknown too.
  const char *t = type ? vbuf_tostring(type) : "";
  if (std::strcmp(t, "LB") == 0) {
    g->type = CONNECTORGROUP_TYPE_LB;
  } else if (std::strcmp(t, "FAILOVER") == 0) {
    g->type = CONNECTORGROUP_TYPE_FAILOVER;
  } else {
    xlog(XLOG_DEBUG, "%s: connector group `%s' has unknown type `%s', default to FAILOVER\n",
         __func__, name.c_str(), t);
    g->type = CONNECTORGROUP_TYPE_FAILOVER;
    if (pass.test) pass.rc = -1;
  }
  vbuf_destroy(type);
  xlog(XLOG_DEBUG2, "%s: group `%s' has type %d\n", __func__, name.c_str(),
       static_cast<int>(g->type));

  pbuf_t *values = pbuf_create(4, 0, [](void *b) { vbuf_destroy(static_cast<vbuf_t *>(b)); });
  dynconf3_section_append_pbuf(section, CONF_CONNECTORGROUP_CONNECTOR, CONF_TYPE_STRING, values);
  for (int i = 0; i < pbuf_size(values); i++) {
    auto value = static_cast<vbuf_t *>(pbuf_getat(values, i));
    if (!value) continue;
    std::string entry(vbuf_tostring(value));
    xlog(XLOG_DEBUG2, "%s: connector entry `%s'\n", __func__, entry.c_str());
    // "abc:5" gives member "abc" with weight 5, and "abc" alone gives weight 1. In "a:b:3" the
    // weight text is "b:3", which reads as 0, so the member is ignored.
    const size_t colon = entry.find(':');
    const int weight = colon == std::string::npos ? 1 : weight_of(entry.c_str() + colon + 1);
    const std::string member = entry.substr(0, colon);
    connector_t *c = connector_getbyname(member.c_str());
    if (!c) {
      xlog(XLOG_WARNING, "%s: group `%s' uses connector `%s' which does not exist\n", __func__,
           name.c_str(), member.c_str());
      // An unknown member is only logged and leaves the result code alone, even in verify mode.
      continue;
    }
    xlog(XLOG_DEBUG2, "%s: group `%s' uses connector `%s' with weight %d\n", __func__, name.c_str(),
         member.c_str(), weight);
    group_add(g, c, weight);
  }
  pbuf_free(values);
  mutex_unlock(g->lock);
}

// Names the "group." file of every group for a time rotation.
void rotate_participant(void *, log_rotate_file_t rename_file, void *rotation) {
  Groups &all = groups();
  std::shared_lock guard(all.lock);
  // The group's own lock is not needed, since its name does not change after creation.
  for (connectorgroup_t *g : all.list) rename_file(XLOG_GROUP, g->name, rotation);
}

// One member's standing in a selection.
enum Verdict : uint8_t { kUnseen = 0, kUnusable = 1 };

// Whether the member may take the entry now; `full` is set when it is at its hard queue limit.
// The first member that is not removed becomes the fallback.
bool usable(connector_t *c, time_t *now, bool *full, int index, int *fallback) {
  const int32_t flags2 = connector_getflags(c, 1);
  // The order of tests decides who can be the fallback: a removed member leaves before the index
  // is noted, while a closed, failed or full one leaves after it.
  if (flags2 & CONNECTOR_FLAG2_REMOVED) return false;
  if (*fallback < 0) *fallback = index;
  if (flags2 & CONNECTOR_FLAG2_FORCED_CLOSE) return false;
  const int state = connector_getstate(c) & kStateMask;
  if (state == kStateError || state == kStateDead) return false;
  // Asked last, because a soft limit pauses the caller inside this call. Only the answer 1 makes
  // the member unusable.
  if (connector_maxqueuesize_reached(c, now) == 1) {
    *full = true;
    return false;
  }
  return true;
}

connectoritem_t *item_at(const connectorgroup_t *g, int i) {
  return static_cast<connectoritem_t *>(pbuf_getat(g->items, i));
}

void preferred_add(QE *qe, connector_t *c) {
  // The list is made on first need and does not free its entries, as connectors are not owned by
  // the queue entry.
  if (!qe->preferredroute) qe->preferredroute = pbuf_create(4, 0, PBUF_NOFREE);
  pbuf_append(qe->preferredroute, c);
}

void forget_group(QE *qe) {
  if (!qe) return;
  // The list is emptied but kept, so a later preferred_add can fill it again.
  if (qe->preferredroute) pbuf_clear(qe->preferredroute);
  qe_option_delete(qe, DORV_KEY_GROUP);
}

}  // namespace

extern "C" {

int connectorgroup_create_all(dynconf3_t *conf, int test) {
  Groups &all = groups();
  {
    std::unique_lock guard(all.lock);
    for (connectorgroup_t *g : all.list) {
      kyt::MutexLock lock(g->lock);
      // Every group is marked first, and group_reset takes the mark off those whose section is
      // met. What is still marked at the end has lost its section.
      g->flags |= CONNECTORGROUP_FLAG_STALE;
    }
  }
  Pass pass;
  pass.test = test;
  dynconf3_foreach_section(conf, CONF_SECTION_CONNECTORGROUP, collect_section, &pass);
  // Sections are applied only after the iteration has ended, in the order in which they were
  // collected.
  for (auto &[name, section] : pass.sections) apply_section(pass, name, section);
  bool do_register = false;
  {
    std::unique_lock guard(all.lock);
    // The flag is claimed under the lock so that one caller registers, but the registration itself
    // runs without the lock, which rotate_participant takes. A failure gives the claim back and
    // the next pass tries again.
    do_register = !all.rotation_registered;
    all.rotation_registered = true;
  }
  if (do_register && log_rotate_register(rotate_participant, nullptr) != 0) {
    std::unique_lock guard(all.lock);
    all.rotation_registered = false;
  }
  return pass.rc;
}

connectorgroup_t *connectorgroup_get(const char *name) {
  if (!name) return nullptr;
  Groups &all = groups();
  std::shared_lock guard(all.lock);
  auto it = all.by_name.find(name);
  if (it == all.by_name.end()) return nullptr;
  connectorgroup_t *g = it->second;
  // The stale bit is guarded by the group's lock. The pointer can be used after both locks are
  // released because groups are freed only by connectorgroups_cleanup.
  kyt::MutexLock lock(g->lock);
  return g->flags & CONNECTORGROUP_FLAG_STALE ? nullptr : g;
}

connector_t *connector_get_routing_target(const char *name, QE *qe, int *err) {
  // Comes before the null test, so an entry loses its old group even when no name is given.
  forget_group(qe);
  if (!name) return nullptr;
  if (connector_t *c = connector_getbyname(name)) {
    xlog(XLOG_DEBUG2, "%s: found connector `%s'\n", __func__, name);
    return c;
  }
  connectorgroup_t *g = connectorgroup_get(name);
  if (!g) return nullptr;
  xlog(XLOG_DEBUG2, "%s: found group `%s' at %p\n", __func__, name, static_cast<void *>(g));
  return connectorgroup_get_next_target(g, qe, err);
}

connector_t *connectorgroup_get_next_target(connectorgroup_t *g, QE *qe, int *err) {
  if (!g) return nullptr;
  connector_t *chosen = nullptr;
  bool full = false;
  {
    kyt::MutexLock lock(g->lock);
    // Repeated here for callers that hold a group and do not come through
    // connector_get_routing_target.
    forget_group(qe);
    const int n = pbuf_size(g->items);
    const bool lb = g->type == CONNECTORGROUP_TYPE_LB;
    // Which members the weighted round found unusable, so that the second round neither asks
    // them again nor pauses twice at a soft queue limit.
    uint8_t small[64] = {};
    std::vector<uint8_t> large;
    uint8_t *verdict = small;
    if (n > 64) {
      // Up to 64 members are tracked on the stack; a larger group gets a zeroed vector, and
      // kUnseen is 0 in both.
      large.assign(n, kUnseen);
      verdict = large.data();
    }
    time_t now = 0;
    int fallback = -1;
    // LB goes on after the member chosen last, while FAILOVER starts before member 0 each time.
    const int start = lb ? g->current : -1;
    int index = start;
    // One lap of n steps. An empty group skips the loop, so the modulo never sees 0.
    for (int step = 0; step < n && !chosen; step++) {
      index = (index + 1) % n;
      connectoritem_t *item = item_at(g, index);
      if (lb) {
        // The threshold sinks by the divisor each time the walk passes member 0 and wraps to the
        // largest weight. Weights A 3 and B 1 give thresholds 3, 2, 1 and the choices A, A, A, B.
        if (index == 0) {
          g->current_weight -= g->gcd;
          if (g->current_weight <= 0) g->current_weight = g->max_weight;
        }
        // A member skipped here stays kUnseen, which is what lets the second round ask it.
        if (item->weight < g->current_weight) continue;
      }
      if (!usable(item->connector, &now, &full, index, &fallback)) {
        verdict[index] = kUnusable;
        continue;
      }
      chosen = item->connector;
      // FAILOVER walks from 0, so the members below `index` are those that were just found
      // unusable.
      if (!lb && qe && index > 0) {
        for (int i = 0; i < index; i++) {
          connector_t *before = item_at(g, i)->connector;
          xlog(XLOG_DEBUG2, "%s: adding `%s' to preferred list of targets\n", __func__,
               connector_name(before));
          preferred_add(qe, before);
        }
      }
    }
    // Stored even when nobody was chosen: after a full lap the index is back where it began, or on
    // the last member if it began at -1.
    if (lb) g->current = index;
    if (!chosen && lb) {
      // Members passed over by the weight test still beat a member that cannot take the entry.
      index = start;
      // If A (weight 3) is closed and B (weight 1) failed the weight test, this lap skips A by its
      // verdict and takes B. The position moves along, so the next selection goes on from there.
      for (int step = 0; step < n && !chosen; step++) {
        index = (index + 1) % n;
        if (verdict[index] == kUnusable) continue;
        connectoritem_t *item = item_at(g, index);
        if (!usable(item->connector, &now, &full, index, &fallback)) continue;
        chosen = item->connector;
        g->current = index;
      }
    }
    if (!chosen && fallback >= 0) {
      chosen = item_at(g, fallback)->connector;
      xlog(XLOG_DEBUG2, "%s: no perfect fit, will use `%s' as fallback\n", __func__,
           connector_name(chosen));
    }
  }
  const char *id = qe ? qe_id_s(qe) : "";
  if (chosen) {
    // Runs after the group's lock is released, which is fine for `name` because it is fixed.
    if (qe) qe_option_replace(qe, DORV_KEY_GROUP, g->name);
    if (err) *err = 0;
    xlog_group(g->name, "Routing message %s to %s\n", id, connector_name(chosen));
  } else {
    if (err && full) *err = kQueueFull;
    xlog_group(g->name, "Found no valid route for message %s\n", id);
  }
  return chosen;
}

int dorv_gengroupinfo(dorv_oh_t *oh) {
  if (!oh) return 0;
  Groups &all = groups();
  std::shared_lock guard(all.lock);
  // A stale group still reports the members of its last pass, since only group_reset empties the
  // list.
  for (connectorgroup_t *g : all.list) {
    kyt::MutexLock lock(g->lock);
    dorv_option_add(oh, DORV_KEY_NAME, g->name);
    dorv_option_addint(oh, DORV_KEY_TYPE, static_cast<int>(g->type));
    for (int i = 0; i < pbuf_size(g->items); i++) {
      connectoritem_t *item = item_at(g, i);
      dorv_option_addint(oh, DORV_KEY_INSTANCE, i);
      dorv_option_add(oh, DORV_KEY_CONNECTORNAME, connector_name(item->connector));
      dorv_option_addint(oh, DORV_KEY_PRIORITY, item->weight);
    }
  }
  return 0;
}

void connectorgroup_foreach(connectorgroup_func_t func, void *arg) {
  if (!func) return;
  Groups &all = groups();
  std::shared_lock guard(all.lock);
  for (connectorgroup_t *g : all.list) {
    kyt::MutexLock lock(g->lock);
    func(g->name, g->items, arg);
  }
}

void connectorgroups_cleanup(void) {
  Groups &all = groups();
  bool registered;
  {
    std::unique_lock guard(all.lock);
    registered = all.rotation_registered;
    // Cleared under the lock, so a second cleanup does not unregister again and a later pass would
    // register anew.
    all.rotation_registered = false;
  }
  // Outside the array's lock: the participant takes it.
  if (registered) log_rotate_unregister(rotate_participant, nullptr);
  std::unique_lock guard(all.lock);
  for (connectorgroup_t *g : all.list) group_free(g);
  // Emptied together with the groups, so a look-up from here on finds no name instead of a freed
  // group.
  all.list.clear();
  all.by_name.clear();
}

}  // extern "C"
