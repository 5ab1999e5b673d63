// DORV batches as a client streams them after BEGINBATCH, through the batch sessions' collector:
// frames cut at STX and ETX, parsed by the frame parser and submitted with the send job, whose
// accepted entries a stub takes instead of the connector core. The first byte picks the connector's
// flags (ALLOWROUTE, REJECT_EMPTY, ALLOW_CUSTOM_OPTIONS_IN, ALLOW_INJECT_DLR). Refused entries must
// be freed on every path (the sanitizers report a leak), and an accepted one must read whole.
#include <cstddef>
#include <cstdint>

#include "connector/connectortype.h"
#include "connector/driver.h"
#include "dorv/dorvjob.h"
#include "dorv/dorvserver.h"
#include "foundation/list.h"
#include "foundation/threadtype.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"

namespace {

int take(connectorchild_t *, QE *qe, qeid_t *, vbuf_t *) {
  kyt::Vbuf all;
  qe_option_to_vbuf(qe, DORV_KEY_MESSAGE, all.get());
  qe_free0(qe);
  return 0;
}

connectorchild_t *instance() {
  dorv_init_options();
  list_register_defaults();
  ovkthread_init();
  connector_init();
  connector_t *c = connector_create("dorv");
  c->type = CONNECTOR_TYPE_INCOMING;
  connector_set_protocol(c, PROTOCOL_DORV, 0);
  connector_add(c);
  job_set_handover(take);
  job_set_inject_retry_ms(0);
  return connector_createchild(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static connectorchild_t *cc = instance();
  if (size == 0 || size > 65536) return 0;
  constexpr int32_t kWord0[] = {CONNECTOR_FLAG_ALLOWROUTE, CONNECTOR_FLAG_REJECT_EMPTY};
  constexpr int32_t kWord1[] = {CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN,
                                CONNECTOR_FLAG2_ALLOW_INJECT_DLR};
  for (int i = 0; i < 2; i++) {
    connector_clearflags(cc->connector, 0, kWord0[i]);
    connector_clearflags(cc->connector, 1, kWord1[i]);
    if (data[0] & (1 << i)) connector_setflags(cc->connector, 0, kWord0[i]);
    if (data[0] & (4 << i)) connector_setflags(cc->connector, 1, kWord1[i]);
  }
  dorv_batch_collect(cc, reinterpret_cast<const char *>(data + 1), size - 1, nullptr);
  return 0;
}
