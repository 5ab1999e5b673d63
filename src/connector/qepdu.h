/* Units of a split entry (qepdu_t, connectortype.h): making and freeing one.
 *
 * TODO(stand-in): the splitting issue builds these with the splitting itself. Until then they are
 * weak definitions here, which its own take over without a clash. */
#ifndef KYT_CONNECTOR_QEPDU_H
#define KYT_CONNECTOR_QEPDU_H

#include "connector/connectortype.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An empty unit (body storage on its inline buffer); qepdu_free frees it with its addresses, text
 * and header, never its entry. NULL is ignored. */
qepdu_t *qepdu_create(void);
void qepdu_free(qepdu_t *pdu);

#ifdef __cplusplus
}
#endif

#endif
