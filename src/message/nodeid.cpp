// Node ids of message ids: the part the tools share with the server (the generator is seqno.cpp).
#include "message/nodeid.h"

#include "foundation/dynconf3.h"
#include "foundation/log.h"

extern "C" {

int qe_seqno_get_nodeid(struct dynconf3_s *configuration) {
  const long node = dynconf3_get_long_value(configuration, CONF_NODEID, 0);
  if (node > SEQNO_MAX_NODEID) {
    xlog(XLOG_ERROR, "%s: NODEID can not be higher than 8999 => value %d ignored\n", __func__,
         static_cast<int>(node));
    return 0;
  }
  return node < 0 ? 0 : static_cast<int>(node);
}

int get_nodeid(struct dynconf3_s *configuration) { return qe_seqno_get_nodeid(configuration); }

int seqno_nodeno(int64_t id) { return static_cast<int>(id / SEQNO_NODE_FACTOR); }

int64_t seqno_nodemask(int node) { return static_cast<int64_t>(node) * SEQNO_NODE_FACTOR; }

}  // extern "C"
