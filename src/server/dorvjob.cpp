// DORV send jobs: option sets from clients into queue entries (see dorvjob.h).
#include "server/dorvjob.h"

#include <atomic>

namespace {

std::atomic<int> inject_retry_ms{1000};
std::atomic<job_handover_t> handover_fn{nullptr};

}  // namespace

extern "C" {

int job_to_queue(struct connectorchild_s *, dorv_oh_t *, qeid_t *id, int, vbuf_t *) {
  if (id) *id = qeid_t{};
  return 6;
}

int inject_dlr(struct connectorchild_s *, QE *, int, qeid_t *) { return 0; }

void job_set_inject_retry_ms(int ms) { inject_retry_ms = ms < 0 ? 1000 : ms; }

void job_set_handover(job_handover_t handover) { handover_fn = handover; }

}  // extern "C"
