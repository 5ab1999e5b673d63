// User data headers as handsets and message centres send them: the GSM layout (udh_parse) and the
// CDMA port header (udh_parse_cdma). Whatever parses must generate a header that parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "foundation/vbuf.h"
#include "message/udh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const int maxlen = static_cast<int>(size) - 1;
  const uint8_t *bytes = data + 1;
  int consumed = 0;
  if (data[0] & 1) {
    udh_t *u = udh_create(0);
    u->concatseq = data[0] >> 1 & 3;
    u = udh_parse_cdma(u, bytes, &consumed, maxlen, 1);
    if (u) {
      kyt::Vbuf out;
      udh_generate_cdma(u, out.get());
      if (out.len() != 0 && out.len() != 4) std::abort();
    }
    udh_free(u);
    return 0;
  }
  udh_t *u = udh_parse(nullptr, bytes, &consumed, maxlen);
  if (!u) return 0;
  if (consumed < 1 || consumed > maxlen) std::abort();
  kyt::Vbuf out;
  udh_generate(u, out.get());
  if (out.len() > 256 || udh_length(u) != out.len()) std::abort();
  if (out.len() > 0) {
    udh_t *again = udh_parse(udh_duplicate(u), out.data(), &consumed, out.len());
    if (!again || consumed != out.len()) std::abort();
    udh_free(again);
  }
  udh_free(u);
  return 0;
}
