// Loading stored queue entries into the connector queues at start.
#include "connector/connectorload.h"

#include "connector/connectorqueue.h"
#include "connector/connectorroute.h"
#include "connector/connectortype.h"
#include "foundation/log.h"
#include "message/dorv.h"
#include "message/queuetype.h"

extern "C" int connector_load_one(QE *qe, const char *connector, void *arg) {
  if (!qe) return 0;
  if (qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL) == DORV_MSGTYPE_LOGIN) {
    xlog(XLOG_WARNING, "%s: qe %s has message type login, which should not be restored\n", __func__,
         qe_id_s(qe));
    qe_free(qe);
    return 0;
  }
  if (connector_t *c = connector && *connector ? connector_getbyname(connector) : nullptr) {
    // Accepted from a peer but not yet routed: routed once the connectors start.
    if (qe->flags & QE_FLAG_UNROUTED) {
      connector_unrouted_add(c, qe);
      return 0;
    }
    connector_add_to_user(c, qe, arg ? *static_cast<const int *>(arg) : 0, 0);
    return 0;
  }
  if (connector && *connector) {
    xlog(XLOG_WARNING, "%s: qe %s is orphaned, connector `%s' does not exist\n", __func__,
         qe_id_s(qe), connector);
  } else {
    xlog(XLOG_WARNING, "%s: qe %s is orphaned\n", __func__, qe_id_s(qe));
  }
  qe->flags &= ~QE_FLAG_UNROUTED;  // an orphan is routed again with the others
  orphan_add(qe, 0);
  return 0;
}
