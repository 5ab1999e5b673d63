/* Connector groups: a CONNECTORGROUP section names outgoing connectors under one name that routes
 * use like a connector name. An LB group spreads entries over its members by weighted round
 * robin; a FAILOVER group takes the first usable member.
 *
 * Every group lives in one process-wide array that owns it, from the first configuration pass
 * that meets its section to connectorgroups_cleanup at shutdown: a group is never freed while the
 * server runs, so a pointer to one stays valid. A section that a later pass no longer finds leaves
 * its group stale: invisible to look-ups and routing, still listed by dorv_gengroupinfo and
 * connectorgroup_foreach.
 *
 * Locks: the array's lock (taken alone or before a group's `lock`), then a group's `lock`, which
 * is taken before connector locks (registry, `flaglock`, `childlock`, queue locks) and never
 * under one of them. Log lines go through the log manager, whose locks come last. */
#ifndef KYT_CONNECTOR_CONNECTORGROUP_H
#define KYT_CONNECTOR_CONNECTORGROUP_H

#include <kyt/dorvtype.h>
#include <kyt/pbuf.h>
#include <kyt/qetype.h>
#include "foundation/mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct dynconf3_s;

typedef enum connectorgroup_type_e {
  CONNECTORGROUP_TYPE_LB = 0,
  CONNECTORGROUP_TYPE_FAILOVER = 1
} connectorgroup_type_t;

/* Bit of connectorgroup_t.flags: the last pass did not find the section. */
#define CONNECTORGROUP_FLAG_STALE 0x1

/* Member weights are kept within these bounds. */
#define CONNECTORGROUP_WEIGHT_MIN 1
#define CONNECTORGROUP_WEIGHT_MAX 999

/* One member: its weight and its connector (not owned; connectors live until exit). */
typedef struct connectoritem_s {
  int weight;
  struct connector_s *connector;
} connectoritem_t;

typedef struct connectorgroup_s {
  int current;        /* member chosen last by LB; -1 before the first choice */
  int current_weight; /* weighted round-robin threshold; 0 when new, kept across passes */
  int flags;          /* CONNECTORGROUP_FLAG_* */
  int gcd;            /* greatest common divisor of the weights (LB; 1 otherwise) */
  int max_weight;
  int total_weight;
  connectorgroup_type_t type;
  mutex_t *lock; /* guards the fields above and `items`; owned */
  pbuf_t *items; /* connectoritem_t in configuration order; owns them */
  char *name;    /* the section name; owned, fixed */
} connectorgroup_t;

/* Applies every CONNECTORGROUP section of `conf` (NULL: the active store), in file order: groups
 * not met become stale, met ones are filled again (or created) with the members that name live
 * connectors. Call it after all connectors of the pass exist, with the connector threads paused.
 * 0, or -1 when `test` is set (verify mode) and a section named an unknown TYPE. Registers the
 * group files with the time rotation of the log manager on first use. Takes the array's lock and
 * each group's lock in turn. */
int connectorgroup_create_all(struct dynconf3_s *conf, int test);

/* The group of exactly that name, or NULL when there is none or it is stale. Takes the array's
 * lock. Any thread. */
connectorgroup_t *connectorgroup_get(const char *name);

/* The connector a route name leads to: the live connector of that name (a name that is both a
 * connector and a group is the connector), else the next member of the live group of that name
 * (connectorgroup_get_next_target), else NULL. With `qe`, its preferred-route list is emptied and
 * its GROUP option deleted first, whatever the name turns out to be. `err` (may be NULL) as for
 * connectorgroup_get_next_target. NULL name: NULL. Any thread. */
struct connector_s *connector_get_routing_target(const char *name, QE *qe, int *err);

/* Selects the next member of the group for `qe` (may be NULL) under the group's lock:
 * LB by weighted round robin, FAILOVER the first usable member. Members removed from the
 * configuration, forced closed, in state ERROR or DEAD, or at their hard queue limit are skipped;
 * when the weighted round finds no usable member, a second round without the weight test is
 * made; when that finds none either, the first member that was not removed is the fallback.
 * A FAILOVER choice that is not the first member gets the members before it appended to the
 * entry's preferred-route list. With a member chosen the entry gets the GROUP option with the
 * group's name and *err becomes 0; without, *err is left as it was, or 17 when a member was at its
 * queue limit. Each choice is written to the group's log file. A member's soft queue limit pauses
 * the caller 100 ms under the group's lock. Takes the group's lock; any thread. NULL group: NULL.
 */
struct connector_s *connectorgroup_get_next_target(connectorgroup_t *group, QE *qe, int *err);

/* The answer of GETGROUPINFO: for every group, stale ones included, in array order, NAME with its
 * name, TYPE with its type, then per member INSTANCE (index from 0), CONNECTORNAME and PRIORITY
 * (its weight). Appends to `oh`; 0. Takes the array's lock, then each group's lock. */
int dorv_gengroupinfo(dorv_oh_t *oh);

/* Calls func(name, members, arg) for every group, stale ones included, in array order, under the
 * array's lock and the group's lock: `members` (connectoritem_t) is valid during the call only,
 * and func must not call into this module. */
typedef void (*connectorgroup_func_t)(const char *name, const pbuf_t *members, void *arg);
void connectorgroup_foreach(connectorgroup_func_t func, void *arg);

/* Frees every group and leaves the time rotation (shutdown: nothing may route any more). */
void connectorgroups_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
