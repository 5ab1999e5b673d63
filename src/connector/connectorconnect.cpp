// TODO(stand-in): retry values and the failure path in their smallest form (see
// connectorconnect.h).
#include "connector/connectorconnect.h"

#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectorresponse.h"

extern "C" {

void connector_update_retries(connectorchild_t *cc, int level, int command, int status) {
  if (!cc || !cc->connector) return;
  const connectorconf_t *cf = connector_conf(cc->connector);
  cc->retryflags = 0;
  cc->holddelay = {0, 0};
  cc->lastlevel = level;
  cc->lastcommand = command;
  cc->lasterror = status;
  cc->retrytime = cf->retrytime;
  cc->maxfailedconnects = cf->maxfailedconnects;
  cc->maxfailedsleep = cf->maxfailedsleep;
  cc->holddelay.tv_sec = cf->retrytime;
  if (level == 0) {
    cc->retryflags = (connector_getflags(cc->connector, 0) & CONNECTOR_FLAG_MX) ? 3 : 5;
  }
  if (cc->connector->func_update_retries) {
    cc->connector->func_update_retries(cc, level, command, status);
  }
}

void connector_update_and_fail(connectorchild_t *cc, QE *qe, int level, int event, int flags,
                               int status) {
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s qe '%s' level %d event 0x%02x flags %d status %d\n", __func__,
         kyt::connector::name_of(cc), qe ? "(entry)" : "", level, event, flags, status);
  connector_update_retries(cc, level, event, status);
  if (!qe) return;
  connector_clearcurrent(cc, qe);
  connector_retry_or_terminate(cc, qe, 0, event, flags, status, nullptr);
}

}  // extern "C"
