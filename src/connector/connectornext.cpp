// TODO(stand-in): taking the next entry in its smallest form (see connectorqueue.h).
#include "connector/connectorqueue.h"
#include "connector/connectortype.h"
#include "foundation/xtime.h"
#include "message/queuetype.h"

namespace {

struct Take {
  int instance;
  bool clearing;
  struct timeval now;
};

int eligible(void *item, void *arg) {
  auto qe = static_cast<QE *>(item);
  auto t = static_cast<Take *>(arg);
  if (qe_ismerging(qe)) return 0;
  if (qe->instance >= 0 && qe->instance != t->instance) return 0;
  return t->clearing || tv_compare(&qe->holduntil, &t->now) <= 0;
}

}  // namespace

extern "C" {

QE *connector_getqeorwait(connectorchild_t *cc, int flags, struct domaininfo_s **domain,
                          const struct timeval *now, const int32_t *, struct timeval *) {
  if (domain) *domain = nullptr;
  if (!cc) return nullptr;
  Take t{cc->instance, (flags & CONNECTOR_TAKE_CLEARING) != 0, {}};
  if (now) {
    t.now = *now;
  } else {
    struct timespec ts;
    xgetsystime2(&ts);
    tv_assign2(&t.now, ts.tv_sec, ts.tv_nsec / 1000);
  }
  list_t *second = nullptr;
  list_t *first = connector_getqueue(cc, nullptr, 0, &second, nullptr);
  auto qe = static_cast<QE *>(list_extractbyfunc(first, eligible, &t));
  if (!qe) qe = static_cast<QE *>(list_extractbyfunc(second, eligible, &t));
  return qe;
}

void connector_unmerge(connectorchild_t *, QE *) {}

}  // extern "C"
