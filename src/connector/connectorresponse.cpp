#include "connector/connectorresponse.h"

#include <string>
#include <vector>

#include "connector/connectorconnect.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorlog.h"
#include "connector/connectormerge.h"
#include "connector/connectorplugin.h"
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectorroute.h"
#include "connector/connectorsend.h"
#include "connector/connectorsplit.h"
#include "connector/connectortype.h"
#include "connector/csm.h"
#include "connector/driver.h"
#include "connector/qstats.h"
#include "connector/routelog.h"
#include "foundation/dns.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/tcdriver.h"
#include "policy/accesstype.h"
#include "policy/dlrtype.h"
#include "policy/kwstore.h"

namespace {

using kyt::connector::name_of;

// The plug-in function told of a sent entry's outcome.
constexpr int kPluginAfterSend = 3;

const char *or_null(const char *s) { return s ? s : "(null)"; }
const char *or_empty(const char *s) { return s ? s : ""; }
bool has_text(const char *s) { return s && *s; }

void route_status(connector_t *c, QE *qe, int status) {
  const int32_t flags3 = connector_getflags(c, 2);
  routelog_update(qe, status, c ? c->name : nullptr, flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEBODY,
                  flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION);
}

// The response's part of the entry. REQUIRES: the entry's lock held.
void count_part(connectorchild_t *cc, QE *qe, qepdu_t *unit, int status, const char *smscid,
                const char *errtext, int total) {
  connector_t *c = cc->connector;
  const int32_t flags2 = connector_getflags(c, 1);
  if (status != 0) {
    qe->npdusnaked++;
    if (total > 1) connector_log_qepdu(cc, unit, logdata_create2(0, status, errtext));
    qe_option_replaceint(qe, DORV_KEY_REASON, status);
    if (has_text(errtext)) qe_option_replace(qe, DORV_KEY_REASONTEXT, errtext);
    route_status(c, qe, DORV_STATUS_FAILED);
    return;
  }
  qe->npdusacked++;
  if (unit->seqno <= 1) {
    // The own id stands in for a next hop that names none, unless the next hop reports itself.
    std::string own;
    if (!has_text(smscid) && !(flags2 & CONNECTOR_FLAG2_DLR_SUPPORT) && *qe_id_s(qe)) {
      own = qe_id_s(qe);
      smscid = own.c_str();
    }
    if (has_text(smscid)) {
      qe_option_replace(qe, DORV_KEY_SMSCID, smscid);
      if (unit->dlr > 0) dlr_update(cc, qe, smscid);
      if ((flags2 & CONNECTOR_FLAG2_SAVE_SMSCIDS) &&
          qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL) == DORV_MSGTYPE_NORMAL) {
        kwstore_add(cc, qe, vbuf_tostring(&unit->sourceaddr), vbuf_tostring(&unit->destaddr),
                    smscid);
      }
    }
  }
  if (total > 1) connector_log_qepdu(cc, unit, logdata_create2(LOGDATA_OK, 0, nullptr));
}

void warn_not_found(connectorchild_t *cc, int32_t trn) {
  CC_LOG(cc, XLOG_WARNING,
         "%s: %s Could not find operation with trn %d, invalid trn or response received too "
         "late\n",
         "connector_handle_response", name_of(cc), trn);
}

// Nothing may answer for an entry that is gone.
void clear_same_qe(connectorchild_t *cc, QE *qe) {
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s waiting for the opssent_lock at %p\n",
         "connector_terminateqepart", name_of(cc), static_cast<void *>(cc->opssent_lock));
  cc_forget_qe_ops(cc, qe);
}

// Takes the entries out of a list of parts; the list goes, the entries are the caller's.
std::vector<QE *> detach(pbuf_t **list) {
  std::vector<QE *> out;
  pbuf_t *parts = *list;
  *list = nullptr;
  for (int i = 0; i < pbuf_size(parts); i++) {
    if (auto part = static_cast<QE *>(pbuf_getat(parts, i))) out.push_back(part);
  }
  pbuf_removebyfunc2(
      parts, [](void *, void *) { return 1; }, nullptr, PBUF_NOFREE, 1);
  pbuf_free(parts);
  return out;
}

// The connector-log line of a finished entry; *dlr set when the outcome always reports.
void log_outcome(connectorchild_t *cc, QE *qe, int event, int status, int errcode, const char *text,
                 bool *dlr) {
  switch (status) {
    case DORV_STATUS_DELIVERED:
    case DORV_STATUS_RELAYED:
      connector_log_qe(cc, static_cast<connector_event_t>(event), qe,
                       logdata_create2(LOGDATA_OK, errcode, text));
      return;
    case DORV_STATUS_DELETED:
      *dlr = true;
      connector_log_qe(cc, CONNECTOR_EVENT_DELETE, qe, logdata_create2(LOGDATA_OK, 0, text));
      return;
    case DORV_STATUS_EXPIRED:
      connector_log_qe(cc, CONNECTOR_EVENT_EXPIRE, qe, logdata_create2(LOGDATA_OK, 0, text));
      return;
    default:
      connector_log_qe(cc, static_cast<connector_event_t>(event), qe,
                       logdata_create2(0, errcode, text));
  }
}

bool reports_to_sender(const QE *qe) {
  switch (qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL)) {
    case DORV_MSGTYPE_DELETE:
    case DORV_MSGTYPE_DELETE_RESP:
    case DORV_MSGTYPE_MODIFY:
    case DORV_MSGTYPE_LOGIN:
      return false;
    default:
      return true;
  }
}

// The counts a merged-for-sending entry hands to its first part.
void merged_counts(connectorchild_t *cc, const QE *qe, int errcode, int nparts, int *acked,
                   int *failed) {
  const bool all =
      connector_getflags(cc ? cc->connector : nullptr, 2) & CONNECTOR_FLAG3_CHARGE_SENT_PDUS;
  CC_LOG(cc, XLOG_DEBUG2,
         "%s: %s charge all sent pdus, regardless of status? %s - %d npdus %d "
         "nacked\n",
         "connector_terminateqe2", name_of(cc), all ? "yes" : "no", qe->npdusacked + qe->npdusnaked,
         qe->npdusacked);
  if (all) {
    *acked = qe->npdusacked;
    *failed = qe->npdusnaked;
  } else if (errcode != 0) {
    *acked = 0;
    *failed = nparts;
  } else {
    *acked = nparts;
    *failed = 0;
  }
}

}  // namespace

extern "C" {

void connector_handle_response(connectorthread_t *ct, int32_t trn, int operation, int status,
                               const char *smscid, int respstatus, const char *errtext,
                               int may_be_deleted) {
  if (!ct || !ct->cc || !ct->cc->connector) return;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  CC_LOG(cc, XLOG_DEBUG2,
         "%s: %s enter trn %d op %d status %d smscid %s errbuf `%s' proxy state %d\n", __func__,
         name_of(cc), trn, operation, status, or_null(smscid), or_empty(errtext), ct->proxy_state);
  if (c->func_clear_trn) c->func_clear_trn(cc, trn);
  opsent_t *os = connector_queue_extractopsent(cc, trn, 1);
  if (!os || !os->qepdu || !os->qepdu->qe) {
    if (!os && !may_be_deleted) warn_not_found(cc, trn);
    opsent_free(os);  // a login, logout or keep-alive: nothing more to it
    cc_wakeup_for_response(cc);
    return;
  }
  ct_update_windowsize(ct, os);
  // The sent operation's reference keeps the entry in memory until this one is taken: from here
  // on the entry stays even when a disconnect or an expiry finishes it meanwhile. The record and
  // its unit go once the response is handled.
  qepdu_t *unit = os->qepdu;
  QE *qe = unit->qe;
  qe_ref(qe);
  int acked, naked, total;
  mutex_lock(qe->lock);
  if (qe_is_finished(qe)) {
    mutex_unlock(qe->lock);
    opsent_free(os);
    if (!may_be_deleted) warn_not_found(cc, trn);
    cc_wakeup_for_response(cc);
    qe_unref(qe);
    return;
  }
  total = qe_option_getint(qe, DORV_KEY_PDUSEQMAX, 0);
  CC_LOG(cc, XLOG_DEBUG,
         "%s: %s trn %d op %d status %d smscid %s => qe at %p with id `%s' acked %d naked %d total "
         "%d\n",
         __func__, name_of(cc), trn, operation, status, or_null(smscid), static_cast<void *>(qe),
         qe_id_s(qe), qe->npdusacked, qe->npdusnaked, total);
  cc->nexpired = 0;
  count_part(cc, qe, unit, status, smscid, errtext, total);
  acked = qe->npdusacked;
  naked = qe->npdusnaked;
  mutex_unlock(qe->lock);
  cc_wakeup_for_response(cc);
  // Exactly one response sees the sum reach the total (counted under the lock). An entry without
  // a part count was sent whole: its one response decides it.
  if (acked + naked == (total > 0 ? total : 1)) {
    if (qe->dlr_post_response.hook) {
      qe_completion_run(&qe->dlr_post_response, cc, qe, respstatus);
    } else {
      qe_completion_run(&qe->post_response, cc, qe, respstatus);
    }
    if (naked > 0 && status == 0) {
      // The entry failed by an earlier part: its code, not this part's success, is what the retry
      // scheme, the log line and the report must see.
      const std::string reason = or_empty(qe_option_get(qe, DORV_KEY_REASONTEXT));
      connector_after_send(ct, qe, operation, qe_option_getint(qe, DORV_KEY_REASON, 0),
                           reason.empty() ? nullptr : reason.c_str(), 0);
    } else {
      connector_after_send(ct, qe, operation, status, errtext,
                           naked == 0 ? CONNECTOR_SEND_ACKED : 0);
    }
  }
  opsent_free(os);
  qe_unref(qe);
}

int connector_dorv_status_after_send(connectorthread_t *ct, int flags) {
  if (!(flags & CONNECTOR_SEND_ACKED)) return DORV_STATUS_FAILED;
  connector_t *c = ct && ct->cc ? ct->cc->connector : nullptr;
  return connector_getflags(c, 1) & CONNECTOR_FLAG2_DLR_SUPPORT ? DORV_STATUS_RELAYED
                                                                : DORV_STATUS_DELIVERED;
}

int connector_after_send(connectorthread_t *ct, QE *qe, int operation, int status, const char *text,
                         int flags) {
  if (!ct || !ct->cc || !qe) return 0;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s qe %s operation %d status %d flags %d\n", __func__, name_of(cc),
         qe_id_s(qe), operation, status, flags);
  ct_update2(ct, 0);
  const time_t now = ct->now.monotonic.tv_sec;
  const int outcome = connector_dorv_status_after_send(ct, flags);
  if (outcome == DORV_STATUS_DELIVERED && cc->domaininfo) dns_mailsent(cc->domaininfo, now);
  if (qe_option_getint(qe, DORV_KEY_PDUSEQMAX, 0) == 0) {
    qe_option_replaceint(qe, DORV_KEY_PDUSEQMAX, 1);
  }
  connector_plugin_result(cc, kPluginAfterSend, qe, outcome, text);
  const int total = qe_option_getint(qe, DORV_KEY_PDUSEQMAX, 1);
  if (c) qstats_inc2(c->qstats, total, now);
  qstats_inc2(cc->qstats, total, now);
  if (!qe_statusok(outcome)) {
    // Nothing of this try stays with the instance: the entry may be queued again.
    connector_clearcurrent(cc, qe);
    return connector_retry_or_terminate(cc, qe, operation, CONNECTOR_EVENT_SEND, flags, status,
                                        text);
  }
  std::string key;  // a copy: the update may replace the option it came from
  if (const char *scts = qe_option_get(qe, DORV_KEY_SCTS); has_text(scts)) {
    key = scts;
    if (!qe_option_get(qe, DORV_KEY_SMSCID)) qe_option_replace(qe, DORV_KEY_SMSCID, key.c_str());
  } else if (const char *smscid = qe_option_get(qe, DORV_KEY_SMSCID); has_text(smscid)) {
    key = smscid;
  } else {
    key = qe_id_s(qe);
  }
  if (connector_getflags(c, 0) & CONNECTOR_FLAG_NODLR) dlr_update(cc, qe, key.c_str());
  connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, flags, outcome, status, text);
  return 0;
}

int connector_retry_or_terminate(connectorchild_t *cc, QE *qe, int operation, int event, int flags,
                                 int status, const char *text) {
  if (!qe) return 0;
  if (!cc || !cc->connector) {
    connector_terminateqe2(cc, qe, event, 0, DORV_STATUS_FAILED, status, text);
    return 0;
  }
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s operation %d event %d status %d enter\n", __func__, name_of(cc),
         operation, event, status);
  connector_update_retries(cc, 1, operation, status);
  const int retryflags = cc->retryflags;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s operation %d event %d status %d -> flags %02x\n", __func__,
         name_of(cc), operation, event, status, retryflags);
  if (status > 0) qe_option_replaceint(qe, DORV_KEY_REASON, status);
  if (has_text(text)) qe_option_replace(qe, DORV_KEY_REASONTEXT, text);
  if (!(retryflags & RETRY_FLAG_RETRY) || (qe->flags & QE_FLAG_PROXY)) {
    connector_terminateqe2(cc, qe, event, 0, DORV_STATUS_FAILED, status, text);
  } else {
    connector_log_qe(cc, static_cast<connector_event_t>(event), qe,
                     logdata_create2(0, status, text));
    connector_retryqe(cc, qe);
  }
  if (retryflags & RETRY_FLAG_FAILEDCONNECT) {
    connector_handle_failed(cc, event, flags, status);
    return 0;
  }
  if (retryflags & RETRY_FLAG_PAUSE_DOMAIN) {
    dns_pause(cc->domaininfo);
    return 0;
  }
  return retryflags;
}

void connector_terminateqe2(connectorchild_t *cc, QE *qe, int event, int flags, int status,
                            int errcode, const char *text) {
  if (!qe || qe_is_finished(qe)) return;  // finished once, by whoever came first
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s enter for qe at %p, id %s, %d parts in, %d parts out\n", __func__,
         name_of(cc), static_cast<void *>(qe), qe_id_s(qe), pbuf_size(qe_merged_parts(qe)),
         pbuf_size(qe->parts));
  pbuf_t *none = nullptr;
  for (QE *part : detach(qe_merged_parts(qe) ? &qe_rare(qe)->merged_parts : &none)) {
    connector_terminateqe2(cc, part, event, flags | CONNECTOR_TERMINATE_MERGED_PART, status,
                           errcode, text);
  }
  if (pbuf_size(qe->parts) == 0) {
    connector_terminateqepart(cc, qe, event, flags, status, errcode, text);
    return;
  }
  const std::vector<QE *> parts = detach(&qe->parts);
  int acked = 0, failed = 0;
  {
    // A reader may still be counting a late part on it.
    kyt::MutexLock guard(qe->lock);
    merged_counts(cc, qe, errcode, static_cast<int>(parts.size()), &acked, &failed);
  }
  QE *first = parts.front();
  qe_option_replaceint(first, DORV_KEY_PDUSEQMAX, acked + failed);
  first->npdusacked = static_cast<uint8_t>(acked);
  first->npdusnaked = static_cast<uint8_t>(failed);
  for (QE *part : parts) connector_terminateqe2(cc, part, event, flags, status, errcode, text);
  // The merged entry itself was never stored: only what the instance holds of it goes with it.
  if (cc) {
    clear_same_qe(cc, qe);
    connector_clearcurrent(cc, qe);
  }
  qe_free2(qe, 0);
}

void connector_terminateqe(connectorchild_t *cc, QE *qe, int event, int flags, int status,
                           int errcode) {
  connector_terminateqe2(cc, qe, event, flags, status, errcode, nullptr);
}

void connector_terminateqepart(connectorchild_t *cc, QE *qe, int event, int flags, int status,
                               int errcode, const char *text) {
  if (!qe) return;
  connector_t *c = cc ? cc->connector : nullptr;
  const bool merged_part = flags & CONNECTOR_TERMINATE_MERGED_PART;
  // A reader may be counting a late part on the entry meanwhile: finishing reads and changes it
  // under its lock, and the reader then finds it finished. The extra reference keeps the lock
  // alive past the free.
  qe_ref(qe);
  mutex_lock(qe->lock);
  qe_addendtime(qe);
  const time_t now = xgetsecs2(__func__);
  CC_LOG(cc, XLOG_DEBUG, "%s: %s qe %s status %d event 0x%04x rc %d after %ld seconds\n", __func__,
         name_of(cc), qe_id_s(qe), status, event, errcode,
         static_cast<long>(now - qe_option_gettime(qe, DORV_KEY_STARTSECS, now)));
  qe_option_replaceint(qe, DORV_KEY_STATUS, status);
  route_status(c, qe, status);
  bool dlr = connector_generate_dlr(c, qe, status);
  if (!merged_part) log_outcome(cc, qe, event, status, errcode, text, &dlr);
  if (dlr && !merged_part && reports_to_sender(qe)) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s qe %s report to the sender with status %d\n", __func__,
           name_of(cc), qe_id_s(qe), status);
    dlr_send(cc, qe, status, errcode, text);
  }
  connector_queue_delete(cc, qe);
  if (cc) clear_same_qe(cc, qe);
  if (qe->dlr_post_response.hook) {
    // The hook may take the entry's lock itself.
    mutex_unlock(qe->lock);
    qe_completion_run(&qe->dlr_post_response, cc, qe, status);
    mutex_lock(qe->lock);
  }
  if (c) {
    if (!merged_part) access_chargemore(cc, qe);
    connector_clearcurrent(cc, qe);
  }
  qe_free(qe);
  mutex_unlock(qe->lock);
  qe_unref(qe);
}

int connector_generate_dlr(connector_t *c, const QE *qe, int status) {
  if (!c) return 1;
  if ((connector_getflags(c, 1) & CONNECTOR_FLAG2_DLR_SUPPORT) && qe_statusok(status)) return 0;
  if (connector_getflags(c, 0) & CONNECTOR_FLAG_NODLR) return 0;
  if (qe && (qe->flags & QE_FLAG_PROXY)) return 0;
  return 1;
}

void connector_delete_qe(connectorchild_t *cc, const char *id) {
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s looking for qe %s\n", __func__, name_of(cc), or_null(id));
  if (!has_text(id)) return;
  connector_t *c = nullptr;
  // The server itself asks: whoever owns the entry.
  QE *qe = connector_queue_extractid_anywhere(nullptr, 0, id, nullptr, &c, nullptr);
  if (!qe || !c) return;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s got qe %p for id %s on connector %s\n", __func__, name_of(cc),
         static_cast<void *>(qe), id, name_of(c));
  connector_terminateqe2(c->dummychild, qe, CONNECTOR_EVENT_DELETE, 0, DORV_STATUS_DELETED, 0,
                         nullptr);
}

int connector_proxied_error(connectorchild_t *cc, int code, int def, vbuf_t *text) {
  if (text) vbuf_truncatehead(text, vbuf_length(text));
  connectorchild_t *partner = cc ? connector_getmyproxycc(cc) : nullptr;
  if (!partner || !partner->connector || !cc->connector) return def;
  // Partners of one protocol share their codes; between two, this side's row maps them.
  const connector_driver_t *mine = cc->connector->driver;
  const connector_driver_t *theirs = partner->connector->driver;
  if (mine == theirs) return code;
  if (!mine || !mine->partner_status) return def;
  return mine->partner_status(cc, theirs, code, def, text);
}

}  // extern "C"
