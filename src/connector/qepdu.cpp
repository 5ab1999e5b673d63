// TODO(stand-in): units of a split entry in their smallest form (see qepdu.h).
#include "connector/qepdu.h"

#include <kyt/memory.h>
#include <kyt/udhtype.h>
#include <kyt/vbuftype.h>

extern "C" {

__attribute__((weak)) qepdu_t *qepdu_create(void) {
  auto pdu = static_cast<qepdu_t *>(ovk_calloc(1, sizeof(qepdu_t)));
  vbuf_init0(&pdu->sourceaddr);
  vbuf_init0(&pdu->destaddr);
  vbuf_initbuf(&pdu->msg, pdu->msgbuf, static_cast<int>(sizeof pdu->msgbuf));
  return pdu;
}

__attribute__((weak)) void qepdu_free(qepdu_t *pdu) {
  if (!pdu) return;
  udh_free(pdu->udh);
  vbuf_freeptr(&pdu->sourceaddr);
  vbuf_freeptr(&pdu->destaddr);
  vbuf_freeptr(&pdu->msg);
  ovk_free(pdu);
}

}  // extern "C"
