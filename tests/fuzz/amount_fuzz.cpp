// Amount texts (amount_parseptr): CHARGE options, charge-list results and DEFAULT_CHARGE come from
// clients, plug-ins and operators. Whatever the text, the amount keeps its fraction within nine
// digits and the sign of the whole value, its canonical decimal reads back as the same amount,
// and sums and products either fit or fail without touching the result's range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <kyt/amount.h>
#include "foundation/vbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  amount_t a;
  const int rc = amount_parseptr(&a, text.c_str());
  if (rc != 0 && rc != -1) std::abort();
  if (a.d <= -1000000000 || a.d >= 1000000000) std::abort();
  if ((a.i > 0 && a.d < 0) || (a.i < 0 && a.d > 0)) std::abort();
  kyt::Vbuf canonical;
  vbuf_appendamount(canonical.get(), a);
  amount_t back;
  if (amount_parseptr(&back, canonical.c_str()) != 0 || amount_cmp(&back, a.i, a.d) != 0) {
    std::abort();
  }
  amount_t sum = a;
  if (amount_add(&sum, &a) == 0 && (sum.d <= -1000000000 || sum.d >= 1000000000)) std::abort();
  amount_t product;
  const int factor = size > 0 ? static_cast<int8_t>(data[0]) : 3;
  if (amount_multiply(&a, factor, &product) == 0 &&
      (product.d <= -1000000000 || product.d >= 1000000000)) {
    std::abort();
  }
  return 0;
}
