// TODO(stand-in): retries and termination in the smallest form (see connectorresponse.h).
#include "connector/connectorresponse.h"

#include "connector/connectorlog.h"
#include "connector/connectortype.h"
#include "connector/routelog.h"
#include "foundation/log.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/dlrtype.h"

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

// TODO(stand-in): the responses issue builds matching; until then responses are not matched.
void connector_handle_response(struct connectorthread_s *, int32_t, int, int, const char *, int,
                               const char *, int) {}

}  // extern "C"
