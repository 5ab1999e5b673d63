/*
 * Turns the protocol table into an array of names indexed by number, built at compile time, which
 * protocol_name reads after a range check.
 */
#include "foundation/protocol.h"

#include <algorithm>
#include <array>

namespace {

// The highest number in either kind of table line, so the array has a slot for it.
constexpr int kLast = std::max({
#define PROTOCOL(id, number, name) number,
#define PROTOCOL_NAME(number, name) number,
#include "foundation/protocols.def"
#undef PROTOCOL
#undef PROTOCOL_NAME
});

// Indexed by number; numbers without a line show as "".
constexpr auto names = [] {
  std::array<const char *, kLast + 1> a{};
  a.fill("");
#define PROTOCOL(id, number, name) a[number] = name;
#define PROTOCOL_NAME(number, name) a[number] = name;
#include "foundation/protocols.def"
#undef PROTOCOL
#undef PROTOCOL_NAME
  return a;
}();

}  // namespace

extern "C" const char *protocol_name(int protocol) {
  return protocol >= 0 && protocol <= kLast ? names[protocol] : "";
}
