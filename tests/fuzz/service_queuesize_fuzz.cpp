// The remote queue store's answer to /qe/queuesize comes from outside: any bytes give a count of 0
// or more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "policy/service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const int n =
      qe_service_parse_queuesize(reinterpret_cast<const char *>(data), static_cast<int>(size));
  if (n < 0) std::abort();
  return 0;
}
