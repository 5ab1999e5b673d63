// Replies of the remote queue store's /qe/next come from outside: the decoder must take any bytes,
// and whatever entry it builds must encode again as a store body.
#include <cstddef>
#include <cstdint>

#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    dorv_init_options();
    return true;
  }();
  (void)ready;
  QE *qe = qe_service_decode(reinterpret_cast<const char *>(data), static_cast<int>(size), "c");
  if (qe) {
    kyt::Vbuf body;
    qe_service_encode(body.get(), "c", qe);
    qe_free2(qe, 0);
  }
  return 0;
}
