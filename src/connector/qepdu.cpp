// TODO(stand-in): the unit of a split entry in its smallest form (see qepdu.h).
#include "connector/qepdu.h"

#include <kyt/memory.h>

extern "C" {

qepdu_t *qepdu_create(void) { return static_cast<qepdu_t *>(ovk_calloc(1, sizeof(qepdu_t))); }

void qepdu_free(qepdu_t *pdu) { ovk_free(pdu); }

}  // extern "C"
