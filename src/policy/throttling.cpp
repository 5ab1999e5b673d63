// TODO(stand-in): named throttles in their most neutral form (see throttling.h): every check
// passes unless a test scripts it. The rate throttles are throttle.cpp, the flood filter flood.cpp.
#include "policy/throttling.h"

#include <atomic>

#include <kyt/memory.h>
#include "foundation/vbuf.h"

namespace {

std::atomic<throttling_script_t> script{nullptr};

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

}  // extern "C"
