// Failed entries put back for a later try, the operations of a session that ends, and the expiry
// sweep over every queue (see connectornext.h).
#include <algorithm>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorconnect.h"
#include "connector/connectorlog.h"
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectorresponse.h"
#include "connector/connectorroute.h"
#include "connector/connectorsend.h"
#include "connector/connectorsplit.h"
#include "connector/connectortype.h"
#include "connector/proxy.h"
#include "connector/routelog.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "message/storesettings.h"

using kyt::connector::name_of;

namespace {

constexpr int64_t kNothingExpires = 0x7fffffff;

// Entries noted once each, in the order first seen.
class EntrySet {
 public:
  bool has(const QE *qe) const { return std::find(v_.begin(), v_.end(), qe) != v_.end(); }
  void add(QE *qe) {
    if (!has(qe)) v_.push_back(qe);
  }
  void remove(const QE *qe) { v_.erase(std::remove(v_.begin(), v_.end(), qe), v_.end()); }
  const std::vector<QE *> &items() const { return v_; }

 private:
  std::vector<QE *> v_;
};

bool proxied(connectorchild_t *cc, const QE *qe) {
  return cc_getproxystate(cc) != PROXY_FREE || (qe->flags & QE_FLAG_PROXY);
}

// Retries each part of a merged entry on its own and frees the merged entry.
void retry_parts(connectorchild_t *cc, QE *merged) {
  pbuf_t *parts = merged->parts;
  merged->parts = nullptr;
  for (int i = 0; i < pbuf_size(parts); i++) {
    if (auto part = static_cast<QE *>(pbuf_getat(parts, i))) connector_retryqe(cc, part);
  }
  // The parts went on: the array must not free them.
  pbuf_removebyfunc2(
      parts, [](void *, void *) { return 1; }, nullptr, PBUF_NOFREE, 1);
  pbuf_free(parts);
  qe_free(merged);
}

bool must_finish(const connectorconf_t *cf, const QE *qe) {
  return (cf->qemaxtries > 0 && qe->tries + 1 >= cf->qemaxtries) ||
         qe_option_getint(qe, DORV_KEY_MESSAGEMODE, -1) == DORV_MESSAGEMODE_TRANSACTION ||
         qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL) == DORV_MSGTYPE_LOGIN ||
         (qe->flags & QE_FLAG_PROXY);
}

// Where a retried entry goes: FAILOVER (after its REDIRECT), then a new route with
// REROUTE_ON_FAIL.
connector_t *retry_target(connectorchild_t *cc, QE *qe) {
  connector_t *target = cc->connector;
  const char *failover = connector_conf(target)->failover;
  if (failover && *failover) {
    if (connector_t *f = connector_getbyname(failover)) {
      target = connector_follow_redirect(cc, f, qe);
      CC_LOG(cc, XLOG_DEBUG, "%s: %s moving failed message to %s\n", "connector_retryqe",
             name_of(cc), target->name);
    }
  }
  if (connector_getflags(target, 1) & CONNECTOR_FLAG2_REROUTE_ON_FAIL) {
    if (connector_t *routed = connector_route2(target, qe, 0)) target = routed;
  }
  return target;
}

struct SweepArg {
  time_t now;
  int64_t candidate;
  const std::vector<int> *instances;  // numbers of the instances that exist
};

bool instance_gone(const SweepArg *a, const QE *qe) {
  return qe->instance >= 0 &&
         std::find(a->instances->begin(), a->instances->end(), qe->instance) == a->instances->end();
}

bool expired(SweepArg *a, const QE *qe) {
  const time_t at = qe_expire_at(qe);
  if (at <= 0) return false;
  if (at < a->now) return true;
  a->candidate = std::min<int64_t>(a->candidate, at);
  return false;
}

int sweep_pick(void *item, void *arg) {
  auto a = static_cast<SweepArg *>(arg);
  auto qe = static_cast<const QE *>(item);
  return expired(a, qe) || instance_gone(a, qe) ? 1 : 0;
}

int held_pick(QE *qe, void *arg) { return expired(static_cast<SweepArg *>(arg), qe) ? 1 : 0; }

struct ListSweep {
  SweepArg *arg;
  pbuf_t *out;
};

void sweep_list(void *list, void *arg) {
  auto s = static_cast<ListSweep *>(arg);
  pbuf_t *picked = list_extractall(static_cast<list_t *>(list), sweep_pick, s->arg);
  for (int i = 0; i < pbuf_size(picked); i++) pbuf_append(s->out, pbuf_getat(picked, i));
  pbuf_free(picked);
}

std::vector<int> instance_numbers(connector_t *c) {
  std::vector<int> out;
  pbuf_t *kids = connector_get_children(c);
  for (int i = 0; i < pbuf_size(kids); i++) {
    if (auto cc = static_cast<connectorchild_t *>(pbuf_getat(kids, i))) out.push_back(cc->instance);
  }
  pbuf_free(kids);
  return out;
}

// Finishes what one connector's sweep took out: expired entries as expired, entries of an
// instance that is gone as failed (unless the instance came back meanwhile).
int settle(connector_t *c, pbuf_t *picked, time_t now) {
  int nexpired = 0;
  for (int i = 0; i < pbuf_size(picked); i++) {
    auto qe = static_cast<QE *>(pbuf_getat(picked, i));
    const time_t at = qe_expire_at(qe);
    if (at > 0 && at < now) {
      nexpired++;
      connector_terminateqe2(c->dummychild, qe, CONNECTOR_EVENT_EXPIRE, 0, DORV_STATUS_EXPIRED, 0,
                             nullptr);
      continue;
    }
    if (connectorchild_t *owner = connector_getchild(c, qe->instance)) {
      connector_add_to_list(owner, qe, nullptr, 0, 0);
      continue;
    }
    CC_LOG(c->dummychild, XLOG_INFO, "%s: %s qe %s is bound to instance %d, which is gone\n",
           "connector_checkexpire", name_of(c->dummychild), qe_id_s(qe), qe->instance);
    connector_terminateqe2(c->dummychild, qe, CONNECTOR_EVENT_SEND, 0, DORV_STATUS_FAILED, 11,
                           "instance gone");
  }
  return nexpired;
}

// One connector's sweep; the number of entries that expired.
int sweep(connector_t *c, time_t now) {
  {
    kyt::MutexLock guard(c->expire_at_lock);
    if (now < c->expire_at) return 0;
    // Adds during the sweep lower it from here; the candidate joins them at the end.
    c->expire_at = kNothingExpires;
  }
  const std::vector<int> instances = instance_numbers(c);
  SweepArg arg{now, kNothingExpires, &instances};
  pbuf_t *picked = pbuf_create(8, 0, PBUF_NOFREE);
  {
    ListSweep s{&arg, picked};
    kyt::MutexLock guard(c->queuelock);
    tree_foreach(c->queues, sweep_list, &s);
  }
  // Held parts are swept apart from the queues: mergelock never meets a queue lock.
  pbuf_t *held = connector_merge_extractall(c, held_pick, &arg);
  for (int i = 0; i < pbuf_size(held); i++) pbuf_append(picked, pbuf_getat(held, i));
  pbuf_free(held);
  {
    kyt::MutexLock guard(c->expire_at_lock);
    c->expire_at = std::min<int64_t>(c->expire_at.load(), arg.candidate);
  }
  const int n = settle(c, picked, now);
  pbuf_free(picked);
  qe_db_expire(c, now);
  return n;
}

}  // namespace

extern "C" {

int64_t connector_get_retry_offset(connector_t *c) {
  if (!c) return 0;
  kyt::MutexLock guard(c->retry_offset_lock);
  return ++c->retry_offset;
}

void connector_retryqe(connectorchild_t *cc, QE *qe) {
  if (!qe) return;
  if (!cc || !cc->connector) {
    qe_free(qe);
    return;
  }
  const connectorconf_t *cf = connector_conf(cc->connector);
  const struct timeval delay = cc->holddelay;
  CC_LOG(cc, XLOG_DEBUG,
         "%s: %s retry message `%s' at %p with %d parts attempt %d of %d, delay %ld.%06ld\n",
         __func__, name_of(cc), qe_id_s(qe), static_cast<void *>(qe), pbuf_size(qe->parts),
         qe->tries + 1, cf->qemaxtries, static_cast<long>(delay.tv_sec),
         static_cast<long>(delay.tv_usec));
  if (pbuf_size(qe->parts) > 0) {
    retry_parts(cc, qe);
    return;
  }
  if (must_finish(cf, qe)) {
    // A client's entry its proxy partner never answered: the client hears the failure first.
    proxy_unanswered(cc, qe);
    qe->post_response.hook = nullptr;
    connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, 0, DORV_STATUS_FAILED, 0,
                           "maxtries reached");
    return;
  }
  connector_unmerge(cc, qe);
  qe->tries++;
  struct timespec now;
  xgetsystime2(&now);
  qe->holduntil.tv_sec = now.tv_sec;
  qe->holduntil.tv_usec = now.tv_nsec / 1000;
  tv_add(&qe->holduntil, &delay);
  connector_t *target = retry_target(cc, qe);
  qe->retry_offset = connector_get_retry_offset(target);
  const int32_t flags3 = connector_getflags(target, 2);
  routelog_update(qe, DORV_STATUS_QUEUED, target->name, flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEBODY,
                  flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION);
  // Queued whether or not the store takes it now: a failed save must not lose it.
  connector_addqe(target, qe);
}

void retryornotbusy(QE *qe, connectorchild_t *cc) {
  if (!qe) return;
  connector_t *c = cc ? cc->connector : nullptr;
  const int32_t flags = connector_getflags(c, 0);
  const int retryflags = cc ? cc->retryflags : 0;
  CC_LOG(cc, XLOG_DEBUG2,
         "%s: %s enter qe `%s' at %p with flags %d connector->flags %d retryflags 0x%02x\n",
         __func__, name_of(cc), qe_id_s(qe), static_cast<void *>(qe), qe->flags, flags, retryflags);
  if (((flags & CONNECTOR_FLAG_MX) && (retryflags & RETRY_FLAG_PAUSE_DOMAIN)) ||
      (qe->flags & QE_FLAG_PROXY) || qe_url(qe)) {
    connector_retryqe(cc, qe);
    return;
  }
  // The connection failed, not the entry: it goes back as it was.
  if (c) {
    connector_addqe(c, qe);
  } else {
    qe_free(qe);
  }
}

void message_retryornotbusy(message_t *msg, connectorchild_t *cc) {
  if (msg && msg->qe) retryornotbusy(msg->qe, cc);
}

void connector_ccops_flush(connectorchild_t *cc) {
  if (!cc || !cc->connector) return;
  EntrySet failed, busy, freed;
  // Queued requests, and the replies not yet written: a reply belongs to the session that read its
  // request, and the next peer on the instance must never get it.
  pbuf_t *pending[2];
  {
    kyt::connector::OpListLock guard(cc, kyt::connector::OpList::messages);
    pending[0] = cc->pending_messages;
    cc->pending_messages = pbuf_create(10, 0, PBUF_NOFREE);
  }
  {
    kyt::connector::OpListLock guard(cc, kyt::connector::OpList::replies);
    pending[1] = cc->pending_replies;
    cc->pending_replies = pbuf_create(10, 0, PBUF_NOFREE);
  }
  for (pbuf_t *ops : pending) {
    for (int i = 0; i < pbuf_size(ops); i++) {
      auto op = static_cast<oppending_t *>(pbuf_getat(ops, i));
      if (!op) continue;
      CC_LOG(cc, XLOG_DEBUG, "%s: %s kill oppending for operation %ld trn %d qepdu at %p\n",
             __func__, name_of(cc), static_cast<long>(op->operation), op->trn,
             static_cast<void *>(op->qepdu));
      QE *qe = op->qepdu ? op->qepdu->qe : nullptr;
      qepdu_free(op->qepdu);
      op->qepdu = nullptr;
      oppending_free(op);
      if (!qe || freed.has(qe)) continue;
      if (proxied(cc, qe)) {
        freed.add(qe);
        failed.remove(qe);
        busy.remove(qe);
        connector_clearcurrent(cc, qe);
        connector_unmerge(cc, qe);
        qe_free(qe);
        continue;
      }
      connector_clearcurrent(cc, qe);
      if (failed.has(qe) || busy.has(qe)) continue;
      if (qe->npdusnaked > 0) {
        failed.add(qe);
      } else {
        busy.add(qe);
      }
    }
    pbuf_free(ops);
  }
  {
    const int retrytime = connector_conf(cc->connector)->retrytime;
    kyt::connector::OpListLock guard(cc, kyt::connector::OpList::sent);
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
      auto os = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
      if (!os) continue;
      tv_assign2(&cc->holddelay, retrytime, 0);
      QE *qe = os->qepdu ? os->qepdu->qe : nullptr;
      if (qe && qe_is_finished(qe)) {
        // Finished meanwhile (its operation kept it readable): nobody's to retry or requeue.
        busy.remove(qe);
        failed.remove(qe);
      } else if (qe && !freed.has(qe)) {
        busy.remove(qe);
        failed.add(qe);
      }
      if (cc->connector->func_clear_trn) cc->connector->func_clear_trn(cc, os->trn);
      opsent_free(os);  // the entry lives on: it is still to be retried below
    }
    pbuf_clear(cc->opssent);
  }
  for (QE *qe : failed.items()) {
    connector_clearcurrent(cc, qe);
    connector_retryqe(cc, qe);
  }
  for (QE *qe : busy.items()) retryornotbusy(qe, cc);
  if (cc_getproxystate(cc) != PROXY_FREE) connector_clear_queue(cc);
}

void connector_checkexpire(void) {
  const time_t now = xgetsecs2(__func__);
  profiling_t prof;
  profiling_init(&prof);
  profiling_start(&prof);
  int total = 0;
  pbuf_t *all = connectors_copy();
  for (int i = 0; i < pbuf_size(all); i++) {
    auto c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (!c || (connector_getflags(c, 1) & CONNECTOR_FLAG2_REMOVED)) continue;
    total += sweep(c, now);
  }
  pbuf_free(all);
  if (profiling_enabled() && total > 0) {
    kyt::StackVbuf<64> text("expiring ");
    text.append(std::to_string(total));
    text.append(total == 1 ? " message" : " messages");
    profiling_complete(&prof, text.get());
  }
  profiling_release(&prof);
}

}  // extern "C"
