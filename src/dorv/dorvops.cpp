// DORV operations on messages and connectors: submission, pulling, query, delete, listing, move,
// reschedule, hold, force close, refresh and reload, phonebooks.
#include "dorv/dorvops.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "connector/connectorconnect.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorgroup.h"
#include "connector/connectorlog.h"
#include "connector/connectornext.h"
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectorqueuemgmt.h"
#include "connector/connectorreceive.h"
#include "connector/connectorresponse.h"
#include "connector/connectortext.h"
#include "connector/connectortype.h"
#include "connector/routelog.h"
#include "dorv/dorvjob.h"
#include "dorv/dorvserver.h"
#include "dorv/phonebook.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/accesstype.h"
#include "policy/credit.h"
#include "policy/quorix.h"

namespace {

using kyt::connector::name_of;
using kyt::dorv::answer;
using kyt::dorv::bare;
using kyt::dorv::has_perm;
using kyt::dorv::session_user;

// Number of entries a listing asks for when the request carries no QUEUESIZE; a client that sends
// one replaces it.
constexpr int kDefaultListSize = 100;

std::mutex reload_lock;
// NULL until dorvserver_set_refresh stores a function; dorv_do_reload then answers RETCODE -1
// without reloading anything.
std::atomic<dorv_refresh_t> refresh_hook{nullptr};

// Carries the instance and the answer through the single `arg` pointer of connectorqueue_collect.
// Both pointers are borrowed: send_listing keeps the struct on its stack and frees the option set
// itself.
struct Listing {
  connectorchild_t *cc;
  dorv_oh_t *oh;
};

// Appends one queue entry to the shared answer. The options of successive entries follow each
// other in the same set, in the order in which they are collected.
void list_one(QE *qe, void *arg) {
  auto *l = static_cast<Listing *>(arg);
  dorvserver_appendqe_to(l->cc, qe, l->oh);
}

// Shared by the queue and the orphan listing; `connector` NULL selects the orphans. The entries
// are written into the answer while they are collected, so the answer is sent only after the
// collection has returned.
void send_listing(dorv_session_t *s, int op, const char *connector) {
  dorv_oh_t *oh = dorv_options_alloc(16);
  dorv_option_addint(oh, DORV_KEY_RETCODE, 0);
  Listing l{s->cc, oh};
  // The request's user filters only for a requester who may see everybody's entries; any other
  // sees its own whatever it asks for.
  const int n = connectorqueue_collect(s->ct, connector, s->requser.c_str(),
                                       dorv_oh_getint(s->oh, DORV_KEY_QUEUESIZE, kDefaultListSize),
                                       list_one, &l);
  // The count is known only after the collection, so QUEUESIZE follows the entries it counts.
  dorv_option_addint(oh, DORV_KEY_QUEUESIZE, n);
  answer(s, op, oh);
  dorv_options_free(oh);
}

// The held entry and the queue size after a take; `qe` NULL when nothing was taken.
void add_taken(dorv_session_t *s, QE *qe, dorv_oh_t *oh) {
  if (qe) dorvserver_appendqe_to(s->cc, qe, oh);
  dorv_option_addint(oh, DORV_KEY_QUEUESIZE, connectorchild_queuesize(s->cc));
}

// Takes an entry and records it as the one this instance holds, which is where
// dorv_handle_confirm_message looks for it. Callers check first that `cc->qe` is empty, since a
// second take would displace an entry that still awaits its confirmation. Returns NULL when there
// was nothing to take.
QE *take_next(dorv_session_t *s) {
  QE *qe = ct_getqeorwait(s->ct, 0, nullptr);
  if (qe) cc_swap_qe(s->cc, qe);
  return qe;
}

// The client's answer frame to a message sent by REQUESTMESSAGE: its RETCODE, default 2.
int read_client_answer(dorv_session_t *s) {
  dorv_oh_t *oh = dorv_options_alloc(4);
  // One default serves both a failed read and an answer without RETCODE. As it is not 0,
  // dorvserver_confirmqe sends the entry down the retry path instead of marking it delivered.
  int rc = 2;
  if (dorv_read_operation(s->cc->FD, oh) >= 0) rc = dorv_oh_getint(oh, DORV_KEY_RETCODE, 2);
  dorv_options_free(oh);
  return rc;
}

// NULL stands alike for a missing option, an empty name and a name no connector has, so callers
// cannot tell these cases apart.
connector_t *named_connector(dorv_session_t *s, int key) {
  const char *name = dorv_oh_get(s->oh, key);
  return name && *name ? connector_getbyname(name) : nullptr;
}

}  // namespace

// Leaves the answer as it is when the balance text comes back empty, so a client must not count on
// CREDITS being present.
void dorvserver_add_current_credit(dorv_session_t *s, dorv_oh_t *oh) {
  kyt::Vbuf balance;
  access_get_charge_balance(s->cc, balance.get(), nullptr, nullptr);
  if (balance.empty()) return;
  CC_LOG(s->cc, XLOG_DEBUG2, "%s: %s balance %s\n", "dorvserver_add_current_credit", name_of(s->cc),
         balance.c_str());
  dorv_option_addbuf(oh, DORV_KEY_CREDITS, balance.get());
}

// Copies the entry's options, then adds its text converted for this instance. The stored MESSAGE
// is left out of the copy because the converted one takes its place; when the conversion yields
// nothing, the answer gets no MESSAGE from this entry.
void dorvserver_appendqe_to(connectorchild_t *cc, QE *qe, dorv_oh_t *oh) {
  qe_foreach_option(
      qe,
      [](dorv_option_t *o, void *arg) {
        if (o->key == DORV_KEY_MESSAGE) return;
        // A duplicate goes into the answer, because the answer is freed after sending while the
        // entry keeps its own options.
        dorv_oh_add0(static_cast<dorv_oh_t *>(arg), dorv_option_dup(o));
      },
      oh);
  kyt::Vbuf text;
  int produced = 0;
  connector_formatmessage_out(cc, qe, connector_getcharcode(cc->connector, qe), &produced,
                              text.get());
  if (!text.empty()) {
    dorv_option_replaceint(oh, DORV_KEY_CHARCODE, produced);
    dorv_option_addbuf(oh, DORV_KEY_MESSAGE, text.get());
  }
}

// Settles a held entry: 0 ends it as delivered, any other code lets the connector core retry or
// end it. The entry is handed over here, so a caller must not use `qe` afterwards.
void dorvserver_confirmqe(dorv_session_t *s, QE *qe, int rc) {
  connectorchild_t *cc = s->cc;
  // The instance lets go of the entry before it is passed on; otherwise `cc->qe` would still point
  // at an entry that is no longer this session's.
  cc_swap_qe(cc, nullptr);
  CC_LOG(cc, XLOG_DEBUG, "%s: %s Got qe.id=%s, dorv.rc=%d\n", "dorvserver_confirmqe", name_of(cc),
         qe_id_s(qe), rc);
  if (rc == 0) {
    connector_terminateqe(cc, qe, CONNECTOR_EVENT_SEND, CONNECTOR_SEND_ACKED, DORV_STATUS_DELIVERED,
                          0);
  } else {
    connector_retry_or_terminate(cc, qe, DORV_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, rc, nullptr);
  }
}

void dorv_handle_send_message(dorv_session_t *s) {
  connectorchild_t *cc = s->cc;
  qeid_t id{};
  kyt::Vbuf reason;
  // The 1 says that MESSAGE, UDH and XSER_EXTRA arrive as hexadecimal text, as they do on the
  // wire.
  const int rc = job_to_queue(cc, s->oh, &id, 1, reason.get());
  dorv_oh_t *oh = dorv_options_alloc(4);
  dorv_option_addint(oh, DORV_KEY_RETCODE, rc);
  if (rc == 0) {
    // A job can be accepted without a queue entry: an MMS goes straight to its recipients, and an
    // injected report that matches nothing still gives 0. The id is then empty and the client
    // reads "0".
    dorv_option_add(oh, DORV_KEY_ID, id.s[0] ? id.s : "0");
    if (profiling_enabled()) {
      s->proftext.append(" with message ");
      s->proftext.append(id.s);
    }
  } else if (!reason.empty()) {
    dorv_option_addbuf(oh, DORV_KEY_REASONTEXT, reason.get());
  }
  dorvserver_add_current_credit(s, oh);
  answer(s, DORV_OP_SENDMESSAGE, oh);
  dorv_options_free(oh);
}

void dorv_handle_get_connector_queue(dorv_session_t *s) {
  const char *name = dorv_oh_get(s->oh, DORV_KEY_CONNECTOR);
  // Without this check the missing name would reach send_listing as NULL and list the orphans
  // instead.
  if (!name) return bare(s, DORV_OP_GETCONNECTORQUEUE, 2);
  send_listing(s, DORV_OP_GETCONNECTORQUEUE, name);
}

void dorv_handle_get_orphans(dorv_session_t *s) { send_listing(s, DORV_OP_GETORPHANS, nullptr); }

// Looks in the route log first and asks connector_query only when it has no record of the id,
// passing that code on unchanged. A logged record is copied into `oh` for its owner or for a
// holder of the permission over others' messages; anyone else gets 10 and an untouched `oh`.
int connector_query_message(dorv_session_t *s, const char *id, dorv_oh_t *oh) {
  connectorchild_t *cc = s->cc;
  const bool others = has_perm(s, ACCESS_PERM_OTHERS);
  routelogentry_t *e = routelog_find(id);
  if (!e) return connector_query(cc, id, oh);
  if (dorv_oh_getint(&e->oh, DORV_KEY_STATUS, DORV_STATUS_UNKNOWN) == DORV_STATUS_RELAYED) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s message %s relayed\n", "connector_query_message", name_of(cc),
           id);
  }
  int rc = 0;
  if (!others) {
    const char *owner = dorv_oh_get(&e->oh, DORV_KEY_USERNAME);
    CC_LOG(cc, XLOG_DEBUG, "%s: %s message %s of user %s\n", "connector_query_message", name_of(cc),
           id, owner ? owner : "");
    // A record that names no user belongs to nobody the session could be; one of a user of the
    // same name from another user source belongs to that other user.
    if (!connector_routelog_owned(cc, id, &e->oh)) rc = 10;
  }
  if (rc == 0) {
    for (int i = 0; i < e->oh.noptions; i++) {
      const dorv_option_t *o = e->oh.options[i];
      if (!dorv_option_isdeleted(o)) dorv_oh_add0(oh, dorv_option_dup(o));
    }
  }
  // The record found is this function's to free, on a refusal too; `oh` holds duplicates and stays
  // valid.
  routelogentry_free(e);
  return rc;
}

void dorv_handle_query_message(dorv_session_t *s) {
  const char *id = dorv_oh_get(s->oh, DORV_KEY_ID);
  if (!id) return bare(s, DORV_OP_QUERYMESSAGE, 7);
  dorv_oh_t *oh = dorv_options_alloc(16);
  const int rc = connector_query_message(s, id, oh);
  // Drops whatever the lookup has already put into the set, so that a failed query answers with
  // its RETCODE alone.
  if (rc != 0) dorv_oh_clear(oh);
  dorv_option_addint(oh, DORV_KEY_RETCODE, rc);
  if (profiling_enabled()) {
    s->proftext.append(" for message ");
    s->proftext.append(id);
  }
  answer(s, DORV_OP_QUERYMESSAGE, oh);
  dorv_options_free(oh);
}

// The most specific option wins: a request with both ID and CONNECTOR deletes the one message and
// leaves the rest of the queue. Only a request with neither clears orphans. Permissions are not
// checked here; the called functions get the instance and give the result code.
void dorv_handle_delete_message(dorv_session_t *s) {
  int rc;
  if (const char *id = dorv_oh_get(s->oh, DORV_KEY_ID)) {
    rc = connector_delete_message(s->cc, id);
  } else if (const char *name = dorv_oh_get(s->oh, DORV_KEY_CONNECTOR)) {
    connector_t *c = connector_getbyname(name);
    rc = c ? connector_deletemessages(s->cc, c, ACCESS_PERM_DELETE) : 5;
  } else {
    rc = orphans_clear(s->cc);
  }
  bare(s, DORV_OP_DELETEMESSAGE, rc);
}

void dorv_handle_reschedule_message(dorv_session_t *s) {
  const char *id = dorv_oh_get(s->oh, DORV_KEY_ID);
  if (!id) return bare(s, DORV_OP_RESCHEDULEMESSAGE, 7);
  // A missing DELTIME counts as 0, and a missing CONNECTOR is passed on as NULL.
  const int rc = ct_reschedule_message(s->ct, id, dorv_oh_getint(s->oh, DORV_KEY_DELTIME, 0),
                                       dorv_oh_get(s->oh, DORV_KEY_CONNECTOR));
  bare(s, DORV_OP_RESCHEDULEMESSAGE, rc);
}

// Refuses with 10 before it looks up any connector, so a user without the permission does not
// learn which names exist. Either connector missing or unknown gives 5.
void dorv_handle_move_message(dorv_session_t *s) {
  if (!has_perm(s, ACCESS_PERM_MOVE)) return bare(s, DORV_OP_MOVEMESSAGE, 10);
  connector_t *from = named_connector(s, DORV_KEY_CONNECTOR);
  connector_t *to = named_connector(s, DORV_KEY_OUTCONNECTOR);
  if (!from || !to) return bare(s, DORV_OP_MOVEMESSAGE, 5);
  // One request may name several messages by repeating ID. The pointers are borrowed from the
  // request's options, so `s->oh` must stay unchanged until the move has returned.
  std::vector<const char *> ids;
  for (int i = 0; i < s->oh->noptions; i++) {
    const dorv_option_t *o = s->oh->options[i];
    if (o->key == DORV_KEY_ID && !dorv_option_isdeleted(o)) ids.push_back(dorv_option_get(o));
  }
  CC_LOG(s->cc, XLOG_DEBUG, "%s: %s messages to move (0=all): %d\n", "dorvserver_movemessage",
         name_of(s->cc), static_cast<int>(ids.size()));
  // An empty id list means all messages of `from`. The number moved goes back as QUEUESIZE, and
  // RETCODE is 0 even when it is 0.
  const int n = connector_movemessages(s->cc, from, to, ids.data(), static_cast<int>(ids.size()));
  dorv_oh_t *oh = dorv_options_alloc(2);
  dorv_option_addint(oh, DORV_KEY_RETCODE, 0);
  dorv_option_addint(oh, DORV_KEY_QUEUESIZE, n);
  answer(s, DORV_OP_MOVEMESSAGE, oh);
  dorv_options_free(oh);
}

// The checks run in the order permission (10), name given (2), connector known (5). The STATUS in
// the answer repeats the requested value, 0 when none was sent; it is not read back from the
// connector.
void dorv_handle_connector_hold(dorv_session_t *s) {
  if (!has_perm(s, ACCESS_PERM_HOLD)) return bare(s, DORV_OP_CONNECTORHOLD, 10);
  const char *name = dorv_oh_get(s->oh, DORV_KEY_CONNECTOR);
  if (!name) return bare(s, DORV_OP_CONNECTORHOLD, 2);
  connector_t *c = connector_getbyname(name);
  if (!c) return bare(s, DORV_OP_CONNECTORHOLD, 5);
  const int status = dorv_oh_getint(s->oh, DORV_KEY_STATUS, 0);
  connector_hold(s->cc, c, status);
  dorv_oh_t *oh = dorv_options_alloc(2);
  dorv_option_addint(oh, DORV_KEY_RETCODE, 0);
  dorv_option_addint(oh, DORV_KEY_STATUS, status);
  answer(s, DORV_OP_CONNECTORHOLD, oh);
  dorv_options_free(oh);
}

// An absent MODE or INSTANCE is passed as -1, and the client gets the code of
// connector_force_close unchanged.
void dorv_handle_force_close(dorv_session_t *s) {
  if (!has_perm(s, ACCESS_PERM_FORCECLOSE)) return bare(s, DORV_OP_FORCECLOSE, 10);
  const int rc = connector_force_close(
      named_connector(s, DORV_KEY_CONNECTOR), dorv_oh_getint(s->oh, DORV_KEY_MODE, -1),
      dorv_oh_getint(s->oh, DORV_KEY_INSTANCE, -1), dorv_oh_get(s->oh, DORV_KEY_XUSERNAME));
  bare(s, DORV_OP_FORCECLOSE, rc);
}

// Hands out a message that stays held until CONFIRMMESSAGE names its id; asking again before that
// gives 6. An empty queue is no error: the answer has RETCODE 0 and QUEUESIZE but no message
// options.
void dorv_handle_get_first_message(dorv_session_t *s) {
  if (s->cc->qe) return bare(s, DORV_OP_GETFIRSTMESSAGE, 6);
  dorv_oh_t *oh = dorv_options_alloc(16);
  dorv_option_addint(oh, DORV_KEY_RETCODE, 0);
  add_taken(s, take_next(s), oh);
  answer(s, DORV_OP_GETFIRSTMESSAGE, oh);
  dorv_options_free(oh);
}

void dorv_handle_confirm_message(dorv_session_t *s) {
  QE *qe = s->cc->qe;
  if (!qe) return bare(s, DORV_OP_CONFIRMMESSAGE, 6);
  const char *id = dorv_oh_get(s->oh, DORV_KEY_ID);
  // The id must be that of the held entry, so a late or mistaken confirmation cannot settle
  // another message. On 7 the entry stays held and can still be confirmed.
  if (!id || std::string(id) != qe_id_s(qe)) return bare(s, DORV_OP_CONFIRMMESSAGE, 7);
  // The client's RETCODE decides the entry's fate; a confirmation without one counts as 2 and so
  // does not mark the message delivered.
  dorvserver_confirmqe(s, qe, dorv_oh_getint(s->oh, DORV_KEY_RETCODE, 2));
  // This 0 says that the confirmation was taken, also when the client reported a failure.
  bare(s, DORV_OP_CONFIRMMESSAGE, 0);
}

// Answers the request first and only then sends the message, as a SENDMESSAGE operation of its own
// whose reply is read in this same call. The entry is therefore settled before the function
// returns and needs no CONFIRMMESSAGE. A request without a QUEUESIZE above 0 just gets the queue
// size.
void dorv_handle_request_message(dorv_session_t *s) {
  QE *qe = nullptr;
  // A message still held for a confirmation is not handed out twice.
  if (dorv_oh_getint(s->oh, DORV_KEY_QUEUESIZE, -1) > 0 && !s->cc->qe) qe = take_next(s);
  dorv_oh_t *oh = dorv_options_alloc(2);
  dorv_option_addint(oh, DORV_KEY_RETCODE, 0);
  dorv_option_addint(oh, DORV_KEY_QUEUESIZE, connectorchild_queuesize(s->cc));
  answer(s, DORV_OP_REQUESTMESSAGE, oh);
  dorv_options_free(oh);
  if (!qe) return;
  dorv_oh_t *message = dorv_options_alloc(16);
  dorv_option_addint(message, DORV_KEY_RETCODE, 0);
  dorvserver_appendqe_to(s->cc, qe, message);
  const int sent = dorv_post_operation(s->cc, DORV_OP_SENDMESSAGE, message, 0);
  dorv_options_free(message);
  // The reply is read only when the send succeeded, since no answer can be expected to a message
  // that did not go out. A failed send counts as 2, which puts the entry on the retry path.
  dorvserver_confirmqe(s, qe, sent == 0 ? read_client_answer(s) : 2);
}

void dorv_handle_pb(dorv_session_t *s, int op) {
  const std::string user = session_user(s);
  // A missing phonebook permission does not refuse the request here; it is handed on as a flag
  // beside the user's name, and pb_action decides the result.
  bare(s, op, pb_action(s->oh, op, user.c_str(), has_perm(s, ACCESS_PERM_PHONEBOOK) ? 1 : 0));
}

void dorv_handle_pb_list(dorv_session_t *s) {
  const std::string user = session_user(s);
  dorv_oh_t *oh = dorv_options_alloc(8);
  pb_genlist_to(s->oh, user.c_str(), has_perm(s, ACCESS_PERM_PHONEBOOK) ? 1 : 0, oh);
  // Taken before RETCODE is added, which would itself make the set non-empty. A list without any
  // option is answered with 14.
  const bool added = oh->noptions > 0;
  dorv_option_addint(oh, DORV_KEY_RETCODE, added ? 0 : 14);
  answer(s, DORV_OP_PBLIST, oh);
  dorv_options_free(oh);
}

void dorv_handle_get_group_info(dorv_session_t *s) {
  dorv_oh_t *oh = dorv_options_alloc(16);
  dorv_gengroupinfo(oh);
  answer(s, DORV_OP_GETGROUPINFO, oh);
  dorv_options_free(oh);
}

void dorv_handle_get_quorix_info(dorv_session_t *s) {
  dorv_oh_t *oh = dorv_options_alloc(8);
  const int rc = dorv_genquorixinfo(oh);
  dorv_option_addint(oh, DORV_KEY_RETCODE, rc);
  answer(s, DORV_OP_GETQUORIXINFO, oh);
  dorv_options_free(oh);
}

extern "C" void dorvserver_set_refresh(dorv_refresh_t refresh) { refresh_hook.store(refresh); }

// Serves both refresh and reload: `op` picks the flag given to the hook, 1 for DORV_OP_REFRESH and
// 0 otherwise, and is also the operation answered. The log lines written meanwhile go back to the
// client, one MESSAGE each.
void dorv_do_reload(dorv_session_t *s, int op) {
  if (!has_perm(s, ACCESS_PERM_REFRESH)) return bare(s, op, 10);
  int rc = 0;
  pbuf_t *lines = nullptr;
  {
    // The capture takes every thread's warnings: one DORV refresh at a time, so that no session
    // collects the lines of another's.
    std::lock_guard<std::mutex> one_at_a_time(reload_lock);
    log_capture();
    const dorv_refresh_t refresh = refresh_hook.load();
    rc = refresh ? refresh(op == DORV_OP_REFRESH ? 1 : 0, s->cc) : -1;
    // Collected before the lock is released, so the next refresh cannot start its capture first.
    // The answer is built outside the lock from this session's own list.
    lines = log_get_captured();
  }
  const int n = pbuf_size(lines);
  CC_LOG(s->cc, XLOG_DEBUG2, "%s: %s captured %d log messages\n", "dorv_do_reload", name_of(s->cc),
         n);
  // Room for RETCODE and one MESSAGE per captured line.
  dorv_oh_t *oh = dorv_options_alloc(n + 2);
  dorv_option_addint(oh, DORV_KEY_RETCODE, rc);
  for (int i = 0; i < n; i++) {
    // Works on a copy and trims only the end: "loaded \n" is sent as "loaded", while leading
    // blanks stay. A line of nothing but white space still goes out, as an empty MESSAGE.
    std::string line = static_cast<const char *>(pbuf_getat(lines, i));
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    dorv_option_add2(oh, DORV_KEY_MESSAGE, line.data(), static_cast<int>(line.size()));
  }
  pbuf_free(lines);
  answer(s, op, oh);
  dorv_options_free(oh);
}
