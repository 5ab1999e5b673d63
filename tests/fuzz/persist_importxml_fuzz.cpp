// kyt.xml as another server, an operator or an attacker leaves it: any bytes. Whatever the
// document holds, the import returns 0 or -1, and every record it took is released again: queue
// entries from the orphan queue, reports from the tables, translations by expiring the pool.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include <kyt/memory.h>
#include "connector/connectorqueue.h"
#include "foundation/list.h"
#include "message/dorv.h"
#include "policy/dlrtype.h"
#include "policy/kwsession.h"
#include "policy/sat-db.h"
#include "server/spooltree.h"

namespace {

struct Init {
  Init() {
    dorv_init_options();
    list_register_defaults();
    satpool_t *p = satpool_create("pool");
    p->expire = 3600;
    for (const char *a : {"100", "101", "102"}) pbuf_append(p->addresses, xstrdup(a));
    satpool_register(p);
  }
} init;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 20) return 0;
  const int r =
      persist_importxml_memory(reinterpret_cast<const char *>(data), static_cast<int>(size));
  if (r != 0 && r != -1) std::abort();
  orphans_flush(0);
  dlr_cache_clear();
  kwsessions_clear();
  sat_db_expire(static_cast<time_t>(INT64_MAX / 2));
  return 0;
}
