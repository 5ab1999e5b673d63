// FLOOD values (flood_from_string): operators write them, and the database-held configuration
// carries them. A value is parsed or refused without reading past its text; a filter made of it
// counts no entries and is freed whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "policy/throttling.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string value(reinterpret_cast<const char *>(data), size);
  flood_t *f = flood_from_string(value.c_str());
  if (!f) return 0;
  int map = -1, next = -1, prev = -1;
  flood_get_count(f, &map, &next, &prev);
  if (map != 0 || next != 0 || prev != 0) std::abort();
  flood_free(f);
  return 0;
}
