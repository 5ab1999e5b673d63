// storage_unpack_kwsession: keyword sessions, their targets found by connector name.
#include "storage_fuzz.h"

std::optional<std::string> storage_fuzz::reread(const char *bytes, int len) {
  return kyt::test::reread_kwsession(bytes, len);
}
