/* Failure back-off per destination: destinations whose delivery keeps failing are blocked for a
 * growing time, and new messages to them are refused while the block lasts.
 *
 * TODO(stand-in): the back-off (its failed_addresses table, FAIL_DESTADDR_MAX and the recording
 * of final delivery reports) is not built yet; no destination is ever blocked. */
#ifndef KYT_CONNECTOR_FAILURE_H
#define KYT_CONNECTOR_FAILURE_H

#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 while the destination is blocked, else 0. NULL or empty: 0. Any thread. */
int failure_blocked(const vbuf_t *destaddr);

#ifdef __cplusplus
}
#endif

#endif
