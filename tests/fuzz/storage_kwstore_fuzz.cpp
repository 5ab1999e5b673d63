// storage_unpack_kwstore_entries: the entry lists of the keyword store, owners included.
#include "storage_fuzz.h"

std::optional<std::string> storage_fuzz::reread(const char *bytes, int len) {
  return kyt::test::reread_kwstore(bytes, len);
}
