// Message ids a centre answers on a HEXID connector, turned from hexadecimal into decimal. The
// input is the id as the centre sent it. An id of 1 to 32 hexadecimal digits must come out as the
// decimal text of its value (checked by converting it back); anything else must be left exactly as
// it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/vbuf.h"
#include "smsc/smpp_session.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool all_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  const std::string id(reinterpret_cast<const char *>(data), size);
  kyt::Vbuf buf(id);
  smpp_hex_to_decimal("(fuzz,0)", buf.get());
  const std::string out = buf.str();
  if (id.empty() || id.size() > 32 || !all_hex(id)) {
    check(out == id);
    return 0;
  }
  check(!out.empty() && out.size() <= 39);
  check(out.find_first_not_of("0123456789") == std::string::npos);
  check(out == "0" || out[0] != '0');
  unsigned __int128 back = 0;
  for (const char ch : out) back = back * 10 + static_cast<unsigned>(ch - '0');
  unsigned __int128 value = 0;
  for (const char ch : id) {
    value = value * 16 + static_cast<unsigned>(ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10);
  }
  check(back == value);
  return 0;
}
