// storage_unpack_sat: SAT translations with the destination key and pool name they carry.
#include "storage_fuzz.h"

std::optional<std::string> storage_fuzz::reread(const char *bytes, int len) {
  return kyt::test::reread_sat(bytes, len);
}
