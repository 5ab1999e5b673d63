/* One unit of an entry as a driver sends it (a part of a split message).
 *
 * TODO(stand-in): the splitting issue builds the unit with its addresses, text and header. Until
 * then it holds what a session's end reads of it: the entry it belongs to and its part number. */
#ifndef KYT_CONNECTOR_QEPDU_H
#define KYT_CONNECTOR_QEPDU_H

#include <kyt/qetype.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qepdu_s {
  QE *qe;    /* the entry; not owned */
  int seqno; /* part number, from 1 */
  int flags; /* bit 0: the text must not be logged */
} qepdu_t;

/* An empty unit; qepdu_free frees it (never its entry). NULL is ignored. */
qepdu_t *qepdu_create(void);
void qepdu_free(qepdu_t *pdu);

#ifdef __cplusplus
}
#endif

#endif
