// storage_unpack_dlr: delivery-report records.
#include "storage_fuzz.h"

// Gives the shared run its delivery-report reader; nullopt means refused.
std::optional<std::string> storage_fuzz::reread(const char *bytes, int len) {
  return kyt::test::reread_dlr(bytes, len);
}
