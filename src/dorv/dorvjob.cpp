// DORV send jobs: option sets from clients into queue entries (see dorvjob.h).
#include "dorv/dorvjob.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/connectorkeywords.h"
#include "connector/connectorpriv.h"
#include "connector/connectorreceive.h"
#include "connector/connectortext.h"
#include "connector/connectortype.h"
#include "connector/connectorvalidity.h"
#include "foundation/hex.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/accesstype.h"
#include "policy/dlrtype.h"
#include "web/mms.h"

namespace {

using kyt::connector::name_of;

std::atomic<int> inject_retry_ms{1000};
std::atomic<job_handover_t> handover_fn{nullptr};

// The latest point in time a DELTIME may name: an entry keeps it as a 32-bit number of seconds.
constexpr int64_t kLatestTime = INT32_MAX;

// The send jobs' own result codes (see dorvjob.h).
constexpr int kMmsNotSubmitted = 8;
constexpr int kPluginRefused = 10;
constexpr int kForbidden = 10;  // a keyword or request the user may not give
constexpr int kBadText = 11;

std::string_view value_of(const dorv_option_t *o) {
  int len = 0;
  const char *text = dorv_option_get2(o, &len);
  return text ? std::string_view(text, static_cast<size_t>(len)) : std::string_view();
}

// Decodes an even number of hexadecimal digits (either case) into `out`; false for anything else.
bool decode_hex(std::string_view hex, kyt::Vbuf &out) {
  out.clear();
  if (hex.size() % 2 != 0 || hex.size() > INT_MAX) return false;
  for (char c : hex) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  const int n = static_cast<int>(hex.size() / 2);
  char *room = vbuf_ensuredptr(out.get(), n);
  hex_decode2(hex.data(), room, static_cast<int>(hex.size()));
  out.get()->len = static_cast<decltype(out.get()->len)>(n);
  return true;
}

// The bytes of a value that arrives in hexadecimal when `hexmess` says so, else as it stands.
bool value_bytes(std::string_view value, bool hexmess, kyt::Vbuf &out) {
  if (hexmess) return decode_hex(value, out);
  out.clear();
  out.append(value);
  return true;
}

// now + seconds, kept between 0 and kLatestTime.
time_t saturated_deltime(time_t now, int64_t seconds) {
  int64_t t = 0;
  if (__builtin_add_overflow(static_cast<int64_t>(now), seconds, &t)) {
    t = seconds < 0 ? 0 : kLatestTime;
  }
  if (t < 0) t = 0;
  if (t > kLatestTime) t = kLatestTime;
  return static_cast<time_t>(t);
}

// The request's facts that later steps use.
struct Job {
  connectorchild_t *cc;
  connector_t *c;
  dorv_oh_t *oh;
  QE *qe;
  int msgtype;
  bool hexmess;
  bool udhi = false;
  int text_len = 0;  // of the text as stored, or of the MMS
  int32_t flags[3] = {0, 0, 0};
  int vp = INT_MIN;
  int source_ton = -1, source_npi = -1, dest_ton = -1, dest_npi = -1;
  int bufferedstatus = -1;
  mms_t *mms = nullptr;  // the decoded MMS, owned by the entry once attached
};

// The character set the text is read in. A DCS given with the text is read here too,
// before the text is converted: its character set (when it names one) is the text's.
void apply_charset(Job &j, const dorv_oh_t *oh) {
  const connectorconf_t *cf = connector_conf(j.c);
  int charcode = cf && cf->default_charcode_text_in >= 0 ? cf->default_charcode_text_in : 0;
  if (const dorv_option_t *o = dorv_option_get0(oh, DORV_KEY_CHARCODE)) {
    const kyt::Vbuf text(value_of(o));
    const int parsed = connector_parse_charcode(j.c, "CHARCODE", text.c_str());
    if (parsed >= 0) charcode = parsed;
  }
  CC_LOG(j.cc, XLOG_DEBUG2, "%s: %s got charcode %d\n", "job_to_queue", name_of(j.cc), charcode);
  if (charcode > 0) {
    qe_option_replaceint(j.qe, DORV_KEY_CHARCODE, charcode);
    qe_option_replaceint(j.qe, DORV_KEY_ORIGINAL_CHARCODE, charcode);
  }
  if (const dorv_option_t *o = dorv_option_get0(oh, DORV_KEY_DCS)) {
    const int dcs = dorv_option_getint(o, -1);
    if (dcs >= 0) qe_parsedcs(j.qe, dcs);
  }
}

// MESSAGE into the entry (an MMS decoded, a text after its header converted): 0 or a refusal
// code.
int take_message(Job &j, const dorv_oh_t *oh) {
  const dorv_option_t *o = dorv_option_get0(oh, DORV_KEY_MESSAGE);
  if (!o) return 0;
  kyt::Vbuf bytes;
  if (!value_bytes(value_of(o), j.hexmess, bytes)) return kBadText;
  if (j.msgtype == DORV_MSGTYPE_MMS) {
    int status = 0;
    kyt::Vbuf error;
    j.mms = mms_decode(j.qe, bytes.data(), bytes.len(), &status, error.get());
    if (!j.mms) {
      CC_LOG(j.cc, XLOG_INFO, "%s: %s MMS Parse Error %d: %s\n", "job_to_queue", name_of(j.cc),
             status, error.c_str());
      return kBadText;
    }
    qe_rare(j.qe)->mms = j.mms;
    j.vp = qe_option_getint(j.qe, DORV_KEY_VP, INT_MIN);
    j.text_len = bytes.len();
    return 0;
  }
  int consumed = 0;
  if (j.udhi) {
    qe_update_udh(j.qe, bytes.data(), &consumed, bytes.len(), 0);
    if (!j.qe->udh) return RECEIVE_BAD_UDH;
  }
  j.text_len =
      connector_formatmessage_in(j.cc, j.qe, bytes.data() + consumed, bytes.len() - consumed);
  return 0;
}

// The instance's user, fit for a log line.
std::string shown_user(connectorchild_t *cc) {
  kyt::Vbuf user;
  connector_get_username(cc, user.get());
  std::string shown;
  kyt::connector::append_escaped(shown, user.view());
  return shown;
}

// Whether the connector and the user let the request carry the keyword `key`, which needs the
// permission `perm` as well as ALLOWROUTE; a refusal is logged.
bool may_set(const Job &j, int key, int perm) {
  if ((j.flags[0] & CONNECTOR_FLAG_ALLOWROUTE) && connector_havepermission(j.cc, perm)) {
    return true;
  }
  char name[DORV_KEYWORD_BUFSIZE];
  CC_LOG(j.cc, XLOG_INFO, "%s: %s user `%s' may not set %s, refused\n", "job_to_queue",
         name_of(j.cc), shown_user(j.cc).c_str(), dorv_getkeyword2(key, name));
  return false;
}

// One option of the request taken over as the client may set it: 0 or a refusal code.
int take_option(Job &j, const dorv_option_t *o) {
  QE *qe = j.qe;
  const int key = o->key;
  const std::string_view v = value_of(o);
  const auto text = [&]() { return v.data(); };
  const auto len = [&]() { return static_cast<int>(v.size()); };
  switch (key) {
    case DORV_KEY_SOURCEADDR:
    case DORV_KEY_DESTADDR:
    case DORV_KEY_MESSAGE:
    case DORV_KEY_CHARCODE:
    case DORV_KEY_DCS:  // read with the character set, before the text
      return 0;
    case DORV_KEY_SOURCEADDRTON:
      j.source_ton = dorv_option_getint(o, -1);
      return 0;
    case DORV_KEY_SOURCEADDRNPI:
      j.source_npi = dorv_option_getint(o, -1);
      return 0;
    case DORV_KEY_DESTADDRTON:
      j.dest_ton = dorv_option_getint(o, -1);
      return 0;
    case DORV_KEY_DESTADDRNPI:
      j.dest_npi = dorv_option_getint(o, -1);
      return 0;
    case DORV_KEY_UDH: {
      kyt::Vbuf bytes;
      if (!value_bytes(v, j.hexmess, bytes)) return kBadText;
      qe_update_udh(qe, bytes.data(), nullptr, bytes.len(), 0);
      return qe->udh ? 0 : RECEIVE_BAD_UDH;
    }
    case DORV_KEY_VP:
      j.vp = dorv_option_getint(o, INT_MIN);
      return 0;
    case DORV_KEY_DLR: {
      const int dlr = dorv_option_getint(o, INT_MIN);
      if (dlr != INT_MIN) qe_option_replaceint(qe, DORV_KEY_DLR, dlr);
      return 0;
    }
    case DORV_KEY_DELTIME: {
      const int64_t seconds = dorv_option_getint64(o, INT64_MIN);
      if (seconds != INT64_MIN) {
        qe_option_replacetime(qe, DORV_KEY_DELTIME, saturated_deltime(xgetsystime(), seconds));
      }
      return 0;
    }
    case DORV_KEY_ROUTE:
    case DORV_KEY_ROUTEDLR:
      if (!may_set(j, key, ACCESS_PERM_ROUTE)) return kForbidden;
      qe_option_replace2(qe, key, text(), len());
      return 0;
    case DORV_KEY_MSGTYPE:
      qe_option_replace2(qe, key, text(), len());
      return 0;
    case DORV_KEY_SINGLESHOT:
      if (dorv_option_getint(o, 0) > 0) {
        qe_option_replaceint(qe, DORV_KEY_MESSAGEMODE, DORV_MESSAGEMODE_TRANSACTION);
      }
      return 0;
    case DORV_KEY_QPRIORITY:
      if (connector_havepermission(j.cc, ACCESS_PERM_QPRIORITY)) {
        qe_option_replaceint(qe, key, dorv_option_getint(o, 3));
      }
      return 0;
    case DORV_KEY_XUSERNAME:
      // The user a message is for: another session's client receives what names it.
      if (!may_set(j, key, ACCESS_PERM_XUSERNAME)) return kForbidden;
      qe_option_replace2(qe, key, text(), len());
      return 0;
    case DORV_KEY_MESSAGEIDIN:
      if (j.msgtype == DORV_MSGTYPE_QUERY) qe_option_add2(qe, key, text(), len());
      return 0;
    case DORV_KEY_SMPPOPTION:
    case DORV_KEY_EXTRA_DESTADDR:
      qe_option_add2(qe, key, text(), len());
      return 0;
    case DORV_KEY_BUFFEREDSTATUS:
      j.bufferedstatus = dorv_option_getint(o, -1);
      return 0;
    case DORV_KEY_XSER_EXTRA: {
      kyt::Vbuf bytes;
      if (!value_bytes(v, j.hexmess, bytes)) return kBadText;
      qe_option_replace2(qe, key, bytes.data(), bytes.len());
      return 0;
    }
    case DORV_CUSTOM_OPTION: {
      if (!(j.flags[1] & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN)) {
        CC_LOG(j.cc, XLOG_DEBUG2,
               "%s: %s got option 'CUSTOM_OPTION', which requires the connector option "
               "ALLOW_CUSTOM_OPTIONS_IN to be set\n",
               "job_to_queue", name_of(j.cc));
        return 0;
      }
      const char *name = nullptr;
      const char *value = nullptr;
      int namelen = 0, valuelen = 0;
      if (dorv_option_custom_get(o, &name, &namelen, &value, &valuelen) == 0) {
        qe_option_add_custom(qe, name, namelen, value, valuelen);
      }
      return 0;
    }
    default:
      break;
  }
  const dorv_kwh_t *kwh = dorv_getkwhfromkey(key);
  if (kwh) {
    if (!dorv_issystemkwh(kwh)) qe_option_replace2(qe, key, text(), len());
  } else if ((j.flags[1] & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN) && !v.empty()) {
    qe_option_add_int_custom(qe, key, text(), len());
  }
  return 0;
}

// What a cancel (MSGTYPE 14) or replace (17) names at the message centre: the centre's message id
// and the addresses, each empty when not given.
struct Named {
  std::string id, source, destination;
  std::vector<std::pair<std::string, std::string>> owners;  // (user, received on) of each record
};

std::string_view without_leading_zeros(std::string_view id) {
  while (!id.empty() && id.front() == '0') id.remove_prefix(1);
  return id;
}

// Whether the report record stands for a message the request names.
bool names(const Named &n, const dlr_t *d) {
  const auto either = [](const std::string &wanted, const char *text, const typed_address_t *in) {
    return wanted.empty() || (text && wanted == text) || (in && kyt::view(&in->address) == wanted);
  };
  if (!n.id.empty() &&
      (!d->keyword || without_leading_zeros(d->keyword) != without_leading_zeros(n.id))) {
    return false;
  }
  return either(n.source, d->sourceaddr, d->sourceaddrin) &&
         either(n.destination, d->destaddr, d->destaddrin);
}

// A cancel or replace goes to the message centre as cancel_sm or replace_sm for whatever it names
// there: the user must own every message it names, as the report records know them, or hold the
// permission over others' messages. One that names nothing, or nothing the records know, proves
// nothing and is refused as well.
bool may_cancel(connectorchild_t *cc, const dorv_oh_t *oh) {
  if (connector_havepermission(cc, ACCESS_PERM_DELETE)) return true;
  Named n;
  n.id = value_of(dorv_option_get0(oh, DORV_KEY_MESSAGEID));
  n.source = value_of(dorv_option_get0(oh, DORV_KEY_SOURCEADDR));
  n.destination = value_of(dorv_option_get0(oh, DORV_KEY_DESTADDR));
  if (!n.id.empty() || !n.source.empty() || !n.destination.empty()) {
    dlr_cache_foreach(
        [](dlr_t *d, void *arg) {
          auto named = static_cast<Named *>(arg);
          if (!names(*named, d)) return;
          named->owners.emplace_back(d->xusername ? d->xusername : "",
                                     d->connectorname ? d->connectorname : "");
        },
        &n);
  }
  bool owned = !n.owners.empty();
  for (const auto &[user, received_on] : n.owners) {
    owned = owned && access_owns(cc, user.c_str(), received_on.c_str(), nullptr);
  }
  if (!owned) {
    CC_LOG(cc, XLOG_INFO,
           "%s: %s user `%s' may not cancel or replace messages of others, refused\n",
           "job_to_queue", name_of(cc), shown_user(cc).c_str());
  }
  return owned;
}

// The report of a type-5 job, tried twice a pause apart; nothing is queued either way.
void inject(Job &j, qeid_t *id) {
  if (!(j.flags[1] & CONNECTOR_FLAG2_ALLOW_INJECT_DLR)) {
    CC_LOG(j.cc, XLOG_INFO,
           "%s: %s injecting delivery report not allowed (consider using ALLOW_INJECT_DLR)\n",
           "job_to_queue", name_of(j.cc));
    return;
  }
  if (inject_dlr(j.cc, j.qe, j.bufferedstatus, id)) return;
  kyt::Vbuf origid, source, destination;
  qe_option_to_vbuf(j.qe, DORV_KEY_ORIGID, origid.get());
  qe_option_to_vbuf(j.qe, DORV_KEY_SOURCEADDR, source.get());
  qe_option_to_vbuf(j.qe, DORV_KEY_DESTADDR, destination.get());
  // The record may still wait for the next hop's id; a report naming no message never matches.
  if (!origid.empty() && !source.empty() && !destination.empty()) {
    xpause(inject_retry_ms.load());
    if (inject_dlr(j.cc, j.qe, j.bufferedstatus, id)) return;
  }
  std::string origid_text;
  kyt::connector::append_escaped(origid_text, origid.view());
  CC_LOG(j.cc, XLOG_WARNING,
         "%s: %s delivery report injected by user `%s' for ORIGID `%s' matched no message\n",
         "job_to_queue", name_of(j.cc), shown_user(j.cc).c_str(), origid_text.c_str());
}

// The request's text and options into the entry, with the TON and NPI the client gave (the
// intake's builder).
int build_job(connectorchild_t *, QE *qe, int forced, connector_intake_t *in) {
  Job &j = *static_cast<Job *>(in->arg);
  j.qe = qe;
  if (dorv_oh_getint(j.oh, DORV_KEY_UDHI, 0) > 0) {
    dorv_option_delete(j.oh, DORV_KEY_UDHI);
    j.udhi = true;
  }
  apply_charset(j, j.oh);
  if (j.c) {
    kyt::MutexLock guard(j.c->flaglock);
    j.flags[0] = j.c->flags;
    j.flags[1] = j.c->flags2;
    j.flags[2] = j.c->flags3;
  }
  if (int rc = take_message(j, j.oh)) return rc;
  for (int i = 0; j.oh && i < j.oh->noptions; i++) {
    const dorv_option_t *o = j.oh->options[i];
    if (!o || o->key <= 0 || dorv_option_isdeleted(o)) continue;
    if (int rc = take_option(j, o)) return rc;
  }
  // A forced source drops the client's TON and NPI.
  if (forced) j.source_ton = j.source_npi = -1;
  connector_setaddrton(j.c, qe, CONNECTOR_ADDR_SOURCE, CONNECTOR_DIR_IN, j.source_ton);
  connector_setaddrnpi(j.c, qe, CONNECTOR_ADDR_SOURCE, CONNECTOR_DIR_IN, j.source_npi);
  connector_setaddrton(j.c, qe, CONNECTOR_ADDR_DEST, CONNECTOR_DIR_IN, j.dest_ton);
  connector_setaddrnpi(j.c, qe, CONNECTOR_ADDR_DEST, CONNECTOR_DIR_IN, j.dest_npi);
  in->text_len = j.text_len;
  in->vp = j.vp;
  return 0;
}

// Before routing: an MMS goes to its recipients, a report to the record it settles, and the test
// seam takes what it is given (the intake's diversion).
int divert_job(connectorchild_t *cc, QE *qe, connector_intake_t *in, qeid_t *id, vbuf_t *reason,
               int *code) {
  Job &j = *static_cast<Job *>(in->arg);
  if (j.mms) {
    kyt::Vbuf formatted;
    qe_option_to_vbuf(qe, DORV_KEY_SOURCEADDR, formatted.get());
    *code = mms_submit(cc, qe, j.mms, formatted.c_str()) == 0 ? 0 : kMmsNotSubmitted;
    qe_free0(qe);
    return 1;
  }
  if (j.msgtype == DORV_MSGTYPE_DLR) {
    inject(j, id);
    qe_free0(qe);
    *code = 0;
    return 1;
  }
  const job_handover_t handover = handover_fn.load();
  if (!handover) return 0;
  *code = handover(cc, qe, id, reason);
  return 1;
}

}  // namespace

extern "C" {

int job_to_queue(struct connectorchild_s *cc, dorv_oh_t *oh, qeid_t *id, int hexmess,
                 vbuf_t *reason) {
  connector_t *c = cc ? cc->connector : nullptr;
  const connectorconf_t *cf = c ? connector_conf(c) : nullptr;
  Job j{cc, c, oh, nullptr, 0, hexmess != 0};
  j.msgtype = dorv_oh_getint(oh, DORV_KEY_MSGTYPE, cf ? cf->default_msgtype : DORV_MSGTYPE_NORMAL);
  if ((j.msgtype == DORV_MSGTYPE_DELETE || j.msgtype == DORV_MSGTYPE_MODIFY) &&
      !may_cancel(cc, oh)) {
    return kForbidden;
  }
  const kyt::Vbuf source(value_of(dorv_option_get0(oh, DORV_KEY_SOURCEADDR)));
  const kyt::Vbuf destination(value_of(dorv_option_get0(oh, DORV_KEY_DESTADDR)));
  connector_intake_t in{};
  in.source = source.c_str();
  in.destination = destination.c_str();
  in.msgtype = j.msgtype;
  in.free_of_charge = j.msgtype == DORV_MSGTYPE_DLR;
  in.build = build_job;
  in.divert = divert_job;
  in.arg = &j;
  const int rc = connector_receive(cc, &in, id, reason);
  // A plug-in that refuses without a code of its own.
  return in.refused_by == RECEIVE_STEP_PLUGIN && rc < 0 ? kPluginRefused : rc;
}

int inject_dlr(struct connectorchild_s *cc, QE *qe, int bufferedstatus, qeid_t *id) {
  if (!qe) return 0;
  dlrinfo_t *info = dlrinfo_create();
  info->network_error = qe_option_getint(qe, DORV_KEY_NETWORK_ERROR, info->network_error);
  info->bufferedstatus = bufferedstatus;
  qe_option_to_vbuf(qe, DORV_KEY_MESSAGE_ERROR, &info->err);
  kyt::Vbuf state, source, destination;
  qe_option_to_vbuf(qe, DORV_KEY_MESSAGESTATE, state.get());
  info->status = dorv_getstatus(state.empty() ? nullptr : state.c_str());
  qe_option_to_vbuf(qe, DORV_KEY_ORIGID, &info->keyword);
  qe_option_to_vbuf(qe, DORV_KEY_SOURCEADDR, source.get());
  qe_option_to_vbuf(qe, DORV_KEY_DESTADDR, destination.get());
  return dlr_inject_and_send(cc, source.c_str(), destination.c_str(), info, id);
}

void job_set_inject_retry_ms(int ms) { inject_retry_ms = ms < 0 ? 1000 : ms; }

void job_set_handover(job_handover_t handover) { handover_fn = handover; }

}  // extern "C"
