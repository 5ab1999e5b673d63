// TODO(stand-in): the message-handling keywords in the smallest form the queue-entry services need
// (see connectortype.h).
#include "connector/connectortype.h"
#include "message/dorv.h"
#include "message/queuetype.h"

extern "C" {

int connector_dlrvalue(connectorchild_t *cc, QE *qe, const char *, const char *) {
  const connectorconf_t *cf = connector_conf(cc ? cc->connector : nullptr);
  if (cf && cf->force_dlr_out >= 0) return cf->force_dlr_out;
  return qe_option_getint(qe, DORV_KEY_DLR, cf ? cf->default_dlr_out : 0);
}

int connector_getprotocolid(const connector_t *c, const QE *qe, int def) {
  const int forced = connector_foption_getint(c, DORV_KEY_PROTOCOLID, -1);
  if (forced >= 0) return forced;
  const int own = qe_option_getint(qe, DORV_KEY_PROTOCOLID, -1);
  if (own >= 0) return own;
  const int dflt = connector_option_getint(c, DORV_KEY_PROTOCOLID, -1);
  return dflt >= 0 ? dflt : def;
}

}  // extern "C"
