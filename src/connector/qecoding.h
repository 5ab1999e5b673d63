/* The coding of a queue entry as an instance sends it: the data coding for a charset, and the
 * key-TAB-value text block handed to external programs. Both read the instance's configuration
 * and flag words through its thread context; any thread, on an entry it holds. */
#ifndef KYT_CONNECTOR_QECODING_H
#define KYT_CONNECTOR_QECODING_H

#include <kyt/qetype.h>
#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

struct connectorthread_s;

/* The data coding to send the entry with on the instance for that charset; -1 without an entry.
 * Each decision is logged at DEBUG2. */
int qe_calculate_dcs(const struct connectorthread_s *ct, const QE *qe, int charcode);
/* Replaces the buffer's content with the entry's key-TAB-value block for an external program.
 * Sorts the generic set. A text value holding a byte below 0x20 is left out (WARNING): it would
 * forge lines. */
void qe_print(struct connectorthread_s *ct, QE *qe, vbuf_t *vbuf, const char *sourceaddr,
              const char *destaddr);
#ifdef __cplusplus
}
#endif

#endif
