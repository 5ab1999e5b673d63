// storage_unpack_dlr: delivery-report records.
#include "policy/dlrtype.h"
#include "storage_fuzz.h"

std::optional<std::string> storage_fuzz::reread(const char *bytes, int len) {
  dlr_t *d = dlr_create();
  std::optional<std::string> out;
  if (storage_unpack_dlr(d, bytes, len) == 0)
    out = packed([&](vbuf_t *b) { storage_pack_dlr(b, d); });
  dlr_free(d);
  return out;
}
