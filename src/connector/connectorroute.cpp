// TODO(stand-in): routing in the smallest form (see connectorroute.h).
#include "connector/connectorroute.h"

#include "connector/connectortype.h"
#include "message/dorv.h"

extern "C" {

connector_t *connector_route2(connector_t *c, QE *qe, int) {
  if (!c || !qe) return nullptr;
  connector_t *target = connector_getbyname(qe_option_get(qe, DORV_KEY_ROUTE));
  if (!target) target = connector_getbyname(connector_option_get(c, DORV_KEY_ROUTE));
  return connector_follow_redirect(connector_getdummychild(c), target, qe);
}

}  // extern "C"
