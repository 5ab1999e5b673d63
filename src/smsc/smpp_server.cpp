// The server side of SMPP sessions: binds, query, cancel and replace of bound clients (see
// smpp_server.h).
#include "smsc/smpp_server.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector/connectoraddress.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorlog.h"
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectorqueuemgmt.h"
#include "connector/connectorreceive.h"
#include "connector/connectortype.h"
#include "connector/csm.h"
#include "connector/routelog.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/accesstype.h"
#include "policy/dlrtype.h"
#include "smsc/smpp_build.h"
#include "smsc/smpp_session.h"

using kyt::connector::name_of;

namespace {

int32_t flags0(const connectorthread_t *ct) { return ct->connector_flags[0]; }
int32_t flags1(const connectorthread_t *ct) { return ct->connector_flags[1]; }

bool session_bound(const connectorthread_t *ct) { return ct->state == OVKTHREADSTATE_BOUND; }

// Whether the session may act on a message: its own, or anyone's with the permission.
bool may_touch(connectorchild_t *cc, const access_owner_t &o, int perm) {
  return access_may_touch(cc, &o, perm) != 0;
}

// A message id as the session's clients are given them: hexadecimal on a HEXID connector, else
// decimal; 0 for anything that is not wholly such a number.
int64_t parse_message_id(const connectorthread_t *ct, const vbuf_t &text) {
  if (text.len == 0 || text.len > 20) return 0;
  const kyt::Vbuf id(kyt::view(text));
  const int base = (flags0(ct) & CONNECTOR_FLAG_HEXID) ? 16 : 10;
  for (const char *p = id.c_str(); *p; p++) {
    const auto ch = static_cast<unsigned char>(*p);
    if (base == 16 ? !std::isxdigit(ch) : !std::isdigit(ch)) return 0;
  }
  errno = 0;
  const unsigned long long v = std::strtoull(id.c_str(), nullptr, base);
  if (errno != 0 || v > INT64_MAX) return 0;
  return static_cast<int64_t>(v);
}

void log_delete(connectorchild_t *cc, int ok, int code, const char *text) {
  connector_log(XLOG_INFO, CONNECTOR_EVENT_DELETE, cc,
                logdata_create2((ok ? LOGDATA_OK : 0) | LOGDATA_DELETE, code, text));
}

// The messages still queued here that the last cancel_sm of this reader found: deleted once its
// answer is on its way (smpp_server_answered), so that the client hears the answer before their
// reports.
thread_local pbuf_t *deleted_after_answer = nullptr;

constexpr int kBindSeconds = 30;
constexpr int kRefusalsBeforeBind = 3;
std::atomic<int> bind_seconds{kBindSeconds};

// What the reading thread knows of the unbound session it reads: since when, and how many of its
// requests were refused. A thread that reads one connection after another (the state machine's)
// starts afresh with each.
struct Unbound {
  const connectorchild_t *cc = nullptr;
  uint32_t generation = 0;
  // Milliseconds, not the coarse seconds: a deadline of whole seconds counted from a truncated
  // start would end up to a second early.
  int64_t since_ms = 0;  // monotonic
  int refused = 0;
};
thread_local Unbound unbound;

Unbound &unbound_of(connectorchild_t *cc) {
  const uint32_t generation = cc_session_generation(cc);
  if (unbound.cc != cc || unbound.generation != generation) {
    unbound = Unbound{cc, generation, get_timing_ms(), 0};
  }
  return unbound;
}

}  // namespace

extern "C" {

int smpp_check_login(connectorthread_t *ct, smpp_op_t *op) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  const bool has_users = std::atomic_ref<struct accessuserholder_s *>(c->auh).load(
                             std::memory_order_acquire) != nullptr;
  // Without users a session starts bound, yet its client still binds once to learn its bind
  // type: only a second bind is one too many.
  const bool first_without_users = !has_users && ct->bindtype <= BINDTYPE_INVALID;
  if (session_bound(ct) && !first_without_users) return SMPP_ESME_RALYBND;
  const int version = hex2dec(op->interface_version);
  smpp_set_interfaceversion(cc, version);
  CC_LOG(cc, XLOG_DEBUG, "%s: %s bind version %d\n", __func__, name_of(cc), version);
  const connectorconf_t *cf = connector_conf(c);
  if ((flags1(ct) & CONNECTOR_FLAG2_INTERFACEVERSION_GIVEN) && cf->interfaceversion < version) {
    CC_LOG(cc, XLOG_INFO,
           "%s: %s client connected with interfaceversion %d, maximum %d is allowed\n", __func__,
           name_of(cc), version, cf->interfaceversion);
    return SMPP_ESME_RBINDFAIL;
  }
  if (has_users) {
    const kyt::Vbuf user(kyt::view(op->system_id));
    const kyt::Vbuf password(kyt::view(op->password));
    // Bound only once the response is on its way (smpp_login_accepted).
    if (accessuser_login2(cc, user.c_str(), password.c_str(), nullptr, ACCESS_LOGIN_UNBOUND,
                          nullptr) != 0) {
      // The session goes idle once the refusal is written: idle at once, it could close before
      // the answer queued behind it went out.
      cc_setflags(cc, CC_FLAG_CLOSE_AFTER_REPLIES);
      return SMPP_ESME_RINVPASWD;
    }
  }
  return SMPP_ESME_ROK;
}

int smpp_bind_deadline_passed(connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  if (cc->connector->type != CONNECTOR_TYPE_INCOMING || session_bound(ct)) return 0;
  const int seconds = bind_seconds.load(std::memory_order_relaxed);
  if (get_timing_ms() - unbound_of(cc).since_ms < int64_t{seconds} * 1000) return 0;
  CC_LOG(cc, XLOG_INFO, "%s: %s not bound within %d seconds, closing\n", __func__, name_of(cc),
         seconds);
  cc_setflags(cc, CC_FLAG_CLOSE_AFTER_REPLIES);
  return 1;
}

void smpp_refused_before_bind(connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  const int refused = ++unbound_of(cc).refused;
  if (refused < kRefusalsBeforeBind) return;
  CC_LOG(cc, XLOG_INFO, "%s: %s %d requests refused before a bind, closing\n", __func__,
         name_of(cc), refused);
  cc_setflags(cc, CC_FLAG_CLOSE_AFTER_REPLIES);
}

void smpp_server_set_bind_deadline(int seconds) {
  bind_seconds.store(seconds > 0 ? seconds : kBindSeconds, std::memory_order_relaxed);
}

void smpp_login_accepted(connectorchild_t *cc, uint32_t command_id) {
  smpp_bind(cc, command_id);
  csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
}

int smpp_do_login(connectorthread_t *ct, smpp_op_t *op) {
  const int status = smpp_check_login(ct, op);
  if (status == SMPP_ESME_ROK) smpp_login_accepted(ct->cc, op->header.command_id);
  return status;
}

void smpp_build_login_respop(connectorthread_t *ct, smpp_op_t *respop, int status) {
  connectorchild_t *cc = ct->cc;
  respop->header.command_status = status;
  if (status != SMPP_ESME_ROK) return;
  // SYSTEM_ID of an incoming connector and USERNAME share the option.
  int len = 0;
  const char *id = connector_option_get2(cc->connector, DORV_KEY_USERNAME, &len);
  if (id && len > 0) smpp_add_string(respop, SMPP_KEY_SYSTEMID, id, len);
  respop->sc_interface_version = smpp_get_interfaceversion(cc) > 33 ? 0x34 : 0x33;
}

int smpp_handle_login(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *respop) {
  const int status = smpp_do_login(ct, op);
  smpp_build_login_respop(ct, respop, status);
  return status;
}

int smpp_handle_query(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *respop) {
  connectorchild_t *cc = ct->cc;
  if (!session_bound(ct)) return SMPP_ESME_RINVBNDSTS;
  const int64_t id = parse_message_id(ct, op->messageid);
  CC_LOG(cc, XLOG_DEBUG, "%s: %s smscid=%ld\n", __func__, name_of(cc), static_cast<long>(id));
  if (id <= 0) return SMPP_ESME_RINVMSGID;
  const std::string key = std::to_string(id);
  int status = DORV_STATUS_UNKNOWN;
  if (routelogentry_t *e = routelog_find(key.c_str())) {
    const access_owner_t anyone{dorv_oh_get(&e->oh, DORV_KEY_USERNAME),
                                dorv_oh_get(&e->oh, DORV_KEY_XUSERNAME), nullptr, nullptr};
    if (connector_routelog_owned(cc, key.c_str(), &e->oh) ||
        may_touch(cc, anyone, ACCESS_PERM_OTHERS)) {
      status = dorv_oh_getint(&e->oh, DORV_KEY_STATUS, DORV_STATUS_UNKNOWN);
    }
    routelogentry_free(e);
  } else {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s can't find message %s\n", __func__, name_of(cc), key.c_str());
  }
  smpp_add_string(respop, SMPP_KEY_MESSAGEID, op->messageid.ptr,
                  static_cast<int>(op->messageid.len));
  respop->message_state = smpp_statusfromdorv(status);
  respop->error_code = 0;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s exit\n", __func__, name_of(cc));
  return SMPP_ESME_ROK;
}

int smpp_handle_cancel(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *) {
  connectorchild_t *cc = ct->cc;
  if (!session_bound(ct)) return SMPP_ESME_RINVBNDSTS;
  kyt::Vbuf source(kyt::view(op->sourceaddr));
  kyt::Vbuf destination(kyt::view(op->destaddr));
  const kyt::Vbuf id(kyt::view(op->messageid));
  CC_LOG(cc, XLOG_DEBUG, "%s: %s source `%s' destination `%s' id `%s'\n", __func__, name_of(cc),
         kyt::LogText(source.view()).c_str(), kyt::LogText(destination.view()).c_str(),
         kyt::LogText(id.view()).c_str());
  if (int rc = connector_formatsource(cc, source.get(), DORV_MSGTYPE_DELETE, nullptr)) {
    log_delete(cc, 0, rc, vbuf_notnull(source.get()));
    return SMPP_ESME_RINVSRCADR;
  }
  if (int rc = connector_formatdest(cc, destination.get(), DORV_MSGTYPE_DELETE)) {
    log_delete(cc, 0, rc, vbuf_notnull(destination.get()));
    return SMPP_ESME_RINVDSTADR;
  }
  if (source.empty() && destination.empty() && id.empty()) return SMPP_ESME_RCANCELFAIL;
  std::string text;
  const std::pair<const char *, const char *> parts[] = {{"sourceaddr=", source.c_str()},
                                                         {"destaddr=", destination.c_str()},
                                                         {"messageid=", id.c_str()}};
  for (const auto &[name, value] : parts) {
    if (!value || !*value) continue;
    if (!text.empty()) text += ", ";
    text += name;
    text += value;
  }
  // Only the session user's own messages, unless the user may delete others'.
  pbuf_t *forwarded = nullptr;
  pbuf_t *deleted = dlr_delete_qe(cc, source.empty() ? nullptr : source.c_str(),
                                  destination.empty() ? nullptr : destination.c_str(),
                                  id.empty() ? nullptr : id.c_str(), &forwarded);
  CC_LOG(cc, XLOG_DEBUG, "%s: %s got %d responses, %d to forward\n", __func__, name_of(cc),
         pbuf_size(deleted), pbuf_size(forwarded));
  const bool cancelled = pbuf_size(deleted) > 0 || pbuf_size(forwarded) > 0;
  if (pbuf_size(forwarded) > 0)
    dlr_forward_cancel(cc, forwarded, op->sourceaddrton, op->sourceaddrnpi);
  pbuf_free(forwarded);
  smpp_server_answered();
  deleted_after_answer = deleted;
  if (!cancelled) {
    // The client hears that nothing was cancelled rather than a success that did not happen.
    CC_LOG(cc, XLOG_INFO, "%s: %s no waiting message matches the cancel, answering %d\n", __func__,
           name_of(cc), SMPP_ESME_RCANCELFAIL);
    log_delete(cc, 0, SMPP_ESME_RCANCELFAIL, text.c_str());
    return SMPP_ESME_RCANCELFAIL;
  }
  log_delete(cc, 1, 0, text.c_str());
  return SMPP_ESME_ROK;
}

void smpp_server_answered(void) {
  pbuf_t *deleted = deleted_after_answer;
  deleted_after_answer = nullptr;
  pbuf_free(deleted);
}

int smpp_handle_replace(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *) {
  connectorchild_t *cc = ct->cc;
  if (!session_bound(ct)) return SMPP_ESME_RINVBNDSTS;
  const kyt::Vbuf source(kyt::view(op->sourceaddr));
  CC_LOG(cc, XLOG_DEBUG, "%s: %s id `%s' source `%s'\n", __func__, name_of(cc),
         kyt::LogText(&op->messageid).c_str(), kyt::LogText(source.view()).c_str());
  const int64_t id = parse_message_id(ct, op->messageid);
  if (id <= 0) return SMPP_ESME_RINVMSGID;
  // By the entry's own id, which is what the client was given, and only among the messages the
  // session's user may act on.
  const std::string key = std::to_string(id);
  connector_t *owner = nullptr;
  QE *qe = connector_queue_extractid_anywhere(cc, ACCESS_PERM_DELETE, key.c_str(), nullptr, &owner,
                                              nullptr);
  if (!qe) return SMPP_ESME_RINVMSGID;
  connector_t *home = owner ? owner : cc->connector;
  const access_owner_t of{qe_option_get(qe, DORV_KEY_USERNAME),
                          qe_option_get(qe, DORV_KEY_XUSERNAME),
                          qe_option_get(qe, DORV_KEY_CONNECTOR), home->name};
  if (!may_touch(cc, of, ACCESS_PERM_DELETE)) {
    connector_addqe(home, qe);
    return SMPP_ESME_RINVMSGID;
  }
  if (!source.empty()) {
    const char *orig = qe_option_get(qe, DORV_KEY_ORIGSOURCEADDR);
    const char *routed = qe_option_get(qe, DORV_KEY_SOURCEADDR);
    const auto same = [&source](const char *s) { return s && std::strcmp(s, source.c_str()) == 0; };
    if (!same(orig) && !same(routed)) {
      connector_addqe(home, qe);
      return SMPP_ESME_RINVMSGID;
    }
  }
  const bool reports = op->registered_delivery > 0;
  int len = 0;
  const char *text = smpp_op_message(op, &len);
  if (len > 0) {
    qe_option_delete(qe, DORV_KEY_MESSAGE);
    smpp_set_message(ct, qe, text, len, 0);
  }
  dlr_modify_status(cc, qe, reports ? 1 : 0);
  connector_addqe(home, qe);
  return SMPP_ESME_ROK;
}

}  // extern "C"
