// The SMPP session driver: slots, push path, reading and dispatch, responses, delayed answers
// (see smpp_session.h).
#include "smsc/smpp_session.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorconnect.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorlog.h"
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectorresponse.h"
#include "connector/connectorroute.h"
#include "connector/connectorsend.h"
#include "connector/connectorsplit.h"
#include "connector/connectortype.h"
#include "connector/csm.h"
#include "connector/proxy.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/storeutil.h"
#include "smsc/smpp_driver.h"
#include "smsc/smpp_raw.h"
#include "smsc/smpp_server.h"

using kyt::connector::name_of;

namespace {

// Proxy flags of an instance: its proxy is shutting down or disconnecting, and the raw relay.
constexpr int kProxyShuttingDown = PROXY_FLAG_LOGGEDOUT;
constexpr int kProxyDisconnecting = PROXY_FLAG_DISCONNECTING;
constexpr int kProxyRaw = PROXY_FLAG_RAW;

// The message-type bits of esm_class: a receipt on deliver_sm and data_sm. On submit_sm they name
// the ESME's own acknowledgements (0x08 delivery, 0x10 manual or user), which are messages like
// any other; no other type is defined there.
constexpr int kEsmReceiptBits = 0x3C;
constexpr int kEsmDeliveryAck = 0x08;
constexpr int kEsmUserAck = 0x10;

// Instance flag that refuses received submissions.
constexpr int kNoReceive = CC_FLAG_CSM_CLOSING;

// The longest a reader waits for a backlogged connector to drain before it looks at its session.
constexpr int kBacklogWaitMs = 100;
// How long a paused reader waits for its client's answers before it looks at the backlog again.
constexpr int kPausedPollMs = 10;

// command_status values the reader answers with.
constexpr int kStatusInvalidLength = 2;
constexpr int kStatusInvalidCommand = 3;
constexpr int kStatusNotBound = 4;
constexpr int kStatusLoginError = 3;
constexpr int kStatusInvalidEsmClass = 0x43;

connector_t *connector_of(const connectorchild_t *cc) { return cc ? cc->connector : nullptr; }

void row_to_db(void *arg, int incoming, int trn, int status, const char *op, const char *params) {
  connector_logpdu_db(static_cast<connectorchild_t *>(arg), incoming, trn, status, op, params);
}

bool is_bind(uint32_t id) {
  id &= ~SMPP_RESP;
  return id == SMPP_BIND_RECEIVER || id == SMPP_BIND_TRANSMITTER || id == SMPP_BIND_TRANSCEIVER;
}

// Receipt bits make a receipt only of what a message centre sends.
bool is_receipt(uint32_t id, int esm_class) {
  return (id == SMPP_DELIVER_SM || id == SMPP_DATA_SM) && esm_class > 0 &&
         (esm_class & kEsmReceiptBits);
}

// A submit_sm of a message type it cannot have.
bool bad_submit_type(uint32_t id, int esm_class) {
  if (id != SMPP_SUBMIT_SM || esm_class <= 0) return false;
  const int type = esm_class & kEsmReceiptBits;
  return type != 0 && type != kEsmDeliveryAck && type != kEsmUserAck;
}

bool carries_message(uint32_t id) {
  return id == SMPP_SUBMIT_SM || id == SMPP_DELIVER_SM || id == SMPP_REPLACE_SM ||
         id == SMPP_SUBMIT_MULTI || id == SMPP_DATA_SM;
}

// A view made only to answer from another thread: no role, no session state.
bool is_answering_view(const connectorthread_t *ct) {
  return (ct->flags & (CT_ROLE_READER | CT_ROLE_WRITER)) == 0 && ct->state == OVKTHREADSTATE_NULL;
}

// The answers a session's reader gives while it parses what one read brought: they go out
// together in one write once the buffer holds no whole PDU more, or before anything else the
// reader writes, so that the session's PDUs keep their order. One batch per reader thread, open
// while smpp_readop runs; a reader hands its answers to no other thread.
//
// The reader's store writes wait with its answers (kyt::store::Gathering, one unit per PDU): the
// answers go out only after the writes are, and an answer to a submission whose save failed then
// becomes the refusal the intake gives when queueing fails.
struct AnswerBatch {
  connectorchild_t *cc;
  vbuf_t *bytes;
  bool activity;
  int accepting_unit = -1;  // the unit whose next answer accepts a submission
  // The answers that accept a submission: where they are in `bytes`, and their units.
  struct Accepting {
    int at;
    int len;
    int unit;
  };
  std::vector<Accepting> *accepting;
};
thread_local AnswerBatch *open_batch = nullptr;
thread_local std::vector<AnswerBatch::Accepting> accepting_answers;

// The answers of the batch's refused units into refusals, once the gathering settled.
void refuse_answers(AnswerBatch *b) {
  std::vector<AnswerBatch::Accepting> &answers = *b->accepting;
  bool any = false;
  for (const AnswerBatch::Accepting &a : answers)
    any = any || kyt::store::Gathering::refused(a.unit);
  if (!any) {
    answers.clear();
    return;
  }
  connectorchild_t *cc = b->cc;
  kyt::Vbuf out;
  int from = 0;
  const char *bytes = b->bytes->ptr;
  for (const AnswerBatch::Accepting &a : answers) {
    if (!kyt::store::Gathering::refused(a.unit)) continue;
    out.append(std::string_view(bytes + from, static_cast<size_t>(a.at - from)));
    smpp_header_t h;
    smpp_parse_header(reinterpret_cast<const unsigned char *>(bytes + a.at), &h);
    h.command_status = smpp_refused_queueing_status();
    const int at = out.len();
    smpp_build_record(out.get(), &h, nullptr);
    CC_LOG(cc, XLOG_INFO, "%s: %s trn %d answered with status %d: its message was not queued\n",
           "smpp_readop", name_of(cc), h.trn, h.command_status);
    smpp_xpdudump(name_of(cc), h.command_id, out.data() + at, out.len() - at, 0);
    from = a.at + a.len;
  }
  out.append(std::string_view(bytes + from, b->bytes->len - static_cast<size_t>(from)));
  vbuf_truncateat(b->bytes, b->bytes->ptr);
  vbuf_append2(b->bytes, out.data(), out.len());
  answers.clear();
}

// Answers that carry no unit and change no session state: those a batch takes. Binds, unbinds,
// generic_nack (which ends the session) and everything of a proxied session go the usual way.
bool batchable(const connectorthread_t *ct, uint32_t id, int proxyflags) {
  if (!open_batch || open_batch->cc != ct->cc || !(ct->flags & CT_ROLE_READER)) return false;
  if (ct->proxy_state != PROXY_FREE || (proxyflags & kProxyRaw)) return false;
  switch (id) {
    case SMPP_SUBMIT_SM | SMPP_RESP:
    case SMPP_DELIVER_SM | SMPP_RESP:
    case SMPP_DATA_SM | SMPP_RESP:
    case SMPP_QUERY_SM | SMPP_RESP:
    case SMPP_CANCEL_SM | SMPP_RESP:
    case SMPP_REPLACE_SM | SMPP_RESP:
    case SMPP_ENQUIRE_LINK | SMPP_RESP:
      return true;
    default:
      return false;
  }
}

// Writes the open batch. Replies queued for the session thread before it (pending_replies) go
// first: the batch joins their list when there are any, else it is written here, holding the
// list's lock so that none can be written past it. 0, or -2 when the connection is lost.
int flush_answers(AnswerBatch *b) {
  if (!b) return 0;
  // What the answers tell of is written first.
  kyt::store::Gathering::settle();
  if (b->bytes->len == 0) return 0;
  refuse_answers(b);
  connectorchild_t *cc = b->cc;
  int rc = 0;
  if (!connector_state_bound_or_connected(cc_getstate(cc))) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s no session, %d bytes of answers dropped\n", __func__,
           name_of(cc), static_cast<int>(b->bytes->len));
  } else {
    if (b->activity) cc_setlastop(cc, get_timing_secs(nullptr));
    bool queued = false;
    {
      kyt::connector::OpListLock guard(cc, kyt::connector::OpList::replies);
      if (pbuf_size(cc->pending_replies) > 0) {
        oppending_t *op = oppending_create();
        vbuf_appendbuf(&op->vbuf, b->bytes);
        op->flags = b->activity ? OPPENDING_FLAG_ACTIVITY : 0;
        pbuf_append(cc->pending_replies, op);
        queued = true;
      } else if (cc_write_whole(cc, b->bytes) != 0) {
        const int err = errno;
        CC_LOG(cc, XLOG_DEBUG, "%s: %s writing %d bytes of answers failed, errno %d\n", __func__,
               name_of(cc), static_cast<int>(b->bytes->len), err);
        if (err == EPIPE || err == EBADF || err == ECONNRESET) rc = -2;
      }
    }
    if (queued) cc_wakeup(cc, CSM_EVENT_DATA_TO_SEND);
  }
  vbuf_truncateat(b->bytes, b->bytes->ptr);
  b->activity = false;
  return rc;
}

// The length of the whole PDU at the front of `bytes` (`held` of them), 0 while it is not whole,
// -1 when its length cannot be framed.
int whole_pdu(const char *bytes, int held) {
  if (held < SMPP_HEADER_SIZE) return 0;
  smpp_header_t h;
  smpp_parse_header(reinterpret_cast<const unsigned char *>(bytes), &h);
  if (h.datalen < 0 || static_cast<uint32_t>(h.datalen) > SMPP_MAX_DATALEN) return -1;
  const int len = h.datalen + SMPP_HEADER_SIZE;
  return len <= held ? len : 0;
}

// PDUs that leave the session as it is. Before any other (a bind, an unbind or its answer, a
// generic_nack) the answers given so far go out: the session may end with it.
bool keeps_session(uint32_t id) {
  switch (id & ~SMPP_RESP) {
    case SMPP_SUBMIT_SM:
    case SMPP_DELIVER_SM:
    case SMPP_DATA_SM:
    case SMPP_QUERY_SM:
    case SMPP_CANCEL_SM:
    case SMPP_REPLACE_SM:
    case SMPP_ENQUIRE_LINK:
      return true;
    default:
      return false;
  }
}

// The operations of the queue-entry's unit whose text must not be logged.
int unit_logflags(const qepdu_t *pdu) { return pdu ? (pdu->flags & 1) : 0; }

bool hexid(const connectorchild_t *cc) {
  return (connector_getflags(connector_of(cc), 0) & CONNECTOR_FLAG_HEXID) != 0;
}

// Answers a request later, from whichever thread completes it: the record names the session.
// REQUIRES: `cc` pinned (or NULL: the instance has gone).
void answer_later(connectorchild_t *cc, smpp_pd_t *pd, QE *qe, int status, bool from_dlr,
                  const char *caller) {
  if (!cc) {
    xlog(XLOG_DEBUG2, "%s: instance of trn %d has gone, ignoring reply for qe %s\n", caller,
         pd->trn, qe_id_s(qe));
    return;
  }
  if (cc_isidle(cc)) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s is idle, ignoring reply for qe %s\n", caller, name_of(cc),
           qe_id_s(qe));
    return;
  }
  if (cc_session_generation(cc) != pd->generation) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s session of trn %d has ended, ignoring reply for qe %s\n", caller,
           name_of(cc), pd->trn, qe_id_s(qe));
    return;
  }
  char buf[SMPP_BUILD_BUFSIZE];
  smpp_op_t resp;
  smpp_op_init(&resp, buf, sizeof buf);
  resp.header.command_id = static_cast<uint32_t>(pd->operation) | SMPP_RESP;
  resp.header.trn = pd->trn;
  connectorthread_t *ct = connectorthread_create(cc, 0);
  if (from_dlr) {
    const int reported = qe_option_getint(qe, DORV_KEY_STATUS, status);
    resp.header.command_status = reported == DORV_STATUS_UNKNOWN ? SMPP_ESME_RINVMSGID : 0;
    CC_LOG(cc, XLOG_DEBUG, "%s: %s trn %d operation 0x%02x status %d\n", caller, name_of(cc),
           pd->trn, static_cast<unsigned>(pd->operation), resp.header.command_status);
  } else {
    resp.header.command_status =
        status == 0 ? 0 : connector_proxied_error(cc, status, 255, nullptr);
    CC_LOG(cc, XLOG_DEBUG, "%s: %s qe %s operation 0x%02x trn %d status %d\n", caller, name_of(cc),
           qe_id_s(qe), static_cast<unsigned>(pd->operation), pd->trn, status);
    if (resp.header.command_status == 0) {
      smpp_add_message_id(ct, qe_id_i(qe), qe_id_s(qe), &resp);
    }
  }
  smpp_build_response(ct, &resp);
  connectorthread_free(ct);
  smpp_op_clear(&resp);
}

void release_pd(qe_completion_record_t *head) { ovk_free(head); }

// The delayed-answer record an entry carries, taken off it; NULL when it carries none.
smpp_pd_t *take_pd(QE *qe) {
  return smpp_pd_of(qe_completion_take(&qe->post_response, release_pd));
}

// Response steps: bind responses.
void handle_bind_response(connectorthread_t *ct, smpp_op_t *op) {
  connectorchild_t *cc = ct->cc;
  const int status = op->header.command_status;
  const bool proxied = ct->proxy_state != PROXY_FREE;
  if (status == 0) {
    smpp_bind(cc, op->header.command_id);
    const std::string systemid(kyt::view(op->system_id));
    if (!systemid.empty()) {
      kyt::MutexLock guard(cc->userlock);
      ovk_free(cc->systemid);
      cc->systemid = xstrdup(systemid.c_str());
    }
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc,
                  logdata_create2(LOGDATA_OK, 0, systemid.c_str()));
    cc->failedconnects = 0;
  } else if (proxied) {
    // Under the state machine there is no reader thread whose state could go idle (see
    // unbind_resp).
    if (!cc->csm) cc_setreaderstate(cc, OVKTHREADSTATE_IDLE);
    cc_setidle(cc);
  } else {
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, status);
  }
  if (proxied) {
    // The mirrored client learns the outcome. Its login entry (type 18) was consumed when the bind
    // was pushed, so there is none left on the instance to take back here.
    QE *answer = qe_create();
    qe_option_addint(answer, DORV_KEY_STATUS, status);
    proxy_login_reply(cc, answer, 0);
  }
  // Read by other threads (status reports, tests) without the reader's knowledge.
  kyt::connector::store_relaxed(cc->reason, status);
  int event_status = status;
  csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_RESPONSE, &event_status);
}

// The five response steps; `op` is a response (bit 31 set).
void handle_response(connectorthread_t *ct, smpp_op_t *op) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  const uint32_t id = op->header.command_id;
  int respstatus = op->header.command_status;
  int may_be_deleted = 0;
  if (is_bind(id)) {
    if (c->type == CONNECTOR_TYPE_INCOMING) {
      std::string ip;
      {
        kyt::MutexLock guard(cc->userlock);
        ip = cc->remoteip ? cc->remoteip : "";
      }
      CC_LOG(cc, XLOG_WARNING, "%s: %s Invalid bind response from IP %s.\n", __func__, name_of(cc),
             ip.c_str());
      connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, kStatusLoginError);
      return;
    }
    handle_bind_response(ct, op);
  } else if (id == (SMPP_SUBMIT_SM | SMPP_RESP) || id == (SMPP_DELIVER_SM | SMPP_RESP) ||
             id == (SMPP_DATA_SM | SMPP_RESP)) {
    if (ct->connector_flags[0] & CONNECTOR_FLAG_HEXID)
      smpp_hex_to_decimal(cc->nameno, &op->messageid);
  } else if (id == (SMPP_QUERY_SM | SMPP_RESP)) {
    respstatus = smpp_statustodorv(op->message_state);
  } else if (id == (SMPP_UNBIND | SMPP_RESP)) {
    // The answers to receipts the centre wrote ahead of this one go out on this connection, before
    // the abort shuts it: the next session must not carry them.
    cc_write_replies(cc);
    // Under the state machine the session thread reads: no reader thread would ever take the
    // state back to DEAD, and the instance would count as still reading at the exit.
    if (!cc->csm) cc_setreaderstate(cc, OVKTHREADSTATE_IDLE);
    cc_setstate(cc, OVKTHREADSTATE_CONNECTED);
    cc_setflags(cc, CC_FLAG_ABORT);
    csm_handle_event(cc->csm, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr);
    may_be_deleted = 1;
  }
  const char *smscid = op->messageid.len > 0 ? op->messageid.ptr : nullptr;
  connector_handle_response(ct, op->header.trn, static_cast<int>(id & ~SMPP_RESP),
                            op->header.command_status, smscid, respstatus, nullptr, may_be_deleted);
}

// An outgoing session that wrote its unbind counts as no longer bound on our side, but the centre
// may write receipts until it has read the unbind: those ahead of its answer are still taken.
bool awaits_unbind_resp(const connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  if (cc->connector->type != CONNECTOR_TYPE_OUTGOING || ct->state != OVKTHREADSTATE_CONNECTED) {
    return false;
  }
  kyt::MutexLock guard(cc->opssent_lock);
  for (int i = 0; i < pbuf_size(cc->opssent); i++) {
    auto op = static_cast<const opsent_t *>(pbuf_getat(cc->opssent, i));
    if (op && (op->flags & OPSENT_FLAG_LOGOUT)) return true;
  }
  return false;
}

// A request whose body did not decode still holds a place in the peer's window: it is answered
// with its own response, command length invalid, and the session reads on. A response that did
// not decode has nobody to answer.
int answer_undecoded(connectorthread_t *ct, const smpp_ctx_t *ctx, const smpp_header_t &header) {
  smpp_pdudump(ctx, &header, nullptr, 1);
  if (header.command_id & SMPP_RESP) return 0;
  CC_LOG(ct->cc, XLOG_WARNING, "%s: %s body of op 0x%08x trn %d does not decode, answering %d\n",
         __func__, name_of(ct->cc), header.command_id, header.trn, kStatusInvalidLength);
  char buf[SMPP_BUILD_BUFSIZE];
  smpp_op_t resp;
  smpp_op_init(&resp, buf, sizeof buf);
  resp.header.command_id = header.command_id | SMPP_RESP;
  resp.header.command_status = kStatusInvalidLength;
  resp.header.trn = header.trn;
  const int rc = smpp_build_response(ct, &resp);
  smpp_op_clear(&resp);
  return rc;
}

int push_simple(connectorthread_t *ct, uint32_t command_id) {
  smpp_build_arg_t arg;
  smpp_build_arg_init(&arg);
  const int rc = smpp_push_op(ct, command_id, nullptr, &arg);
  smpp_build_arg_destroy(&arg);
  return rc;
}

}  // namespace

extern "C" {

void smpp_ctx_of(connectorchild_t *cc, smpp_ctx_t *ctx) {
  memset(ctx, 0, sizeof *ctx);
  if (!cc) return;
  connector_t *c = cc->connector;
  ctx->connector = c ? c->name : "";
  ctx->nameno = name_of(cc);
  int version = smpp_get_interfaceversion(cc);
  if (version <= 0 && c) version = connector_conf(c)->interfaceversion;
  ctx->interfaceversion = version > 0 ? version : 34;
  ctx->fd = cc->FD;
  ctx->logpdu = connector_logpdu(cc);
  ctx->pdurow = row_to_db;
  ctx->pdurow_arg = cc;
}

smpp_pd_t *smpp_pd_create(connectorchild_t *cc, int operation, int trn) {
  auto pd = static_cast<smpp_pd_t *>(ovk_calloc(1, sizeof(smpp_pd_t)));
  pd->head.release = release_pd;
  pd->operation = operation;
  pd->trn = trn;
  pd->instance = cc_handle(cc);
  pd->generation = cc_session_generation(cc);
  return pd;
}

smpp_pd_t *smpp_pd_of(qe_completion_record_t *record) {
  return record && record->release == release_pd ? reinterpret_cast<smpp_pd_t *>(record) : nullptr;
}

void smpp_post_response(connectorchild_t *cc, QE *qe, int status) {
  if (!qe) return;
  smpp_pd_t *pd = take_pd(qe);
  if (!pd) return;
  // The instance that asked may have been retired, or freed with its connector, meanwhile.
  connectorchild_t *answering = cc_pin(pd->instance);
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s qe %s answered by %s\n", __func__, name_of(cc), qe_id_s(qe),
         answering ? name_of(answering) : "(gone)");
  if (!pd->instance) {
    answering = cc_pin(cc_handle(connector_getmyproxycc(cc)));
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s answering through proxy partner %s\n", __func__, name_of(cc),
           answering ? name_of(answering) : "(none)");
  }
  answer_later(answering, pd, qe, status, false, __func__);
  cc_unpin(answering);
  ovk_free(pd);
}

void smpp_post_dlr_response(connectorchild_t *, QE *qe, int status) {
  if (!qe) return;
  smpp_pd_t *pd = take_pd(qe);
  if (!pd) return;
  connectorchild_t *answering = cc_pin(pd->instance);
  answer_later(answering, pd, qe, status, true, __func__);
  cc_unpin(answering);
  ovk_free(pd);
}

void smpp_add_message_id(connectorthread_t *ct, int64_t id, const char *textid, smpp_op_t *resp) {
  if (!resp || (resp->header.command_id & ~SMPP_RESP) == SMPP_DELIVER_SM) return;
  if (ct && hexid(ct->cc)) {
    char hex[24];
    snprintf(hex, sizeof hex, "%" PRIX64, static_cast<uint64_t>(id));
    smpp_add_string(resp, SMPP_KEY_MESSAGEID, hex, -1);
  } else {
    smpp_add_string(resp, SMPP_KEY_MESSAGEID, textid ? textid : "", -1);
  }
}

void smpp_bind(connectorchild_t *cc, uint32_t command_id) {
  if (!cc) return;
  const uint32_t id = command_id & ~SMPP_RESP;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s in state %d\n", __func__, name_of(cc),
         static_cast<int>(cc_getstate(cc)));
  cc_setstate(cc, OVKTHREADSTATE_BOUND);
  const int bindtype = id == SMPP_BIND_TRANSMITTER ? BINDTYPE_TX
                       : id == SMPP_BIND_RECEIVER  ? BINDTYPE_RX
                                                   : BINDTYPE_TRX;
  cc_setbindtype(cc, bindtype);
  if (cc->csm) {
    if (bindtype != BINDTYPE_TX) csm_handle_event(cc->csm, CSM_EVENT_CAN_RECEIVE, nullptr);
  } else {
    // The bind's answer is pushed before the session counts as bound, and the session thread
    // that writes it may look for work in between: it found the session unbound and slept the
    // whole idle wait, which no entry queued for the client cuts short (a session that cannot
    // take entries is not idle for them). It looks again now.
    cc_wakeup(cc, CSM_EVENT_CAN_RECEIVE);
  }
  CC_LOG(cc, XLOG_DEBUG, "%s: %s now has bind type %d\n", __func__, name_of(cc), bindtype);
}

int smpp_can_receive(connectorthread_t *ct) {
  if (!ct || !ct->cc || !ct->cc->connector) return 0;
  const connector_t *c = ct->cc->connector;
  int ret;
  if (ct->state != OVKTHREADSTATE_BOUND && !awaits_unbind_resp(ct)) {
    ret = 0;
  } else if (c->type == CONNECTOR_TYPE_INCOMING) {
    ret = ct->bindtype != BINDTYPE_RX;
  } else {
    ret = ct->bindtype != BINDTYPE_TX;
  }
  if (ct->cc_flags & kNoReceive) ret = 0;
  CC_LOG(ct->cc, XLOG_DEBUG2, "%s: %s connector mode %d ct->bindtype %d flags 0x%02x => ret %d\n",
         __func__, name_of(ct->cc), connector_conf(c)->mode, ct->bindtype, ct->cc_flags, ret);
  return ret;
}

int smpp_build_response(connectorthread_t *ct, smpp_op_t *resp) {
  if (!ct || !ct->cc || !resp) return -1;
  smpp_ctx_t ctx;
  smpp_ctx_of(ct->cc, &ctx);
  char scratch[SMPP_BUILD_BUFSIZE];
  vbuf_t out;
  vbuf_initbuf(&out, scratch, sizeof scratch);
  // Encoding fills the body and datalen; the push writes header and body again itself.
  const int rc = smpp_op_encode(resp, &out, ctx.interfaceversion);
  vbuf_freeptr(&out);
  if (rc != 0) {
    CC_LOG(ct->cc, XLOG_ERROR, "%s: %s cannot encode response 0x%08x trn %d\n", __func__,
           name_of(ct->cc), resp->header.command_id, resp->header.trn);
    return -1;
  }
  smpp_pdudump(&ctx, &resp->header, resp, 0);
  return smpp_push_record(ct, &resp->header, &resp->data, nullptr);
}

int smpp_process(connectorthread_t *ct, smpp_op_t *op, vbuf_t *received) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  ct_update2(ct, CT_UPDATE_STATE);
  const smpp_header_t header = op->header;
  const int proxyflags = cc_getproxyflags(cc);
  CC_LOG(cc, XLOG_DEBUG,
         "%s: %s cmd=0x%08lx trn=%d status=%d proxy state %d proxyinfo flags 0x%02x\n", __func__,
         name_of(cc), static_cast<unsigned long>(header.command_id), header.trn,
         header.command_status, ct->proxy_state, proxyflags);
  smpp_ctx_t ctx;
  smpp_ctx_of(cc, &ctx);
  smpp_pdudump(&ctx, &header, op, 1);
  const bool response = (header.command_id & SMPP_RESP) != 0;
  if (!response && (proxyflags & (kProxyShuttingDown | kProxyDisconnecting))) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s proxy shutting down, skipping this\n", __func__, name_of(cc));
    return -1;
  }
  if (proxyflags & kProxyRaw) return smpp_process_raw(ct, op);
  if (response) {
    handle_response(ct, op);
    return 0;
  }

  char buf[SMPP_BUILD_BUFSIZE];
  smpp_op_t resp;
  smpp_op_init(&resp, buf, sizeof buf);
  resp.header.command_id = header.command_id | SMPP_RESP;
  resp.header.trn = header.trn;
  connectorresp_t r{0, nullptr, &resp};
  const int mask = smpp_conf(connector_conf(c))->esmclass_clearmask;
  if (mask != 0 && op->esm_class >= 0) op->esm_class &= ~mask;
  connectorchild_t *proxycc = connector_getmyproxycc(cc);
  const bool bound = ct->state == OVKTHREADSTATE_BOUND;
  bool answer = true;
  bool accepting = false;  // a submission's answer: its save may wait in the reader's gathering
  int status = 0;
  int event = 0;
  switch (header.command_id) {
    case SMPP_BIND_RECEIVER:
    case SMPP_BIND_TRANSMITTER:
    case SMPP_BIND_TRANSCEIVER:
      // Bound only once the response is queued (below): a receipt the session thread sends as
      // soon as it sees the session bound must not reach the client ahead of it.
      status = smpp_check_login(ct, op);
      smpp_build_login_respop(ct, &resp, status);
      if (status == 0) event = CSM_EVENT_BIND_RESPONSE_SENT;
      break;
    case SMPP_QUERY_SM:
      status = bound ? smpp_handle_query(ct, op, &resp) : kStatusNotBound;
      break;
    case SMPP_SUBMIT_SM:
    case SMPP_DELIVER_SM:
    case SMPP_DATA_SM:
      if (!smpp_can_receive(ct)) {
        status = kStatusNotBound;
      } else if (is_receipt(header.command_id, op->esm_class)) {
        smpp_handle_dlr(ct, op, &header, &r, proxycc);
        status = resp.header.command_status;
      } else if (bad_submit_type(header.command_id, op->esm_class)) {
        CC_LOG(cc, XLOG_DEBUG, "%s: %s submit_sm trn %d with esm_class 0x%02x refused\n", __func__,
               name_of(cc), header.trn, static_cast<unsigned>(op->esm_class));
        status = kStatusInvalidEsmClass;
      } else {
        status = smpp_receive_submission(ct, op, &r, proxycc);
        accepting = true;
      }
      break;
    case SMPP_ALERT_NOTIFICATION:
      answer = false;
      break;
    case SMPP_UNBIND:
      connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create2(LOGDATA_OK, 0, nullptr));
      event = CSM_EVENT_GOT_UNBIND_REQUEST;
      break;
    case SMPP_REPLACE_SM:
      status = bound ? smpp_handle_replace(ct, op, &resp) : kStatusNotBound;
      break;
    case SMPP_CANCEL_SM:
      status = bound ? smpp_handle_cancel(ct, op, &resp) : kStatusNotBound;
      break;
    case SMPP_ENQUIRE_LINK:
      status = bound ? 0 : kStatusNotBound;
      break;
    default:
      resp.header.command_id = SMPP_GENERIC_NACK;
      status = kStatusInvalidCommand;
      break;
  }
  if (received && resp.messageid.len > 0) {
    vbuf_init(received);
    vbuf_appendbuf(received, &resp.messageid);
  }
  int rc = 0;
  if (answer && !r.delayed) {
    resp.header.command_status = status;
    const bool batched = open_batch && open_batch->cc == cc;
    if (batched && accepting && status == 0) {
      open_batch->accepting_unit = kyt::store::Gathering::unit();
    }
    rc = smpp_build_response(ct, &resp);
    if (batched) open_batch->accepting_unit = -1;
  }
  smpp_server_answered();
  if (!bound && status != 0 && !is_bind(header.command_id)) smpp_refused_before_bind(ct);
  smpp_op_clear(&resp);
  if (event == CSM_EVENT_BIND_RESPONSE_SENT) smpp_login_accepted(cc, header.command_id);
  if (header.command_id == SMPP_UNBIND) cc->unbindreceived = header.trn;
  if (event) csm_handle_event(cc->csm, event, nullptr);
  return rc;
}

namespace {

// Handles what reading or decoding one PDU gave (`rc` as smpp_read_operation's).
int process_operation(connectorthread_t *ct, const smpp_ctx_t &ctx, smpp_op_t *op, int rc) {
  connectorchild_t *cc = ct->cc;
  if (rc == 0) {
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    kyt::StackVbuf<64> received;
    const int handled = smpp_process(ct, op, received.get());
    if (handled == 0 && profiling_enabled()) {
      kyt::StackVbuf<160> text;
      char head[48];
      snprintf(head, sizeof head, " (0x%08lx) on ",
               static_cast<unsigned long>(op->header.command_id));
      vbuf_append(text.get(), "incoming ");
      vbuf_append(text.get(), smpp_opname(op->header.command_id));
      vbuf_append(text.get(), head);
      vbuf_append(text.get(), name_of(cc));
      if (!received.empty()) {
        vbuf_append(text.get(), " with message ");
        vbuf_appendbuf(text.get(), received.get());
      }
      profiling_complete(&prof, text.get());
    }
    profiling_release(&prof);
    return 0;
  }
  if (rc == 2) {
    // The stream can no longer be framed: answer the header, then end the session once the
    // answer is written, reading nothing more from it.
    smpp_pdudump(&ctx, &op->header, nullptr, 1);
    smpp_header_t nack = op->header;
    nack.command_id = SMPP_GENERIC_NACK;
    nack.command_status = kStatusInvalidLength;
    nack.datalen = 0;
    smpp_pdudump(&ctx, &nack, nullptr, 0);
    vbuf_t empty;
    vbuf_init0(&empty);
    const int pushed = smpp_push_record(ct, &nack, &empty, nullptr);
    vbuf_freeptr(&empty);
    CC_LOG(cc, XLOG_WARNING, "%s: %s invalid command length, ending the session\n", __func__,
           name_of(cc));
    cc_setflags(cc, CC_FLAG_CLOSE_AFTER_REPLIES);
    return pushed;
  }
  if (rc == 3) return answer_undecoded(ct, &ctx, op->header);
  return rc;
}

// Handles one whole PDU of `len` bytes already read.
int process_bytes(connectorthread_t *ct, smpp_op_t *op, const char *pdu, int len) {
  smpp_ctx_t ctx;
  smpp_ctx_of(ct->cc, &ctx);
  const int rc = smpp_decode_operation(&ctx, op, reinterpret_cast<const unsigned char *>(pdu), len);
  return process_operation(ct, ctx, op, rc);
}

enum class Fill { kMore, kNothing, kNotHere };

// Reads what the socket holds into the reader's buffer, behind the bytes of the PDU begun there,
// without waiting: kMore when bytes came, kNothing when none were there, kNotHere when the PDU
// cannot be whole in the buffer or the read failed or met the end (left to the caller's reads).
Fill fill_buffer(FaxData *fb) {
  const int held = fb->n - fb->rinx;
  if (held >= SMPP_HEADER_SIZE) {
    smpp_header_t h;
    smpp_parse_header(reinterpret_cast<const unsigned char *>(fb->rbuf + fb->rinx), &h);
    if (h.datalen < 0 || h.datalen + SMPP_HEADER_SIZE > FAXDATA_BUFSIZE) return Fill::kNotHere;
  }
  if (fb->rinx > 0) {
    std::memmove(fb->rbuf, fb->rbuf + fb->rinx, static_cast<size_t>(held));
    fb->n = held;
    fb->rinx = 0;
  }
  const ssize_t got = recv(fb->fd, fb->rbuf + fb->n, FAXDATA_BUFSIZE - fb->n, MSG_DONTWAIT);
  if (got > 0) {
    fb->n += static_cast<int>(got);
    return Fill::kMore;
  }
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Fill::kNothing : Fill::kNotHere;
}

// The parked requests a session's client sent while it was paused are at most this many bytes:
// room for a client's window of submissions; past it the reader leaves the rest unread.
constexpr int kParkedMax = 64 * 1024;

// A paused session's reader still takes its client's answers (the deliver_sm_resp to receipts):
// left unread they hold the session's window shut and the receipts for it pile up in memory for
// as long as the pause lasts. The requests before them are parked, in arrival order, to be
// handled first when the session reads again. A PDU not yet whole, a full parking space, an
// encrypted session or a length that cannot be framed leave the rest unread. `op` is the
// caller's, cleared after each PDU. True when all that arrived was taken: the next bytes to come
// may be answers again.
bool take_paused_answers(connectorthread_t *ct, smpp_op_t *op) {
  connectorchild_t *cc = ct->cc;
  FaxData *fb = cc->FD;
  if (!fb || fb->ssl || fb->fd < 0) return false;
  std::string wire;
  for (;;) {
    // The reader's buffer first, then the socket. What arrived is read into the buffer, where
    // the normal read finds the bytes of a PDU not yet whole; a PDU too long for the buffer is
    // only peeked at in the socket until it is whole.
    const int held = fb->n - fb->rinx;
    const char *pdu = fb->rbuf + fb->rinx;
    int len = whole_pdu(pdu, held);
    if (len < 0) return false;
    if (len == 0) {
      const Fill fill = fill_buffer(fb);
      if (fill == Fill::kMore) continue;
      if (fill == Fill::kNothing) return held == 0;
      pdu = fb->rbuf + fb->rinx;  // moved to the buffer's front
    }
    int from_socket = 0;
    if (len == 0) {
      wire.assign(pdu, static_cast<size_t>(held));
      if (held < SMPP_HEADER_SIZE) {
        wire.resize(SMPP_HEADER_SIZE);
        const int want = SMPP_HEADER_SIZE - held;
        const ssize_t got = recv(fb->fd, wire.data() + held, want, MSG_PEEK | MSG_DONTWAIT);
        if (got != want) return held == 0 && got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      }
      smpp_header_t h;
      smpp_parse_header(reinterpret_cast<const unsigned char *>(wire.data()), &h);
      if (h.datalen < 0 || static_cast<uint32_t>(h.datalen) > SMPP_MAX_DATALEN) return false;
      len = h.datalen + SMPP_HEADER_SIZE;
      from_socket = len - held;
      wire.resize(static_cast<size_t>(len));
      if (recv(fb->fd, wire.data() + held, from_socket, MSG_PEEK | MSG_DONTWAIT) != from_socket) {
        return false;
      }
      pdu = wire.data();
    }
    smpp_header_t h;
    smpp_parse_header(reinterpret_cast<const unsigned char *>(pdu), &h);
    const uint32_t id = h.command_id;
    const bool answer = (id & SMPP_RESP) && id != SMPP_GENERIC_NACK && keeps_session(id);
    if (!answer && static_cast<int>(cc->parked.len) + len > kParkedMax) return false;
    if (from_socket > 0) {
      if (recv(fb->fd, wire.data() + held, from_socket, MSG_DONTWAIT) != from_socket) return false;
      fb->rinx = fb->n;
    } else {
      if (answer) wire.assign(pdu, static_cast<size_t>(len));
      fb->rinx += len;
    }
    if (answer) {
      process_bytes(ct, op, wire.data(), len);
      smpp_op_clear(op);
    } else {
      vbuf_append2(&cc->parked, from_socket > 0 ? wire.data() : pdu, len);
    }
  }
}

// take_paused_answers, offering the window room the answers free once, after them. Their store
// writes (the removal of each entry an answer finishes) wait together, as a run's do.
bool take_answers_while_paused(connectorthread_t *ct, smpp_op_t *op) {
  connector_hold_wakeups(ct->cc);
  bool all_taken = false;
  {
    kyt::store::Gathering gathering;
    all_taken = take_paused_answers(ct, op);
  }
  connector_release_wakeups();
  return all_taken;
}

// Handles the first parked request.
int process_parked(connectorthread_t *ct, smpp_op_t *op) {
  vbuf_t *parked = &ct->cc->parked;
  const int len = whole_pdu(parked->ptr, static_cast<int>(parked->len));
  if (len <= 0) {
    vbuf_truncatehead(parked, static_cast<int>(parked->len));
    return 0;
  }
  const std::string pdu(parked->ptr, static_cast<size_t>(len));
  vbuf_truncatehead(parked, len);
  return process_bytes(ct, op, pdu.data(), len);
}

}  // namespace

int smpp_read_and_process(connectorthread_t *ct, smpp_op_t *op, const deadline_t *deadline) {
  smpp_ctx_t ctx;
  smpp_ctx_of(ct->cc, &ctx);
  return process_operation(ct, ctx, op, smpp_read_operation(&ctx, op, deadline));
}

int smpp_readop(connectorthread_t *ct, const deadline_t *deadline) {
  if (smpp_bind_deadline_passed(ct)) return -1;
  // Where this client's messages go is backlogged, or what waits to be sent to it is: leave its
  // requests unread (as a read that timed out) until that drains.
  const bool pausable = ct->cc->connector->type == CONNECTOR_TYPE_INCOMING;
  char buf[SMPP_READ_BUFSIZE];
  smpp_op_t op;
  smpp_op_init(&op, buf, sizeof buf);
  const bool target = pausable && (ct->cc->csm ? connector_backlog_wait(ct->cc, 0) != 0
                                               : connector_backlogged_for(ct->cc) != 0);
  const bool own = pausable && connector_receipts_backlogged(ct) != 0;
  if ((target || own) && ct->cc->csm) {
    // The state machine's thread writes this client's receipts as well: it never waits here. Its
    // loop looks again a moment later, watching the socket meanwhile only while every byte that
    // came could be taken (else the requests left in it would wake the loop at once).
    const bool all_taken = take_answers_while_paused(ct, &op);
    // Held back for its own entries alone, with requests left unread in front of the rest: what
    // drains those entries are the client's answers, behind the requests, so the requests are
    // read (else the session would stay held for good).
    if (all_taken || target) {
      csm_read_again(ct->cc->csm, kPausedPollMs, all_taken ? 1 : 0);
      return -1;
    }
  } else if (target || own) {
    // While all that arrived could be taken, the reader waits for the client's next bytes (a
    // short wait: the drain is only looked for between waits); else for the drain itself.
    if (take_answers_while_paused(ct, &op)) {
      struct pollfd p = {ct->cc->FD->fd, POLLIN, 0};
      poll(&p, 1, kPausedPollMs);
      return -1;
    }
    // Held back for its own entries alone: the requests are read, as above.
    if (target && connector_backlog_wait(ct->cc, kBacklogWaitMs)) return -1;
  }
  // A reader (a thread of its own, or the state machine's session thread) parses every whole PDU
  // its buffer holds before it waits again, and answers them in one write.
  const bool batching = (ct->flags & CT_ROLE_READER) != 0;
  kyt::StackVbuf<SMPP_READ_BUFSIZE> bytes;
  AnswerBatch batch{ct->cc, bytes.get(), false, -1, &accepting_answers};
  std::optional<kyt::store::Gathering> gathering;
  if (batching) {
    open_batch = &batch;
    gathering.emplace();
    // The window room a run of answers frees, and the entries it queues (receipts, say), are
    // offered to the instances' threads at once after it, so that each takes them with one pass
    // instead of one wake-up per PDU.
    connector_hold_wakeups(ct->cc);
  }
  int rc;
  for (;;) {
    // Requests parked while the session was paused came before anything still to be read.
    const bool parked = ct->cc->parked.len > 0;
    kyt::store::Gathering::next_unit();
    rc = parked ? process_parked(ct, &op) : smpp_read_and_process(ct, &op, deadline);
    smpp_op_clear(&op);
    if (rc != 0 || !batching) break;
    // Parked requests are whole; of the reader's buffer only a whole PDU is read without a wait.
    const vbuf_t &parked_bytes = ct->cc->parked;
    const FaxData *fb = ct->cc->FD;
    const char *front = parked_bytes.len > 0 ? parked_bytes.ptr
                        : fb                 ? fb->rbuf + fb->rinx
                                             : nullptr;
    if (!front || (parked_bytes.len == 0 && whole_pdu(front, fb->n - fb->rinx) <= 0)) break;
    smpp_header_t h;
    smpp_parse_header(reinterpret_cast<const unsigned char *>(front), &h);
    const uint32_t next = h.command_id;
    // What ends or pauses the session is seen between PDUs as the reader's loop would see it.
    if (ct->cc->unbindreceived ||
        (cc_getflags(ct->cc) & (CC_FLAG_ABORT | CC_FLAG_TERMINATE | CC_FLAG_CLOSE_AFTER_REPLIES)) ||
        (pausable && (connector_backlogged_for(ct->cc) || connector_receipts_backlogged(ct)))) {
      break;
    }
    if (!keeps_session(next) && flush_answers(&batch) == -2) {
      rc = -2;
      break;
    }
  }
  // The entries the run queued are in their lists (or refused) before anyone is woken for them.
  kyt::store::Gathering::settle();
  open_batch = nullptr;
  if (batching) connector_release_wakeups();
  if (batching && flush_answers(&batch) == -2 && rc >= 0) rc = -2;
  batch.accepting->clear();
  return rc;
}

// ---- Push path ----

void smpp_build_record(vbuf_t *out, const smpp_header_t *header, const vbuf_t *body) {
  const int len = body ? static_cast<int>(body->len) : 0;
  smpp_build_header(out, header, len + SMPP_HEADER_SIZE);
  if (len > 0) vbuf_append2(out, body->ptr, len);
}

int smpp_push_record(connectorthread_t *ct, const smpp_header_t *header, const vbuf_t *body,
                     struct qepdu_s *pdu) {
  connectorchild_t *cc = ct->cc;
  const uint32_t id = header->command_id;
  const bool request = (id & SMPP_RESP) == 0;
  const int proxyflags = cc_getproxyflags(cc);
  if (ct->proxy_state != PROXY_FREE && request && id != SMPP_UNBIND &&
      (proxyflags & kProxyDisconnecting)) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s not pushing to a disconnecting proxy\n", __func__, name_of(cc));
    if (pdu && pdu->qe) pdu->qe->op_after_unlock = QE_OP_FREE;
    qepdu_free(pdu);
    return 0;
  }
  if (batchable(ct, id, proxyflags) && !pdu) {
    vbuf_t *out = open_batch->bytes;
    const int at = static_cast<int>(out->len);
    smpp_build_record(out, header, body);
    smpp_xpdudump(name_of(cc), id, out->ptr + at, static_cast<int>(out->len) - at, 0);
    if (open_batch->accepting_unit >= 0) {
      open_batch->accepting->push_back(
          {at, static_cast<int>(out->len) - at, open_batch->accepting_unit});
      open_batch->accepting_unit = -1;
    }
    // What a session is answered before its bind keeps it no longer.
    if (ct->state == OVKTHREADSTATE_BOUND) open_batch->activity = true;
    return 0;
  }
  // Anything else the reader writes goes after the answers it gave before.
  // (A connection lost meanwhile shows in the write below, or in the reader's next read.)
  if (open_batch && open_batch->cc == cc) flush_answers(open_batch);
  oppending_t *op = oppending_create();
  smpp_build_record(&op->vbuf, header, body);
  smpp_xpdudump(name_of(cc), id, op->vbuf.ptr, static_cast<int>(op->vbuf.len), 0);
  CC_LOG(cc, XLOG_DEBUG, "%s: %s cmdid=0x%02x len=%d\n", __func__, name_of(cc),
         static_cast<unsigned>(id), static_cast<int>(op->vbuf.len));
  if (is_answering_view(ct)) {
    const int rc = cc_write_whole(cc, &op->vbuf);
    qepdu_free(pdu);
    oppending_free(op);
    return rc;
  }
  op->trn = header->trn;
  op->operation = id;
  op->qepdu = pdu;
  int flags = 0;
  if (is_bind(id) && request) flags |= OPPENDING_FLAG_LOGIN;
  if (carries_message(id) && pdu) flags |= OPPENDING_FLAG_UNIT;
  if (id == SMPP_UNBIND) {
    flags |= OPPENDING_FLAG_LOGOUT;
  } else if (request || is_bind(id) || ct->state == OVKTHREADSTATE_BOUND) {
    // What a session is answered before its bind keeps it no longer.
    flags |= OPPENDING_FLAG_ACTIVITY;
  }
  if (proxyflags & kProxyRaw) {
    flags |= OPPENDING_FLAG_RAW;
  } else if (request) {
    flags |= OPPENDING_FLAG_RESPONSE;
  }
  op->flags = flags;
  return ct_add_pending(ct, op);
}

int smpp_push_op(connectorthread_t *ct, uint32_t command_id, smpp_build_op_t builder,
                 smpp_build_arg_t *arg) {
  arg->command_id = static_cast<int>(command_id);
  arg->op.header.command_id = command_id;
  if (builder) {
    const int rc = builder(ct, arg);
    if (rc != 0) {
      qepdu_free_ptr(&arg->qepdu);
      return rc;
    }
  }
  smpp_header_t header;
  header.command_id = command_id;
  header.command_status = 0;
  header.trn = cc_trninc(ct->cc);
  header.datalen = static_cast<int32_t>(arg->op.data.len);
  arg->op.header = header;
  smpp_ctx_t ctx;
  smpp_ctx_of(ct->cc, &ctx);
  smpp_pdudump2(&ctx, &header, &arg->op, 0, unit_logflags(arg->qepdu));
  qepdu_t *pdu = arg->qepdu;
  arg->qepdu = nullptr;
  return smpp_push_record(ct, &header, &arg->op.data, pdu);
}

int smpp_push_op_qepdu(connectorthread_t *ct, uint32_t command_id, smpp_build_op_t builder,
                       struct qepdu_s *pdu) {
  smpp_build_arg_t arg;
  smpp_build_arg_init(&arg);
  arg.qepdu = pdu;
  const int rc = smpp_push_op(ct, command_id, builder, &arg);
  smpp_build_arg_destroy(&arg);
  return rc;
}

int smpp_op_bind(connectorthread_t *ct, uint32_t command_id, const char *user,
                 const char *password) {
  smpp_build_arg_t arg;
  smpp_build_arg_init(&arg);
  arg.username = user;
  arg.password = password;
  const int rc = smpp_push_op(ct, command_id, smpp_build_bind, &arg);
  smpp_build_arg_destroy(&arg);
  return rc;
}

int smpp_op_unbind(connectorthread_t *ct) { return push_simple(ct, SMPP_UNBIND); }

int smpp_op_enquire_link(connectorthread_t *ct) { return push_simple(ct, SMPP_ENQUIRE_LINK); }

int smpp_keepalive(connectorthread_t *ct, void *) { return smpp_op_enquire_link(ct); }

int smpp_op_submit_and_deliver_sm(connectorthread_t *ct, struct qepdu_s *pdu, uint32_t command_id) {
  return smpp_push_op_qepdu(ct, command_id, smpp_build_submit, pdu);
}

int smpp_op_data_sm(connectorthread_t *ct, struct qepdu_s *pdu) {
  return smpp_push_op_qepdu(ct, SMPP_DATA_SM, smpp_build_data, pdu);
}

int smpp_op_cancel_sm(connectorthread_t *ct, struct qepdu_s *pdu) {
  return smpp_push_op_qepdu(ct, SMPP_CANCEL_SM, smpp_build_cancel, pdu);
}

int smpp_op_replace_sm(connectorthread_t *ct, struct qepdu_s *pdu) {
  return smpp_push_op_qepdu(ct, SMPP_REPLACE_SM, smpp_build_replace, pdu);
}

int smpp_op_query_sm(connectorthread_t *ct, struct qepdu_s *pdu) {
  return smpp_push_op_qepdu(ct, SMPP_QUERY_SM, smpp_build_query, pdu);
}

// ---- Slots ----

int smpp_login(connectorthread_t *ct, QE *qe) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  const connectorconf_t *cf = connector_conf(c);
  const bool proxied = ct->proxy_state != PROXY_FREE;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s qe %s proxy state %d\n", __func__, name_of(cc),
         qe ? qe_id_s(qe) : "(none)", ct->proxy_state);
  if (!proxied) qe = nullptr;
  if (qe && qe_option_get(qe, DORV_KEY_SMPP_PDU_HEADER)) {
    smpp_login_raw(ct, qe);
    return 0;
  }
  const char *user = connector_option_get(c, DORV_KEY_USERNAME);
  if ((!user || !*user) && qe) user = qe_option_get(qe, DORV_KEY_USERNAME);
  const char *password = connector_option_get(c, DORV_KEY_PASSWORD);
  if ((!password || !*password) && qe) password = qe_option_get(qe, DORV_KEY_PASSWORD);
  int mode = cf->mode;
  if (proxied) {
    connectorchild_t *client = connector_getmyproxycc(cc);
    if (client) mode = cc_getbindtype(client);
  }
  uint32_t command;
  if (mode == BINDTYPE_TX) {
    command = SMPP_BIND_TRANSMITTER;
  } else if (mode == BINDTYPE_RX) {
    command = SMPP_BIND_RECEIVER;
  } else {
    command = cf->interfaceversion >= 34 ? SMPP_BIND_TRANSCEIVER : SMPP_BIND_TRANSMITTER;
  }
  const int bindmode = command == SMPP_BIND_TRANSMITTER ? BINDTYPE_TX
                       : command == SMPP_BIND_RECEIVER  ? BINDTYPE_RX
                                                        : BINDTYPE_TRX;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s connector mode %d ct->bindtype %d => bindmode %d\n", __func__,
         name_of(cc), cf->mode, ct->bindtype, bindmode);
  return smpp_op_bind(ct, command, user, password);
}

int smpp_send(connectorthread_t *ct, struct qepdu_s *pdu) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  QE *qe = pdu ? pdu->qe : nullptr;
  if (!qe) {
    qepdu_free(pdu);
    return -1;
  }
  if (ct->proxy_state != PROXY_FREE && smpp_send_raw(ct, pdu, 1)) return 0;
  switch (qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL)) {
    case DORV_MSGTYPE_LOGIN:
      connector_clearcurrent(cc, qe);
      qe->op_after_unlock = QE_OP_FREE;
      qepdu_free(pdu);
      return 0;
    case DORV_MSGTYPE_DELETE:
      return smpp_op_cancel_sm(ct, pdu);
    case DORV_MSGTYPE_MODIFY:
      return smpp_op_replace_sm(ct, pdu);
    case DORV_MSGTYPE_QUERY:
      return smpp_op_query_sm(ct, pdu);
    default:
      break;
  }
  int smscop = qe_option_getint(qe, DORV_KEY_SMSCOP, connector_conf(c)->smscop);
  if (smpp_get_interfaceversion(cc) <= 33) {
    if (smscop == DORV_SMSCOP_SEND2) smscop = DORV_SMSCOP_SEND;
  } else if (qe_option_getint(qe, DORV_KEY_MESSAGEMODE, -1) == DORV_MESSAGEMODE_TRANSACTION) {
    smscop = DORV_SMSCOP_SEND2;
  }
  switch (smscop) {
    case DORV_SMSCOP_SEND:
      return smpp_op_submit_and_deliver_sm(
          ct, pdu, c->type == CONNECTOR_TYPE_INCOMING ? SMPP_DELIVER_SM : SMPP_SUBMIT_SM);
    case DORV_SMSCOP_SEND2:
      return smpp_op_data_sm(ct, pdu);
    case DORV_SMSCOP_DELETE:
      return smpp_op_cancel_sm(ct, pdu);
    case DORV_SMSCOP_REPLACE:
      return smpp_op_replace_sm(ct, pdu);
    case DORV_SMSCOP_QUERY:
      return smpp_op_query_sm(ct, pdu);
    default:
      CC_LOG(cc, XLOG_DEBUG, "%s: %s operation %d cannot be sent over SMPP\n", __func__,
             name_of(cc), smscop);
      qepdu_free(pdu);
      return -1;
  }
}

int smpp_logout(connectorthread_t *ct) {
  CC_LOG(ct->cc, XLOG_DEBUG, "%s: %s\n", __func__, name_of(ct->cc));
  const int rc = smpp_op_unbind(ct);
  connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, ct->cc,
                logdata_create2(LOGDATA_OK, rc, nullptr));
  return rc;
}

int smpp_update_id(connectorchild_t *cc, connector_t *target, QE *qe) {
  if (!cc || !qe) return 0;
  connector_t *in = cc->connector;
  const bool save = (connector_getflags(in, 1) & CONNECTOR_FLAG2_SAVE_SMSCIDS_IN) ||
                    (connector_getflags(target, 1) & CONNECTOR_FLAG2_SAVE_SMSCIDS);
  if (!save) return 0;
  if (connector_getflags(in, 0) & CONNECTOR_FLAG_HEXID) {
    char hex[24];
    snprintf(hex, sizeof hex, "%" PRIX64, static_cast<uint64_t>(qe_id_i(qe)));
    qe_option_add(qe, DORV_KEY_MESSAGEIDIN, hex);
  } else {
    qe_option_add(qe, DORV_KEY_MESSAGEIDIN, qe_id_s(qe));
  }
  return 0;
}

int smpp_update_retries(connectorchild_t *cc, int level, int command, int status) {
  if (!cc) return 0;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s level %d command %d status %d\n", __func__, name_of(cc), level,
         command, status);
  // The centre is busy, not refusing: try again soon rather than after the retry time.
  if (level != 0 && (status == SMPP_ESME_RMSGQFUL || status == 88)) {
    cc->retryflags |= 1;
    cc->holddelay.tv_sec = 1;
    cc->holddelay.tv_usec = 0;
  }
  return 0;
}

// ---- Ids ----

void smpp_hex_to_decimal(const char *nameno, vbuf_t *id) {
  if (!id || id->len == 0) return;
  const std::string_view text = kyt::view(id);
  const char *why = nullptr;
  if (text.size() > 32) {
    why = "it is too long";
  } else if (text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
    why = "it holds a character that is no hexadecimal digit";
  }
  if (why) {
    std::string shown;
    kyt::connector::append_escaped(shown, text.substr(0, 64));
    xlog(XLOG_CONNECTOR | XLOG_WARNING, "%s: %s message id `%s' cannot be hex-decoded: %s\n",
         __func__, nameno ? nameno : "", shown.c_str(), why);
    return;
  }
  unsigned __int128 value = 0;
  for (const char ch : text) {
    const int digit = ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  char digits[48];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  vbuf_init(id);
  while (n > 0) vbuf_appendbyte(id, digits[--n]);
}

}  // extern "C"
