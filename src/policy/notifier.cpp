// TODO(stand-in): notifiers in their most neutral form (see notifier.h): none is made, and throttle
// notifications reach only a test's notify script.
#include "policy/notifier.h"

#include <atomic>

#include <kyt/memory.h>
#include "foundation/vbuf.h"
#include "policy/throttling.h"

namespace {

std::atomic<void (*)(struct connectorchild_s *, const char *)> notify_script{nullptr};

}  // namespace

extern "C" {

void throttling_set_notify_script(void (*notify)(struct connectorchild_s *cc, const char *text)) {
  notify_script.store(notify);
}

pbuf_t *notifier_create_from_list(const pbuf_t *) { return nullptr; }

notifier_t *notifier_create_from_str(const char *, notifier_type_t *) { return nullptr; }

void notifier_free(notifier_t *n) {
  if (!n) return;
  mutex_destroy(n->lock);
  vbuf_freeptr(&n->connector);
  vbuf_freeptr(&n->destaddr);
  dorv_oh_destroy(&n->oh);
  ovk_free(n);
}

void notify_state_change(struct connectorchild_s *, int) {}
void notify_queue_size(struct connectorchild_s *) {}
void notify_flood(struct connectorchild_s *, const char *) {}

void notify_throttle(struct connectorchild_s *cc, const char *text) {
  if (auto n = notify_script.load()) n(cc, text);
}

}  // extern "C"
