#include "connector/connectorsend.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorconnect.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorlog.h"
#include "connector/connectormerge.h"
#include "connector/connectornext.h"
#include "connector/connectorplugin.h"
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectorresponse.h"
#include "connector/connectorsplit.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "connector/csm.h"
#include "connector/driver.h"
#include "connector/proxy.h"
#include "foundation/dns.h"
#include "foundation/io.h"
#include "foundation/mutex.h"
#include "foundation/periodic.h"
#include "foundation/strutil.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/throttling.h"

namespace {

using kyt::connector::name_of;

// The largest adaptive window.
constexpr int32_t kMaxWindow = 99;

// The write give-up of a connector without OPSENTEXPIRES: the I/O handle's own.
constexpr int kWriteGiveUpSecs = 30;

const char *yesno(bool b) { return b ? "yes" : "no"; }

time_t mono_now() { return get_timing_secs(nullptr); }

// The window never drops below one operation: a context not yet refreshed would otherwise queue
// every request for good.
int window_of(const connectorthread_t *ct) {
  return ct->opsmaxoutstanding > 0 ? ct->opsmaxoutstanding : 1;
}

// As the list's last holder left it (OpListLock), as a read under the lock would see it.
int opssent_size(connectorchild_t *cc) { return cc->nopssent.load(std::memory_order_acquire); }

// Takes every sent operation whose unit belongs to `qe` off the list, releasing its trn.
int remove_sent_of_entry(connectorchild_t *cc, QE *qe) {
  // Mostly the entry's last response took its last record: no search of the window then.
  if (qe_sent_records(qe) == 0) return 0;
  std::vector<opsent_t *> gone;
  {
    kyt::connector::OpListLock guard(cc, kyt::connector::OpList::sent);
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

// Units made by the splitter, released unless handed to the driver. Every send of the thread
// reuses one array (two allocations a message fewer); a send within a send (a driver that sends
// another entry) gets an array of its own.
struct SpareUnits {
  pbuf_t *array = nullptr;
  ~SpareUnits() { pbuf_free(array); }
};
thread_local SpareUnits spare_units;
struct Units {
  pbuf_t *array = take_array();
  ~Units() {
    // An array grown for a long message is let go rather than kept.
    if (spare_units.array || array->allocated > kKeptUnits) {
      pbuf_free(array);
      return;
    }
    pbuf_clear(array);
    spare_units.array = array;
  }
  // The driver owns the unit from its call on.
  void hand_over(int i) { array->ptr[i] = nullptr; }

 private:
  static constexpr int kKeptUnits = 16;
  static pbuf_t *take_array() {
    pbuf_t *a = spare_units.array;
    spare_units.array = nullptr;
    return a ? a : qepdu_array_create();
  }
};

// The entry whose units this thread is handing to the driver (under the entry's lock), and whether
// a written relay unit let it go meanwhile (it is then neither current nor the sender's).
struct UnderSend {
  QE *qe = nullptr;
  bool released = false;
  // A unit of it could not be written because the connection failed under it.
  bool connection_lost = false;
  // A reply written meanwhile found the connection gone: the session is closed once the entry's
  // lock is released and the entry is given back, since closing finishes what the instance holds.
  bool close_after = false;
};
thread_local UnderSend *under_send = nullptr;

// Does what op_after_unlock asked, after the entry's lock was released.
void act_after_unlock(connectorthread_t *ct, QE *qe, qe_op_after_unlock_t after) {
  if (after == QE_OP_FREE) {
    connector_queue_delete(ct ? ct->cc : nullptr, qe);
    qe_free(qe);
  } else if (after == QE_OP_AFTER_SEND && ct) {
    connector_after_send(ct, qe, DORV_SMSCOP_NONE, 0, nullptr, CONNECTOR_SEND_ACKED);
  }
}

qe_op_after_unlock_t take_after_unlock(QE *qe) {
  const qe_op_after_unlock_t after = qe->op_after_unlock;
  qe->op_after_unlock = QE_OP_NONE;
  return after;
}

// Takes the entry back out of the instance's current slot: true when it was still there. Only the
// session thread puts entries there, so the slot holds this entry or nothing.
bool take_back_current(connectorchild_t *cc, QE *qe) {
  QE *back = cc_swap_qe(cc, nullptr);
  if (back && back != qe) cc_swap_qe(cc, back);
  return back == qe;
}

// An entry's units went to the driver: the queued requests (as the list's last holder left
// them) and the session's count, which only the session's own thread keeps.
void count_sent(connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  const int queued = cc->npending_messages.load(std::memory_order_acquire);
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s ct->pending_messages %d => %d\n", "ct_send_qe", name_of(cc),
         ct->pending_messages, queued);
  ct->pending_messages = queued;
  cc->nopssentsession++;
}

// Sends the instance's current entry, whose slot reference the caller took; drops it.
void send_current(connectorthread_t *ct, QE *qe) {
  connectorchild_t *cc = ct->cc;
  int event = CONNECTOR_EVENT_SEND;
  kyt::StackVbuf<256> errtext;
  UnderSend sending{qe, false};
  under_send = &sending;
  const int code = connector_send(ct, qe, &event, errtext.get());
  under_send = nullptr;
  // Back from the slot, the entry is in flight (its operations carry it) or to be retried here.
  // Not there, it was let go by a relayed unit, finished by its last response, or taken by the
  // reader for the failure path, which alone decides about it then.
  const bool ours = take_back_current(cc, qe) || sending.released;
  if (!qe_is_finished(qe)) {
    if (!ours) {
      cc_forget_qe_ops(cc, qe);
    } else if (code != 0 && sending.connection_lost) {
      // The connection failed, not the entry: it goes back for the next session, as the entries
      // a failed connection held do, and this session sends no more (its reader may not have met
      // the end yet).
      CC_LOG(cc, XLOG_DEBUG, "%s: %s connection lost while sending qe %s, given back\n", __func__,
             name_of(cc), qe_id_s(qe));
      cc_forget_qe_ops(cc, qe);
      connector_log_qe(cc, static_cast<connector_event_t>(event), qe,
                       logdata_create2(0, code, errtext.len() > 0 ? errtext.c_str() : nullptr));
      retryornotbusy(qe, cc);
      cc_signalreader(cc);
    } else if (code != 0) {
      cc_forget_qe_ops(cc, qe);
      connector_retry_or_terminate(cc, qe, DORV_SMSCOP_BEFORESEND, event, 0, code,
                                   errtext.len() > 0 ? errtext.c_str() : nullptr);
    }
  }
  if (code == 0) count_sent(ct);
  qe_unref(qe);
  if (sending.close_after) connector_gentleclose(cc);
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

// An operation made ready for its write: its sent record listed (it expects a response) or its
// unit kept for after the write.
struct Prepared {
  oppending_t *op = nullptr;
  opsent_t *os = nullptr;
  qepdu_t *unit = nullptr;
  QE *qe = nullptr;
  int32_t flags = 0;
  // For the failure's log line: once the operation is listed, a response may end the entry.
  char qeid[QE_ID_SIZE] = "";
};

// Everything of connector_send_pending before the write.
void prepare_write(connectorthread_t *ct, oppending_t *op, Prepared *p) {
  connectorchild_t *cc = ct->cc;
  const int32_t flags = op->flags;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s writing %d bytes: operation=0x%02lx trn=%d flags=0x%02x\n",
         "connector_send_pending", name_of(cc), static_cast<int>(op->vbuf.len),
         static_cast<unsigned long>(op->operation), op->trn, flags);
  const time_t now = mono_now();
  if (flags & OPPENDING_FLAG_ACTIVITY) cc_setlastop(cc, now);
  p->op = op;
  p->flags = flags;
  p->unit = op->qepdu;
  op->qepdu = nullptr;
  p->qe = p->unit ? p->unit->qe : nullptr;
  if ((flags & OPPENDING_FLAG_UNIT) && p->qe) {
    xstrcopy(p->qeid, sizeof p->qeid, qe_id_s(p->qe));
  }
  if (!(flags & OPPENDING_FLAG_RESPONSE)) return;
  if (flags & OPPENDING_FLAG_UNIT) {
    // May sleep: queued requests and other threads queueing behind them wait meanwhile.
    throttle_control(connector_conf(cc->connector)->throttle, THROTTLETYPE_SEND,
                     name_of(cc->connector));
  }
  opsent_t *os =
      p->unit ? qepdu_sent_room(p->unit) : static_cast<opsent_t *>(ovk_calloc(1, sizeof(opsent_t)));
  os->flags = (flags & OPPENDING_FLAG_LOGIN)    ? OPSENT_FLAG_LOGIN
              : (flags & OPPENDING_FLAG_LOGOUT) ? OPSENT_FLAG_LOGOUT
                                                : 0;
  os->trn = op->trn;
  os->created = now;
  os->expires = now + connector_conf(cc->connector)->opsentexpires;
  os->operation = op->operation;
  os->qepdu = p->unit;
  if (p->qe)
    qe_ref(p->qe);  // the sent operation's: a finishing path may let the entry go meanwhile
  p->unit = nullptr;
  p->os = os;
  // Recorded before the write: the response may be read before the write returns.
  ct->opssent = cc_opssent_append(cc, os);
}

// Everything of connector_send_pending after the write (`written` as cc_write_whole's, `err` its
// errno); consumes the operation. 0, -1 or -2 as connector_send_pending.
int finish_write(connectorthread_t *ct, Prepared *p, int written, int err) {
  connectorchild_t *cc = ct->cc;
  int rc = 0;
  if (written != 0) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s sending qe `%s' failed, ret %d, errno %d\n",
           "connector_send_pending", name_of(cc), p->qeid, written, err);
    if (p->os) {
      int removed;
      {
        kyt::connector::OpListLock guard(cc, kyt::connector::OpList::sent);
        removed = pbuf_remove2(cc->opssent, p->os, PBUF_NOFREE);
        ct->opssent = pbuf_size(cc->opssent);
      }
      // A response may already have taken it (and freed it): only a record still listed is ours.
      if (removed) opsent_free(p->os);
    }
    if (under_send && p->qe && under_send->qe == p->qe) under_send->connection_lost = true;
    rc = written == -2 || err == EPIPE || err == EBADF ? -2 : -1;
  } else if ((p->flags & (OPPENDING_FLAG_RESPONSE | OPPENDING_FLAG_RAW)) == OPPENDING_FLAG_RAW &&
             p->qe) {
    // Relayed raw: the entry is done once its bytes went out, not before (a failed write leaves
    // it to the failed send's path). Whoever holds its lock frees it on release (qe_unlock).
    connector_clearcurrent(cc, p->qe);
    p->qe->op_after_unlock = QE_OP_FREE;
    if (under_send && under_send->qe == p->qe) under_send->released = true;
  }
  if (rc == 0 && (p->flags & OPPENDING_FLAG_UNIT)) {
    const int delay = connector_conf(cc->connector)->msgdelay;
    if (delay > 0) xpause(delay);
  }
  qepdu_free(p->unit);
  oppending_free(p->op);
  errno = err;
  return rc;
}

// The most entries one pass of the session loop sends.
constexpr int kPassMost = 64;

// The most bytes of queued operations gathered into one write.
constexpr size_t kGatherMax = 64 * 1024;

// Queued operations written together: those that pause nothing between them (a relayed raw unit,
// a send throttle or a message delay do) and are no larger than a gathered write.
bool gatherable(const connectorchild_t *cc, const oppending_t *op) {
  if (op->flags & OPPENDING_FLAG_RAW) return false;
  if (op->vbuf.len > kGatherMax) return false;
  if (!(op->flags & OPPENDING_FLAG_UNIT)) return true;
  const connectorconf_t *cf = connector_conf(cc->connector);
  return !cf->throttle && cf->msgdelay <= 0;
}

// A thread's spare lists of gathered operations, kept with their room: gathering on the message
// path allocates nothing once a few passes went by. Small ones only, a few per thread.
constexpr size_t kSpareRoomMost = 256;
thread_local std::vector<std::vector<Prepared>> spare_ops;

// Queued operations made ready and their bytes, waiting for their one write.
struct Gather {
  Gather() {
    if (spare_ops.empty()) return;
    ops.swap(spare_ops.back());
    spare_ops.pop_back();
  }
  ~Gather() {
    ops.clear();
    if (ops.capacity() > 0 && ops.capacity() <= kSpareRoomMost && spare_ops.size() < 4)
      spare_ops.push_back(std::move(ops));
  }
  Gather(const Gather &) = delete;
  Gather &operator=(const Gather &) = delete;
  std::vector<Prepared> ops;
  kyt::StackVbuf<8192> bytes;
  // Sent records of requests whose gathered write failed, left listed for whoever takes them off
  // first (the session's close, the sender of their entry, the end of the pass).
  std::vector<opsent_t *> failed;
};

// Writes what `g` gathered, in order, with one write. A write that fails leaves the session
// unusable (some of the bytes may have gone, the rest not): every gathered request stays listed as
// sent, to be given back with the others when the session closes, and nothing is reported as
// written. 0, or -2.
int flush_gather(connectorthread_t *ct, Gather *g) {
  if (g->ops.empty()) return 0;
  connectorchild_t *cc = ct->cc;
  const int written = cc_write_whole(cc, g->bytes.get());
  const int err = written != 0 ? errno : 0;
  if (written != 0) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s writing %d operations (%d bytes) failed, ret %d, errno %d\n",
           __func__, name_of(cc), static_cast<int>(g->ops.size()), g->bytes.len(), written, err);
  }
  for (Prepared &p : g->ops) {
    if (written == 0) {
      finish_write(ct, &p, 0, 0);
      continue;
    }
    if (under_send && p.qe && under_send->qe == p.qe) under_send->connection_lost = true;
    if (p.os) g->failed.push_back(p.os);
    qepdu_free(p.unit);
    oppending_free(p.op);
  }
  g->ops.clear();
  g->bytes.clear();
  errno = err;
  return written == 0 ? 0 : -2;
}

// The units of the entry the session thread is handing to the driver, gathered into one write
// (connector_send): open while its units are handed over, for that thread view only.
struct OpenGather {
  connectorthread_t *ct;
  Gather *g;
};
thread_local OpenGather open_gather{nullptr, nullptr};

Gather *gather_of(const connectorthread_t *ct) {
  return open_gather.ct == ct ? open_gather.g : nullptr;
}

// Opens the gather of one entry's units for a session thread's view; the previous one (none)
// again on leaving.
// A pass of the session loop that sends several entries joins their units into the pass's
// gather (connector_queue_message): one write for the pass.
class UnitGather {
 public:
  explicit UnitGather(connectorthread_t *ct) : saved_(open_gather) {
    if (ct && (ct->flags & CT_ROLE_WRITER) && open_gather.ct != ct) {
      open_gather = OpenGather{ct, &g_};
    }
  }
  ~UnitGather() { open_gather = saved_; }
  UnitGather(const UnitGather &) = delete;
  UnitGather &operator=(const UnitGather &) = delete;
  // Writes what was gathered, unless an outer gather holds it: 0, or -2 (see flush_gather).
  int flush(connectorthread_t *ct) { return open_gather.g == &g_ ? flush_gather(ct, &g_) : 0; }
  Gather *own() { return open_gather.g == &g_ ? &g_ : nullptr; }

 private:
  OpenGather saved_;
  Gather g_;
};

// Entries of a pass whose gathered write failed after they were handed over: each goes back for
// the next session, as one whose own write failed (see send_current), unless the session's close
// or its sender took its sent records first.
void give_back_failed(connectorchild_t *cc, Gather *g) {
  if (g->failed.empty()) return;
  std::vector<opsent_t *> ours;
  {
    kyt::connector::OpListLock guard(cc, kyt::connector::OpList::sent);
    for (opsent_t *os : g->failed) {
      if (pbuf_remove2(cc->opssent, os, PBUF_NOFREE)) ours.push_back(os);
    }
  }
  g->failed.clear();
  std::vector<QE *> entries;
  for (opsent_t *os : ours) {
    QE *qe = os->qepdu ? os->qepdu->qe : nullptr;
    if (qe && std::find(entries.begin(), entries.end(), qe) == entries.end()) {
      entries.push_back(qe);
    }
  }
  // The records taken hold the entries until their last touch.
  for (QE *qe : entries) {
    if (qe_is_finished(qe)) continue;
    CC_LOG(cc, XLOG_DEBUG, "%s: %s connection lost while sending qe %s, given back\n",
           "send_current", name_of(cc), qe_id_s(qe));
    cc_forget_qe_ops(cc, qe);
    connector_log_qe(cc, CONNECTOR_EVENT_SEND, qe, logdata_create2(0, 13, nullptr));
    retryornotbusy(qe, cc);
  }
  for (opsent_t *os : ours) opsent_free(os);
  if (!ours.empty()) cc_signalreader(cc);
}

}  // namespace

extern "C" {

int cc_write_whole(connectorchild_t *cc, const vbuf_t *bytes) {
  if (!cc) return -2;
  if (!bytes || bytes->len == 0) return 0;
  // A peer that stops reading holds the writer no longer than an operation may wait for its answer
  // on this connector, rather than the handle's own give-up, which no configuration shortens.
  const connectorconf_t *cf = cc->connector ? connector_conf(cc->connector) : nullptr;
  const int secs = cf && cf->opsentexpires > 0 ? cf->opsentexpires : kWriteGiveUpSecs;
  kyt::MutexLock guard(cc->writelock);
  FaxData *fb = fd_fb_get(cc->FD);
  if (!fb) return -2;
  deadline_t deadline;
  deadline_init_usecs(secs, 0, &deadline);
  const int len = static_cast<int>(bytes->len);
  const int rc = xbwritet(fb, bytes->ptr, len, &deadline) == len ? 0 : -1;
  fd_fb_release(fb);  // keeps errno: the caller reads why the write failed
  return rc;
}

int32_t cc_trninc(connectorchild_t *cc) {
  if (!cc) return 0;
  const connector_t *c = cc->connector;
  int32_t trn = cc->trn.load(std::memory_order_relaxed);
  int32_t next;
  do {
    if (c && c->driver && c->driver->trn_next) {
      next = c->driver->trn_next(c, trn);
    } else {
      // SMPP restarts at 1; the others too rather than running into negative numbers.
      next = trn >= INT32_MAX || trn < 0 ? 1 : trn + 1;
    }
  } while (!cc->trn.compare_exchange_weak(trn, next, std::memory_order_relaxed));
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
    kyt::connector::OpListLock guard(
        cc, request ? kyt::connector::OpList::messages : kyt::connector::OpList::replies);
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
    if (under_send && op->qepdu && op->qepdu->qe == under_send->qe) {
      under_send->connection_lost = true;
    }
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
    const int queued = cc->npending_messages.load(std::memory_order_acquire);
    if (queued > 0) {
      // A request never overtakes those queued before it.
      CC_LOG(cc, XLOG_DEBUG2, "%s: %s pending messages: %d\n", __func__, name_of(cc), queued);
      cc_add_pending(cc, op, CSM_EVENT_WINDOW_IS_FULL);
      return 0;
    }
  }
  Prepared ready;
  if (Gather *g = gather_of(ct)) {
    // Once a write of this send failed, the others are tried (and fail) as they come.
    const bool lost = (under_send && under_send->connection_lost) || !g->failed.empty();
    if (!lost && gatherable(cc, op) &&
        static_cast<size_t>(g->bytes.len()) + op->vbuf.len <= kGatherMax) {
      g->ops.emplace_back();
      prepare_write(ct, op, &g->ops.back());
      vbuf_appendbuf(g->bytes.get(), &op->vbuf);
      return 0;
    }
    // What was gathered goes first; without a connection this one fails as its write would.
    if (flush_gather(ct, g) != 0) {
      prepare_write(ct, op, &ready);
      return finish_write(ct, &ready, -2, EPIPE);
    }
  }
  prepare_write(ct, op, &ready);
  const int written = cc_write_whole(cc, &op->vbuf);
  return finish_write(ct, &ready, written, written != 0 ? errno : 0);
}

int connector_send_pendings(connectorthread_t *ct, pbuf_t *ops, int *close, int *activity,
                            int max) {
  // What is queued goes out in as few writes as it can, in its order: one while nothing pauses
  // between the operations.
  Gather g;
  int done = 0;
  bool wrote = false;
  const int n = pbuf_size(ops);
  // The units gathered before them were handed over first.
  int rc = gather_of(ct) ? flush_gather(ct, gather_of(ct)) : 0;
  while (rc == 0 && done < n) {
    auto op = static_cast<oppending_t *>(pbuf_getat(ops, done));
    done++;
    if (!op) continue;
    // Without a session it is refused by the single write's path.
    const bool gather = gatherable(ct->cc, op) &&
                        connector_state_bound_or_connected(ct->state = cc_getstate(ct->cc));
    if (!gather || static_cast<size_t>(g.bytes.len()) + op->vbuf.len > kGatherMax) {
      const size_t gathered = g.ops.size();
      rc = flush_gather(ct, &g);
      if (rc == 0 && gathered > 0) wrote = true;
    }
    if (rc < 0) {
      // Not written and no longer queued: it goes with the failed session.
      qepdu_free(op->qepdu);
      oppending_free(op);
      break;
    }
    if (gather) {
      g.ops.emplace_back();
      prepare_write(ct, op, &g.ops.back());
      vbuf_appendbuf(g.bytes.get(), &op->vbuf);
    } else {
      rc = connector_send_pending(ct, op, 0);
      if (rc < 0) break;
      wrote = true;
    }
    if (max >= 0) {
      if (max <= 1) break;
      max--;
    }
  }
  if (rc == 0 && !g.ops.empty()) {
    rc = flush_gather(ct, &g);
    if (rc == 0) wrote = true;
  }
  if (rc == -2) {
    if (close) *close = 1;
    csm_handle_event(ct->cc->csm, CSM_EVENT_READ_FATAL, nullptr);
  }
  if (wrote && activity) *activity = 1;
  pbuf_move(ops, -done);  // the array does not own them: the written ones just leave it
  return pbuf_size(ops);
}

int connector_send_replies(connectorthread_t *ct) {
  if (!ct || !ct->cc) return 0;
  connectorchild_t *cc = ct->cc;
  // Most calls find nothing: a reply queued after this look wakes the session, which looks again.
  if (cc->npending_replies.load(std::memory_order_acquire) == 0) {
    ct->pending_replies = 0;
    return 0;
  }
  int close = 0, activity = 0;
  {
    kyt::connector::OpListLock guard(cc, kyt::connector::OpList::replies);
    ct->pending_replies = pbuf_size(cc->pending_replies);
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s ct->pending_replies %d\n", __func__, name_of(cc),
           ct->pending_replies);
    if (ct->pending_replies > 0) {
      ct->pending_replies = connector_send_pendings(ct, cc->pending_replies, &close, &activity, -1);
    }
  }
  if (close) {
    if (under_send) {
      // Under the lock of the entry being sent, which closing would take again to finish it.
      under_send->connection_lost = true;
      under_send->close_after = true;
    } else {
      connector_gentleclose(cc);
    }
  }
  return activity;
}

void cc_write_replies(connectorchild_t *cc) {
  if (!cc) return;
  kyt::connector::OpListLock guard(cc, kyt::connector::OpList::replies);
  pbuf_t *ops = cc->pending_replies;
  int done = 0;
  for (const int n = pbuf_size(ops); done < n; done++) {
    auto op = static_cast<oppending_t *>(pbuf_getat(ops, done));
    if (!op) continue;
    if (op->qepdu || cc_write_whole(cc, &op->vbuf) != 0) break;
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s wrote reply 0x%02lx trn %d\n", __func__, name_of(cc),
           static_cast<unsigned long>(op->operation), op->trn);
    oppending_free(op);
  }
  pbuf_move(ops, -done);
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
  // Mostly nothing waits (the instance sends its own entries as it takes them): as for replies, a
  // request queued after this look wakes the session, which looks again. Units gathered before
  // still go out through the list's pass.
  if (cc->npending_messages.load(std::memory_order_acquire) == 0 && !gather_of(ct)) {
    ct->pending_messages = 0;
    return 0;
  }
  int close = 0, activity = 0;
  {
    kyt::connector::OpListLock guard(cc, kyt::connector::OpList::messages);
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
  // Counted before it can be seen listed: a search for the entry's records that finds none
  // counted has none to look for.
  if (QE *qe = op->qepdu ? op->qepdu->qe : nullptr; qe && !op->counted) {
    qe_count_sent_record(qe, 1);
    op->counted = 1;
  }
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s waiting for the opssent_lock at %p\n", __func__, name_of(cc),
         static_cast<void *>(cc->opssent_lock));
  kyt::connector::OpListLock guard(cc, kyt::connector::OpList::sent);
  if (pbuf_size(cc->opssent) == 0) {
    cc->opssent_trns_rising = true;
  } else if (op->trn <= cc->opssent_last_trn) {
    cc->opssent_trns_rising = false;  // until the list is empty again
  }
  cc->opssent_last_trn = op->trn;
  pbuf_append(cc->opssent, op);
  return pbuf_size(cc->opssent);
}

opsent_t *connector_queue_extractopsent(connectorchild_t *cc, int32_t trn, int timing) {
  if (!cc) return nullptr;
  // Taken out in one pass over the window, with no allocation unless a second operation carries
  // the number (it goes too, freed).
  struct Found {
    int32_t trn;
    opsent_t *first = nullptr;
    std::vector<opsent_t *> more;
  } found{trn, nullptr, {}};
  {
    kyt::connector::OpListLock guard(cc, kyt::connector::OpList::sent);
    if (cc->opssent_trns_rising) {
      // No number is listed twice: the search ends at the first match, which answers come in the
      // order of their operations mostly puts at the front. The window's records are each a
      // cache miss away.
      for (int i = 0, n = pbuf_size(cc->opssent); i < n; i++) {
        auto os = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
        if (!os || os->trn != trn) continue;
        pbuf_clearat(cc->opssent, i);
        pbuf_compress(cc->opssent);
        found.first = os;
        break;
      }
    } else {
      pbuf_removebyfunc2(
          cc->opssent,
          [](void *item, void *arg) {
            auto f = static_cast<Found *>(arg);
            auto os = static_cast<opsent_t *>(item);
            if (!os || os->trn != f->trn) return 0;
            if (f->first) {
              f->more.push_back(os);
            } else {
              f->first = os;
            }
            return 1;
          },
          &found, PBUF_NOFREE, 1);
    }
  }
  for (opsent_t *other : found.more) opsent_free(other);
  opsent_t *os = found.first;
  if (!os) return nullptr;
  // Off the list, it counts on its entry no more: finishing the entry on this response need not
  // search the window for it.
  if (os->counted) {
    qe_count_sent_record(os->qepdu ? os->qepdu->qe : nullptr, -1);
    os->counted = 0;
  }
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
  qepdu_t *unit = op->qepdu;
  QE *qe = unit ? unit->qe : nullptr;
  if (op->counted) qe_count_sent_record(qe, -1);
  profiling_release(&op->profdata);
  // A unit's record lives in the unit's block and goes with it.
  const bool in_unit = unit && op == qepdu_sent_room(unit);
  qepdu_free(unit);
  if (!in_unit) ovk_free(op);
  qe_unref(qe);
}

void cc_foreach_pending(connectorchild_t *cc, int (*pred)(oppending_t *op, void *arg), void *arg) {
  if (!cc || !pred) return;
  PendingMatch m{pred, arg};
  // An empty list is passed by without its lock: what a caller looks for was queued before the
  // call, and its count published when its lock was let go.
  if (cc->npending_messages.load(std::memory_order_acquire) > 0) {
    kyt::connector::OpListLock guard(cc, kyt::connector::OpList::messages);
    pbuf_removebyfunc2(cc->pending_messages, pending_match, &m, PBUF_NOFREE, 1);
  }
  if (cc->npending_replies.load(std::memory_order_acquire) == 0) return;
  kyt::connector::OpListLock guard(cc, kyt::connector::OpList::replies);
  pbuf_removebyfunc2(cc->pending_replies, pending_match, &m, PBUF_NOFREE, 1);
}

void cc_forget_qe_ops(connectorchild_t *cc, QE *qe) {
  cc_remove_qe_from_pending(cc, qe);
  remove_sent_of_entry(cc, qe);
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
    kyt::connector::OpListLock guard(cc, kyt::connector::OpList::sent);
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
      qe_ref(qe);  // outlives the operation's reference until the entry went back
      entries.push_back(qe);
      cc_remove_qe_from_pending(cc, qe);
    }
    opsent_free(os);
  }
  // Each entry once, and nothing of it left behind to be answered after it went back. An entry
  // finished meanwhile by another path is that path's.
  for (QE *qe : entries) {
    if (!qe_is_finished(qe)) {
      cc_forget_qe_ops(cc, qe);
      connector_clearcurrent(cc, qe);
      connector_retryqe(cc, qe);
    }
    qe_unref(qe);
  }
  return static_cast<int>(expired.size());
}

void cc_count_outstanding(connectorchild_t *cc, int *count) {
  if (!cc || cc_is_paused(cc)) return;
  std::vector<opsent_t *> dropped;
  bool logout = false;
  int left;
  {
    kyt::connector::OpListLock guard(cc, kyt::connector::OpList::sent);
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
  qe_ref(qe);  // the current slot's
  if (QE *old = cc_swap_qe(cc, qe); old && old != qe) connector_addqe(cc->connector, old);
  send_current(ct, qe);
}

int connector_send(connectorthread_t *ct, QE *qe, int *event, vbuf_t *errtext) {
  if (!ct || !ct->cc || !ct->cc->connector || !qe) return 13;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  int ignored = CONNECTOR_EVENT_SEND;
  if (!event) event = &ignored;
  CC_LOG(cc, XLOG_DEBUG, "connector_send: %s enter\n", qe_id_s(qe));
  if (const int rc = connector_plugin_before_send(cc, qe, errtext); rc != 0) {
    *event = CONNECTOR_EVENT_PLUGIN;
    return rc;
  }
  Units units;
  int code = connector_split(cc, units.array, qe, event);
  if (code != 0) return code;
  // The entry's units go out together, still under its lock.
  UnitGather together(ct);
  qe_lock(qe);
  // Under the lock: a response of an earlier try counts no more once the entry went back.
  qe->npdusacked = 0;
  qe->npdusnaked = 0;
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
  // The units handed over before a refused one go out all the same, as they would one by one.
  if (together.flush(ct) != 0 && code == 0) code = 13;
  // A refused unit leaves the entry to the failure path, whatever the units before it asked.
  const qe_op_after_unlock_t after = take_after_unlock(qe);
  mutex_unlock(qe->lock);
  if (code == 0) act_after_unlock(ct, qe, after);
  CC_LOG(cc, XLOG_DEBUG, "%s: %s exit ret=0x%02x\n", __func__, name_of(cc), code);
  return code;
}

void qe_lock(QE *qe) {
  if (qe) mutex_lock(qe->lock);
}

void qe_unlock(QE *qe, connectorthread_t *ct) {
  if (!qe) return;
  const qe_op_after_unlock_t after = take_after_unlock(qe);
  mutex_unlock(qe->lock);
  act_after_unlock(ct, qe, after);
}

// One entry of a pass (connector_queue_message): taken, waiting for it unless `follow`, and sent.
// A follow-up takes only what is due at once and stops where the session would stop anyway.
static int take_and_send(connectorthread_t *ct, int *cont, bool follow) {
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
  } else if (ct->proxy_state == PROXY_FREE && connector_closing_all()) {
    // Every window is to be answered before its session closes: none may grow meanwhile.
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s Shouldn't send anything, closing all connections.\n", __func__,
           name_of(cc));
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
  // Looked at last: a window full while nothing else holds the thread back is opened by responses
  // alone (connector_set_response_wake).
  bool window_full = false;
  if (may && !(cc_getproxyflags(cc) & PROXYCONFIG_RAW) &&
      ct->pending_messages + ct->opssent >= ct->opsmaxpending) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s maxpending reached (pending %d, sent %d, max %d)\n", __func__,
           name_of(cc), ct->pending_messages, ct->opssent, ct->opsmaxpending);
    may = false;
    window_full = true;
  }
  if (follow && (!may || ct->state != OVKTHREADSTATE_BOUND || ct_is_terminating(ct) ||
                 (ct->cc_flags & CC_FLAG_ABORT))) {
    return 0;
  }
  QE *qe = may ? cc_swap_qe(cc, nullptr) : nullptr;
  struct domaininfo_s *domain = nullptr;
  if (!qe) {
    const struct timeval hold = connector_holduntil(c);
    if (may && tv_compare(&hold, &ct->now.monotonic) > 0) {
      struct timeval left;
      tv_diff(&ct->now.monotonic, &hold, &left);
      CC_LOG(cc, XLOG_DEBUG2, "%s: %s Connector on hold for %ld.%06ld more seconds\n", __func__,
             name_of(cc), static_cast<long>(left.tv_sec), static_cast<long>(left.tv_usec));
      may = false;
    }
    if (follow && !may) return 0;
    const int how = follow ? 0
                    : may  ? CONNECTOR_TAKE_WAIT
                           : CONNECTOR_TAKE_WAIT | CONNECTOR_TAKE_IDLE_ONLY;
    if (!follow) connector_set_response_wake(cc, ct->opsmaxpending, window_full, may);
    qe = ct_getqeorwait(ct, how, &domain);
    if (!follow) connector_clear_response_wake(cc);
    if (!qe) {
      if (domain) dns_domainrelease(domain);
      return 0;
    }
  }
  // Current from here on: a domain that cannot be had fails it as the current entry.
  qe_ref(qe);  // the current slot's
  cc_swap_qe(cc, qe);
  if (connector_usedomain(ct, domain) != 0) {
    if (cont) *cont = 1;
    qe_unref(qe);
    return 0;
  }
  send_current(ct, qe);
  return 1;
}

int connector_queue_message(connectorthread_t *ct, int *cont) {
  // The entries due while the window has room go out in one pass, their requests in one write.
  UnitGather pass(ct);
  const int sent = take_and_send(ct, cont, false);
  for (int n = 1; sent == 1 && n < kPassMost && !(cont && *cont); n++) {
    Gather *g = pass.own();
    if (!g || !g->failed.empty() || take_and_send(ct, cont, true) == 0) break;
  }
  if (Gather *g = pass.own()) {
    pass.flush(ct);
    give_back_failed(ct->cc, g);
  }
  return sent;
}

cc_windowsize_t *cc_windowsize_init(connectorchild_t *cc, int flags) {
  if (!cc) return nullptr;
  mutex_lock(cc->threadlock);
  if (flags & CC_WINDOWSIZE_RESET) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s init\n", __func__, name_of(cc));
    if (!cc->wsinfo)
      cc->wsinfo = static_cast<cc_windowsize_t *>(ovk_malloc(sizeof(cc_windowsize_t)));
    *cc->wsinfo = cc_windowsize_t{};
    cc->wsinfo.load()->ws = 1;
    cc->wsinfo.load()->delta = 1;
  } else {
    ovk_free(cc->wsinfo);
    cc->wsinfo = nullptr;
  }
  cc_windowsize_t *ws = cc->wsinfo;
  if (!(flags & CC_WINDOWSIZE_KEEP_LOCKED)) mutex_unlock(cc->threadlock);
  return ws;
}

void ct_update_windowsize(connectorthread_t *ct, const opsent_t *op) {
  if (!ct || !ct->cc || !op || op->created == 0) return;
  connectorchild_t *cc = ct->cc;
  const bool automatic = connector_getflags(cc->connector, 1) & CONNECTOR_FLAG2_WINDOWSIZE_AUTO;
  // A fixed window (the usual case) keeps no record: nothing to lock for on every answer.
  if (!automatic && cc->wsinfo.load() == nullptr) return;
  kyt::MutexLock guard(cc->threadlock);
  if (!automatic) {
    ovk_free(cc->wsinfo);
    cc->wsinfo = nullptr;
    return;
  }
  if (!cc->wsinfo) {
    cc->wsinfo = static_cast<cc_windowsize_t *>(ovk_malloc(sizeof(cc_windowsize_t)));
    *cc->wsinfo = cc_windowsize_t{};
    cc->wsinfo.load()->ws = 1;
    cc->wsinfo.load()->delta = 1;
  }
  cc_windowsize_t *w = cc->wsinfo;
  const time_t now = ct->now.monotonic.tv_sec;
  const int32_t msecs = static_cast<int32_t>(ct->now.monotonic.tv_usec / 1000);
  if (w->start == 0) {
    w->start = now;
    w->start_msecs = msecs;
    w->nops = 0;
  }
  w->nops++;
  if (now - w->start <= 9) return;
  const int64_t tenths =
      (static_cast<int64_t>(now - w->start) * 1000 + msecs - w->start_msecs) / 100;
  // Whole responses per tenth first: the rate moves in steps of ten per second.
  const int32_t rate = static_cast<int32_t>(w->nops / tenths * 10);
  w->start = 0;
  w->ws = std::clamp(w->ws, 1, kMaxWindow);
  w->mps[w->ws] = rate;
  if (w->ws < 2) {
    w->delta = 1;
  } else {
    const int previous = std::clamp(w->ws - w->delta, 1, kMaxWindow);
    CC_LOG(cc, XLOG_DEBUG, "%s: %s ws %d gave avg %d new ws %d gave avg %d\n", __func__,
           name_of(cc), previous, w->mps[previous], w->ws, rate);
    if (rate < w->mps[previous]) w->delta = -w->delta;
  }
  w->usage[w->ws]++;
  w->ws += w->delta;
  if (w->ws > kMaxWindow) {
    w->ws = kMaxWindow;
    w->delta = 1;
  }
  if (w->ws > w->wsmax) {
    w->wsmax = w->ws;
    CC_LOG(cc, XLOG_INFO, "%s: %s new window size peak of %d\n", __func__, name_of(cc), w->wsmax);
    for (int size = 1; size < w->wsmax; size++) {
      CC_LOG(cc, XLOG_DEBUG, "%s: %s used window size %d: %d times\n", __func__, name_of(cc), size,
             w->usage[size]);
    }
  }
}

}  // extern "C"
