// Delivery reports on their way back to the sender: the decision whether a report goes out, the
// report entry, what becomes of the wait record afterwards, and the housekeeping that expires and
// trims the records.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorlog.h"
#include "connector/connectorplugin.h"
#include "connector/connectorreceive.h"
#include "connector/connectorroute.h"
#include "connector/connectortype.h"
#include "connector/failure.h"
#include "connector/routelog.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/strutil.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "plugin/plugin.h"
#include "policy/dlr-db.h"
#include "policy/dlrcache.h"
#include "policy/dlrtype.h"
#include "policy/kwstore.h"

namespace {

std::atomic<dlr_hlr_reply_t> hlr_reply{nullptr};

const char *name_of(const connectorchild_t *cc) { return cc && cc->nameno ? cc->nameno : ""; }
const char *or_empty(const char *s) { return s ? s : ""; }
bool has_text(const char *s) { return s && *s; }
bool has_text(const vbuf_t *b) { return vbuf_length(b) > 0; }

void replace_if_set(QE *qe, int key, const vbuf_t *value) {
  if (has_text(value)) qe_option_set_vbuf(qe, key, value);
}

// What is needed of a record once its hold may have ended.
struct Afterwards {
  qeid_t id{};
  bool hlr = false;
};

Afterwards afterwards_of(const dlr_t *dlr, int flags) {
  Afterwards a;
  xstrcopy(a.id.s, sizeof a.id.s, or_empty(dlr->id));
  a.id.i = dlr->numid;
  a.hlr = (flags & DLR_FLAG_HLR) != 0;
  return a;
}

void update_routelog(const Afterwards &a, const dlrinfo_t *info) {
  if (a.id.i == 0) {
    xlog(XLOG_DLR | XLOG_DEBUG, "%s: no numeric id for message `%s', route log not updated\n",
         __func__, a.id.s);
    return;
  }
  routelog_updatestatus_id(&a.id, info);
}

void log_update(const connectorchild_t *cc, const dlr_t *dlr, int flags, int status) {
  if (log_get_dlr_loglevel() < XLOG_DEBUG) return;
  kyt::StackVbuf<64> source, dest, destin, kw, kwin;
  xlog(XLOG_DLR | XLOG_DEBUG,
       "%s: %s Update dlr, status=%d, dlrstatus=0x%x, source=%s, dest=%s/%s, kw=`%s'/`%s' "
       "flags=0x%02x\n",
       "dlr_send2", name_of(cc), status, dlr->status, dlr_logtext(source.get(), dlr->sourceaddr),
       dlr_logtext(dest.get(), dlr->destaddr),
       dlr_logtext(destin.get(), vbuf_notnull(&dlr->destaddrin->address)),
       dlr_logtext(kw.get(), dlr->keyword), dlr_logtext(kwin.get(), dlr->keywordin), flags);
}

// The send decision for a matched report: nonzero when the report goes out.
int decide(connectorchild_t *cc, dlr_t *dlr, int flags, int status) {
  int value = dlr->status;
  if (dlr_permanentstatus(status)) {
    failure_update(dlr->destaddr, status == DORV_STATUS_DELIVERED);
    value &= DLRVALUE_FINAL | DLRVALUE_FAILURE_ONLY | DLRVALUE_SUCCESS_ONLY;
  } else {
    value &= DLRVALUE_INTERMEDIATE;
  }
  if (flags & DLR_FLAG_EXPIRED) value = 1;
  if (flags & DLR_FLAG_FAKE) value = 0;
  if ((dlr->status & DLRVALUE_FAILURE_ONLY) && status == DORV_STATUS_DELIVERED) {
    value = 0;
  } else if ((dlr->status & DLRVALUE_SUCCESS_ONLY) && status != DORV_STATUS_DELIVERED) {
    value = 0;
  }
  if (value && dlr->callback && dlr->callback(dlr, status, dlr->callbackdata) == 0) value = 0;
  if (connector_getmyproxycc(cc)) value = 1;
  return value;
}

// The completion record of a report entry sent to a proxied session: the record stays held until
// the entry ends, whichever way it ends.
struct Completion {
  qe_completion_record_t head;  // first: the entry holds the record by its head
  dlr_t *dlr;
  int status;
};

// Ends the record's use: dlr_keepifneeded (the flags `set` added in its look under busy_lock),
// and when that ended the record, the message leaves the keyword store. The texts must not be the
// record's: it may be gone after dlr_keepifneeded.
void keep_or_remove(dlr_t *dlr, int status, const char *source, const char *destination,
                    const char *keyword, int set = 0) {
  if (!dlr) return;
  connector_t *c = connector_getbyname(dlr->connectorname);
  if (kyt::dlr::keep_if_needed(dlr, status, set) == 0) {
    kwstore_remove(c, source, destination, keyword);
  }
}

// What dlr_keep_or_remove reads of a report entry, kept past the entry's hand-over.
class Ending {
 public:
  explicit Ending(QE *qe)
      : Ending(qe_option_get(qe, DORV_KEY_SOURCEADDR), qe_option_get(qe, DORV_KEY_DESTADDR),
               qe_option_get(qe, DORV_KEY_MESSAGEIDIN)) {}
  void run(dlr_t *dlr, int status, int set) const {
    keep_or_remove(dlr, status, text(source_), text(destination_), text(keyword_), set);
  }

 private:
  static std::optional<std::string> copy(const char *s) {
    return s ? std::optional<std::string>(s) : std::nullopt;
  }
  static const char *text(const std::optional<std::string> &s) { return s ? s->c_str() : nullptr; }
  Ending(const char *source, const char *destination, const char *keyword)
      : source_(copy(source)), destination_(copy(destination)), keyword_(copy(keyword)) {}
  std::optional<std::string> source_, destination_, keyword_;
};

// An entry freed before it completed: its record is released all the same. The entry's options
// are gone by now; the record still knows what the entry was built from.
void completion_free(qe_completion_record_t *head) {
  auto done = reinterpret_cast<Completion *>(head);
  if (dlr_active()) {
    dlr_t *dlr = done->dlr;
    const char *source = vbuf_length(&dlr->sourceaddrin->address) > 0
                             ? vbuf_notnull(&dlr->sourceaddrin->address)
                             : dlr->sourceaddr;
    const std::string s = or_empty(source);
    const std::string d = vbuf_notnull(&dlr->destaddrin->address);
    const std::string k = or_empty(dlr->keywordin);
    xlog(XLOG_DLR | XLOG_DEBUG2, "%s: report entry of dlr %s ended before completion\n", __func__,
         or_empty(dlr->id));
    keep_or_remove(dlr, done->status, source ? s.c_str() : nullptr, d.c_str(),
                   dlr->keywordin ? k.c_str() : nullptr);
  }
  ovk_free(done);
}

// The entry's completion record, taken off it; NULL when it carries none.
Completion *take_completion(QE *qe) {
  return reinterpret_cast<Completion *>(
      qe_completion_take(&qe->dlr_post_response, completion_free));
}

// The record's fate waits for the entry's delivery; the entry also takes over the report's own
// completion hook and its record.
void attach_completion(QE *qe, dlr_t *dlr, int status, dlrinfo_t *info) {
  auto done = static_cast<Completion *>(ovk_calloc(1, sizeof(Completion)));
  done->head.release = completion_free;
  done->dlr = dlr;
  done->status = status;
  qe_completion_set(&qe->dlr_post_response, &dlr_post_response, &done->head);
  qe_completion_set(&qe->post_response,
                    info->post_response ? info->post_response : info->dlr_post_response,
                    info->proxydata);
  info->post_response = nullptr;
  info->dlr_post_response = nullptr;
  info->proxydata = nullptr;
}

// The report entry of a matched record, filled from the record and the report.
void fill_from_record(QE *qe, const dlr_t *dlr) {
  const typed_address_t *in = dlr->sourceaddrin;
  if (vbuf_length(&in->address) > 0) {
    qe_option_set_vbuf(qe, DORV_KEY_SOURCEADDR, &in->address);
    qe_option_addint(qe, DORV_KEY_SOURCEADDRTON, in->ton);
    qe_option_addint(qe, DORV_KEY_SOURCEADDRNPI, in->npi);
  } else if (dlr->sourceaddr) {
    qe_option_add(qe, DORV_KEY_SOURCEADDR, dlr->sourceaddr);
  }
  if (has_text(dlr->remoteip)) qe_option_add(qe, DORV_KEY_REMOTEIP_OUT, dlr->remoteip);
  const char *charge = dorv_oh_get(&dlr->options, DORV_KEY_ORIGINAL_CHARGE);
  if (charge) {
    qe_option_replace(qe, DORV_KEY_ORIGINAL_CHARGE, charge);
  } else {
    qe_option_delete(qe, DORV_KEY_ORIGINAL_CHARGE);
  }
}

void fill_from_report(QE *qe, const dlrinfo_t *info) {
  if (has_text(&info->err)) qe_option_set_vbuf(qe, DORV_KEY_REASONTEXT, &info->err);
  if (info->mess) qe_option_add2(qe, DORV_KEY_MESSAGE, info->mess, info->messlen);
  if (info->bufferedstatus > 0) {
    qe_option_addint(qe, DORV_KEY_BUFFEREDSTATUS, info->bufferedstatus);
  }
  if (info->message_error > 0) qe_option_addint(qe, DORV_KEY_MESSAGE_ERROR, info->message_error);
  if (info->network_error >= 0) qe_option_addint(qe, DORV_KEY_NETWORK_ERROR, info->network_error);
  replace_if_set(qe, DORV_KEY_SMPP_DLR_TEXT, &info->infotext);
  replace_if_set(qe, DORV_KEY_MCC, &info->mcc);
  replace_if_set(qe, DORV_KEY_MNC, &info->mnc);
  replace_if_set(qe, DORV_KEY_MSC, &info->msc);
  replace_if_set(qe, DORV_KEY_IMSI, &info->imsi);
}

}  // namespace

extern "C" {

QE *dlr_createqe(struct connector_s *c, dlr_t *dlr, int status) {
  struct timespec now;
  xgetsystime2(&now);
  dlr_settings_t settings;
  dlr_settings(&settings);
  const struct timeval hold = dlr ? dlr->delay : settings.delay;
  long usecs = now.tv_nsec / 1000 + hold.tv_usec;
  time_t secs = now.tv_sec + hold.tv_sec + usecs / 1000000;
  usecs %= 1000000;
  QE *qe = qe_create_at2(secs, usecs);
  time_t start = 0;
  long start_usecs = 0;
  xgettime2(&start, &start_usecs);
  if (c) qe_option_add(qe, DORV_KEY_CONNECTOR, connector_name(c));
  qe_option_addint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_DLR);
  qe_option_addint(qe, DORV_KEY_STATUS, status);
  qe_option_addtime(qe, DORV_KEY_STARTSECS, start);
  qe_option_addint(qe, DORV_KEY_STARTMSECS, static_cast<int>(start_usecs / 1000));
  if (dlr) {
    if (dlr->xusername) qe_option_add(qe, DORV_KEY_XUSERNAME, dlr->xusername);
    if (dlr->pluginarg) qe_option_add(qe, DORV_KEY_PLUGINARG, dlr->pluginarg);
    if (has_text(dlr->keywordin)) qe_option_add(qe, DORV_KEY_MESSAGEIDIN, dlr->keywordin);
    if (dlr->id) qe_option_add(qe, DORV_KEY_ORIGID, dlr->id);
    const typed_address_t *dest = dlr->destaddrin;
    qe_option_set_vbuf(qe, DORV_KEY_DESTADDR, &dest->address);
    qe_option_addint(qe, DORV_KEY_DESTADDRTON, dest->ton);
    qe_option_addint(qe, DORV_KEY_DESTADDRNPI, dest->npi);
    if (has_text(dlr->dlraddress)) qe_option_add(qe, DORV_KEY_DLRADDRESS, dlr->dlraddress);
    if (has_text(dlr->dlrpid)) qe_option_add(qe, DORV_KEY_DLRPID, dlr->dlrpid);
    if (dlr->submitted > 0) qe_option_addtime(qe, DORV_KEY_SUBMITTS, dlr->submitted);
    if (dlr->donets > 0) qe_option_addtime(qe, DORV_KEY_DONETS, dlr->donets);
    for (int i = 0; i < dlr->options.noptions; i++) {
      const dorv_option_t *o = dlr->options.options[i];
      // The next hop's connector and user serve the matching only.
      if (o && o->key > 0 && !dorv_option_isdeleted(o) && o->key != DORV_KEY_OUTCONNECTOR &&
          o->key != DORV_KEY_USERNAME) {
        qe_option_add0(qe, dorv_option_dup(o));
      }
    }
  }
  qe_option_addint(qe, DORV_KEY_VP, settings.dlrvp);
  dlr_addroute(qe, dlr);
  return qe;
}

void dlr_addroute(QE *qe, dlr_t *dlr) {
  if (!qe || !dlr) return;
  if (has_text(dlr->route)) {
    qe_option_replace(qe, DORV_KEY_ROUTE, dlr->route);
  } else if (dlr->connectorname) {
    qe_option_replace(qe, DORV_KEY_ROUTEDLR, dlr->connectorname);
  }
}

}  // extern "C"

namespace {

// dlr_send2, with the record's flags as its taker read them when they are known.
int send_report(connectorchild_t *cc, dlr_t *dlr, const char *source, const char *destination,
                dlrinfo_t *info, void *idinfo, const int *known_flags) {
  if (!info) {
    dlr_release(dlr);
    return dlr ? 1 : 0;
  }
  const int status = info->status;
  if (dlr && dlr->submitted == 0) dlr->submitted = xgetsecs2("dlr_send2");
  if (dlr && pbuf_size(dlr->parts) > 0) {
    int result = 0;
    for (int i = 0; i < pbuf_size(dlr->parts); i++) {
      dlr_t *part = dlr_extractbyid(static_cast<const char *>(pbuf_getat(dlr->parts, i)));
      if (!part) continue;
      if (part->submitted == 0) part->submitted = dlr->submitted;
      if (part->donets == 0) part->donets = dlr->donets;
      result |= dlr_send2(cc, part, source, destination, info, nullptr);
    }
    dlr_keepifneeded(dlr, status);
    return result;
  }

  QE *qe = dlr_createqe(cc ? cc->connector : nullptr, dlr, status);
  if (dlr) {
    fill_from_record(qe, dlr);
  } else if (source) {
    qe_option_add(qe, DORV_KEY_SOURCEADDR, source);
  }
  fill_from_report(qe, info);
  connector_plugin_result(cc, PLUGIN_AFTER_DLR, qe, status, nullptr);
  if (!dlr) {
    qe_free(qe);
    return 0;
  }

  int flags;
  if (known_flags) {
    flags = *known_flags;
  } else {
    kyt::MutexLock hold(dlr_busy_lock());
    flags = dlr->flags;
  }
  log_update(cc, dlr, flags, status);
  const Afterwards after = afterwards_of(dlr, flags);
  if (!decide(cc, dlr, flags, status)) {
    qe_free(qe);
    dlr_keepifneeded(dlr, status);
  } else {
    // Without a completion the record ends only once its report entry is queued (and stored): a
    // crash in between then leaves the record for the next hop's repeated report, never a
    // report that neither the record nor the queue holds. The entry may be gone once handed on,
    // so what the ending needs is copied first. The ending marks the record reported in its own
    // look under busy_lock: nobody else looks at a held record's mark.
    std::optional<Ending> ending;
    if (connector_getmyproxycc(cc) || cc_getproxystate(cc) > PROXY_CONNECTING) {
      {
        kyt::MutexLock hold(dlr_busy_lock());
        dlr->flags |= DLR_FLAG_REPORTED;
      }
      attach_completion(qe, dlr, status, info);
    } else {
      ending.emplace(qe);
    }
    // With a completion the record is no longer ours to touch: the entry may complete at once in
    // another thread.
    if (after.hlr || !cc) {
      // An HLR lookup's answer, or a report without an instance to receive it on.
      if (cc) connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create1(LOGDATA_OK, 0));
      if (dlr_hlr_reply_t reply = after.hlr ? hlr_reply.load() : nullptr) reply(cc, qe);
      qe_free(qe);
    } else {
      connector_handle_received(cc, qe, static_cast<qeid_t *>(idinfo), nullptr);
    }
    if (ending) ending->run(dlr, status, DLR_FLAG_REPORTED);
  }
  update_routelog(after, info);
  return 1;
}

}  // namespace

namespace kyt::dlr {

int send_matched(struct connectorchild_s *cc, dlr_t *dlr, const char *source,
                 const char *destination, dlrinfo_t *info, void *idinfo, int flags) {
  return send_report(cc, dlr, source, destination, info, idinfo, &flags);
}

}  // namespace kyt::dlr

extern "C" {

int dlr_send2(struct connectorchild_s *cc, dlr_t *dlr, const char *source, const char *destination,
              dlrinfo_t *info, void *idinfo) {
  return send_report(cc, dlr, source, destination, info, idinfo, nullptr);
}

void dlr_set_hlr_reply(dlr_hlr_reply_t reply) { hlr_reply.store(reply); }

void dlr_keep_or_remove(QE *qe, dlr_t *dlr, int status) {
  keep_or_remove(dlr, status, qe_option_get(qe, DORV_KEY_SOURCEADDR),
                 qe_option_get(qe, DORV_KEY_DESTADDR), qe_option_get(qe, DORV_KEY_MESSAGEIDIN));
}

void dlr_post_response(struct connectorchild_s *cc, QE *qe, int) {
  if (!qe) return;
  qe->dlr_post_response.hook = nullptr;
  if (Completion *done = take_completion(qe)) {
    if (dlr_active()) dlr_keep_or_remove(qe, done->dlr, done->status);
    ovk_free(done);
  }
  qe_completion_run(&qe->post_response, cc, qe, 0);
}

void dlr_send(struct connectorchild_s *cc, QE *qe, int status, int protostatus,
              const char *errbuf) {
  dlr_t *dlr = dlr_extractbyqe(qe);
  if (!dlr) return;
  const char *source = qe_option_get(qe, DORV_KEY_ORIGSOURCEADDR);
  if (!source) source = qe_option_get(qe, DORV_KEY_SOURCEADDR);
  const char *destination = qe_option_get(qe, DORV_KEY_DESTADDR);
  dlr_update_charge(cc, dlr, qe);
  dlrinfo_t *info = dlrinfo_create();
  if (cc && (connector_getflags(cc->connector, 1) & CONNECTOR_FLAG2_SET_DLR_TEXT) &&
      qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL) == DORV_MSGTYPE_NORMAL) {
    int len = 0;
    const char *text = qe_option_get2(qe, DORV_KEY_MESSAGE, &len);
    if (text) vbuf_append2(&info->infotext, text, len < 20 ? len : 20);
  }
  info->message_error = protostatus;
  if (errbuf) vbuf_append(&info->err, errbuf);
  info->status = status;
  if (dlr->keywordin) vbuf_append(&info->keyword, dlr->keywordin);
  const struct {
    int key;
    vbuf_t *to;
  } copies[] = {{DORV_KEY_IMSI, &info->imsi},
                {DORV_KEY_MSC, &info->msc},
                {DORV_KEY_MCC, &info->mcc},
                {DORV_KEY_MNC, &info->mnc}};
  for (const auto &copy : copies) {
    int len = 0;
    const char *v = qe_option_get2(qe, copy.key, &len);
    if (v && len > 0) vbuf_append2(copy.to, v, len);
  }
  if (source) vbuf_append(&info->sourceaddr, source);
  if (destination) vbuf_append(&info->destaddr, destination);
  connector_plugin_dlr(cc, PLUGIN_BEFORE_DLR, info);
  dlr_send2(cc, dlr, source, destination, info, nullptr);
  dlrinfo_free(info);
}

}  // extern "C"

// Housekeeping: records whose expiry report is long made go, records whose next hop never reported
// get their expiry report, and the record set is trimmed to DLRSSIZE. The walks hold every record
// they set aside until they put it back, so nothing is freed under them; they never wait for a
// held record.
namespace {

constexpr time_t kAncient = 3600;

// Gives back the holds of records set aside, after filing them in `list` again.
void put_back(int list, const std::vector<dlr_t *> &aside) {
  if (aside.empty()) return;
  {
    kyt::MutexLock hold(dlr_busy_lock());
    for (dlr_t *d : aside) dlr_list_add_locked(list, d);
  }
  for (dlr_t *d : aside) dlr_release(d);
}

// Removes expired records that have been past their time for an hour.
void remove_ancient(time_t now) {
  std::vector<dlr_t *> aside, ancient;
  {
    kyt::MutexLock hold(dlr_busy_lock());
    while (dlr_t *d = dlr_list_take_first_locked(DLR_LIST_EXPIRED)) {
      if (now - d->expires <= kAncient && (d->expired == 0 || now - d->expired <= kAncient)) {
        dlr_list_add_locked(DLR_LIST_EXPIRED, d);
        break;
      }
      const bool available = dlr_available_locked(d);
      dlr_hold_locked(d);
      if (available) {
        d->flags |= DLR_FLAG_FREEIT;
        ancient.push_back(d);
      } else {
        aside.push_back(d);
      }
    }
  }
  for (dlr_t *d : ancient) dlr_release(d);
  put_back(DLR_LIST_EXPIRED, aside);
  if (!ancient.empty()) {
    xlog(XLOG_DLR | XLOG_DEBUG2, "%s: removed %d ancient records\n", "dlr_expire_lists",
         static_cast<int>(ancient.size()));
  }
}

// Produces the expiry report of every record due by now.
void expire_due(time_t now) {
  std::vector<dlr_t *> aside, due;
  {
    kyt::MutexLock hold(dlr_busy_lock());
    while (dlr_t *d = dlr_list_take_first_locked(DLR_LIST_EXPIRES)) {
      if (d->expires > now) {
        dlr_list_add_locked(DLR_LIST_EXPIRES, d);
        break;
      }
      const bool available = dlr_available_locked(d);
      dlr_hold_locked(d);
      if (!available || (d->flags & (DLR_FLAG_REPORTED | DLR_FLAG_EXPIRED))) {
        aside.push_back(d);
      } else {
        due.push_back(d);
      }
    }
  }
  for (dlr_t *d : due) dlr_expire(d);
  put_back(DLR_LIST_EXPIRES, aside);
  if (!due.empty()) {
    xlog(XLOG_DLR | XLOG_DEBUG2, "%s: expired %d records\n", "dlr_expire_lists",
         static_cast<int>(due.size()));
  }
}

}  // namespace

extern "C" {

void dlr_checkexpire(void) {
  int sizes[3] = {0, 0, 0};
  {
    kyt::MutexLock hold(dlr_busy_lock());
    for (int list : {DLR_LIST_TRIM, DLR_LIST_EXPIRES, DLR_LIST_EXPIRED}) {
      sizes[list] = dlr_list_size_locked(list);
    }
  }
  const bool any = sizes[0] || sizes[1] || sizes[2];
  if (any) dlr_expire_lists();
  dlr_db_expire();
  xlog(XLOG_DLR | (any ? XLOG_DEBUG : XLOG_DEBUG2),
       "%s: trimlist %d, list_expires %d, list_expired %d\n", __func__, sizes[DLR_LIST_TRIM],
       sizes[DLR_LIST_EXPIRES], sizes[DLR_LIST_EXPIRED]);
}

void dlr_expire_lists(void) {
  const time_t now = xgetsecs2(__func__);
  remove_ancient(now);
  expire_due(now);
  dlr_trim();
}

void dlr_expire(dlr_t *dlr) {
  if (!dlr) return;
  if (dlr->status & DLRVALUE_PROXY_KILLED) {
    xlog(XLOG_DLR | XLOG_DEBUG2, "%s: dlr at %p killed by proxy\n", __func__,
         static_cast<void *>(dlr));
    {
      kyt::MutexLock hold(dlr_busy_lock());
      dlr->flags |= DLR_FLAG_FREEIT;
    }
    dlr_release(dlr);
    return;
  }
  int flags;
  {
    kyt::MutexLock hold(dlr_busy_lock());
    dlr_list_remove_locked(DLR_LIST_TRIM, dlr);
    flags = dlr->flags;
  }
  connector_t *c = connector_getbyname(dlr->connectorname);
  if (!c) {
    // The record waits for its connector to come back, and trimming may still take it: it goes
    // back into both lists the walks took it out of.
    xlog(XLOG_DLR | XLOG_DEBUG, "%s: %s not found\n", __func__, or_empty(dlr->connectorname));
    {
      kyt::MutexLock hold(dlr_busy_lock());
      dlr_list_add_locked(DLR_LIST_TRIM, dlr);
      dlr_list_add_locked(DLR_LIST_EXPIRES, dlr);
    }
    dlr_release(dlr);
    return;
  }
  dlr_settings_t settings;
  dlr_settings(&settings);
  const int bits = (flags & DLR_FLAG_EXPIRY_STATUS) >> 4;
  const int status = bits ? bits : settings.expires_status;
  xlog(XLOG_DLR | XLOG_DEBUG, "%s: %s sending status %d for dlr %s\n", __func__, connector_name(c),
       status, or_empty(dlr->id));
  const time_t now = xgetsecs2(__func__);
  {
    kyt::MutexLock hold(dlr_busy_lock());
    dlr->flags |= DLR_FLAG_FINAL | DLR_FLAG_EXPIRED;
    dlr->expired = now;
    dlr_list_add_locked(DLR_LIST_EXPIRED, dlr);
  }
  dlrinfo_t *info = dlrinfo_create();
  info->status = status;
  if (settings.expires_error >= 0) info->bufferedstatus = settings.expires_error;
  dlr_send2(connector_getdummychild(c), dlr, nullptr, nullptr, info, nullptr);
  dlrinfo_free(info);
}

void dlr_trim(void) {
  std::vector<dlr_t *> aside, trimmed;
  {
    kyt::MutexLock hold(dlr_busy_lock());
    const int limit = dlrssize;
    int excess = dlr_list_size_locked(DLR_LIST_EXPIRES) - limit + 1;
    if (limit < 0 || excess <= 0) return;
    while (excess > 0) {
      dlr_t *d = dlr_list_take_first_locked(DLR_LIST_TRIM);
      if (!d) break;
      const bool available = dlr_available_locked(d);
      dlr_hold_locked(d);
      if (!available) {
        kyt::StackVbuf<64> kw;
        xlog(XLOG_DLR | XLOG_DEBUG2, "%s: found busy dlr %s at %p keyword %s\n", __func__,
             or_empty(d->id), static_cast<void *>(d), dlr_logtext(kw.get(), d->keyword));
        aside.push_back(d);
        continue;
      }
      d->flags |= DLR_FLAG_FREEIT;
      trimmed.push_back(d);
      excess--;
    }
  }
  for (dlr_t *d : trimmed) dlr_release(d);
  put_back(DLR_LIST_TRIM, aside);
}

}  // extern "C"
