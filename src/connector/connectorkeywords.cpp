// TODO(stand-in): the message-handling keywords in the smallest form the queue-entry services need
// (see connectortype.h).
#include "connector/connectorkeywords.h"

#include "connector/connectortype.h"
#include "message/dorv.h"
#include "message/queuetype.h"

extern "C" {

int connector_dlrvalue(connectorchild_t *cc, QE *qe, const char *, const char *) {
  const connectorconf_t *cf = connector_conf(cc ? cc->connector : nullptr);
  if (cf && cf->force_dlr_out >= 0) return cf->force_dlr_out;
  return qe_option_getint(qe, DORV_KEY_DLR, cf ? cf->default_dlr_out : 0);
}

// TODO(stand-in): the keyword table is being built; until then nothing is applied.
int connector_keyword_apply(conf_section_t *, creation_t *, conf_name_t) { return 0; }
int connector_parse_charcode(connector_t *, const char *, const char *) { return -1; }

}  // extern "C"
