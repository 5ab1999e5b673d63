/* notifier_t: an operator notification sent as an ordinary short message when something happens on
 * a connector (an instance changes state, its queue grows past a size, a sender floods a
 * destination, a throttle acts). A connector's NOTIFY values make an array indexed by
 * notifier_type_t whose items are lists (pbuf_t) of notifiers of that type, in configuration
 * order.
 *
 * Ownership: a notifier owns its texts and options; the array owns its lists and they own their
 * notifiers; the array lives in the connector's configuration (connectorconf_t), so a refresh
 * frees it only once the last thread that read it has let go. `lock` guards `not_before` and the
 * decision to send; it is not held while the notification is queued. Every function accepts
 * NULL.
 *
 * A notification is an entry made on the instance that saw the event, with the text as MESSAGE,
 * ROUTE the notifier's connector, its DESTADDR and options, queued directly on that connector; no
 * connector of that name: nothing is sent and nothing logged. A notification raised by a thread
 * while it queues one (a QUEUESIZE notifier of the carrying connector) is dropped. */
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

/* The notifiers of NOTIFY values (vbuf_t *): an array indexed by notifier_type_t of lists (an
 * empty slot: no notifier of that type), or NULL when there is no value or one value is not a
 * notifier (its ERROR logged). The caller owns it (pbuf_free frees all). */
pbuf_t *notifier_create_from_list(const pbuf_t *values);
/* One notifier of a NOTIFY text, its type in *type (when given), or NULL after an ERROR in the
 * general log (numbers beyond int, intervals whose seconds are, included). The caller owns it. */
notifier_t *notifier_create_from_str(const char *text, notifier_type_t *type);
void notifier_free(notifier_t *n);

/* What the connector core, the queues, the flood filter and throttling tell the notifiers of the
 * instance's connector (in the configuration the calling thread sees); each notifier sends at
 * most once per interval on the system clock (a `not_before` beyond now plus the interval, the
 * clock stepped back, starts again from now). notify_queue_size counts the connector's queue
 * once (plus 1: the entry being added). Any thread; call them holding no queue lock. Takes each
 * notifier's lock; notify_flood the instance's user lock. */
void notify_state_change(struct connectorchild_s *cc, int state);
void notify_queue_size(struct connectorchild_s *cc);
void notify_flood(struct connectorchild_s *cc, const char *destaddr);
void notify_throttle(struct connectorchild_s *cc, const char *text);

#ifdef __cplusplus
}
#endif

#endif
