// The shared line grammars split lines that peers send (key=value replies, header parameters,
// host:port values); the wildcard matcher compares outside addresses with list patterns. The first
// byte picks the grammar, or the wildcard matcher with the text cut in two at its first NUL.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/matcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const int selector = data[0] % (REGEXP_MATCHER_COUNT + 1);
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  if (selector == REGEXP_MATCHER_COUNT) {
    const size_t nul = text.find('\0');
    const std::string pattern = text.substr(0, nul);
    const std::string subject = nul == std::string::npos ? "" : text.substr(nul + 1);
    xstr_wildcardmatch(pattern.c_str(), subject.c_str());
    return 0;
  }
  regexp_matcher_t m{};
  if (matcher_init(&m, selector) != 0) return 0;
  const int rc = matcher_match(&m, text.c_str());
  for (int g = 0; g < rc; g++) matcher_result(&m, g);
  matcher_result_host(&m);
  matcher_result_port(&m);
  matcher_destroy(&m);
  return 0;
}
