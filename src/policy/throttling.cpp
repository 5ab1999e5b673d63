// TODO(stand-in): throttles, flood filters and notifiers in their most neutral form (see
// throttling.h).
#include "policy/throttling.h"

#include <kyt/memory.h>

extern "C" {

void throttling_result_init(throttling_result_t *r) {
  if (r) *r = throttling_result_t{};
}

void throttling_result_cleanup(throttling_result_t *r) {
  if (!r) return;
  ovk_free(r->status);
  ovk_free(r->reroute_to);
  *r = throttling_result_t{};
}

int throttling_check(const char *, QE *, int, time_t, throttling_result_t *) { return 0; }
int throttling_check_list(const pbuf_t *, QE *, int, time_t, throttling_result_t *) { return 0; }
throttle_t *throttle_create(int, int) { return nullptr; }
throttle_t *throttle_setspeed(throttle_t *t, int, int) { return t; }
void throttle_destroy(throttle_t *) {}
void throttle_control(throttle_t *, int, const char *) {}
void throttle_control_cc(struct connectorchild_s *) {}
flood_t *flood_from_string(const char *) { return nullptr; }
int flood_isok(struct connectorchild_s *, QE *, time_t) { return 0; }
void flood_free(flood_t *) {}
pbuf_t *notifier_create_from_list(const pbuf_t *) { return nullptr; }
void notify_state_change(struct connectorchild_s *, int) {}
void notify_throttle(struct connectorchild_s *, const char *) {}
void notify_queue_size(struct connectorchild_s *) {}

}  // extern "C"
