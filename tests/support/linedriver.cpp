#include "support/linedriver.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <kyt/memory.h>
#include "connector/connectoraddress.h"
#include "connector/connectorconnect.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorlog.h"
#include "connector/connectorreceive.h"
#include "connector/connectorresponse.h"
#include "connector/connectorroute.h"
#include "connector/connectorsend.h"
#include "connector/connectorsplit.h"
#include "connector/connectortext.h"
#include "connector/connectortype.h"
#include "connector/csm.h"
#include "connector/proxy.h"
#include "foundation/io.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/accesstype.h"
#include "policy/dlrtype.h"

namespace kyt::test {

using lineproto::Kind;
using lineproto::Line;

namespace {

// What the driver keeps per instance: its own transaction numbers (as UCP drivers do) with the
// kind of each unanswered request, and the start of a line still arriving.
struct Instance {
  int next_trn = 0;
  std::map<int, Kind> unanswered;
  std::string partial;
  bool discarding = false;  // the rest of an overlong line is being skipped
};

struct Record {
  uint64_t serial = 0;
  LineDriverOptions options;
  std::mutex lock;  // guards everything below
  LineDriverStats stats;
  std::vector<LineMessage> received;
  std::map<const connectorchild_t *, Instance> instances;
  int ids = 0;
};

std::mutex registry_lock;
std::map<const connector_t *, std::shared_ptr<Record>> &registry() {
  static auto *r = new std::map<const connector_t *, std::shared_ptr<Record>>();
  return *r;
}

// The record of the connector; a connector made at the address of a freed one does not inherit it.
std::shared_ptr<Record> find(const connector_t *c) {
  if (!c) return nullptr;
  std::lock_guard<std::mutex> g(registry_lock);
  auto it = registry().find(c);
  if (it == registry().end() || it->second->serial != c->serial) return nullptr;
  return it->second;
}

bool is_centre(const connector_t *c) { return c->type == CONNECTOR_TYPE_INCOMING; }

// REQUIRES: r.lock held.
int take_trn(Record &r, const connectorchild_t *cc) {
  Instance &in = r.instances[cc];
  for (int i = 0; i <= lineproto::kMaxTrn; i++) {
    const int trn = in.next_trn;
    in.next_trn = (in.next_trn + 1) % (lineproto::kMaxTrn + 1);
    if (!in.unanswered.count(trn)) return trn;
  }
  return -1;
}

// The line as an encoded operation through ct_add_pending: its result, or -1 when the line cannot
// be encoded. The unit (may be NULL) is consumed either way, as ct_add_pending consumes it.
int write_line(connectorthread_t *ct, Record &r, const Line &line, int flags, qepdu_t *pdu) {
  std::string bytes;
  if (!lineproto::encode(line, &bytes)) {
    qepdu_free(pdu);
    return -1;
  }
  oppending_t *op = oppending_create();
  kyt::append(&op->vbuf, bytes);
  op->flags = flags;
  op->trn = line.trn;
  op->operation = lineproto::index(line.kind);
  op->qepdu = pdu;
  const bool request = line.kind != Kind::kResp;
  if (request) {
    // Entered first: the answer may be read before ct_add_pending returns.
    std::lock_guard<std::mutex> g(r.lock);
    r.instances[ct->cc].unanswered[line.trn] = line.kind;
  }
  const int rc = ct_add_pending(ct, op);
  std::lock_guard<std::mutex> g(r.lock);
  if (rc == 0) {
    r.stats.written[lineproto::index(line.kind)]++;
  } else if (request) {
    r.instances[ct->cc].unanswered.erase(line.trn);
  }
  return rc;
}

// A request of ours: a fresh trn, then write_line.
int write_request(connectorthread_t *ct, Record &r, Line line, int flags, qepdu_t *pdu = nullptr) {
  {
    std::lock_guard<std::mutex> g(r.lock);
    line.trn = take_trn(r, ct->cc);
  }
  if (line.trn < 0) {
    qepdu_free(pdu);
    return -1;
  }
  return write_line(ct, r, line, flags, pdu);
}

void write_answer(connectorthread_t *ct, Record &r, int trn, int status, std::string id = "") {
  write_line(ct, r, lineproto::resp(trn, status, std::move(id)), OPPENDING_FLAG_ACTIVITY, nullptr);
}

// ---- Proxy sessions ----
//
// On an incoming connector with partners the centre forwards instead of deciding: the client's
// LOGIN becomes a login entry for the partners (answered when the first of them is), a SUBMIT goes
// through the receive path to a partner (answered when the partner's centre answers), and a
// LOGOUT or UNBIND is answered once the last partner has gone. On an outgoing partner a login
// entry goes out as a LOGIN with the client's user and password, and its answer goes back through
// the proxy layer.

// An answer written from another thread than the session's: queued for the session to write.
void answer_from_elsewhere(connectorchild_t *cc, int trn, int status, std::string id = "") {
  auto r = find(cc->connector);
  if (!r) return;
  connectorthread_t *ct = connectorthread_create(cc, 0);
  write_answer(ct, *r, trn, status, std::move(id));
  connectorthread_free(ct);
}

void proxy_login_answered(connectorchild_t *master, QE *qe, int trn) {
  const int status = qe ? qe_option_getint(qe, DORV_KEY_STATUS, 0) : 0;
  qe_free(qe);
  if (auto r = find(master->connector)) {
    std::lock_guard<std::mutex> g(r->lock);
    (status == 0 ? r->stats.logins_accepted : r->stats.logins_refused)++;
  }
  if (status == 0) {
    cc_setstate(master, OVKTHREADSTATE_BOUND);
  }
  answer_from_elsewhere(master, trn, status);
  // The answer waits for the master's thread to write it: a state machine lets it out once its
  // slave is bound (a refusal that ends the session is written as it stops).
  csm_handle_event(master->csm, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
}

void proxy_logout_answered(connectorchild_t *master, QE *qe, int trn) {
  qe_free(qe);
  answer_from_elsewhere(master, trn, 0);
  // The client asked to go and its last partner has gone: a state machine writes the answer as it
  // disconnects.
  csm_handle_event(master->csm, CSM_EVENT_GOT_UNBIND_REQUEST, nullptr);
}

// What a forwarded SUBMIT keeps to be answered: the client's trn and session. The entry owns it
// as its completion record.
struct Forwarded {
  qe_completion_record_t head;  // first
  int trn;
  connectorchild_t *master;
};

void release_forwarded(qe_completion_record_t *head) { ovk_free(head); }

// The partner's centre answered a forwarded SUBMIT (in the partner's reader).
void proxy_submit_answered(connectorchild_t *slave, QE *qe, int status) {
  qe_completion_record_t *head = qe->post_response.record;
  if (!head || head->release != release_forwarded) return;
  auto f = reinterpret_cast<Forwarded *>(head);
  connectorchild_t *master = connector_getmyproxycc(slave);
  answer_from_elsewhere(master ? master : f->master, f->trn, status,
                        status == 0 ? qe_id_s(qe) : "");
}

bool proxied(connectorchild_t *cc) { return cc_getproxystate(cc) != PROXY_FREE; }

// Centre of a proxy session: the client's LOGIN goes to the partners; a state machine then lets
// its slaves bind.
void forward_login(connectorchild_t *cc, Record &r, const Line &line) {
  QE *qe = connector_createqe(cc);
  qe_option_replaceint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_LOGIN);
  qe_option_replace(qe, DORV_KEY_USERNAME, line.user.c_str());
  qe_option_replace(qe, DORV_KEY_PASSWORD, line.password.c_str());
  connector_set_username(cc, line.user.c_str());
  cc_setbindtype(cc, BINDTYPE_TRX);
  proxy_login(cc, qe, line.trn, proxy_login_answered);
  if (!r.options.may_receive || r.options.may_receive(line.user)) {
    csm_handle_event(cc->csm, CSM_EVENT_CAN_RECEIVE, nullptr);
  }
  csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
}

uint64_t smscop_of(Kind k) {
  switch (k) {
    case Kind::kSubmit:
    case Kind::kDeliver:
      return DORV_SMSCOP_SEND;
    case Kind::kAlive:
      return DORV_SMSCOP_KEEPALIVE;
    default:
      return DORV_SMSCOP_NONE;
  }
}

// An answer of the peer to one of our requests.
void on_answer(connectorthread_t *ct, Record &r, const Line &line) {
  connectorchild_t *cc = ct->cc;
  Kind asked = Kind::kResp;  // not ours: the core logs the unknown trn
  {
    std::lock_guard<std::mutex> g(r.lock);
    Instance &in = r.instances[cc];
    auto it = in.unanswered.find(line.trn);
    if (it != in.unanswered.end()) {
      asked = it->second;
      in.unanswered.erase(it);
    }
    r.stats.last_status = line.status;
    r.stats.last_answered = asked;
  }
  if (asked == Kind::kLogin) {
    if (line.status == 0) {
      cc_setbindtype(cc, BINDTYPE_TRX);
      cc_setstate(cc, OVKTHREADSTATE_BOUND);
    }
    if (proxied(cc)) {
      // A refused forwarded login ends the partner's session (a state machine's through
      // STOP_PROXY); a refused password is fatal for the client's.
      if (line.status != 0 && !cc->csm) {
        cc_setreaderstate(cc, OVKTHREADSTATE_IDLE);
        cc_setidle(cc);
      }
      QE *answer = qe_create();
      qe_option_replaceint(answer, DORV_KEY_STATUS, line.status);
      proxy_login_reply(cc, answer, line.status == lineproto::kStatusLoginRefused);
      int status = line.status;
      if (status == 0) {
        csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_RESPONSE, &status);
      } else {
        csm_handle_event(cc->csm, CSM_EVENT_READ_FATAL, nullptr);
      }
    } else if (int status = line.status;
               !csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_RESPONSE, &status) && status != 0) {
      // A state machine decides by the answer; otherwise only the session thread may act on a
      // failure: the reader records it.
      connector_mark_fail(cc, nullptr, 0, CONNECTOR_EVENT_LOGIN, line.status);
    }
  }
  connector_handle_response(ct, line.trn, static_cast<int>(smscop_of(asked)), line.status,
                            line.id.empty() ? nullptr : line.id.c_str(), line.status, nullptr, 0);
  if (asked == Kind::kLogout || asked == Kind::kUnbind) {
    csm_handle_event(cc->csm, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr);
  }
  if (r.options.answered && (asked == Kind::kSubmit || asked == Kind::kDeliver)) {
    r.options.answered(cc, line);
  }
}

// Centre: the status of the LOGIN: 0 when it may log in (the instance's user then logged in),
// the connector's login decision where it has users, else the refusal status.
int accept_login(connectorchild_t *cc, Record &r, const Line &line) {
  bool ok = r.options.logins.empty();
  for (const auto &[user, password] : r.options.logins) {
    ok = ok || (user == line.user && password == line.password);
  }
  if (!ok) return r.options.refuse_status;
  connector_t *c = cc->connector;
  if (c->auh) {
    const int rc = accessuser_login(cc, line.user.c_str(), line.password.c_str());
    if (rc != 0) return rc;
  } else {
    connector_set_username(cc, line.user.c_str());
  }
  cc_setbindtype(cc, BINDTYPE_TRX);
  cc_setstate(cc, OVKTHREADSTATE_BOUND);
  return 0;
}

// A SUBMIT through the connector core's receive path, answered with its code and id.
void write_receipt(connectorthread_t *ct, Record &r, const Line &line) {
  connectorchild_t *cc = ct->cc;
  QE *qe = connector_createqe(cc);
  int rc = connector_setaddresses(cc, qe, line.from.c_str(), line.to.c_str(), nullptr);
  if (rc != 0) {
    qe_free(qe);
    write_answer(ct, r, line.trn, rc);
    return;
  }
  connector_formatmessage_in(cc, qe, line.text.data(), static_cast<int>(line.text.size()));
  const bool later = proxied(cc);
  if (later) {
    auto f = static_cast<Forwarded *>(ovk_calloc(1, sizeof(Forwarded)));
    f->head.release = release_forwarded;
    f->trn = line.trn;
    f->master = cc;
    qe->post_response = {proxy_submit_answered, &f->head};
  }
  qeid_t id{};
  rc = connector_handle_received(cc, qe, &id, nullptr);
  if (rc != 0 || !later) write_answer(ct, r, line.trn, rc, rc == 0 ? id.s : "");
}

// Client: the centre's delivery report goes to the delivery-report matching, as a real driver's
// receipt does; answered with 0 whatever came of it.
void on_receipt(connectorthread_t *ct, Record &r, const Line &line) {
  dlrinfo_t *info = dlrinfo_create();
  info->status = line.status;
  kyt::append(&info->keyword, line.id);
  dlr_extract_and_send(ct->cc, line.from.c_str(), line.to.c_str(), info, nullptr);
  write_answer(ct, r, line.trn, 0);
}

// A request of the peer; `line` may be sent by the peer's side.
void on_request(connectorthread_t *ct, Record &r, const Line &line) {
  connectorchild_t *cc = ct->cc;
  const bool centre = is_centre(cc->connector);
  const bool bound = cc_getstate(cc) == OVKTHREADSTATE_BOUND;
  switch (line.kind) {
    case Kind::kLogin: {
      if (centre && proxied(cc)) {
        forward_login(cc, r, line);
        return;
      }
      int status = accept_login(cc, r, line);
      {
        std::lock_guard<std::mutex> g(r.lock);
        (status == 0 ? r.stats.logins_accepted : r.stats.logins_refused)++;
      }
      if (status == 0) {
        // A state machine counts a client that may receive once it is bound.
        if (!r.options.may_receive || r.options.may_receive(line.user)) {
          csm_handle_event(cc->csm, CSM_EVENT_CAN_RECEIVE, nullptr);
        }
        csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
      }
      write_answer(ct, r, line.trn, status);
      csm_handle_event(cc->csm,
                       status == 0 ? CSM_EVENT_BIND_RESPONSE_SENT : CSM_EVENT_GOT_BIND_RESPONSE,
                       status == 0 ? nullptr : &status);
      return;
    }
    case Kind::kSubmit:
    case Kind::kDeliver: {
      if (centre && !bound) {
        write_answer(ct, r, line.trn, lineproto::kStatusNotLoggedIn);
        return;
      }
      if (r.options.receive_status != 0) {
        write_answer(ct, r, line.trn, r.options.receive_status);
        return;
      }
      if (centre && (r.options.receive || proxied(cc))) {
        write_receipt(ct, r, line);
        return;
      }
      LineMessage m;
      m.instance = cc->instance;
      m.to = line.to;
      m.from = line.from;
      m.text = line.text;
      {
        std::lock_guard<std::mutex> g(r.lock);
        if (centre) m.id = "k" + std::to_string(++r.ids);
        r.received.push_back(m);
      }
      write_answer(ct, r, line.trn, 0, m.id);
      return;
    }
    case Kind::kReceipt:
      on_receipt(ct, r, line);
      return;
    case Kind::kPoll:
      // Nothing is held for the client beyond what the queue sends by itself.
      write_answer(ct, r, line.trn, bound ? 0 : lineproto::kStatusNotLoggedIn);
      return;
    case Kind::kLogout:
    case Kind::kUnbind:
      if (centre && proxied(cc)) {
        proxy_logout(cc, nullptr, line.trn, proxy_logout_answered);
        return;
      }
      if (line.kind == Kind::kUnbind) break;
      write_answer(ct, r, line.trn, 0);
      // The reader ends the session once the answer is written.
      cc_setflags(cc, CC_FLAG_CLOSE_AFTER_REPLIES);
      return;
    case Kind::kAlive:
    default:
      write_answer(ct, r, line.trn, 0);
      return;
  }
  // UNBIND outside a proxy session.
  write_answer(ct, r, line.trn, 0);
  // After the answer is queued: the reader then waits for every pending reply, a state machine
  // writes them as it disconnects.
  cc->unbindreceived = 1;
  csm_handle_event(cc->csm, CSM_EVENT_GOT_UNBIND_REQUEST, nullptr);
}

void handle_line(connectorthread_t *ct, Record &r, std::string_view text) {
  const lineproto::Side peer =
      is_centre(ct->cc->connector) ? lineproto::Side::kClient : lineproto::Side::kCentre;
  Line line;
  const lineproto::Parse p = lineproto::parse(text, &line);
  const bool ok = p == lineproto::Parse::kOk && lineproto::may_send(peer, line.kind);
  {
    std::lock_guard<std::mutex> g(r.lock);
    if (ok) {
      r.stats.read[lineproto::index(line.kind)]++;
    } else {
      r.stats.protocol_errors++;
    }
  }
  if (!ok) {
    if (p != lineproto::Parse::kBad) {
      write_answer(ct, r, line.trn, lineproto::kStatusProtocolError);
    }
    return;
  }
  if (line.kind == Kind::kResp) {
    on_answer(ct, r, line);
  } else {
    on_request(ct, r, line);
  }
}

// ---- The slots ----

int slot_keepalive(connectorthread_t *ct) {
  auto r = find(ct->cc->connector);
  if (!r) return -1;
  return write_request(ct, *r, lineproto::request(Kind::kAlive, 0),
                       OPPENDING_FLAG_RESPONSE | OPPENDING_FLAG_ACTIVITY);
}

int slot_login(connectorthread_t *ct, QE *login) {
  connector_t *c = ct->cc->connector;
  auto r = find(c);
  if (!r || is_centre(c)) return -1;
  // A proxy slave under a state machine is handed its client's login: its credentials serve where
  // the connector has none.
  const char *user = connector_option_get(c, DORV_KEY_USERNAME);
  const char *password = connector_option_get(c, DORV_KEY_PASSWORD);
  if (login && !user) user = qe_option_get(login, DORV_KEY_USERNAME);
  if (login && !password) password = qe_option_get(login, DORV_KEY_PASSWORD);
  if (!user || !password) return -1;
  return write_request(ct, *r, lineproto::login(0, user, password),
                       OPPENDING_FLAG_RESPONSE | OPPENDING_FLAG_ACTIVITY | OPPENDING_FLAG_LOGIN);
}

int slot_logout(connectorthread_t *ct) {
  connector_t *c = ct->cc->connector;
  auto r = find(c);
  if (!r) return -1;
  if (cc_socket_closed(ct->cc, 1)) return -2;
  // The centre has no LOGOUT to send: it asks the client to end the session.
  const Kind kind = is_centre(c) ? Kind::kUnbind : Kind::kLogout;
  return write_request(ct, *r, lineproto::request(kind, 0),
                       OPPENDING_FLAG_RESPONSE | OPPENDING_FLAG_ACTIVITY | OPPENDING_FLAG_LOGOUT);
}

int slot_pollreceive(connectorthread_t *ct, void *) {
  connector_t *c = ct->cc->connector;
  auto r = find(c);
  if (!r || is_centre(c)) return -1;
  return write_request(ct, *r, lineproto::request(Kind::kPoll, 0),
                       OPPENDING_FLAG_RESPONSE | OPPENDING_FLAG_ACTIVITY);
}

int slot_readoperation(connectorthread_t *ct, const deadline_t *deadline) {
  connectorchild_t *cc = ct->cc;
  auto r = find(cc->connector);
  if (!r) return -1;
  // A line may arrive across several calls: its start is kept until the line feed comes.
  std::string line;
  bool skip = false;
  size_t have = 0;
  {
    std::lock_guard<std::mutex> g(r->lock);
    Instance &in = r->instances[cc];
    skip = in.discarding;
    have = in.partial.size();
  }
  if (skip) {
    const int rc = fd_skip_until(cc->FD, '\n', deadline);
    if (rc == -2) return -2;
    if (rc < 0) return -1;
    std::lock_guard<std::mutex> g(r->lock);
    r->instances[cc].discarding = false;
    return -1;
  }
  // Content and a carriage return before the line feed: kMaxLine - 1 bytes at most.
  const int room = static_cast<int>(lineproto::kMaxLine - 1 - have);
  kyt::Vbuf buf;
  const int rc = fd_read_until(cc->FD, buf.get(), '\n', room, deadline);
  {
    std::lock_guard<std::mutex> g(r->lock);
    Instance &in = r->instances[cc];
    if (rc >= 0) {
      line = std::move(in.partial);
      line.append(buf.view());
      in.partial.clear();
    } else if (rc == -1) {
      in.partial.append(buf.view());
      if (in.partial.size() >= lineproto::kMaxLine - 1) {
        in.partial.clear();
        in.discarding = true;
        r->stats.protocol_errors++;
      }
    }
  }
  if (rc < 0) return rc == -2 ? -2 : -1;
  handle_line(ct, *r, line);
  return 0;
}

// The unit is the driver's from the call on, whatever the result.
int slot_send(connectorthread_t *ct, qepdu_t *pdu) {
  connector_t *c = ct->cc->connector;
  auto r = find(c);
  if (!r || !pdu) {
    qepdu_free(pdu);
    return -1;
  }
  const std::string to(kyt::view(pdu->destaddr));
  const std::string from(kyt::view(pdu->sourceaddr));
  const std::string text(kyt::view(pdu->msg));
  Line line =
      is_centre(c) ? lineproto::deliver(0, to, from, text) : lineproto::submit(0, to, from, text);
  if (!is_centre(c) && pdu->qe &&
      qe_option_getint(pdu->qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL) == DORV_MSGTYPE_LOGIN) {
    const char *user = qe_option_get(pdu->qe, DORV_KEY_USERNAME);
    const char *password = qe_option_get(pdu->qe, DORV_KEY_PASSWORD);
    line = lineproto::login(0, user ? user : "", password ? password : "");
  }
  if (is_centre(c) && pdu->qe &&
      qe_option_getint(pdu->qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL) == DORV_MSGTYPE_DLR) {
    // A delivery report goes out as a RECEIPT of the id the client was given.
    const char *id = qe_option_get(pdu->qe, DORV_KEY_MESSAGEIDIN);
    if (!id || !*id) id = qe_option_get(pdu->qe, DORV_KEY_ORIGID);
    line = lineproto::receipt(0, to, from, id ? id : "",
                              qe_option_getint(pdu->qe, DORV_KEY_STATUS, DORV_STATUS_UNKNOWN));
  }
  // The address codes of the connector core: 8 destination, 9 source refused.
  std::string probe;
  if (!lineproto::encode(line, &probe)) {
    qepdu_free(pdu);
    return lineproto::encode(lineproto::submit(0, to, "x", ""), &probe) ? 9 : 8;
  }
  return write_request(ct, *r, std::move(line),
                       OPPENDING_FLAG_UNIT | OPPENDING_FLAG_RESPONSE | OPPENDING_FLAG_ACTIVITY,
                       pdu);
}

int slot_clear_trn(connectorchild_t *cc, int32_t trn) {
  auto r = find(cc->connector);
  if (!r) return -1;
  std::lock_guard<std::mutex> g(r->lock);
  r->instances[cc].unanswered.erase(trn);
  return 0;
}

void slot_trninfo_free(connectorchild_t *cc) {
  auto r = find(cc->connector);
  if (!r) return;
  std::lock_guard<std::mutex> g(r->lock);
  r->instances.erase(cc);
}

int slot_trninfo_init(connectorchild_t *cc) {
  connector_t *c = cc->connector;
  auto r = find(c);
  if (!r) return -1;
  const int first = connector_conf(c)->first_trn;
  std::lock_guard<std::mutex> g(r->lock);
  Instance fresh;
  fresh.next_trn = first >= 0 ? first % (lineproto::kMaxTrn + 1) : 0;
  r->instances[cc] = std::move(fresh);
  return 0;
}

int slot_update_id(connectorchild_t *cc, connector_t *, QE *) {
  auto r = find(cc->connector);
  if (!r) return -1;
  std::lock_guard<std::mutex> g(r->lock);
  r->stats.update_id_calls++;
  return 0;
}

int slot_update_retries(connectorchild_t *cc, int level, int command, int status) {
  auto r = find(cc->connector);
  if (!r) return -1;
  {
    std::lock_guard<std::mutex> g(r->lock);
    r->stats.update_retries_calls++;
  }
  if (r->options.update_retries) r->options.update_retries(cc, level, command, status);
  return 0;
}

}  // namespace

void linedriver_install(connector_t *c, LineDriverOptions options) {
  if (!c) return;
  auto r = std::make_shared<Record>();
  r->serial = c->serial;
  r->options = std::move(options);
  {
    std::lock_guard<std::mutex> g(registry_lock);
    registry()[c] = std::move(r);
  }
  c->func_keepalive = slot_keepalive;
  c->func_login = slot_login;
  c->func_logout = slot_logout;
  c->func_pollreceive = slot_pollreceive;
  c->func_readoperation = slot_readoperation;
  c->func_send = slot_send;
  c->func_clear_trn = slot_clear_trn;
  c->func_trninfo_free = slot_trninfo_free;
  c->func_trninfo_init = slot_trninfo_init;
  c->func_update_id = slot_update_id;
  c->func_update_retries = slot_update_retries;
}

void linedriver_uninstall(const connector_t *c) {
  // By address only: the connector may be freed already.
  std::lock_guard<std::mutex> g(registry_lock);
  registry().erase(c);
}

LineDriverStats linedriver_stats(const connector_t *c) {
  auto r = find(c);
  if (!r) return {};
  std::lock_guard<std::mutex> g(r->lock);
  return r->stats;
}

std::vector<LineMessage> linedriver_received(const connector_t *c) {
  auto r = find(c);
  if (!r) return {};
  std::lock_guard<std::mutex> g(r->lock);
  return r->received;
}

}  // namespace kyt::test
