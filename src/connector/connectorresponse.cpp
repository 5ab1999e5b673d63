// TODO(stand-in): retries and termination in the smallest form (see connectorresponse.h).
#include "connector/connectorresponse.h"

#include <string>

#include "connector/connectorcontrol.h"
#include "connector/connectorlog.h"
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectorsend.h"
#include "connector/connectorsplit.h"
#include "connector/connectortype.h"
#include "connector/routelog.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/dlrtype.h"
#include "policy/kwstore.h"

namespace {

using kyt::connector::name_of;

const char *or_null(const char *s) { return s ? s : "(null)"; }

// The response's part of the entry, counted under the entry's lock.
void count_part(connectorchild_t *cc, QE *qe, qepdu_t *unit, int status, const char *smscid,
                const char *errtext, int total) {
  connector_t *c = cc->connector;
  const int32_t flags2 = connector_getflags(c, 1);
  const int32_t flags3 = connector_getflags(c, 2);
  if (status != 0) {
    qe->npdusnaked++;
    if (total > 1) connector_log_qepdu(cc, unit, logdata_create2(0, status, errtext));
    qe_option_replaceint(qe, DORV_KEY_REASON, status);
    if (errtext && *errtext) qe_option_replace(qe, DORV_KEY_REASONTEXT, errtext);
    routelog_update(qe, DORV_STATUS_FAILED, c->name, flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEBODY,
                    flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION);
    return;
  }
  qe->npdusacked++;
  if (unit->seqno <= 1) {
    if ((!smscid || !*smscid) && !(flags2 & CONNECTOR_FLAG2_DLR_SUPPORT) && *qe_id_s(qe)) {
      smscid = qe_id_s(qe);
    }
    if (smscid && *smscid) {
      qe_option_replace(qe, DORV_KEY_SMSCID, smscid);
      if (unit->dlr > 0) dlr_update(cc, qe, smscid);
      if ((flags2 & CONNECTOR_FLAG2_SAVE_SMSCIDS) &&
          qe_option_getint(qe, DORV_KEY_MSGTYPE, 1) == 1) {
        kwstore_add(cc, qe, vbuf_tostring(&unit->sourceaddr), vbuf_tostring(&unit->destaddr),
                    smscid);
      }
    }
  }
  if (total > 1) connector_log_qepdu(cc, unit, logdata_create2(LOGDATA_OK, 0, nullptr));
}

}  // namespace

extern "C" {

int connector_retry_or_terminate(connectorchild_t *cc, QE *qe, int, int event, int, int status,
                                 const char *text) {
  if (!qe) return 0;
  if (status > 0) qe_option_replaceint(qe, DORV_KEY_REASON, status);
  if (text && *text) qe_option_replace(qe, DORV_KEY_REASONTEXT, text);
  connector_terminateqe2(cc, qe, event, 0, DORV_STATUS_FAILED, status, text);
  return 0;
}

void connector_terminateqe2(connectorchild_t *cc, QE *qe, int event, int, int status, int errcode,
                            const char *text) {
  if (!qe) return;
  connector_t *c = cc ? cc->connector : nullptr;
  const int32_t flags3 = connector_getflags(c, 2);
  qe_option_replaceint(qe, DORV_KEY_STATUS, status);
  routelog_update(qe, status, c ? c->name : nullptr, flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEBODY,
                  flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION);
  if (qe_option_getint(qe, DORV_KEY_DLR, 0) > 0) dlr_send(cc, qe, status, errcode, text);
  connector_log_qe(cc, static_cast<connector_event_t>(event), qe,
                   logdata_create2(qe_statusok(status) ? LOGDATA_OK : 0, errcode, text));
  qe_free(qe);
}

void connector_handle_response(connectorthread_t *ct, int32_t trn, int operation, int status,
                               const char *smscid, int respstatus, const char *errtext,
                               int may_be_deleted) {
  if (!ct || !ct->cc || !ct->cc->connector) return;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  (void)respstatus;  // TODO(stand-in): handed to the post-response hooks
  CC_LOG(cc, XLOG_DEBUG2,
         "%s: %s enter trn %d op %d status %d smscid %s errbuf `%s' proxy state %d\n", __func__,
         name_of(cc), trn, operation, status, or_null(smscid), errtext ? errtext : "",
         ct->proxy_state);
  if (c->func_clear_trn) c->func_clear_trn(cc, trn);
  opsent_t *os = connector_queue_extractopsent(cc, trn, 1);
  if (!os || !os->qepdu || !os->qepdu->qe) {
    if (!os && !may_be_deleted) {
      CC_LOG(cc, XLOG_WARNING,
             "%s: %s Could not find operation with trn %d, invalid trn or response received too "
             "late\n",
             __func__, name_of(cc), trn);
    }
    opsent_free(os);  // a login, logout or keep-alive: nothing more to it
    cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
    return;
  }
  // TODO(stand-in): the adaptive window counts the response here.
  qepdu_t *unit = os->qepdu;
  os->qepdu = nullptr;
  QE *qe = unit->qe;
  int acked, naked, total;
  mutex_lock(qe->lock);
  total = qe_option_getint(qe, DORV_KEY_PDUSEQMAX, 0);
  CC_LOG(cc, XLOG_DEBUG,
         "%s: %s trn %d op %d status %d smscid %s => qe at %p with id `%s' acked %d naked %d total "
         "%d\n",
         __func__, name_of(cc), trn, operation, status, or_null(smscid), static_cast<void *>(qe),
         qe_id_s(qe), qe->npdusacked, qe->npdusnaked, total);
  opsent_free(os);
  cc->nexpired = 0;
  count_part(cc, qe, unit, status, smscid, errtext, total);
  acked = qe->npdusacked;
  naked = qe->npdusnaked;
  mutex_unlock(qe->lock);
  cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
  // An entry without a part count was sent whole: its one response decides it.
  if (acked + naked == (total > 0 ? total : 1)) {
    // TODO(stand-in): the delivery-report and post-response hooks are called here.
    connector_after_send(ct, qe, operation, status, errtext, naked == 0 ? CONNECTOR_SEND_ACKED : 0);
  }
  qepdu_free(unit);
  qe_unref(qe);  // the sent operation's reference, taken over with its unit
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
  CC_LOG(cc, XLOG_DEBUG, "%s: %s qe %s operation %d status %d flags %d\n", __func__, name_of(cc),
         qe_id_s(qe), operation, status, flags);
  const int outcome = connector_dorv_status_after_send(ct, flags);
  if (qe_option_getint(qe, DORV_KEY_PDUSEQMAX, 0) == 0) {
    qe_option_replaceint(qe, DORV_KEY_PDUSEQMAX, 1);
  }
  connector_clearcurrent(cc, qe);
  if (!qe_statusok(outcome)) {
    return connector_retry_or_terminate(cc, qe, operation, CONNECTOR_EVENT_SEND, flags, status,
                                        text);
  }
  const char *key = qe_option_get(qe, DORV_KEY_SCTS);
  if (key && *key) {
    if (!qe_option_get(qe, DORV_KEY_SMSCID)) qe_option_replace(qe, DORV_KEY_SMSCID, key);
  } else {
    key = qe_option_get(qe, DORV_KEY_SMSCID);
    if (!key || !*key) key = qe_id_s(qe);
  }
  if (connector_getflags(cc->connector, 0) & CONNECTOR_FLAG_NODLR) {
    std::string copy = key;  // the update may replace the option the key points into
    dlr_update(cc, qe, copy.c_str());
  }
  connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, flags, outcome, status, text);
  return 0;
}

}  // extern "C"
