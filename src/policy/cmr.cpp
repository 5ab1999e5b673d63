// Concatenation routing: the later parts of a multipart message received on a connector with CMR
// leave through the connector chosen for the first part routed, with that route's settings.
//
// Entries are keyed by the message's concatenation reference and destination. A part finds the
// entry of its reference with its own destination, else one of its reference where either side
// has no destination. Entries are kept in the order they were made, which is the order of their
// start times, so that the expiry sweep takes only the expired ones off the front.
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <kyt/memory.h>
#include "connector/connectorpriv.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/routelisttype.h"

using kyt::connector::name_of;

namespace {

struct TargetFree {
  void operator()(routetarget_t *t) const { routetarget_free(t); }
};
using Target = std::unique_ptr<routetarget_t, TargetFree>;

using Key = std::pair<int, std::string>;  // reference, destination ("" for none)

}  // namespace

// One remembered route.
struct cmrentry_s {
  std::string connectorname;
  std::string destaddr;  // empty when the message had none
  int totpdus = 0;       // parts announced
  int pducount = 0;      // parts routed so far, the first included
  int ref = 0;
  time_t starttime = 0;  // monotonic seconds at creation
  Target target;         // the route's settings, URL and plug-in argument included
  std::multimap<Key, std::list<cmrentry_s>::iterator>::iterator index;
};

namespace {

using Entries = std::list<cmrentry_t>;
using Index = std::multimap<Key, Entries::iterator>;

std::mutex cmr_lock;
// Guarded by cmr_lock. Created on first use and freed by cmr_destroy.
struct CmrList {
  Entries entries;  // oldest first
  Index index;
};
std::unique_ptr<CmrList> cmrlist;

CmrList &list_locked() {
  if (!cmrlist) cmrlist = std::make_unique<CmrList>();
  return *cmrlist;
}

// The parts announced by the entry's header when it announces more than one, else 0.
int announced_parts(const QE *qe) {
  const udh_t *udh = qe ? qe->udh : nullptr;
  return udh && udh->concatmax > 1 ? udh->concatmax : 0;
}

bool has_cmr(connector_t *c) { return c && (connector_getflags(c, 0) & CONNECTOR_FLAG_CMR); }

std::string destination_of(const QE *qe) {
  int len = 0;
  const char *d = qe_option_get2(qe, DORV_KEY_DESTADDR, &len);
  return d ? std::string(d, static_cast<size_t>(len)) : std::string();
}

// The copy later parts get: everything routetarget_dup copies, and the URL and plug-in argument,
// so that every part of one message leaves the same way.
Target copy_target(const routetarget_t *t) {
  Target copy(routetarget_dup(t));
  if (!t) return copy;
  if (t->urltext) {
    copy->urltext = xstrdup(t->urltext);
    copy->url = url_create(t->urltext);
  }
  if (t->pluginarg) copy->pluginarg = xstrdup(t->pluginarg);
  return copy;
}

// The entry for a part: its destination's, else one where either side has none. REQUIRES:
// cmr_lock held.
Index::iterator find_locked(CmrList &l, int ref, const std::string &destaddr) {
  // Of several routes with one key the oldest: its message began first.
  auto first_of = [&](const Key &key) {
    auto it = l.index.lower_bound(key);
    return it != l.index.end() && it->first == key ? it : l.index.end();
  };
  if (destaddr.empty()) {
    // A part without destination takes any route of its reference; one without sorts first.
    auto it = l.index.lower_bound(Key(ref, std::string()));
    return it != l.index.end() && it->first.first == ref ? it : l.index.end();
  }
  auto it = first_of(Key(ref, destaddr));
  return it != l.index.end() ? it : first_of(Key(ref, std::string()));
}

void erase_locked(CmrList &l, Index::iterator it) {
  Entries::iterator e = it->second;
  l.index.erase(it);
  l.entries.erase(e);
}

// The connector name remembered for the part (counted), with a copy of its target in *targetp
// when asked; false when nothing is remembered. The entry goes with the last part announced.
bool cmr_find(const std::string &destaddr, const udh_t *udh, std::string *name, Target *targetp) {
  std::lock_guard guard(cmr_lock);
  CmrList &l = list_locked();
  auto it = find_locked(l, udh->concatref, destaddr);
  if (it == l.index.end()) return false;
  cmrentry_t &e = *it->second;
  *name = e.connectorname;
  if (targetp && e.target) *targetp = copy_target(e.target.get());
  if (++e.pducount >= e.totpdus) erase_locked(l, it);
  return true;
}

}  // namespace

extern "C" {

struct connector_s *cmr_route(struct connectorchild_s *cc, QE *qe) {
  if (!cc || !has_cmr(cc->connector) || announced_parts(qe) == 0) return nullptr;
  const std::string destaddr = destination_of(qe);
  std::string name;
  Target target;
  if (!cmr_find(destaddr, qe->udh, &name, &target)) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s: no matching entry found for qe %s\n", __func__, name_of(cc),
           qe_id_s(qe));
    return nullptr;
  }
  CC_LOG(cc, XLOG_DEBUG, "%s: %s routing qe %s with destaddr `%s' to connector `%s'\n", __func__,
         name_of(cc), qe_id_s(qe), destaddr.c_str(), name.c_str());
  routelist_apply_target(cc, qe, target.get());
  return connector_getbyname(name.c_str());
}

void cmr_add_target(QE *qe, struct connector_s *in, struct connector_s *out,
                    const routetarget_t *target) {
  const int parts = announced_parts(qe);
  if (!out || parts == 0 || !has_cmr(in)) return;
  C_LOG(in, XLOG_DEBUG, "%s: %s add entry for qe %s to %s\n", __func__, name_of(in), qe_id_s(qe),
        name_of(out));
  cmrentry_t e;
  e.connectorname = name_of(out);
  e.destaddr = destination_of(qe);
  e.totpdus = parts;
  e.pducount = 1;
  e.ref = qe->udh->concatref;
  e.target = copy_target(target);
  std::lock_guard guard(cmr_lock);
  CmrList &l = list_locked();
  // Read under the lock, so that the list stays in the order of its start times.
  e.starttime = get_timing_secs(nullptr);
  l.entries.push_back(std::move(e));
  auto last = std::prev(l.entries.end());
  last->index = l.index.emplace(Key(last->ref, last->destaddr), last);
}

void cmr_add(QE *qe, struct connector_s *in, struct connector_s *out) {
  cmr_add_target(qe, in, out, nullptr);
}

void cmr_expire(void) {
  const long lifetime = dynconf3_get_long_value(nullptr, CONF_CMREXPIRE, 60);
  if (lifetime <= 0) return;
  std::lock_guard guard(cmr_lock);
  if (!cmrlist || cmrlist->entries.empty()) return;
  const time_t now = get_timing_secs(nullptr);
  int expired = 0;
  while (!cmrlist->entries.empty() && cmrlist->entries.front().starttime + lifetime < now) {
    erase_locked(*cmrlist, cmrlist->entries.front().index);
    expired++;
  }
  if (expired > 0) xlog(XLOG_DEBUG, "%s: %d expired\n", __func__, expired);
}

void cmr_destroy(void) {
  std::lock_guard guard(cmr_lock);
  cmrlist.reset();
}

int cmr_size(void) {
  std::lock_guard guard(cmr_lock);
  return cmrlist ? static_cast<int>(cmrlist->entries.size()) : 0;
}

}  // extern "C"
