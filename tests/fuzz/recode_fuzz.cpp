// Text conversion of received and sent bodies: arbitrary bytes read as every source code, into
// every mask of encodings, both directions. The first byte picks the source code and direction,
// the next two the encodings; the rest is the body. What comes out must be well formed for the
// code it is given: GSM septets below 0x80, UCS-2 in whole units, UTF-8 that reads to its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "connector/connectortext.h"
#include "connector/mapping.h"
#include "foundation/charset.h"
#include "foundation/vbuf.h"
#include "foundation/xstring.h"
#include "message/dorv.h"

namespace {

constexpr int kCodes[] = {CHARSET_UNKNOWN, CHARSET_GSM,     CHARSET_8BIT, CHARSET_LATIN1,
                          CHARSET_UCS2,    CHARSET_NUMERIC, CHARSET_UTF8, -1};

void check(int code, uint32_t mask, const vbuf_t *out, uint32_t before) {
  const auto *p = reinterpret_cast<const unsigned char *>(out->ptr) + before;
  const uint32_t n = out->len - before;
  switch (code) {
    case CHARSET_UNKNOWN:
      if (n != 0) std::abort();
      break;
    case CHARSET_GSM:
      for (uint32_t i = 0; i < n; i++) {
        if (p[i] >= 0x80) std::abort();
      }
      break;
    case CHARSET_UCS2:
      if (n % 2) std::abort();
      break;
    case CHARSET_UTF8: {
      conv_t c;
      conv_init(&c, p, static_cast<int>(n));
      while (get_utf8(&c) >= 0) {
      }
      if (c.pos != c.len) std::abort();
      break;
    }
    case CHARSET_LATIN1:
      break;
    default:
      std::abort();
  }
  (void)mask;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const int from = kCodes[data[0] & 7];
  const int direction = data[0] & 8 ? MAPPINGTYPE_OUT : MAPPINGTYPE_IN;
  const uint32_t mask = (static_cast<uint32_t>(data[1]) << 8 | data[2]) & 0x1FF;
  const auto body = reinterpret_cast<const char *>(data + 3);
  const int len = static_cast<int>(size - 3);

  kyt::StackVbuf<256> out("x");
  const int code = recode(body, len, from, out.get(), mask);
  check(code, mask, out.get(), 1);

  kyt::StackVbuf<256> formatted;
  const int produced = connector_formatmessage2(nullptr, nullptr, from, from, mask, direction, body,
                                                len, formatted.get());
  if (!recode_keep_it(from, mask, direction)) check(produced, mask, formatted.get(), 0);
  return 0;
}
