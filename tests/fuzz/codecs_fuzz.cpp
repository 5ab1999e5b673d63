// The text decoders that read what peers and clients send: Base64, quoted-printable, hexadecimal,
// every character-set conversion, XML Schema dates and punycode. The first byte picks the decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include <kyt/vbuftype.h>
#include "foundation/base64.h"
#include "foundation/hex.h"
#include "foundation/punycode.h"
#include "foundation/qp.h"
#include "foundation/vbuf.h"
#include "foundation/xmldate.h"
#include "foundation/xstring.h"

namespace {

// Seven entries, matching the `% 7` on each index below; a change in length has to be made there
// too.
constexpr int kCharsets[] = {0, 1, 2, 3, 4, 16, 32};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  // Keeps NULs inside the input, so the decoders given a pointer and length see the bytes that
  // `cstr` hides.
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  const char *cstr = text.c_str();  // the text decoders stop at the first NUL
  kyt::Vbuf out;
  switch (selector % 7) {
    case 0:
      xsfrom64(cstr, out.get());
      break;
    case 1:
      xfromqp(cstr, out.get(), selector & 0x80);
      break;
    case 2: {
      // Two digits make one byte; the extra byte covers an odd digit and keeps the buffer
      // non-empty: five characters get 3 bytes, none get 1.
      std::vector<char> bin(text.size() / 2 + 1);
      hex_decode2(cstr, bin.data(), static_cast<int>(text.size()));
      valid_hexmessage(cstr);
      break;
    }
    case 3: {
      // The selector's upper bits are reused for the pair: 94 lands here (94 % 7 = 3) and gives
      // index 4 as source, index 2 as target.
      const int from = kCharsets[(selector >> 3) % 7];
      const int to = kCharsets[(selector >> 5) % 7];
      xstrcharset2(text.data(), static_cast<int>(text.size()), from, to, out.get());
      break;
    }
    case 4: {
      struct tm tm = {};
      int relative = 0, usec = 0;
      xml_parse_date(cstr, &tm, &relative, &usec);
      xml_parse_time2(cstr, &tm);
      break;
    }
    case 5: {
      // Capacity passed in by pointer; it must not exceed the length of either array.
      punycode_uint room = 256;
      punycode_uint points[256];
      unsigned char flags[256];
      punycode_decode(static_cast<punycode_uint>(text.size()), text.data(), &room, points, flags);
      break;
    }
    case 6: {
      char *shrunk = nullptr;
      int shrunklen = 0, code = 0;
      xstrshrink(text.data(), static_cast<int>(text.size()), &shrunk, &shrunklen,
                 kCharsets[(selector >> 3) % 7], &code);
      // The caller owns the buffer handed back, so leaving it would leak on every run.
      ovk_free(shrunk);
      break;
    }
  }
  return 0;
}
