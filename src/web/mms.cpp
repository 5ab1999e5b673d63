// TODO(stand-in): releases an MMS as one block until the MMS module exists (see mmstype.h).
#include <kyt/memory.h>
#include "web/mmstype.h"

extern "C" void mms_destroy(mms_t *mms) { ovk_free(mms); }

extern "C" void mms_serve(struct connectorthread_s *) {}

extern "C" int mms_createfromqe(QE *) { return -1; }
