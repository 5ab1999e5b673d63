// TODO(stand-in): no state machine is made yet; the recording machine serves tests (see csm.h).
#include "smsc/csm.h"

#include <algorithm>
#include <vector>

#include <kyt/memory.h>
#include "foundation/mutex.h"

struct csm_s {
  mutex_t *lock = mutex_create();
  std::vector<int> events;  // guarded by lock
  ~csm_s() { mutex_destroy(lock); }
};

extern "C" {

csm_t *csm_create(ovkcond_t *) { return nullptr; }

int csm_run(csm_t *, struct connectorthread_s *) { return 0; }

int csm_handle_event(csm_t *csm, int event, void *) {
  if (!csm) return 0;
  kyt::MutexLock guard(csm->lock);
  csm->events.push_back(event);
  return 1;
}

void csm_free(csm_t *csm) { delete csm; }

csm_t *csm_standin_create(void) { return new csm_s; }

int csm_standin_events(csm_t *csm, int *out, int max) {
  if (!csm) return 0;
  kyt::MutexLock guard(csm->lock);
  const int n = static_cast<int>(csm->events.size());
  std::copy_n(csm->events.begin(), std::min(n, std::max(max, 0)), out);
  return n;
}

}  // extern "C"
