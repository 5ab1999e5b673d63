// TODO(stand-in): releases an MMS as one block until the MMS module exists (see mmstype.h).
#include <kyt/memory.h>
#include "web/mmstype.h"

extern "C" void mms_destroy(mms_t *mms) { ovk_free(mms); }

extern "C" void mms_serve(struct connectorthread_s *) {}

extern "C" int mms_createfromqe(QE *) { return -1; }

extern "C" mms_t *mms_decode(QE *, const void *, int, int *status, vbuf_t *errtext) {
  if (status) *status = 129;
  if (errtext) vbuf_append(errtext, "the MMS decoder is not available");
  return nullptr;
}

extern "C" int mms_submit(struct connectorchild_s *, QE *, mms_t *, const char *) { return -1; }
