#include "connector/connectorsend.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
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
#include "connector/connectorsplit.h"
#include "foundation/io.h"
#include "foundation/mutex.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "smsc/csm.h"

namespace {

using kyt::connector::name_of;

// The CIMD2 dialect whose transaction numbers are not kept below 256.
constexpr int32_t kSubprotocolSmsci = 4;

const char *yesno(bool b) { return b ? "yes" : "no"; }

time_t mono_now() { return get_timing_secs(nullptr); }

// The window never drops below one operation: a context not yet refreshed would otherwise queue
// every request for good.
int window_of(const connectorthread_t *ct) {
  return ct->opsmaxoutstanding > 0 ? ct->opsmaxoutstanding : 1;
}

int opssent_size(connectorchild_t *cc) {
  kyt::MutexLock guard(cc->opssent_lock);
  return pbuf_size(cc->opssent);
}

// Takes every sent operation whose unit belongs to `qe` off the list, releasing its trn.
int remove_sent_of_entry(connectorchild_t *cc, QE *qe) {
  std::vector<opsent_t *> gone;
  {
    kyt::MutexLock guard(cc->opssent_lock);
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
      auto os = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
      if (os && os->qepdu && os->qepdu->qe == qe) gone.push_back(os);
    }
    for (opsent_t *os : gone) pbuf_remove2(cc->opssent, os, PBUF_NOFREE);
  }
  const connector_func_clear_trn_t clear = cc->connector ? cc->connector->func_clear_trn : nullptr;
  for (opsent_t *os : gone) {
    if (clear) clear(cc, os->trn);
    opsent_free(os);
  }
  return static_cast<int>(gone.size());
}

// An entry that leaves the instance before all its units were answered takes nothing with it:
// operations still queued or awaiting a response would touch it after it went.
void forget_entry_ops(connectorchild_t *cc, QE *qe) {
  cc_remove_qe_from_pending(cc, qe);
  remove_sent_of_entry(cc, qe);
}

// Units made by the splitter, released unless handed to the driver.
struct Units {
  pbuf_t *array = qepdu_array_create();
  ~Units() { pbuf_free(array); }
  // The driver owns the unit from its call on.
  void hand_over(int i) { array->ptr[i] = nullptr; }
};

// Splits the entry and hands its units to the driver under the entry's lock; afterwards does what
// the driver asked for the entry (op_after_unlock). 0, or the code that refuses the entry.
int connector_send(connectorthread_t *ct, QE *qe, int *event) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  CC_LOG(cc, XLOG_DEBUG, "connector_send: %s enter\n", qe_id_s(qe));
  // TODO(stand-in): the before-send plug-ins run here (event PLUGIN on refusal).
  Units units;
  int code = connector_split(cc, units.array, qe, event);
  if (code != 0) return code;
  qe->npdusacked = 0;
  qe->npdusnaked = 0;
  qe_op_after_unlock_t after;
  mutex_lock(qe->lock);
  for (int i = 0; i < pbuf_size(units.array) && code == 0; i++) {
    auto pdu = static_cast<qepdu_t *>(pbuf_getat(units.array, i));
    if (!pdu) continue;
    CC_LOG(cc, XLOG_DEBUG, "%s: %s sending pdu %d\n", __func__, name_of(cc), i + 1);
    if (!c->func_send) {
      code = 13;
      break;
    }
    units.hand_over(i);
    const int rc = c->func_send(ct, pdu);
    if (rc < 0) {
      code = 13;
    } else if (rc > 0) {
      code = rc;
    }
  }
  after = qe->op_after_unlock;
  qe->op_after_unlock = QE_OP_NONE;
  mutex_unlock(qe->lock);
  if (code == 0 && after == QE_OP_FREE) {
    connector_queue_delete(cc, qe);
    qe_free(qe);
  } else if (code == 0 && after == QE_OP_AFTER_SEND) {
    connector_after_send(ct, qe, DORV_SMSCOP_NONE, 0, nullptr, CONNECTOR_SEND_ACKED);
  }
  CC_LOG(cc, XLOG_DEBUG, "%s: %s exit ret=0x%02x\n", __func__, name_of(cc), code);
  return code;
}

struct PendingMatch {
  int (*pred)(oppending_t *op, void *arg);
  void *arg;
};

int pending_match(void *item, void *arg) {
  auto m = static_cast<PendingMatch *>(arg);
  return m->pred(static_cast<oppending_t *>(item), m->arg);
}

struct SameEntry {
  connectorchild_t *cc;
  QE *qe;
};

// Same entry: the very record, or one with the same (non-empty) text id. Entries without an id
// never match each other: removing their operations would strand other messages.
int remove_if_same_entry(oppending_t *op, void *arg) {
  auto m = static_cast<SameEntry *>(arg);
  QE *other = op->qepdu ? op->qepdu->qe : nullptr;
  if (!other) return 0;
  if (other != m->qe && (!*qe_id_s(m->qe) || strcmp(qe_id_s(other), qe_id_s(m->qe)) != 0)) {
    return 0;
  }
  CC_LOG(m->cc, XLOG_DEBUG2, "%s: %s remove oppending for trn %d with qepdu at %p for qe `%s'\n",
         "cc_remove_qe_from_pending", name_of(m->cc), op->trn, static_cast<void *>(op->qepdu),
         qe_id_s(other));
  qepdu_free(op->qepdu);
  oppending_free(op);
  return 1;
}

}  // namespace

extern "C" {

int32_t cc_trninc(connectorchild_t *cc) {
  if (!cc) return 0;
  const connector_t *c = cc->connector;
  kyt::MutexLock guard(cc->trnlock);
  const int32_t trn = cc->trn;
  int32_t next;
  if (c && c->protocol == PROTOCOL_CIMD2) {
    if (c->subprotocol == kSubprotocolSmsci) {
      next = trn > INT32_MAX - 2 ? trn % 2 : trn + 2;  // keeps the parity, never overflows
    } else {
      next = (trn + 2) % 256;
    }
  } else {
    // SMPP restarts at 1; the others too rather than running into negative numbers.
    next = trn >= INT32_MAX || trn < 0 ? 1 : trn + 1;
  }
  cc->trn = next;
  return trn;
}

void cc_add_pending(connectorchild_t *cc, oppending_t *op, int event) {
  if (!op) return;
  if (!cc) {
    qepdu_free(op->qepdu);
    oppending_free(op);
    return;
  }
  const bool request = op->flags & OPPENDING_FLAG_RESPONSE;
  {
    kyt::MutexLock guard(request ? cc->pending_messages_lock : cc->pending_replies_lock);
    pbuf_append(request ? cc->pending_messages : cc->pending_replies, op);
  }
  cc_wakeup(cc, event);
}

int ct_add_pending(connectorthread_t *ct, oppending_t *op) {
  if (!op) return -1;
  if (!ct || !ct->cc) {
    qepdu_free(op->qepdu);
    oppending_free(op);
    return -1;
  }
  const bool writer = ct->flags & CT_ROLE_WRITER;
  CC_LOG(ct->cc, XLOG_DEBUG2, "%s: %s pdu %s a reply, ct is reader? %s writer? %s\n", __func__,
         name_of(ct->cc), (op->flags & OPPENDING_FLAG_RESPONSE) ? "wants" : "does not want",
         yesno(ct->flags & CT_ROLE_READER), yesno(writer));
  if (writer) {
    connector_send_replies(ct);
    return connector_send_pending(ct, op, 1);
  }
  cc_add_pending(ct->cc, op, CSM_EVENT_DATA_TO_SEND);
  return 0;
}

int connector_send_pending(connectorthread_t *ct, oppending_t *op, int window_check) {
  if (!op) return -1;
  connectorchild_t *cc = ct ? ct->cc : nullptr;
  if (!cc) {
    qepdu_free(op->qepdu);
    oppending_free(op);
    return -1;
  }
  ct->state = cc_getstate(cc);
  if (cc->csm) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s ct->state 0x%02x\n", __func__, name_of(cc), ct->state);
  } else {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s ct->state 0x%02x reader_state 0x%02x\n", __func__, name_of(cc),
           ct->state, ct->reader_state);
  }
  if (!connector_state_bound_or_connected(ct->state)) {
    qepdu_free(op->qepdu);
    oppending_free(op);
    return -1;
  }
  const int32_t flags = op->flags;
  if (window_check &&
      (flags & (OPPENDING_FLAG_RESPONSE | OPPENDING_FLAG_LOGOUT)) == OPPENDING_FLAG_RESPONSE) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s waiting for the opssent_lock at %p\n", __func__, name_of(cc),
           static_cast<void *>(cc->opssent_lock));
    ct->opssent = opssent_size(cc);
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s opssent size: %d, window size %d\n", __func__, name_of(cc),
           ct->opssent, window_of(ct));
    if (ct->opssent >= window_of(ct)) {
      cc_add_pending(cc, op, CSM_EVENT_WINDOW_IS_FULL);
      return 0;
    }
    int queued;
    {
      kyt::MutexLock guard(cc->pending_messages_lock);
      queued = pbuf_size(cc->pending_messages);
    }
    if (queued > 0) {
      // A request never overtakes those queued before it.
      CC_LOG(cc, XLOG_DEBUG2, "%s: %s pending messages: %d\n", __func__, name_of(cc), queued);
      cc_add_pending(cc, op, CSM_EVENT_WINDOW_IS_FULL);
      return 0;
    }
  }
  CC_LOG(cc, XLOG_DEBUG, "%s: %s writing %d bytes: operation=0x%02lx trn=%d flags=0x%02x\n",
         __func__, name_of(cc), static_cast<int>(op->vbuf.len),
         static_cast<unsigned long>(op->operation), op->trn, flags);
  const time_t now = mono_now();
  if (flags & OPPENDING_FLAG_ACTIVITY) cc->lastop = now;
  qepdu_t *unit = op->qepdu;
  op->qepdu = nullptr;
  QE *qe = unit ? unit->qe : nullptr;
  std::string qeid = (flags & OPPENDING_FLAG_UNIT) && qe ? qe_id_s(qe) : "";
  opsent_t *os = nullptr;
  if (flags & OPPENDING_FLAG_RESPONSE) {
    // TODO(stand-in): the send throttle applies to message units here.
    os = static_cast<opsent_t *>(ovk_calloc(1, sizeof(opsent_t)));
    os->flags = (flags & OPPENDING_FLAG_LOGIN)    ? OPSENT_FLAG_LOGIN
                : (flags & OPPENDING_FLAG_LOGOUT) ? OPSENT_FLAG_LOGOUT
                                                  : 0;
    os->trn = op->trn;
    os->created = now;
    os->expires = now + connector_conf(cc->connector)->opsentexpires;
    os->operation = op->operation;
    os->qepdu = unit;
    unit = nullptr;
    // Recorded before the write: the response may be read before fd_write_vbuf returns.
    ct->opssent = cc_opssent_append(cc, os);
  }
  const int written = fd_write_vbuf(cc->FD, &op->vbuf);
  int rc = 0;
  if (written != 0) {
    const int err = errno;
    CC_LOG(cc, XLOG_DEBUG, "%s: %s sending qe `%s' failed, ret %d, errno %d\n", __func__,
           name_of(cc), qeid.c_str(), written, err);
    if (os) {
      int removed;
      {
        kyt::MutexLock guard(cc->opssent_lock);
        removed = pbuf_remove2(cc->opssent, os, PBUF_NOFREE);
        ct->opssent = pbuf_size(cc->opssent);
      }
      // A response may already have taken it (and freed it): only a record still listed is ours.
      if (removed) opsent_free(os);
    }
    rc = written == -2 || err == EPIPE || err == EBADF ? -2 : -1;
    errno = err;
  } else if ((flags & (OPPENDING_FLAG_RESPONSE | OPPENDING_FLAG_RAW)) == OPPENDING_FLAG_RAW && qe) {
    // Relayed raw: the entry is done once its bytes went out, not before (a failed write leaves
    // it to the failed send's path).
    connector_clearcurrent(cc, qe);
    qe->op_after_unlock = QE_OP_FREE;
  }
  if (rc == 0 && (flags & OPPENDING_FLAG_UNIT)) {
    const int delay = connector_conf(cc->connector)->msgdelay;
    if (delay > 0) xpause(delay);
  }
  qepdu_free(unit);
  oppending_free(op);
  return rc;
}

int connector_send_pendings(connectorthread_t *ct, pbuf_t *ops, int *close, int *activity,
                            int max) {
  int done = 0;
  const int n = pbuf_size(ops);
  while (done < n) {
    auto op = static_cast<oppending_t *>(pbuf_getat(ops, done));
    done++;
    if (!op) continue;
    const int rc = connector_send_pending(ct, op, 0);
    if (rc == -2) {
      if (close) *close = 1;
      csm_handle_event(ct->cc->csm, CSM_EVENT_READ_FATAL, nullptr);
      break;
    }
    if (rc < 0) break;
    if (activity) *activity = 1;
    if (max >= 0) {
      if (max <= 1) break;
      max--;
    }
  }
  pbuf_move(ops, -done);  // the array does not own them: the written ones just leave it
  return pbuf_size(ops);
}

int connector_send_replies(connectorthread_t *ct) {
  if (!ct || !ct->cc) return 0;
  connectorchild_t *cc = ct->cc;
  int close = 0, activity = 0;
  {
    kyt::MutexLock guard(cc->pending_replies_lock);
    ct->pending_replies = pbuf_size(cc->pending_replies);
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s ct->pending_replies %d\n", __func__, name_of(cc),
           ct->pending_replies);
    if (ct->pending_replies > 0) {
      ct->pending_replies = connector_send_pendings(ct, cc->pending_replies, &close, &activity, -1);
    }
  }
  if (close) connector_gentleclose(cc);
  return activity;
}

int connector_send_all_messages(connectorthread_t *ct, int *brk) {
  if (brk) *brk = 0;
  if (!ct || !ct->cc) return 0;
  connectorchild_t *cc = ct->cc;
  const int window = window_of(ct);
  ct->opssent = opssent_size(cc);
  CC_LOG(cc, XLOG_DEBUG, "%s: %s enter sent %d window size %d\n", __func__, name_of(cc),
         ct->opssent, window);
  if (ct->opssent >= window) return -1;
  int close = 0, activity = 0;
  {
    kyt::MutexLock guard(cc->pending_messages_lock);
    ct->pending_messages =
        connector_send_pendings(ct, cc->pending_messages, &close, &activity, window - ct->opssent);
  }
  if (brk) *brk = close;
  return activity;
}

int cc_opssent_append(connectorchild_t *cc, opsent_t *op) {
  if (!op) return 0;
  if (!cc) {
    opsent_free(op);
    return 0;
  }
  profiling_init(&op->profdata);
  profiling_start(&op->profdata);
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s waiting for the opssent_lock at %p\n", __func__, name_of(cc),
         static_cast<void *>(cc->opssent_lock));
  kyt::MutexLock guard(cc->opssent_lock);
  pbuf_append(cc->opssent, op);
  return pbuf_size(cc->opssent);
}

opsent_t *connector_queue_extractopsent(connectorchild_t *cc, int32_t trn, int timing) {
  if (!cc) return nullptr;
  std::vector<opsent_t *> found;
  {
    kyt::MutexLock guard(cc->opssent_lock);
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
      auto os = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
      if (os && os->trn == trn) found.push_back(os);
    }
    for (opsent_t *os : found) pbuf_remove2(cc->opssent, os, PBUF_NOFREE);
  }
  if (found.empty()) return nullptr;
  for (size_t i = 1; i < found.size(); i++) opsent_free(found[i]);
  opsent_t *os = found.front();
  if (timing && profiling_enabled()) {
    std::string text = "roundtrip on operation " + std::to_string(os->operation) + " with trn " +
                       std::to_string(trn);
    if (os->qepdu && os->qepdu->qe) text += std::string(" for message ") + qe_id_s(os->qepdu->qe);
    text += std::string(" on ") + name_of(cc);
    kyt::Vbuf line;
    line.append(text);
    profiling_complete(&os->profdata, line.get());
  }
  return os;
}

void opsent_free(opsent_t *op) {
  if (!op) return;
  qepdu_free(op->qepdu);
  profiling_release(&op->profdata);
  ovk_free(op);
}

void cc_foreach_pending(connectorchild_t *cc, int (*pred)(oppending_t *op, void *arg), void *arg) {
  if (!cc || !pred) return;
  PendingMatch m{pred, arg};
  {
    kyt::MutexLock guard(cc->pending_messages_lock);
    pbuf_removebyfunc2(cc->pending_messages, pending_match, &m, PBUF_NOFREE, 1);
  }
  kyt::MutexLock guard(cc->pending_replies_lock);
  pbuf_removebyfunc2(cc->pending_replies, pending_match, &m, PBUF_NOFREE, 1);
}

void cc_remove_qe_from_pending(connectorchild_t *cc, QE *qe) {
  if (!cc || !qe) return;
  SameEntry m{cc, qe};
  cc_foreach_pending(cc, remove_if_same_entry, &m);
}

QE *connector_queue_extractqe(list_t *list, QE *qe) {
  if (!list || !qe) return nullptr;
  list_lock(list);
  void *got = list_extractbyfunc(
      list, [](void *item, void *arg) { return item == arg ? 1 : 0; }, qe);
  list_unlock(list);
  return static_cast<QE *>(got);
}

int connector_ccops_expired(connectorthread_t *ct) {
  if (!ct || !ct->cc) return 0;
  connectorchild_t *cc = ct->cc;
  ct_update2(ct, 0);
  const time_t now = ct->now.monotonic.tv_sec;
  if (now == ct->last_expire_check) return 0;
  ct->last_expire_check = now;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s enter\n", __func__, name_of(cc));
  std::vector<opsent_t *> expired;
  {
    kyt::MutexLock guard(cc->opssent_lock);
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
      auto os = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
      if (os && os->expires < now) expired.push_back(os);
    }
    for (opsent_t *os : expired) pbuf_remove2(cc->opssent, os, PBUF_NOFREE);
  }
  if (expired.empty()) return 0;
  connector_t *c = cc->connector;
  const int opsentexpires = connector_conf(c)->opsentexpires;
  std::vector<QE *> entries;
  for (opsent_t *os : expired) {
    if (!(os->flags & OPSENT_FLAG_LOGOUT)) {
      CC_LOG(cc, XLOG_DEBUG2,
             "%s: %s outstanding operation %d expired %ld seconds ago (no response received), "
             "will disconnect\n",
             __func__, name_of(cc), os->trn, static_cast<long>(now - os->expires));
      kyt::Vbuf text;
      text.append("disconnecting ");
      text.append(name_of(c));
      text.append(" due to missing response within ");
      text.append(std::to_string(opsentexpires));
      text.append(" seconds, is OPSENTEXPIRES set correctly?");
      periodic_entry(cc, XLOG_WARNING, text.get());
    }
    if (c->func_clear_trn) c->func_clear_trn(cc, os->trn);
    QE *qe = os->qepdu ? os->qepdu->qe : nullptr;
    if (qe && std::find(entries.begin(), entries.end(), qe) == entries.end()) {
      entries.push_back(qe);
    }
    opsent_free(os);
  }
  // Each entry once, and nothing of it left behind to be answered after it went back.
  for (QE *qe : entries) {
    forget_entry_ops(cc, qe);
    connector_clearcurrent(cc, qe);
    connector_retryqe(cc, qe);
  }
  return static_cast<int>(expired.size());
}

void cc_count_outstanding(connectorchild_t *cc, int *count) {
  if (!cc || cc_is_paused(cc)) return;
  std::vector<opsent_t *> dropped;
  bool logout = false;
  int left;
  {
    kyt::MutexLock guard(cc->opssent_lock);
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
      auto os = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
      if (os && (os->flags & (OPSENT_FLAG_LOGIN | OPSENT_FLAG_LOGOUT))) dropped.push_back(os);
    }
    for (opsent_t *os : dropped) {
      logout = logout || (os->flags & OPSENT_FLAG_LOGOUT);
      pbuf_remove2(cc->opssent, os, PBUF_NOFREE);
    }
    left = pbuf_size(cc->opssent);
  }
  for (opsent_t *os : dropped) {
    if (cc->connector && cc->connector->func_clear_trn) cc->connector->func_clear_trn(cc, os->trn);
    opsent_free(os);
  }
  if (logout) csm_handle_event(cc->csm, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr);
  if (left > 0) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s %d operations still remaining\n", __func__, name_of(cc), left);
    if (count) *count += left;
  }
}

void ct_send_qe(connectorthread_t *ct, QE *qe) {
  if (!ct || !ct->cc || !qe) return;
  connectorchild_t *cc = ct->cc;
  int event = CONNECTOR_EVENT_SEND;
  cc_swap_qe(cc, qe);
  const int code = connector_send(ct, qe, &event);
  // The entry was current only while its units were handed over: from here on its operations
  // carry it (the pointer is only compared).
  connector_clearcurrent(cc, qe);
  if (code != 0) {
    forget_entry_ops(cc, qe);
    connector_retry_or_terminate(cc, qe, DORV_SMSCOP_BEFORESEND, event, 0, code, nullptr);
    return;
  }
  kyt::MutexLock guard(cc->pending_messages_lock);
  const int queued = pbuf_size(cc->pending_messages);
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s ct->pending_messages %d => %d\n", __func__, name_of(cc),
         ct->pending_messages, queued);
  ct->pending_messages = queued;
  cc->nopssentsession++;
}

int connector_queue_message(connectorthread_t *ct, int *cont) {
  if (cont) *cont = 0;
  if (!ct || !ct->cc || !ct->cc->connector) return 0;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  ct_update2(ct, CT_UPDATE_ALL);
  bool may = true;
  if (ct->cc_flags & CC_FLAG_BOUNCE) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s Shouldn't send anything, instance is bouncing.\n", __func__,
           name_of(cc));
    may = false;
  } else if (ct->connector_flags[1] & CONNECTOR_FLAG2_FORCED_CLOSE) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s Shouldn't send anything, instance is forced closed.\n",
           __func__, name_of(cc));
    may = false;
  }
  if (may && !(cc_getproxyflags(cc) & PROXYCONFIG_RAW) &&
      ct->pending_messages + ct->opssent >= ct->opsmaxpending) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s maxpending reached (pending %d, sent %d, max %d)\n", __func__,
           name_of(cc), ct->pending_messages, ct->opssent, ct->opsmaxpending);
    may = false;
  }
  const bool bound = ct->state == OVKTHREADSTATE_BOUND;
  // Read as a number: -1 until a bind, which the context's enum copy cannot hold.
  const int bindtype = cc_getbindtype(cc);
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s proxy state %d flags 0x%02x bound? %s bind type %d\n", __func__,
         name_of(cc), ct->proxy_state, ct->cc_flags, bound ? "yes" : "no", bindtype);
  const bool unpartnered = ct->proxy_state == PROXY_FREE || ct->proxy_state == PROXY_CONNECTING;
  if (may) {
    const int maxpersession = connector_conf(c)->opsmaxpersession;
    if ((unpartnered && !bound) || (maxpersession > 0 && cc->nopssentsession >= maxpersession)) {
      may = false;
    } else if (ct->proxy_state == PROXY_CONNECTED && (cc_getproxyflags(cc) & 0x40)) {
      CC_LOG(cc, XLOG_DEBUG2, "%s: %s waiting for login reply, not sending anything more now\n",
             __func__, name_of(cc));
      may = false;
    }
  }
  if (may && unpartnered) {
    const bool held = ct->connector_flags[0] & CONNECTOR_FLAG_HOLD;
    if ((c->type == CONNECTOR_TYPE_OUTGOING && bindtype == BINDTYPE_RX) ||
        (c->type == CONNECTOR_TYPE_INCOMING && bindtype == BINDTYPE_TX) || held) {
      CC_LOG(cc, XLOG_DEBUG2, "%s: %s return %d at %d bindtype %d hold %d\n", __func__, name_of(cc),
             0, __LINE__, bindtype, held ? 1 : 0);
      may = false;
    }
  }
  QE *qe = may ? cc_swap_qe(cc, nullptr) : nullptr;
  if (!qe) {
    struct timeval hold;
    {
      kyt::MutexLock guard(c->reroutelock);
      hold = c->holduntil;
    }
    if (may && tv_compare(&hold, &ct->now.monotonic) > 0) {
      struct timeval left;
      tv_diff(&ct->now.monotonic, &hold, &left);
      CC_LOG(cc, XLOG_DEBUG2, "%s: %s Connector on hold for %ld.%06ld more seconds\n", __func__,
             name_of(cc), static_cast<long>(left.tv_sec), static_cast<long>(left.tv_usec));
      may = false;
    }
    // TODO(stand-in): mail-exchanger connectors take a domain session here (connector_usedomain).
    qe = ct_getqeorwait(
        ct, may ? CONNECTOR_TAKE_WAIT : CONNECTOR_TAKE_WAIT | CONNECTOR_TAKE_IDLE_ONLY, nullptr);
    if (!qe) return 0;
  }
  ct_send_qe(ct, qe);
  return 1;
}

}  // extern "C"
