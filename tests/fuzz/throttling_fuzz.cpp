// Stored records of named throttles (throttling_entry_from_cbor): local, but a damaged store
// hands over any bytes. A record is restored or refused without reading past it or allocating by
// its declared sizes; a restored counter keeps its ring within bounds, survives a conversion and
// writes a record that reads back as the same counter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/vbuf.h"
#include "policy/throttling.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const int limit = size ? data[0] % 300 : 3;  // out-of-range ring sizes too
  throttling_entry_t *e = throttling_entry_from_cbor(data, size, limit);
  if (!e) return 0;
  if (e->limit < 1 || e->limit > 256 || e->limit2 < 1 || e->limit2 > 256 || e->next >= e->limit ||
      e->counter >= e->limit2) {
    std::abort();
  }
  vbuf_t out;
  vbuf_init0(&out);
  throttling_entry_to_cbor(e, &out);
  throttling_entry_t *again =
      throttling_entry_from_cbor(vbuf_notnull(&out), vbuf_length(&out), e->limit);
  if (!again || again->limit2 != e->limit2 || again->counter != e->counter) std::abort();
  vbuf_freeptr(&out);
  throttling_entry_free(again);
  throttling_entry_update_limit(e, 1 + data[size - 1] % 256, 1 + (size > 1 ? data[1] : 0) % 256);
  throttling_entry_add_ts(e, 1709640000);
  throttling_entry_free(e);
  return 0;
}
