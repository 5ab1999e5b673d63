// TODO(stand-in): transaction-rate counters are a later connector module; until then a counter is
// an empty record.
#include <kyt/memory.h>
#include "connector/connectortype.h"

struct qstats_s {
  int unused;
};

extern "C" {

struct qstats_s *qstats_create(void) {
  return static_cast<qstats_s *>(ovk_calloc(1, sizeof(qstats_s)));
}

void qstats_free(struct qstats_s *q) { ovk_free(q); }

}  // extern "C"
