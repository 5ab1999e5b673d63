// TODO(stand-in): throttles, flood filters and notifiers in their most neutral form (see
// throttling.h).
#include "policy/throttling.h"

#include <atomic>

#include <kyt/memory.h>

namespace {

std::atomic<throttling_script_t> script{nullptr};
std::atomic<void (*)(struct connectorchild_s *, const char *)> notify_script{nullptr};
std::atomic<flood_script_t> flood_script{nullptr};

}  // namespace

extern "C" {

void throttling_set_script(throttling_script_t s) { script.store(s); }

void throttling_set_notify_script(void (*notify)(struct connectorchild_s *cc, const char *text)) {
  notify_script.store(notify);
}

void throttling_result_init(throttling_result_t *r) {
  if (r) *r = throttling_result_t{};
}

void throttling_result_cleanup(throttling_result_t *r) {
  if (!r) return;
  ovk_free(r->status);
  ovk_free(r->reroute_to);
  *r = throttling_result_t{};
}

int throttling_check(const char *name, QE *qe, int direction, time_t now,
                     throttling_result_t *result) {
  throttling_script_t s = script.load();
  return s ? s(name, qe, direction, now, result) : THROTTLING_PASS;
}

int throttling_check_list(const pbuf_t *names, QE *qe, int direction, time_t now,
                          throttling_result_t *result) {
  for (int i = 0; i < pbuf_size(names); i++) {
    auto name = static_cast<const char *>(pbuf_getat(names, i));
    if (!name) continue;
    const int verdict = throttling_check(name, qe, direction, now, result);
    if (verdict != THROTTLING_PASS) return verdict;
  }
  return THROTTLING_PASS;
}
throttle_t *throttle_create(int, int) { return nullptr; }
throttle_t *throttle_setspeed(throttle_t *t, int, int) { return t; }
void throttle_destroy(throttle_t *) {}
void throttle_control(throttle_t *, int, const char *) {}
void throttle_control_cc(struct connectorchild_s *) {}
flood_t *flood_from_string(const char *) { return nullptr; }
void flood_set_script(flood_script_t s) { flood_script.store(s); }
int flood_isok(struct connectorchild_s *cc, QE *qe, time_t now) {
  flood_script_t s = flood_script.load();
  return s ? s(cc, qe, now) : 0;
}
void flood_free(flood_t *) {}
pbuf_t *notifier_create_from_list(const pbuf_t *) { return nullptr; }
void notify_state_change(struct connectorchild_s *, int) {}
void notify_throttle(struct connectorchild_s *cc, const char *text) {
  if (auto n = notify_script.load()) n(cc, text);
}
void notify_queue_size(struct connectorchild_s *) {}

}  // extern "C"
