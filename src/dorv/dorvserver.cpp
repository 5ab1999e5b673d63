// The DORV session loop: reading operations, answering them, the PDU-log lines, logon and logoff,
// and batches. The other operations are in dorvops.cpp and dorvopsinfo.cpp.
#include "dorv/dorvserver.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include "connector/connectorcontrol.h"
#include "connector/connectorlog.h"
#include "connector/connectorpriv.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "dorv/dorvjob.h"
#include "dorv/dorvops.h"
#include "foundation/confkeys.h"
#include "foundation/deadline.h"
#include "foundation/dynconf3.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "policy/accesstype.h"

extern "C" const int dorv_binaryfields[] = {DORV_KEY_MESSAGE, DORV_KEY_UDH, DORV_KEY_REASONTEXT,
                                            -1};

namespace {

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
constexpr int kPollTenths = 10;
constexpr int kFrameTenths = 300;
constexpr const char *kSystemType = "KYT8.0.10.5489vo";
// Before a logon: the seconds a client has for it from the start of its connection, the longest
// frame it may send (a logon is a few short lines) and the requests it may have refused.
constexpr int kLogonSeconds = 30;
constexpr long kLogonFrameMax = 4096;
constexpr int kRefusalsBeforeLogon = 3;

std::atomic<int> frame_tenths{kFrameTenths};
std::atomic<int> logon_seconds{kLogonSeconds};

bool logged_on(connectorchild_t *cc) {
  kyt::MutexLock guard(cc->userlock);
  return cc->username && *cc->username;
}

int64_t now_secs() { return static_cast<int64_t>(get_timing_secs(nullptr)); }

using kyt::dorv::bare;
using kyt::dorv::session_user;

int read_op_digits(const char *head) {
  int op = 0;
  for (int i = 0; i < 3; i++) {
    if (head[i] < '0' || head[i] > '9') return -1;
    op = op * 10 + (head[i] - '0');
  }
  return op;
}

// Hands out the connection's bytes as they come: those already read ahead straight from the
// handle's buffer, so that a batch costs no call per byte; each wait for more has its own deadline.
class ByteReader {
 public:
  ByteReader(FaxData *fb, int tenths) : fb_(fb), tenths_(tenths) {}
  // The bytes held now (waiting for at least one), or an empty view when none came in time or
  // the connection broke. They stay valid until the next call.
  std::string_view next() {
    if (!fb_) return {};
    if (fb_->rinx >= fb_->n) {
      deadline_t deadline;
      deadline_init(tenths_, &deadline);
      char c = 0;
      if (xbreadt(fb_, &c, 1, &deadline) != 1) return {};
      first_ = c;
      return {&first_, 1};
    }
    const std::string_view held(fb_->rbuf + fb_->rinx, static_cast<size_t>(fb_->n - fb_->rinx));
    fb_->n = fb_->rinx = 0;
    return held;
  }
  // Gives back `rest`, the unused tail of what next() handed out last.
  void unread(std::string_view rest) {
    if (rest.empty() || rest.data() == &first_) return;
    fb_->rinx = static_cast<int>(rest.data() - fb_->rbuf);
    fb_->n = fb_->rinx + static_cast<int>(rest.size());
  }

 private:
  FaxData *fb_;
  int tenths_;
  char first_ = 0;
};

void logon_options(dorv_session_t *s, dorv_oh_t *oh) {
  connectorchild_t *cc = s->cc;
  dorv_option_add(oh, DORV_KEY_SYSTEMTYPE, kSystemType);
  dorv_option_add(oh, DORV_KEY_CHARCODE, "UTF-8");
  vbuf_t *servername = nullptr;
  dynconf3_get_string_value(nullptr, CONF_SERVERNAME, &servername);
  if (servername && servername->len > 0) dorv_option_addbuf(oh, DORV_KEY_NAME, servername);
  vbuf_destroy(servername);
  dorvserver_add_current_credit(s, oh);
  kyt::MutexLock users(cc->userlock);
  int perms = 0;
  if (accessuser_t *au = cc->au) {
    kyt::MutexLock user(au->lock);
    if (au->clientconfig && *au->clientconfig) {
      dorv_option_add(oh, DORV_KEY_CLIENTCONFIG, au->clientconfig);
    }
    perms = au->perms;
  }
  if (cc->remoteip && *cc->remoteip) dorv_option_add(oh, DORV_KEY_REMOTEIP, cc->remoteip);
  if ((perms & ACCESS_PERMS_ADMIN) == ACCESS_PERMS_ADMIN) {
    dorv_option_addint(oh, DORV_KEY_ISADMIN, 1);
  }
  dorv_option_addint(oh, DORV_KEY_USERRESPONSECODE, perms);
}

// Batch frames: each is submitted as it completes; ENDBATCH ends the batch after its ETX.
struct BatchCollector {
  connectorchild_t *cc = nullptr;
  kyt::Vbuf body;
  bool in_frame = false;
  bool oversized = false;
  bool endbatch = false;
  int lfs = 0;
  int first_rc = 0;

  void keep(int rc) {
    if (first_rc == 0 && rc != 0) first_rc = rc;
  }

  void complete() {
    if (oversized) {
      CC_LOG(cc, XLOG_WARNING, "%s: %s batch frame longer than %d bytes refused\n",
             "dorv_process_batch", kyt::connector::name_of(cc), DORV_MAX_FRAME);
      keep(11);
    } else {
      dorv_oh_t *oh = dorv_options_alloc(lfs + 1);
      vbuf_appendbyte(body.get(), kEtx);
      dorv_process_chunk(body.get(), oh);
      keep(job_to_queue(cc, oh, nullptr, 1, nullptr));
      dorv_options_free(oh);
    }
    in_frame = false;
    oversized = false;
    lfs = 0;
    body.clear();
  }

  // One byte; false once ENDBATCH has been read through its ETX.
  bool feed(char c) {
    if (!in_frame) {
      if (c == kStx) in_frame = true;
      return true;
    }
    if (endbatch) return c != kEtx;
    if (c == kEtx) {
      complete();
      return true;
    }
    if (c == '\n') lfs++;
    if (oversized) return true;
    if (body.len() >= DORV_MAX_FRAME) {
      oversized = true;
      return true;
    }
    // Doubling keeps collecting a long frame linear.
    vbuf_t *b = body.get();
    if (b->size <= b->len + 2) vbuf_ensure(b, std::max<int>(1024, static_cast<int>(b->len)));
    vbuf_appendbyte(b, c);
    if (body.len() == 4 && read_op_digits(body.data()) == DORV_OP_ENDBATCH) endbatch = true;
    return true;
  }
};

bool known_operation(int op) {
  return (op >= DORV_OP_LOGON && op <= DORV_OP_DELETEMESSAGE && op != DORV_OP_ENDBATCH) ||
         op == DORV_OP_GETROUTELOG || (op >= DORV_OP_PBCREATE && op <= DORV_OP_GETQUORIXINFO);
}

// An answer is numbered the request plus 100, in three digits: an operation above 899 would get
// a number no frame carries and stay unanswered, so it is answered under the highest there is.
constexpr int kHighestFrameOperation = 999;

void unknown(dorv_session_t *s, int op) {
  CC_LOG(s->cc, XLOG_WARNING, "%s: %s Unknown command %d\n", "dorv_server",
         kyt::connector::name_of(s->cc), op);
  dorv_post_operation(s->cc, std::min(op + DORV_OP_RESPONSE, kHighestFrameOperation), nullptr, 6);
}

void dispatch(dorv_session_t *s, int op) {
  if (!known_operation(op)) return unknown(s, op);
  const bool logged_on = !session_user(s).empty();
  if (op == DORV_OP_LOGON) {
    // A second logon would change the user under a running session.
    if (logged_on) return bare(s, op, 6);
    return dorv_handle_login(s);
  }
  // Nothing but a logon is served to a client nobody knows yet.
  if (!logged_on) return bare(s, op, op == DORV_OP_LOGOFF ? 6 : 10);
  switch (op) {
    case DORV_OP_SENDMESSAGE:
      return dorv_handle_send_message(s);
    case DORV_OP_LOGOFF: {
      bare(s, op, 0);
      connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, s->cc,
                    logdata_create2(LOGDATA_OK, 0, session_user(s).c_str()));
      s->end = true;
      return;
    }
    case DORV_OP_BEGINBATCH:
      return dorv_process_batch(s);
    case DORV_OP_GETCONNECTORINFO:
      return dorv_handle_get_connector_info(s);
    case DORV_OP_REFRESH:
    case DORV_OP_RELOAD:
      return dorv_do_reload(s, op);
    case DORV_OP_GETCONNECTORQUEUE:
      return dorv_handle_get_connector_queue(s);
    case DORV_OP_GETORPHANS:
      return dorv_handle_get_orphans(s);
    case DORV_OP_QUERYMESSAGE:
      return dorv_handle_query_message(s);
    case DORV_OP_DELETEMESSAGE:
      return dorv_handle_delete_message(s);
    case DORV_OP_GETROUTELOG:
      return bare(s, op, 6);
    case DORV_OP_PBCREATE:
    case DORV_OP_PBDELETE:
    case DORV_OP_PBADD:
    case DORV_OP_PBUPDATE:
    case DORV_OP_PBREMOVE:
      return dorv_handle_pb(s, op);
    case DORV_OP_PBLIST:
      return dorv_handle_pb_list(s);
    case DORV_OP_REQUESTMESSAGE:
      return dorv_handle_request_message(s);
    case DORV_OP_CONNECTORHOLD:
      return dorv_handle_connector_hold(s);
    case DORV_OP_DBREQUEST:
      return dorv_handle_db_request(s);
    case DORV_OP_GETFIRSTMESSAGE:
      return dorv_handle_get_first_message(s);
    case DORV_OP_CONFIRMMESSAGE:
      return dorv_handle_confirm_message(s);
    case DORV_OP_GETDBINFO:
      return dorv_handle_get_db_info(s);
    case DORV_OP_MOVEMESSAGE:
      return dorv_handle_move_message(s);
    case DORV_OP_FORCECLOSE:
      return dorv_handle_force_close(s);
    case DORV_OP_RESCHEDULEMESSAGE:
      return dorv_handle_reschedule_message(s);
    case DORV_OP_GETPLUGININFO:
      return dorv_handle_get_plugin_info(s);
    case DORV_OP_GETGROUPINFO:
      return dorv_handle_get_group_info(s);
    case DORV_OP_GETQUORIXINFO:
      return dorv_handle_get_quorix_info(s);
    default:
      return unknown(s, op);
  }
}

}  // namespace

namespace kyt::dorv {

std::string session_user(dorv_session_t *s) {
  kyt::MutexLock guard(s->cc->userlock);
  return s->cc->username ? s->cc->username : "";
}

bool has_perm(dorv_session_t *s, int perms) { return access_haspermission(s->cc, perms) != 0; }

void bare(dorv_session_t *s, int op, int rc) {
  dorv_post_operation(s->cc, op + DORV_OP_RESPONSE, nullptr, rc);
}

void answer(dorv_session_t *s, int op, const dorv_oh_t *oh) {
  dorv_post_operation(s->cc, op + DORV_OP_RESPONSE, oh, 0);
}

}  // namespace kyt::dorv

extern "C" {

void dorvserver_set_frame_tenths(int tenths) {
  frame_tenths.store(tenths > 0 ? tenths : kFrameTenths, std::memory_order_relaxed);
}

void dorvserver_set_logon_seconds(int seconds) {
  logon_seconds.store(seconds > 0 ? seconds : kLogonSeconds, std::memory_order_relaxed);
}

int dorv_read_operation2(connectorchild_t *cc, dorv_oh_t *oh) {
  FaxData *fb = cc ? cc->FD : nullptr;
  if (!fb) return -2;
  deadline_t poll;
  deadline_init(kPollTenths, &poll);
  char c = 0;
  int r = xbreadt(fb, &c, 1, &poll);
  if (r == 0 || r == -1) return -1;
  if (r < 0) return -2;
  if (c != kStx) {
    CC_LOG(cc, XLOG_WARNING, "%s: first byte is 0x%02x, expected 0x%02x\n", __func__,
           static_cast<unsigned char>(c), kStx);
    return -2;
  }
  // The frame has begun: the rest of it gets the whole frame deadline, not what the poll left.
  deadline_t frame;
  deadline_init(frame_tenths.load(std::memory_order_relaxed), &frame);
  char head[4];
  if (xbreadt(fb, head, 4, &frame) != 4 || head[3] != '\n') return -2;
  const int op = read_op_digits(head);
  if (op < 0) return -2;
  // A client nobody knows yet gets no room for more than a logon.
  const long most = logged_on(cc) ? DORV_MAX_FRAME : kLogonFrameMax;
  if (dorv_read_data2(fb, oh, &frame, most) < 0) return -2;
  return op;
}

void dorv_pdudump(connectorchild_t *cc, int op, const dorv_oh_t *oh, int incoming) {
  const int mode = connector_logpdu(cc);
  if (!(mode & (CONNECTOR_LOGPDU_FILE | CONNECTOR_LOGPDU_DB))) return;
  const std::string optext = std::to_string(op) + " (" + dorv_opname(op) + ")";
  kyt::Vbuf options;
  vbuf_init(options.get());
  dorv_print(oh, options.get(), nullptr, incoming ? nullptr : dorv_binaryfields);
  if (mode & CONNECTOR_LOGPDU_FILE) {
    connector_logpdu_line(cc, "%s %s op:%s%s%s\n", kyt::connector::name_of(cc),
                          incoming ? " Read" : " Write", optext.c_str(), options.empty() ? "" : " ",
                          options.empty() ? "" : options.c_str());
  }
  if (mode & CONNECTOR_LOGPDU_DB) {
    connector_logpdu_db(cc, incoming, -1, -1, optext.c_str(),
                        options.empty() ? "" : options.c_str());
  }
}

int dorv_post_operation(connectorchild_t *cc, int op, const dorv_oh_t *oh, int rc) {
  dorv_oh_t *own = nullptr;
  if (!oh) {
    own = dorv_options_alloc(1);
    dorv_option_addint(own, DORV_KEY_RETCODE, rc);
    oh = own;
  }
  dorv_pdudump(cc, op, oh, 0);
  const int r = dorv_send_operation(cc->FD, op, oh) == 0 ? 0 : -1;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s post operation %d (%s) returned %d\n", __func__,
         kyt::connector::name_of(cc), op, dorv_opname(op), r);
  dorv_options_free(own);
  return r;
}

size_t dorv_batch_collect(connectorchild_t *cc, const char *bytes, size_t len, int *first_rc) {
  BatchCollector batch;
  batch.cc = cc;
  size_t used = 0;
  while (used < len && batch.feed(bytes[used++])) {
  }
  if (first_rc) *first_rc = batch.first_rc;
  return used;
}

void dorv_server(connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  dorv_session_t s;
  s.ct = ct;
  s.cc = cc;
  s.oh = dorv_options_alloc(10);
  profiling_init(&s.prof);
  // Until its logon the client's session runs on a deadline of its own from its start: what it
  // sends meanwhile is no activity, and a few refused requests end it.
  const int64_t started = now_secs();
  int refused = 0;
  while (!s.end) {
    // The turn's safe point: a refresh someone else runs holds the session here.
    ct_checkrefresh(ct, 0);
    int brk = 0;
    int cont = 0;
    ct_update_for_incoming(ct, &brk, &cont);
    if (brk) break;
    if (cont) continue;
    const bool known = logged_on(cc);
    if (!known && now_secs() - started >= logon_seconds.load(std::memory_order_relaxed)) {
      CC_LOG(cc, XLOG_INFO, "%s: %s no logon within %d seconds, closing\n", "dorv_server",
             kyt::connector::name_of(cc), logon_seconds.load(std::memory_order_relaxed));
      break;
    }
    const int op = dorv_read_operation2(cc, s.oh);
    if (op == -1) {
      dorv_oh_clear(s.oh);
      continue;
    }
    if (op < 0) break;
    ct_update2(ct, CT_UPDATE_STATE);
    if (known) cc_setlastop(cc, now_secs());
    dorv_pdudump(cc, op, s.oh, 1);
    const char *requser = dorv_oh_get(s.oh, DORV_KEY_USERNAME);
    s.requser = requser ? requser : "";
    const bool profiling = profiling_enabled() != 0;
    if (profiling) {
      s.proftext.clear();
      s.proftext.append("operation ");
      s.proftext.append(dorv_opname(op));
      profiling_start(&s.prof);
    }
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s operation %d (%s)\n", "dorv_server",
           kyt::connector::name_of(cc), op, dorv_opname(op));
    dispatch(&s, op);
    if (!known && logged_on(cc)) {
      cc_setlastop(cc, now_secs());
    } else if (!known && !s.end && op != DORV_OP_LOGON && ++refused >= kRefusalsBeforeLogon) {
      CC_LOG(cc, XLOG_INFO, "%s: %s %d requests refused before a logon, closing\n", "dorv_server",
             kyt::connector::name_of(cc), refused);
      s.end = true;
    }
    if (profiling) {
      s.proftext.append(" on ");
      s.proftext.append(kyt::connector::name_of(cc));
      profiling_complete(&s.prof, s.proftext.get());
    }
    dorv_oh_clear(s.oh);
  }
  profiling_release(&s.prof);
  dorv_options_free(s.oh);
  CC_LOG(cc, XLOG_DEBUG, "%s: %s exit\n", "dorv_server", kyt::connector::name_of(cc));
}

}  // extern "C"

void dorv_handle_login(dorv_session_t *s) {
  const char *user = dorv_oh_get(s->oh, DORV_KEY_USERNAME);
  const char *password = dorv_oh_get(s->oh, DORV_KEY_PASSWORD);
  const int rc = accessuser_login(s->cc, user ? user : "", password ? password : "");
  dorv_oh_t *oh = dorv_options_alloc(12);
  dorv_option_addint(oh, DORV_KEY_RETCODE, rc);
  if (rc == 0) {
    logon_options(s, oh);
    if (profiling_enabled()) {
      s->proftext.append(" for user ");
      s->proftext.append(user ? user : "");
    }
  } else {
    s->end = true;
  }
  kyt::dorv::answer(s, DORV_OP_LOGON, oh);
  dorv_options_free(oh);
}

void dorv_process_batch(dorv_session_t *s) {
  bare(s, DORV_OP_BEGINBATCH, 0);
  BatchCollector batch;
  batch.cc = s->cc;
  ByteReader reader(s->cc->FD, frame_tenths.load(std::memory_order_relaxed));
  for (bool more = true; more;) {
    const std::string_view bytes = reader.next();
    if (bytes.empty()) break;
    size_t used = 0;
    while (used < bytes.size() && (more = batch.feed(bytes[used++]))) {
    }
    // What follows ENDBATCH belongs to the next operation.
    if (!more) reader.unread(bytes.substr(used));
  }
  dorv_oh_t *oh = dorv_options_alloc(2);
  dorv_option_addint(oh, DORV_KEY_RETCODE, batch.first_rc);
  dorvserver_add_current_credit(s, oh);
  dorv_post_operation(s->cc, DORV_OP_ENDBATCH + DORV_OP_RESPONSE, oh, 0);
  dorv_options_free(oh);
}
