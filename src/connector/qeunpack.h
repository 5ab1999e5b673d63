/* Whole messages for drivers that do not work on units (driver libraries, the HTTP client
 * back-ends): a protocol-neutral message_t (<kyt/qetype.h>) filled from a queue entry.
 *
 * Connector values are read from the configuration the calling thread sees (connector_conf). Any
 * thread; the entry is the caller's, the message too. */
#ifndef KYT_CONNECTOR_QEUNPACK_H
#define KYT_CONNECTOR_QEUNPACK_H

#include <kyt/qetype.h>
#include "connector/connectorview.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of qe_unpack. */
#define QE_UNPACK_OK 0
#define QE_UNPACK_FAILED 2

/* Fills `m` (from message_create) from the entry for drivers that work on whole messages:
 * formatted addresses with their TON and NPI, type, body and code (or, with SPLIT, the units in
 * `pdus`), delivery-report request, header bytes, ids, validity, data coding, class, protocol id,
 * keyword, with UDHVIAOPTIONAL the ports and concatenation values, and copies of the entry's
 * client options (SMPPOPTION and CUSTOM_OPTION only with ALLOW_CUSTOM_OPTIONS_OUT). `m` borrows
 * the entry. 0; or 2 with the reason in *status (5 without entry or message, an address code, a
 * split code, 11 for an empty body with REJECT_EMPTY). For an MMS the entry's MMS is built. */
int qe_unpack(connectorthread_t *ct, QE *qe, message_t *m, int *status);

#ifdef __cplusplus
}
#endif

#endif
