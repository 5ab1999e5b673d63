// Keyword and value pairs as every protocol decoder and DORV hand them to an entry
// (qe_option_add2): arbitrary keys, lengths and bytes. Records: a key byte pair (big-endian, so
// keys past 229 and 0 occur), a length byte, then that many value bytes. The entry is then read
// by every getter, walked in record order both ways, written as XML and as an external program's
// block, copied and freed; copy and original must agree on every live attribute's text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connector/qecoding.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"

namespace {

struct Init {
  Init() { dorv_init_options(); }
} init;

void nothing(dorv_option_t *o, void *) {
  if (o->key <= 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  QE *qe = qe_create_at2(1, 0);
  size_t i = 0;
  while (i + 3 <= size) {
    const int key = data[i] << 8 | data[i + 1];
    int len = data[i + 2];
    i += 3;
    if (static_cast<size_t>(len) > size - i) len = static_cast<int>(size - i);
    qe_option_add2(qe, key % 256, reinterpret_cast<const char *>(data + i), len);
    i += static_cast<size_t>(len);
    if (key & 0x8000) qe_option_delete(qe, key % 256);
  }
  for (int key = 0; key < 256; key++) {
    int len = 0;
    const char *t = qe_option_get2(qe, key, &len);
    if (t && len < 0) std::abort();
    (void)qe_option_getint(qe, key, 0);
    (void)qe_option_getint64(qe, key, 0);
    (void)qe_option_gettime(qe, key, 0);
    (void)qe_option_gettype(qe, key);
  }
  qe_foreach_option2(qe, nothing, nullptr, 0);
  qe_foreach_option2(qe, nothing, nullptr, 1);
  FILE *null = std::fopen("/dev/null", "w");
  queue_printxml(null, qe);
  if (null) std::fclose(null);
  kyt::Vbuf block;
  qe_print(nullptr, qe, block.get(), "", "");
  QE *copy = qe_duplicate(qe);
  for (int key = 1; key < 256; key++) {
    if (key == DORV_KEY_ID) continue;  // a copy has no id
    int a = 0, b = 0;
    const char *ta = qe_option_get2(qe, key, &a);
    const char *tb = qe_option_get2(copy, key, &b);
    if ((ta == nullptr) != (tb == nullptr) || a != b || (a > 0 && std::memcmp(ta, tb, a) != 0)) {
      std::abort();
    }
  }
  qe_free0(qe);
  qe_free0(copy);
  return 0;
}
