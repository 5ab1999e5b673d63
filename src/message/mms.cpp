// TODO(stand-in): releases an MMS as one block until the MMS module exists (see mmstype.h).
#include <kyt/memory.h>
#include "message/mmstype.h"

extern "C" void mms_destroy(mms_t *mms) { ovk_free(mms); }
