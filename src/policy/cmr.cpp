// TODO(stand-in): concatenation routing remembers nothing yet (see routelisttype.h).
#include "policy/routelisttype.h"

extern "C" {

struct connector_s *cmr_route(struct connectorchild_s *, QE *) {
  return nullptr;
}
void cmr_add_target(QE *, struct connector_s *, struct connector_s *, const routetarget_t *) {}
void cmr_add(QE *qe, struct connector_s *in, struct connector_s *out) {
  cmr_add_target(qe, in, out, nullptr);
}
void cmr_expire(void) {}
void cmr_destroy(void) {}

}  // extern "C"
