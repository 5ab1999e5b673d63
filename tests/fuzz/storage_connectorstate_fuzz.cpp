// storage_unpack_connectorstate: connector state.
#include "storage_fuzz.h"

// Binds the shared run to connector state; nullopt means refused.
std::optional<std::string> storage_fuzz::reread(const char *bytes, int len) {
  return kyt::test::reread_connectorstate(bytes, len);
}
