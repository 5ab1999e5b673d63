// NOTIFY values (notifier_create_from_str): operators write them, and the database-held
// configuration carries them. Checked: a parsed notifier has a type in range, no negative numbers,
// texts without a ":" (the separator), and only options a message may carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "policy/notifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool table = [] {
    dorv_init_options();
    return true;
  }();
  (void)table;
  const std::string text(reinterpret_cast<const char *>(data), size);
  notifier_type_t type = NOTIFIER_STATE_CHANGE;
  notifier_t *n = notifier_create_from_str(text.c_str(), &type);
  if (!n) return 0;
  if (type < NOTIFIER_STATE_CHANGE || type >= NOTIFIER_TYPES) std::abort();
  if (n->interval < 0 || n->value < 0) std::abort();
  if (std::strchr(vbuf_notnull(&n->connector), ':')) std::abort();
  if (std::strchr(vbuf_notnull(&n->destaddr), ':')) std::abort();
  for (int i = 0; i < n->oh.noptions; i++) {
    const dorv_kwh_t *kwh = dorv_getkwhfromkey(n->oh.options[i]->key);
    if (!kwh || dorv_issystemkwh(kwh)) std::abort();
  }
  notifier_free(n);
  return 0;
}
