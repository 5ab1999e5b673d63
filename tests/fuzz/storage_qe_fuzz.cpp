// qe_unpack_options on a stored queue entry's options (after the reserved word), applied to an
// entry through its setters.
#define STORAGE_FUZZ_PASSES 2
#include "storage_fuzz.h"

std::optional<std::string> storage_fuzz::reread(const char *bytes, int len) {
  return kyt::test::reread_qe(bytes, len);
}
