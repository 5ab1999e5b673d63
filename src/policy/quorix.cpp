// TODO(stand-in): the cluster credit link never starts (see quorix.h).
#include "policy/quorix.h"

extern "C" {

quorix_t *zq_init(const char *, uint32_t, const char *) { return nullptr; }
int zq_contact(quorix_t *, const char *) { return -1; }

void zq_shutdown(quorix_t **zqp) {
  if (zqp) *zqp = nullptr;
}

void zq_set_counter(quorix_t *, const zq_counter_value_t *) {}
void zq_set_counter_cb(quorix_t *, zq_counter_cb_t) {}
int zq_cluster_size(quorix_t *) { return 0; }
int dorv_genquorixinfo(dorv_oh_t *) { return 0; }

}  // extern "C"
