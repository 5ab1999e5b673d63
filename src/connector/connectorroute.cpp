// TODO(stand-in): routing in the smallest form (see connectorroute.h).
#include "connector/connectorroute.h"

#include "connector/connectorqueue.h"
#include "connector/connectortype.h"
#include "message/dorv.h"
#include "message/queuetype.h"

extern "C" {

connector_t *connector_route2(connector_t *c, QE *qe, int) {
  if (!c || !qe) return nullptr;
  connector_t *target = connector_getbyname(qe_option_get(qe, DORV_KEY_ROUTE));
  if (!target) target = connector_getbyname(connector_option_get(c, DORV_KEY_ROUTE));
  return connector_follow_redirect(connector_getdummychild(c), target, qe);
}

int connector_doroute(connectorchild_t *cc, QE *qe, int eventflags, qeid_t *idinfo) {
  if (!cc || !qe) {
    qe_free(qe);
    return -1;
  }
  connector_t *target = connector_route2(cc->connector, qe, 0);
  return connector_addqe_and_log(cc, target, qe, eventflags, idinfo);
}

int connector_plugin(connectorchild_t *, int, QE *, struct pluginresponse_s **response) {
  if (response) *response = nullptr;
  return 0;
}

int connector_start_routeworker(connectorchild_t *) { return 0; }

}  // extern "C"
