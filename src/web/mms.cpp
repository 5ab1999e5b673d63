// TODO(stand-in): the MMS drivers are not built yet (see mms.h).
#include "web/mms.h"

extern "C" void mms_serve(struct connectorthread_s *) {}

extern "C" int mms_createfromqe(QE *) { return -1; }

extern "C" mms_t *mms_decode(QE *, const void *, int, int *status, vbuf_t *errtext) {
  if (status) *status = 129;
  if (errtext) vbuf_append(errtext, "the MMS decoder is not available");
  return nullptr;
}

extern "C" int mms_submit(struct connectorchild_s *, QE *, mms_t *, const char *) { return -1; }
