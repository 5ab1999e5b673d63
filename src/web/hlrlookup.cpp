// TODO(stand-in): HLR lookups (see hlrlookup.h).
#include "web/hlrlookup.h"

#include <atomic>

#include "foundation/log.h"

namespace {

std::atomic<void (*)(struct connectorchild_s *, QE *)> reply_script{nullptr};

}  // namespace

extern "C" {

void hlrlookup_set_script(void (*script)(struct connectorchild_s *cc, QE *qe)) {
  reply_script.store(script);
}

void hlrlookup_reply(struct connectorchild_s *cc, QE *qe) {
  // A single load serves both the test and the call, so a script cleared by another thread in
  // between cannot lead to a call through null.
  if (auto script = reply_script.load()) {
    script(cc, qe);
    return;
  }
  xlog(XLOG_DEBUG2, "%s: no lookup waits for `%s'\n", __func__, qe_id_s(qe));
}

}  // extern "C"
