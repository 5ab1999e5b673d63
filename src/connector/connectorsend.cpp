#include "connector/connectorsend.h"

#include <kyt/memory.h>
#include "connector/connectorsplit.h"

// TODO(stand-in): being built; until then nothing is sent and operations are dropped.
int connector_queue_message(connectorthread_t *, int *cont) {
  if (cont != nullptr) *cont = 0;
  return 0;
}
int ct_add_pending(connectorthread_t *, oppending_t *op) {
  oppending_free(op);
  return -1;
}
void cc_add_pending(connectorchild_t *, oppending_t *op, int) { oppending_free(op); }
int connector_send_pending(connectorthread_t *, oppending_t *op, int) {
  oppending_free(op);
  return -1;
}
int connector_send_replies(connectorthread_t *) { return 0; }
int connector_send_all_messages(connectorthread_t *, int *brk) {
  if (brk != nullptr) *brk = 0;
  return 0;
}
int connector_ccops_expired(connectorthread_t *) { return 0; }
int cc_opssent_append(connectorchild_t *, opsent_t *op) {
  qepdu_free(op->qepdu);
  ovk_free(op);
  return 0;
}
opsent_t *connector_queue_extractopsent(connectorchild_t *, int32_t, int) { return nullptr; }
int32_t cc_trninc(connectorchild_t *) { return 0; }
