#include "policy/service.h"

#include "message/queuetype.h"

extern "C" {

// TODO(stand-in): no services exist yet.
service_t *service_find(const char *) { return nullptr; }

// TODO(stand-in): the remote queue-entry store's operations without a reachable service (see
// service.h).
int qe_service_save(struct connector_s *, QE *, vbuf_t *) { return 14; }

QE *qe_service_next(struct qe_match_s *) { return nullptr; }

int qe_service_remove(QE *) { return 0; }

int qe_service_queuesize(struct connector_s *) { return 0; }

void qe_service_release(QE *qe) { qe_free2(qe, 0); }

}  // extern "C"
