// storage_unpack_kwsession: keyword sessions, their targets found by connector name.
#include "policy/kwsession.h"
#include "storage_fuzz.h"

std::optional<std::string> storage_fuzz::reread(const char *bytes, int len) {
  kwsession_t *s = storage_unpack_kwsession(bytes, len);
  if (!s) return std::nullopt;
  std::string out = packed([&](vbuf_t *b) { storage_pack_kwsession(b, s); });
  kwsession_destroy(s);
  return out;
}
