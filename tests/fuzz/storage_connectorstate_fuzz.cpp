// storage_unpack_connectorstate: connector state.
#include "connector/connectorstate.h"
#include "storage_fuzz.h"

std::optional<std::string> storage_fuzz::reread(const char *bytes, int len) {
  connectorstate_t st{0};
  if (storage_unpack_connectorstate(bytes, len, &st) != 0) return std::nullopt;
  return packed([&](vbuf_t *b) { storage_pack_connectorstate(b, &st); });
}
