// storage_unpack_qeinfo: message status information.
#include "storage_fuzz.h"

std::optional<std::string> storage_fuzz::reread(const char *bytes, int len) {
  return kyt::test::reread_qeinfo(bytes, len);
}
