// storage_unpack_sat: SAT translations with the destination key and pool name they carry.
#include "policy/satpriv.h"
#include "storage_fuzz.h"

std::optional<std::string> storage_fuzz::reread(const char *bytes, int len) {
  kyt::Vbuf pool, dest;
  satentry_t *e = storage_unpack_sat(bytes, len, pool.get(), dest.get());
  if (!e) return std::nullopt;
  std::string out = packed([&](vbuf_t *b) { storage_pack_sat(b, e, dest.c_str(), pool.c_str()); });
  satentry_free(e);
  return out;
}
