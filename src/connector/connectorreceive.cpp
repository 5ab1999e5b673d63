// Receiving: entries made from what a peer sent, checked and handed to routing.
#include "connector/connectorreceive.h"

// pcre2.h reads this macro while it is being included, so it has to come first. Width 8 makes the
// generic names work on bytes, and find_match's offsets are then byte positions that can cut the
// text directly.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <stdint.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <kyt/memory.h>
#include "connector/connectoraddress.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorcreate.h"
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectorroute.h"
#include "connector/connectortext.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "connector/connectorvalidity.h"
#include "connector/parsemessage.h"
#include "connector/proxy.h"
#include "connector/qstats.h"
#include "connector/sessionuser.h"
#include "foundation/strutil.h"
#include "foundation/vbuf.h"
#include "foundation/xstring.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/mimemail.h"
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "message/storeutil.h"
#include "message/wap.h"
#include "policy/accesstype.h"
#include "policy/dlrtype.h"
#include "policy/kwstore.h"
#include "policy/throttling.h"

namespace {

using kyt::connector::name_of;

// Proxy flags of a session whose partner is going away.
constexpr int kProxyLoggingOut = 0x80;
// Tested together with kProxyLoggingOut: either bit alone makes connector_handle_received refuse
// the entry.
constexpr int kProxyDisconnecting = 0x100;
// Delivery-report bit of a report the gateway makes itself.
constexpr int kDlrFake = 4;
// The plug-in function that sees an entry before it is checked.
constexpr int kPluginBeforeReceive = 1;
// Event flags of the queueing step: OK, and OK for a delivery report.
constexpr int kEventOk = 1;
// 5 is kEventOk's bit plus 4, so a routed report still carries the OK bit.
constexpr int kEventDlr = 5;
// Longest keyword PARSEMESSAGE keeps; largest mail the automatic WAP push reads.
constexpr int kParseKeywordMax = 140;
constexpr int kAutowapMailMax = 30000;
// WSP content type of a service indication in WBXML; SI public identifier; WBXML version 1.2.
constexpr int kWspContentTypeSic = 0x2E;
constexpr int kSiPublicId = 5;
constexpr int kWbxmlVersion = 2;
constexpr int kPushTypeSi = 5;

// Tests the instance and its connector for null, so callers may use `cc` freely after a true
// result.
bool is_incoming(const connectorchild_t *cc) {
  return cc && cc->connector && cc->connector->type == CONNECTOR_TYPE_INCOMING;
}

int32_t flags0_of(connector_t *c) { return connector_getflags(c, 0); }

// Keys a message_t carries as numbers that live in the entry's header.
bool is_header_int_key(int key) {
  // copy_message_options tests these keys before it tests for system keywords, so a key listed
  // here is written as a number whichever group it belongs to.
  return key == DORV_KEY_SOURCEPORT || key == DORV_KEY_DESTPORT || key == DORV_KEY_CONCATSMSREF ||
         key == DORV_KEY_CONCATSMSSEQ || key == DORV_KEY_CONCATSMSMAX;
}

// The whole text as a number, else -1.
int number_or_minus_one(const char *text, int len) {
  // The longest 32-bit number, -2147483648, has 11 characters, which with the terminator fills the
  // 12-byte buffer. Longer text is refused before the copy, and so is a missing or empty one.
  if (!text || len <= 0 || len > 11) return -1;
  char buf[12];
  // strtol needs a terminated string, while the option's text comes with a length; hence the local
  // copy.
  memcpy(buf, text, static_cast<size_t>(len));
  buf[len] = '\0';
  char *end = nullptr;
  const long v = strtol(buf, &end, 10);
  // The parse must end at the terminator: "8080" gives 8080, "80a" gives -1. A text of "-1" gives
  // the same result as a failure.
  return end && *end == '\0' && v >= INT_MIN && v <= INT_MAX ? static_cast<int>(v) : -1;
}

// The message's own options into the entry.
void copy_message_options(QE *qe, const dorv_oh_t *oh) {
  for (int i = 0; i < oh->noptions; i++) {
    const dorv_option_t *o = oh->options[i];
    // Empty slots, keys of 0 or less and options marked as deleted can all stand in the list, so
    // they are passed over one by one.
    if (!o || o->key <= 0 || dorv_option_isdeleted(o)) continue;
    int len = 0;
    const char *text = dorv_option_get2(o, &len);
    if (is_header_int_key(o->key)) {
      // Text that is no number is stored as -1; the option is not skipped.
      qe_option_replaceint(qe, o->key, number_or_minus_one(text, len));
    } else if (!dorv_issystemkwh(dorv_getkwhfromkey(o->key))) {
      // The entry gets a duplicate because the message, with its option list, stays the caller's.
      // Options with a system keyword are left out.
      qe_option_replace0(qe, dorv_option_dup(o));
    }
  }
}

// The ends of [start, stop) of `text` without white space, as a view.
std::string_view cleaned(std::string_view text, size_t start, size_t stop) {
  // The result is a view into `text`, not a copy, so the buffer behind `text` must outlive it.
  // When nothing but white space lies in the range, the bounds meet and an empty view comes back.
  int s = 0;
  int e = 0;
  xstrclean(text.data(), static_cast<int>(start), static_cast<int>(stop), &s, &e);
  return e > s ? text.substr(static_cast<size_t>(s), static_cast<size_t>(e - s))
               : std::string_view();
}

// The first match of a compiled expression in `text`: its start and end, or false.
bool find_match(const void *re, std::string_view text, size_t *start, size_t *end) {
  // A missing expression counts as no match, so connector_autowap leaves the entry as it is.
  if (!re) return false;
  auto code = static_cast<const pcre2_code *>(re);
  // Sized from the pattern, the match data has room for every group, so a match gives a result
  // above 0 and not the 0 that means too little room.
  pcre2_match_data *md = pcre2_match_data_create_from_pattern(code, nullptr);
  const int rc =
      pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr);
  bool found = false;
  // No match and matching errors are both negative and are treated alike. The first pair of
  // offsets spans the whole match; capture groups are not looked at.
  if (rc > 0) {
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
    *start = ov[0];
    *end = ov[1];
    found = true;
  }
  pcre2_match_data_free(md);
  return found;
}

// The fields of a protocol-neutral message.
int build_message(connectorchild_t *cc, QE *qe, int forced, connector_intake_t *in) {
  // `arg` is the message that connector_handle_message put into the intake; this builder must not
  // be used with any other record.
  auto m = static_cast<message_t *>(in->arg);
  connector_t *c = cc->connector;
  connector_setaddrton(c, qe, CONNECTOR_ADDR_SOURCE, CONNECTOR_DIR_IN,
                       forced ? -1 : m->sourceaddr_ton);
  connector_setaddrnpi(c, qe, CONNECTOR_ADDR_SOURCE, CONNECTOR_DIR_IN,
                       forced ? -1 : m->sourceaddr_npi);
  connector_setaddrton(c, qe, CONNECTOR_ADDR_DEST, CONNECTOR_DIR_IN, m->destaddr_ton);
  connector_setaddrnpi(c, qe, CONNECTOR_ADDR_DEST, CONNECTOR_DIR_IN, m->destaddr_npi);
  // connector_createqe has already given the entry a header, so a null one after the update is how
  // a parse failure shows. connector_receive frees the entry on this return.
  if (m->udh.len > 0) {
    qe_update_udh(qe, m->udh.ptr, nullptr, static_cast<int>(m->udh.len), 0);
    if (!qe->udh) return RECEIVE_BAD_UDH;
  }
  // A DCS above 0 wins over the message's own charcode, which is then overwritten with the parsed
  // one. With neither above 0, no CHARCODE is written here.
  if (m->dcs > 0) {
    m->charcode = qe_parsedcs(qe, m->dcs);
  } else if (m->charcode > 0) {
    qe_option_addint(qe, DORV_KEY_CHARCODE, m->charcode);
  }
  // The later empty check judges this converted length, not m->message.len.
  in->text_len =
      connector_formatmessage_in(cc, qe, m->message.ptr, static_cast<int>(m->message.len));
  in->vp = m->vp;
  // A 0 writes nothing, so unless a copied option supplies a DLR, connector_should_create_dlr sees
  // no request and falls back on the connector's settings.
  if (m->dlr != 0) qe_option_addint(qe, DORV_KEY_DLR, m->dlr);
  copy_message_options(qe, &m->oh);
  // Comes after the options and replaces, so the message's user name wins over the session's user
  // written by connector_createqe and over a USERNAME among the options.
  if (m->username.len > 0) {
    qe_option_replace2(qe, DORV_KEY_USERNAME, m->username.ptr, static_cast<int>(m->username.len));
  }
  return 0;
}

}  // namespace

extern "C" {

/* ---- Entries ---- */

udh_t *connector_createudh(connector_t *) { return udh_create(UDH_FLAG_FORCE_CONCAT); }

QE *connector_createqe(connectorchild_t *cc) {
  time_t secs = 0;
  long usecs = 0;
  // One reading of the clock serves both STARTSECS and STARTMSECS, so the two belong to the same
  // moment.
  xgettime2(&secs, &usecs);
  // Hold-until is compared with the system clock when entries are taken: the offset clock would
  // hold a new entry back by TIME_OFFSET.
  QE *qe = qe_create();
  connector_t *c = cc ? cc->connector : nullptr;
  if (!c) {
    xlog(XLOG_DEBUG2, "%s: qe created at %p by %s at %ld.%06ld\n", __func__,
         static_cast<void *>(qe), "unknown", static_cast<long>(secs), usecs);
  } else {
    const kyt::connector::SessionUser &u = kyt::connector::session_user(cc);
    if (u.has_remoteip) qe_option_add(qe, DORV_KEY_REMOTEIP, u.remoteip.c_str());
    if (u.has_remoteport) qe_option_add(qe, DORV_KEY_REMOTEPORT, u.remoteport.c_str());
    // connector_get_qe_username takes `userlock`, so this function must not be called with that
    // lock held.
    connector_get_qe_username(cc, qe);
    const connectorconf_t *cf = connector_conf(c);
    // INT32_MIN marks DEFAULT_VP as not set. A default of 0 is a real value and is written.
    if (cf->default_vp != INT32_MIN) qe_option_addint(qe, DORV_KEY_VP, cf->default_vp);
    qe_option_add(qe, DORV_KEY_CONNECTOR, c->name);
    qe_option_addint(qe, DORV_KEY_QPRIORITY, cf->qpriority);
    qe->udh = connector_createudh(c);
    qe->udh_state = DORV_STATE_NEW;
    if (const char *origin = connector_option_get(c, DORV_KEY_ORIGIN)) {
      qe_option_add(qe, DORV_KEY_ORIGIN, origin);
    }
    // The id is fetched before the log line, which prints it. Entries made without an instance do
    // not get one here.
    qe_db_getid(qe);
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s qe `%s' created with holduntil %ld.%06ld\n", __func__,
           name_of(cc), qe_id_s(qe), static_cast<long>(qe->holduntil.tv_sec),
           static_cast<long>(qe->holduntil.tv_usec));
  }
  qe_option_addtime(qe, DORV_KEY_STARTSECS, secs);
  // Microseconds are cut down, not rounded: 345678 becomes 345.
  qe_option_addint(qe, DORV_KEY_STARTMSECS, static_cast<int>(usecs / 1000));
  return qe;
}

/* ---- The intake ---- */

int connector_rejects_empty(connectorchild_t *cc, connectorthread_t *ct, QE *qe, int text_len) {
  // Just a length of exactly 0 counts as empty. The entry is read for the log line and not freed
  // here; on a 1 that is left to connector_receive.
  if (text_len != 0 || !cc) return 0;
  const int32_t flags0 = ct ? ct->connector_flags[0] : flags0_of(cc->connector);
  if (!(flags0 & CONNECTOR_FLAG_REJECT_EMPTY)) return 0;
  const char *destination = qe_option_get(qe, DORV_KEY_DESTADDR);
  if (destination && *destination) {
    CC_LOG(cc, XLOG_INFO, "%s: %s rejecting empty message to %s on the way in\n", __func__,
           name_of(cc), kyt::LogText(destination).c_str());
  } else {
    CC_LOG(cc, XLOG_INFO, "%s: %s rejecting empty message on the way in\n", __func__, name_of(cc));
  }
  return 1;
}

// The entry exists from step 4 on, and each refusal after that frees it before returning. Once
// `divert` or connector_handle_received has been called it belongs to them and must not be touched
// here, whatever they answer.
int connector_receive(connectorchild_t *cc, connector_intake_t *in, qeid_t *id, vbuf_t *reason) {
  // Cleared ahead of the argument checks, so a caller reads no stale id even after a -1.
  if (id) *id = qeid_t{};
  if (!in) return -1;
  in->refused_by = RECEIVE_STEP_NONE;
  if (!cc || !cc->connector) return -1;
  // Notes the refusing step and passes the code through unchanged, so the two are set together on
  // each refusal.
  const auto refuse = [in](int step, int code) {
    in->refused_by = step;
    return code;
  };
  // Credit first: a client whose credit is used up costs neither a throttle's wait nor an entry.
  if (!in->free_of_charge) {
    if (int rc = cc_check_credits(cc)) return refuse(RECEIVE_STEP_CREDIT, rc);
  }
  // This may sleep, so it runs before the queue total is read; a total read earlier could be out
  // of date after the wait.
  throttle_control_cc(cc);
  // The total before the entry is built: a full system refuses at the cost of reading a count.
  if (connectors_totalqueuesizeexceeded(cc->connector, in->ct)) {
    return refuse(RECEIVE_STEP_QUEUE, RECEIVE_QUEUE_FULL);
  }
  QE *qe = connector_createqe(cc);
  // The address rules read the type (an e-mail address loses its domain).
  if (in->msgtype > 0) qe_option_replaceint(qe, DORV_KEY_MSGTYPE, in->msgtype);
  // Set by the address rules and handed to `build`, which must then drop the peer's TON and NPI
  // for the source.
  int forced = 0;
  if (int rc = connector_setaddresses(cc, qe, in->source, in->destination, &forced)) {
    qe_free0(qe);
    return refuse(RECEIVE_STEP_ADDRESS, rc);
  }
  // Both are reset right before the builder runs, so whatever the caller left in them has no
  // effect. A builder that sets neither, or no builder at all, means an empty text and no
  // validity; REJECT_EMPTY then refuses such a message.
  in->text_len = 0;
  in->vp = INT_MIN;
  if (int rc = in->build ? in->build(cc, qe, forced, in) : 0) {
    qe_free0(qe);
    return refuse(RECEIVE_STEP_BUILD, rc);
  }
  // A report carries a state, not a text.
  if (qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL) != DORV_MSGTYPE_DLR &&
      connector_rejects_empty(cc, in->ct, qe, in->text_len)) {
    qe_free0(qe);
    return refuse(RECEIVE_STEP_EMPTY, RECEIVE_EMPTY);
  }
  // A proxied peer's validity is its partner's to judge.
  if (in->vp != INT_MIN && in->partner) {
    // Needs both a given validity and a partner. A proxied message without a validity takes the
    // other branch, where connector_checkvp gets INT_MIN.
    qe_option_addint(qe, DORV_KEY_VP, in->vp);
  } else {
    connector_checkvp(cc, qe, in->vp);
  }
  // The plug-ins see the entry as routing will.
  if (int rc = connector_plugin(cc, kPluginBeforeReceive, qe, nullptr)) {
    qe_free0(qe);
    return refuse(RECEIVE_STEP_PLUGIN, rc);
  }
  // When the hook takes the entry, its answer is in `code`; otherwise routing's answer overwrites
  // it. Either way a non-zero code is reported under the same step, RECEIVE_STEP_ROUTE.
  int code = 0;
  if (!in->divert || !in->divert(cc, qe, in, id, reason, &code)) {
    code = connector_handle_received(cc, qe, id, reason);
  }
  return code ? refuse(RECEIVE_STEP_ROUTE, code) : 0;
}

int connector_handle_message(connectorchild_t *cc, message_t *m, qeid_t *idinfo) {
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s enter message at %p\n", __func__, name_of(cc),
         static_cast<void *>(m));
  if (!m) {
    // connector_receive, which would clear the id, is not reached on this path.
    if (idinfo) *idinfo = qeid_t{};
    return -1;
  }
  // The intake holds plain pointers into these two buffers, so they must live until
  // connector_receive returns.
  const kyt::Vbuf source(kyt::view(m->sourceaddr));
  const kyt::Vbuf destination(kyt::view(m->destaddr));
  // Zeroed fields choose the defaults: credit is checked, the connector's own flags and validity
  // rules apply, and nothing is diverted from routing.
  connector_intake_t in{};
  in.source = source.c_str();
  in.destination = destination.c_str();
  in.build = build_message;
  in.arg = m;
  return connector_receive(cc, &in, idinfo, nullptr);
}

/* ---- Checks ---- */

int cc_handled_by_throttling(connectorchild_t *cc, QE *qe, throttling_result_t *result, int *code) {
  // A pass or a reroute leaves the entry alone and the target in `result`. Every other verdict
  // ends in the entry being freed and a 1, even when the code is 0 for a silent drop, so the
  // caller must go by the return value and not by `*code`.
  const int verdict = cc_throttle_in(cc, qe, result);
  if (verdict == THROTTLING_PASS || verdict == THROTTLING_REROUTE) return 0;
  // An instance ending during the throttle's delay is no throttle event: the peer is told to
  // try again, and nobody is notified.
  if (verdict == CC_THROTTLE_TERMINATING) {
    *code = RECEIVE_QUEUE_FULL;
  } else {
    notify_throttle(cc, vbuf_notnull(&result->status_info_text));
    *code = verdict == THROTTLING_REJECT ? RECEIVE_QUEUE_FULL : 0;
  }
  qe_free(qe);
  return 1;
}

int connector_should_create_dlr2(connectorchild_t *cc, int requested) {
  // Raw proxying comes before FORCE_DLR_IN: not even a forced report is made.
  if (cc_getproxyflags(cc) & PROXYCONFIG_RAW) return 0;
  const connectorconf_t *cf = connector_conf(cc ? cc->connector : nullptr);
  const int force = cf ? cf->force_dlr_in : -1;
  // A force of 0 or more normally decides alone: force 0 with request 1 gives 0. With force 4,
  // request 1 gives 1, since a real report is wanted, while request 5 still has bit 4 and gives 4.
  int value = force;
  if (force < 0) {
    // A request of 0 is an explicit no and beats the default; just a negative one, meaning none
    // was made, takes DEFAULT_DLR_IN.
    value = requested >= 0 ? requested : (cf ? cf->default_dlr_in : 0);
  } else if ((force & kDlrFake) && requested > 0 && !(requested & kDlrFake)) {
    // A made-up report is only the fallback: a peer asking for a real one gets that.
    value = requested;
  }
  if (value < 0) value = 0;
  CC_LOG(cc, XLOG_DLR | XLOG_DEBUG, "%s: %s dlr value %d\n", __func__, name_of(cc), value);
  return value;
}

int connector_should_create_dlr(connectorchild_t *cc, QE *qe) {
  // The -1 for a missing option keeps "not asked" apart from an explicit 0, which
  // connector_should_create_dlr2 treats differently.
  const int value = connector_should_create_dlr2(cc, qe_option_getint(qe, DORV_KEY_DLR, -1));
  if (value <= 0) {
    qe_option_delete(qe, DORV_KEY_DLR);
  } else {
    qe_option_replaceint(qe, DORV_KEY_DLR, value);
  }
  return value;
}

int connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *idinfo, vbuf_t *status) {
  // Returns before `idinfo` is touched, so the caller's ids keep their old value in this case.
  if (!qe) return 0;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s enter\n", __func__, name_of(cc));
  // Filled before the first check, so a refused entry still reports its message id. The number
  // stays 0 until routing succeeds and the ids are replaced by the routed ones.
  if (idinfo) {
    idinfo->i = 0;
    xstrcopy(idinfo->s, sizeof idinfo->s, qe_id_s(qe));
  }
  if (cc_getproxyflags(cc) & (kProxyLoggingOut | kProxyDisconnecting)) {
    qe_free(qe);
    return RECEIVE_PROXY_CLOSING;
  }
  // Read once, up front. connector_autowap may change MSGTYPE further down, but the event flag and
  // the charge still go by the type as received.
  const int type = qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL);
  switch (type) {
    case DORV_MSGTYPE_DLR:
    case DORV_MSGTYPE_QUERY:
    case DORV_MSGTYPE_DELETE:
    case DORV_MSGTYPE_DELETE_RESP:
    case DORV_MSGTYPE_LOGIN:
      // These types pass by the named throttles and the delivery-report store as well; what they
      // share is that no report is made for them.
      qe_option_delete(qe, DORV_KEY_DLR);
      qe->wants_dlr = 0;
      break;
    case DORV_MSGTYPE_MODIFY:
      // Unlike the types above, a modify request keeps its DLR option and merely asks for no
      // report on itself.
      qe->wants_dlr = 0;
      break;
    default: {
      throttling_result_t result;
      throttling_result_init(&result);
      int code = 0;
      if (cc_handled_by_throttling(cc, qe, &result, &code)) {
        // The text is copied out before the cleanup of `result`. `status` is initialised on this
        // path alone, so a caller must not count on it after any other outcome.
        if (status) {
          vbuf_init(status);
          vbuf_appendbuf(status, &result.status_info_text);
        }
        throttling_result_cleanup(&result);
        return code;
      }
      // Also has to come before the cleanup, as the target lives in `result`. Without a target the
      // call gets null, not an empty string.
      qe_option_replace(
          qe, DORV_KEY_THROTTLING_ROUTE,
          vbuf_length(&result.reroute_to) > 0 ? vbuf_notnull(&result.reroute_to) : nullptr);
      throttling_result_cleanup(&result);
      qe->wants_dlr = connector_should_create_dlr(cc, qe);
      // The store is asked just when a report is wanted, so messages without that wish still pass
      // while it takes no new records.
      if (qe->wants_dlr > 0 && !dlr_allow_new()) {
        qe_free(qe);
        return RECEIVE_QUEUE_FULL;
      }
      break;
    }
  }
  if (qe->udh && udh_length(qe->udh) == 0) {
    qe_update_udh(qe, "", nullptr, 0, 0);
  }
  // Parsing goes first because it may replace MESSAGE and CHARCODE, and the WAP step searches the
  // result. The flood filter then sees the entry as both have left it.
  connector_parse_message(cc, qe);
  connector_autowap(cc, qe);
  connector_t *c = cc ? cc->connector : nullptr;
  if (c) {
    // A monotonic clock keeps the flood filter and the counters steady when the system time is
    // changed.
    const time_t now = static_cast<time_t>(kyt::connector::monotonic_secs());
    if (int rc = flood_isok(cc, qe, now)) {
      qe_free(qe);
      return rc;
    }
    // Counted after the flood filter, so what it refuses is not in the figures; an entry refused
    // later for its validity or by routing is.
    qstats_inc(cc->qstats, now);
    qstats_inc(c->qstats, now);
    const connectorconf_t *cf = connector_conf(c);
    // A configured port above 0 overrides the one the peer sent; 0 or less leaves the entry's own.
    if (cf->destport_in > 0) qe_option_replaceint(qe, DORV_KEY_DESTPORT, cf->destport_in);
    if (cf->sourceport_in > 0) qe_option_replaceint(qe, DORV_KEY_SOURCEPORT, cf->sourceport_in);
  }
  if (!connector_general_noexpire() && cc_getproxystate(cc) == PROXY_FREE) {
    // INT_MIN stands for no validity and does not expire. A 0 or a negative value is refused, and
    // a VP found by PARSEMESSAGE counts too, as parsing has already run.
    const int vp = qe_option_getint(qe, DORV_KEY_VP, INT_MIN);
    if (vp != INT_MIN && vp <= 0) {
      qe_free(qe);
      return RECEIVE_EXPIRED;
    }
  }
  qeid_t routed{};
  // Inside a session reader's gathering the save waits with the rest of what it read: the reader
  // answers once it is written, and a refusal then changes the answer.
  const int rc = connector_doroute(
      cc, qe, (type == DORV_MSGTYPE_DLR ? kEventDlr : kEventOk) | ADDQE_GATHER, &routed);
  // The entry went to connector_doroute and is not freed here. `idinfo` keeps the entry's own id,
  // because `routed` is copied on success alone.
  if (rc != 0) return rc;
  if (idinfo) *idinfo = routed;
  // Charged once the entry is kept.
  if (type != DORV_MSGTYPE_HLR_LOOKUP) {
    // The callback gets the bare instance pointer, so the instance must still exist when it runs.
    // HLR lookups are left out of the charge.
    kyt::store::when_kept([](void *arg) { access_charge(static_cast<connectorchild_t *>(arg)); },
                          cc);
  }
  return 0;
}

/* ---- Parsing and the automatic WAP push ---- */

void connector_parse_message(connectorchild_t *cc, QE *qe) {
  connector_t *c = cc ? cc->connector : nullptr;
  if (!c || !qe) return;
  const char *model = connector_conf(c)->parsemessage;
  if (!model || !*model) return;
  const int type = qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL);
  kyt::Vbuf text;
  kyt::Vbuf kept;
  int charcode = CHARSET_LATIN1;
  if (type == DORV_MSGTYPE_NORMAL) {
    int len = 0;
    const char *message = qe_option_get2(qe, DORV_KEY_MESSAGE, &len);
    charcode = qe_option_getint(qe, DORV_KEY_CHARCODE, CHARSET_LATIN1);
    // An unknown charset is read as Latin-1, the charset parse_message is told below.
    if (charcode == CHARSET_UNKNOWN) charcode = CHARSET_LATIN1;
    xstrcharset2(message, len, charcode, CHARSET_LATIN1, text.get());
  } else if (type == DORV_MSGTYPE_MMS) {
    int len = 0;
    const char *message = qe_option_get2(qe, DORV_KEY_MESSAGE, &len);
    // Saved before the pattern runs, because a MESSAGE option it finds would overwrite the MMS
    // body; the copy is put back at the end.
    kept.append(std::string_view(message ? message : "", static_cast<size_t>(len)));
    const char *subject = qe_option_get(qe, DORV_KEY_SUBJECT);
    // Without a subject the text is the MMS's first text/plain part, read out of its part tree.
    // TODO(stand-in): the MMS module builds no part tree yet, so such an MMS is not parsed.
    if (!subject) return;
    text.append(subject);
  } else {
    return;
  }
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s parse %d chars in charset %d using '%s'\n", __func__, name_of(cc),
         text.len(), charcode, model);
  dorv_oh_t found;
  dorv_oh_init(&found, 8);
  parse_message(&found, model, text.data(), text.len(), kParseKeywordMax, CHARSET_LATIN1);
  bool produced_message = false;
  for (int i = 0; i < found.noptions; i++) {
    dorv_option_t *o = found.options[i];
    if (!o || o->key <= 0 || dorv_option_isdeleted(o)) continue;
    if (o->key == DORV_KEY_KEYWORD) {
      CC_LOG(cc, XLOG_DEBUG, "%s: %s keyword %s\n", __func__, name_of(cc), dorv_option_get(o));
    }
    produced_message |= o->key == DORV_KEY_MESSAGE;
    // Duplicated because `found` and its options are destroyed after the loop.
    qe_option_replace0(qe, dorv_option_dup(o));
  }
  dorv_oh_destroy(&found);
  if (type == DORV_MSGTYPE_MMS) {
    qe_option_replace2(qe, DORV_KEY_MESSAGE, kept.data(), kept.len());
  } else if (produced_message) {
    // The pattern ran on Latin-1 text, so a MESSAGE it produced is Latin-1 too; keeping a CHARCODE
    // of UCS-2, say, would make the new text unreadable. Without a new MESSAGE the old text stays,
    // and CHARCODE is not forced.
    qe_option_replaceint(qe, DORV_KEY_CHARCODE, CHARSET_LATIN1);
  }
}

void connector_autowap(connectorchild_t *cc, QE *qe) {
  connector_t *c = cc ? cc->connector : nullptr;
  if (!c || !qe) return;
  const connectorconf_t *cf = connector_conf(c);
  // This expression switches the whole step on or off, also for UCS-2 texts, which are then
  // searched with the UTF-8 one.
  if (!cf->wap_regexp_in) return;
  const int type = qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL);
  kyt::Vbuf text;
  int len = 0;
  const char *message = qe_option_get2(qe, DORV_KEY_MESSAGE, &len);
  if (type == DORV_MSGTYPE_NORMAL) {
    text.append(std::string_view(message ? message : "", static_cast<size_t>(len)));
  } else if (type == DORV_MSGTYPE_EMAIL) {
    kyt::Vbuf mail;
    // The entry keeps a mail's header apart from its body, so the two are joined again for the
    // MIME parser.
    if (const char *header = qe_option_get(qe, DORV_KEY_HEADER)) {
      mail.append(header);
      mail.append("\n");
    }
    mail.append(std::string_view(message ? message : "", static_cast<size_t>(len)));
    mimemail_t *parsed =
        mime_parse2(mail.data(), mail.len(), kAutowapMailMax, type, 0, 0, nullptr, 0);
    // A mail that cannot be parsed goes on to routing unchanged.
    if (!parsed) return;
    text.append(kyt::view(parsed->body));
    mimemail_free(parsed);
  } else {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s will not handle msgtype %d\n", __func__, name_of(cc), type);
    return;
  }
  int charcode = qe_option_getint(qe, DORV_KEY_CHARCODE, CHARSET_UNKNOWN);
  const void *re = cf->wap_regexp_in;
  // The expressions work on bytes, so two-byte text is turned into UTF-8 first. `charcode` changes
  // with it, since it is handed to the WAP data built from this text.
  if (charcode == CHARSET_UCS2) {
    kyt::Vbuf utf8;
    conv_ucs2_to_utf8(text.data(), text.len(), utf8.get());
    text = std::move(utf8);
    charcode = CHARSET_UTF8;
    re = cf->wap_regexp_in_utf8;
  }
  const std::string_view all = text.view();
  size_t start = 0;
  size_t end = 0;
  if (!find_match(re, all, &start, &end)) return;
  // The three views point into `text`, which must stay unchanged until they have been used. If the
  // expression matches URL in "See URL now", they are "URL", "See" and "now", and the body becomes
  // "See now".
  const std::string_view url = cleaned(all, start, end);
  const std::string_view pre = cleaned(all, 0, start);
  const std::string_view post = cleaned(all, end, all.size());
  CC_LOG(cc, XLOG_DEBUG, "%s: %s extracted URL: `%.*s' from message %s\n", __func__, name_of(cc),
         static_cast<int>(url.size()), url.data(), qe_id_s(qe));
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s extracted pre of %d bytes: `%.*s'\n", __func__, name_of(cc),
         static_cast<int>(pre.size()), static_cast<int>(pre.size()), pre.data());
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s extracted post of %d bytes: `%.*s'\n", __func__, name_of(cc),
         static_cast<int>(post.size()), static_cast<int>(post.size()), post.data());
  wapdata_t *w = wapdata_create2(charcode);
  w->pushtype = kPushTypeSi;
  kyt::append(&w->href, url);
  std::string body;
  if (pre.empty() && post.empty()) {
    // With nothing around the address, the whole text serves as the description, which would
    // otherwise be empty.
    body.assign(all);
  } else {
    body.assign(pre);
    if (!pre.empty() && !post.empty()) body += ' ';
    body.append(post);
    CC_LOG(cc, XLOG_DEBUG, "%s: %s cleaned body: `%s'\n", __func__, name_of(cc), body.c_str());
  }
  w->si_desc = xstrndup(body.data(), body.size());
  qe_db_getid(qe);
  // The same number goes into the push header and the WAP data, cut to an int.
  w->id = static_cast<int>(qe_id_i(qe));
  kyt::Vbuf push;
  // Both calls write into the same buffer, so their order is the order of the bytes: the push
  // header, then the WBXML body.
  wsp_buildheader_push(push.get(), w->id, kWspContentTypeSic, nullptr, 0, nullptr, 0, nullptr);
  wap_builddata_push(push.get(), kWbxmlVersion, kSiPublicId, w);
  wapdata_free(w);
  // The three options change together: the message is now binary, and a leftover text MSGTYPE or
  // CHARCODE would have it handled as characters.
  qe_option_replace2(qe, DORV_KEY_MESSAGE, push.data(), push.len());
  qe_option_replaceint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_WAPPUSH);
  qe_option_replaceint(qe, DORV_KEY_CHARCODE, CHARSET_8BIT);
}

/* ---- Users ---- */

int connector_havepermission(connectorchild_t *cc, int bits) {
  if (!cc) return 0;
  const int mask = access_getpermission(cc);
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s got permission mask 0x%02x want bit 0x%02x\n", __func__,
         name_of(cc), static_cast<unsigned>(mask), static_cast<unsigned>(bits));
  // All wanted bits must be there: mask 0x06 grants 0x02 but not 0x03. Asking for no bits gives 1.
  return (mask & bits) == bits ? 1 : 0;
}

void connector_get_qe_username(connectorchild_t *cc, QE *qe) {
  if (!qe) return;
  // Deleted before any check, so a name the entry already had does not survive when nobody is
  // logged in or the connector is not an incoming one.
  qe_option_delete(qe, DORV_KEY_USERNAME);
  if (!is_incoming(cc)) return;
  const kyt::connector::SessionUser &u = kyt::connector::session_user(cc);
  if (!u.logged_in || !u.has_username) return;
  qe_option_add(qe, DORV_KEY_USERNAME, u.username.c_str());
  CC_LOG(cc, XLOG_DEBUG, "%s: %s return `%s'\n", __func__, name_of(cc), u.username.c_str());
}

void connector_get_username(connectorchild_t *cc, vbuf_t *out) {
  if (!out) return;
  vbuf_init(out);
  if (!is_incoming(cc)) return;
  // Held until the name has been appended and logged, because both read cc->username directly.
  kyt::MutexLock guard(cc->userlock);
  if (!cc->au || !cc->username) return;
  vbuf_append(out, cc->username);
  CC_LOG(cc, XLOG_DEBUG, "%s: %s return `%s'\n", __func__, name_of(cc), cc->username);
}

/* ---- Forwarded deletes ---- */

QE *connector_build_forward_delete_qe(connectorchild_t *cc, const kwentry_t *entry, int ton,
                                      int npi) {
  if (!entry) return nullptr;
  // The request gets an id and the session's options like any received entry; the message it is
  // about is named by MESSAGEID alone.
  QE *qe = connector_createqe(cc);
  qe_option_replaceint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_DELETE);
  if (entry->kw_out) qe_option_add(qe, DORV_KEY_MESSAGEID, entry->kw_out);
  const char *dest = entry->dest_out ? entry->dest_out : "";
  kyt::Vbuf destination(dest);
  kyt::Vbuf source;
  // Both must be negative to leave out the source. With ton 1 and npi -1 the source is sent and
  // both options are written, the NPI as -1.
  if (ton < 0 && npi < 0) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s forwarding delete request for `%s', id `%s', keyword `%s'\n",
           __func__, name_of(cc), dest, qe_id_s(qe), entry->kw_out ? entry->kw_out : "");
  } else {
    source.append(entry->source_out ? entry->source_out : "");
    qe_option_replaceint(qe, DORV_KEY_SOURCEADDRTON, ton);
    qe_option_replaceint(qe, DORV_KEY_SOURCEADDRNPI, npi);
    CC_LOG(cc, XLOG_DEBUG, "%s: %s forwarding delete request for `%s' -> `%s', keyword `%s'\n",
           __func__, name_of(cc), source.c_str(), dest, entry->kw_out ? entry->kw_out : "");
  }
  // Without a TON and NPI `source` is still passed, as an empty buffer.
  connector_setformattedaddresses(cc, qe, source.get(), destination.get());
  return qe;
}

}  // extern "C"
