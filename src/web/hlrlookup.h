/* HLR lookups over HTTP: a waiting /hlrlookup request gets its answer from the delivery report of
 * the lookup entry it sent.
 *
 * TODO(stand-in): the HLR lookup service is not built yet. hlrlookup_reply hands the entry to the
 * script a test set (or drops it with a DEBUG2 line); the caller keeps the entry either way. */
#ifndef KYT_WEB_HLRLOOKUP_H
#define KYT_WEB_HLRLOOKUP_H

#include <kyt/qetype.h>

#ifdef __cplusplus
extern "C" {
#endif

struct connectorchild_s;

/* Hands the HLR result a delivery-report entry carries (STATUS, REASON, MCC, MNC, MSC, IMSI) to
 * the waiting lookup. The entry stays the caller's. Any thread. Delivery-report handling reaches
 * it through dlr_set_hlr_reply (policy/dlrtype.h), registered by kytd_register_hooks. */
void hlrlookup_reply(struct connectorchild_s *cc, QE *qe);
/* TODO(stand-in): for tests: hlrlookup_reply calls `script` (NULL: none). Set it before the threads
 * under test run. */
void hlrlookup_set_script(void (*script)(struct connectorchild_s *cc, QE *qe));

#ifdef __cplusplus
}
#endif

#endif
