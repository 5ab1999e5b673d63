// TODO(stand-in): throttles and flood filters in their most neutral form (see throttling.h): rate
// throttles remember their rates and never hold a thread back.
#include "policy/throttling.h"

#include <atomic>

#include <kyt/memory.h>
#include "foundation/vbuf.h"

// The rate of each direction as configured: messages per period, or -1 without a limit.
struct throttle_s {
  int in = -1;
  int out = -1;
};

namespace {

std::atomic<throttling_script_t> script{nullptr};
std::atomic<flood_script_t> flood_script{nullptr};

// A configured speed as the half keeps it: a rate of 0 is one message every two seconds.
int half_of(int speed) {
  if (speed < 0 || speed > THROTTLE_MAX_SPEED) return -1;
  return speed == 0 ? 1 : speed;
}

}  // namespace

extern "C" {

void throttling_set_script(throttling_script_t s) { script.store(s); }

void throttling_result_init(throttling_result_t *r) {
  if (!r) return;
  r->delay = 0;
  vbuf_init0(&r->status_info_text);
  vbuf_init0(&r->reroute_to);
}

void throttling_result_cleanup(throttling_result_t *r) {
  if (!r) return;
  vbuf_freeptr(&r->status_info_text);
  vbuf_freeptr(&r->reroute_to);
  r->delay = 0;
}

void throttling_init(struct dynconf3_s *) {}
void throttling_cleanup(void) {}
void throttling_trim(void) {}

int throttling_check(const char *name, QE *qe, int incoming, time_t now,
                     throttling_result_t *result) {
  throttling_script_t s = script.load();
  return s ? s(name, qe, incoming, now, result) : THROTTLING_PASS;
}

int throttling_check_list(const pbuf_t *names, QE *qe, int incoming, time_t now,
                          throttling_result_t *result) {
  for (int i = 0; i < pbuf_size(names); i++) {
    auto name = static_cast<const char *>(pbuf_getat(names, i));
    if (!name) continue;
    const int verdict = throttling_check(name, qe, incoming, now, result);
    if (verdict != THROTTLING_PASS) return verdict;
  }
  return THROTTLING_PASS;
}

throttle_t *throttle_create(int speed_in, int speed_out) {
  if (speed_in == -1 && speed_out == -1) return nullptr;
  auto t = new throttle_t;
  t->in = half_of(speed_in);
  t->out = half_of(speed_out);
  return t;
}

throttle_t *throttle_setspeed(throttle_t *t, int type, int speed) {
  if (!t) t = new throttle_t;
  (type == THROTTLETYPE_RECEIVE ? t->in : t->out) = half_of(speed);
  return t;
}

throttle_t *throttle_update(throttle_t *t, int speed_in, int speed_out) {
  t = throttle_setspeed(t, THROTTLETYPE_RECEIVE, speed_in);
  return throttle_setspeed(t, THROTTLETYPE_SEND, speed_out);
}

int throttle_getspeed(const throttle_t *t, int type) {
  if (!t) return -1;
  return type == THROTTLETYPE_RECEIVE ? t->in : t->out;
}

void throttle_destroy(throttle_t *t) { delete t; }
void throttle_control(throttle_t *, int, const char *) {}
void throttle_control_cc(struct connectorchild_s *) {}

flood_t *flood_from_string(const char *) { return nullptr; }
void flood_set_script(flood_script_t s) { flood_script.store(s); }
int flood_isok(struct connectorchild_s *cc, QE *qe, time_t now) {
  flood_script_t s = flood_script.load();
  return s ? s(cc, qe, now) : 0;
}
void flood_free(flood_t *) {}

void flood_get_count(flood_t *, int *mapcount, int *nextcount, int *prevcount) {
  for (int *p : {mapcount, nextcount, prevcount}) {
    if (p) *p = 0;
  }
}

}  // extern "C"
