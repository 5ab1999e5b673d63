// The MMS record's life and the hook that builds one for an entry.
#include <atomic>

#include <kyt/memory.h>
#include "message/mmstype.h"

namespace {

std::atomic<mms_builder_t> builder{nullptr};

}  // namespace

extern "C" {

// TODO(stand-in): releases an MMS as one block until the MMS module exists (see mmstype.h).
void mms_destroy(mms_t *mms) { ovk_free(mms); }

void mms_set_builder(mms_builder_t b) { builder.store(b, std::memory_order_release); }

int mms_build(QE *qe) {
  const mms_builder_t b = builder.load(std::memory_order_acquire);
  return b ? b(qe) : -1;
}

}  // extern "C"
