// The server-wide state a benchmark built its connectors on, let go once its threads have ended:
// the queue store (when it persisted), report cache, message ids, configuration and option table,
// and the scratch directory.
#pragma once

#include <stdlib.h>

#include <filesystem>

#include "foundation/dynconf3.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/seqno.h"
#include "policy/dlrtype.h"
#include "server/kytd.h"

namespace kyt::bench {

inline void release_server_state(dynconf3_t *&conf, const std::filesystem::path &scratch) {
  if (persistfiles) {
    qe_db_shutdown();
    qe_db_setbackend(BACKEND_TC);
  }
  dlr_cache_clear();
  qe_seqno_shutdown();
  dynconf3_discard(conf);
  dynconf3_destroy();
  conf = nullptr;
  dorv_options_shutdown();
  spooldir = nullptr;
  persistfiles = 1;
  unsetenv("KYTDIR");
  std::filesystem::remove_all(scratch);
}

}  // namespace kyt::bench
