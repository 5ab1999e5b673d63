/* notifier_t: an operator notification sent as an ordinary short message when something happens on
 * a connector (an instance changes state, its queue grows past a size, a sender floods a
 * destination, a throttle acts). A connector's NOTIFY values make an array indexed by
 * notifier_type_t whose items are lists (pbuf_t) of notifiers of that type, in configuration
 * order.
 *
 * Ownership: a notifier owns its texts and options; the array owns its lists and they own their
 * notifiers. `lock` guards `not_before` and the sending. Every function accepts NULL.
 *
 * TODO(stand-in): notifiers are not built yet: no NOTIFY value makes a notifier and notifications
 * go nowhere (but to a test's notify script, throttling_set_notify_script). */
#ifndef KYT_POLICY_NOTIFIER_H
#define KYT_POLICY_NOTIFIER_H

#include <sys/time.h>

#include <kyt/dorvtype.h>
#include <kyt/pbuf.h>
#include <kyt/vbuftype.h>
#include "foundation/mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connectorchild_s;

typedef enum notifier_type_e {
  NOTIFIER_STATE_CHANGE = 0,
  NOTIFIER_QUEUE_SIZE_OVER = 1,
  NOTIFIER_FLOOD = 2,
  NOTIFIER_THROTTLE = 3
} notifier_type_t;

/* Number of notifier types: the size of a connector's notifier array. */
#define NOTIFIER_TYPES 4

typedef struct notifier_s {
  int interval;              /* least seconds between two notifications */
  int value;                 /* queue-size threshold (NOTIFIER_QUEUE_SIZE_OVER) */
  struct timeval not_before; /* system clock; zero at creation. REQUIRES: lock held */
  mutex_t *lock;
  vbuf_t connector; /* the connector that carries the notification */
  vbuf_t destaddr;  /* its destination address */
  dorv_oh_t oh;     /* options put on the notification */
} notifier_t;

/* The notifiers of NOTIFY values (vbuf_t *): an array of NOTIFIER_TYPES lists, or NULL when there
 * is no value or one value is not a notifier. The caller owns it (pbuf_free frees all). */
pbuf_t *notifier_create_from_list(const pbuf_t *values);
/* One notifier of a NOTIFY text, its type in *type (when given), or NULL. The caller owns it. */
notifier_t *notifier_create_from_str(const char *text, notifier_type_t *type);
void notifier_free(notifier_t *n);

/* What the connector core, the queues, the flood filter and throttling tell the notifiers of the
 * instance's connector; each sends at most once per notifier interval. Any thread; call them
 * holding no queue lock. */
void notify_state_change(struct connectorchild_s *cc, int state);
void notify_queue_size(struct connectorchild_s *cc);
void notify_flood(struct connectorchild_s *cc, const char *destaddr);
void notify_throttle(struct connectorchild_s *cc, const char *text);

#ifdef __cplusplus
}
#endif

#endif
