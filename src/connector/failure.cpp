// TODO(stand-in): the failure back-off in its neutral form (see failure.h).
#include "connector/failure.h"

extern "C" {

int failure_blocked(const vbuf_t *) { return 0; }

}  // extern "C"
