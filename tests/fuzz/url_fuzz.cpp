// Addresses arrive from outside too (a message's delivery-report address is parsed into a URL):
// parsing, the alternatives it builds, and the redacted form in which addresses are logged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/url.h"
#include "foundation/vbuf.h"

namespace {

int succeed(url_t *, void *) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  url_t *u = url_create(text.c_str());
  if (u) url_perform(u, succeed, nullptr);
  url_free(u);
  kyt::Vbuf shown;
  url_append_redacted(shown.get(), text.c_str());
  return 0;
}
