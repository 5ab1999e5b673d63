// The server-wide state a benchmark built its connectors on, let go once its threads have ended:
// the queue store (when it persisted), report cache, message ids, configuration and option table,
// and the scratch directory.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/threadtype.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/seqno.h"
#include "policy/dlrtype.h"
#include "scratch.h"
#include "server/kytd.h"

namespace kyt::bench {

// The counterpart of release_server_state for a benchmark without persisted queues: a scratch
// directory under temp_base() named after `name` as spool and installation directory (its
// server.cfg holding `config`), the option table, thread registry, connector module, the
// configuration and message ids on LevelDB. Returns the scratch directory.
inline std::string acquire_server_state(const char *name, const char *config, dynconf3_t *&conf) {
  std::string pattern = temp_base() + "/kyt-" + name + "-bench-XXXXXX";
  static std::string scratch;
  scratch = mkdtemp(pattern.data());
  spooldir = scratch.data();
  persistfiles = 0;
  list_register_defaults();
  dorv_init_options();
  ovkthread_init();
  connector_init();
  std::ofstream(scratch + "/server.cfg") << config;
  setenv("KYTDIR", scratch.c_str(), 1);
  dynconf3_init();
  conf = dynconf3_new();
  if (qe_seqno_init(conf, BACKEND_LEVELDB) != 0) std::abort();
  return scratch;
}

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
