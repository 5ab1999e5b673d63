/* routetarget_t: where routing sends a message — outgoing connectors or one connector group, with
 * settings to apply to the message. Routing-list lines own one each; keyword sessions and
 * concatenation routing keep copies.
 *
 * Ownership: a target owns its URL, plug-in argument, user name and options; the connectors in
 * `outs` and the group belong to the connector registry.
 *
 * Locking: `lock` guards `indexlastout` and the scan of `outs`; everything else is set while the
 * target is built (or under the lock of whatever keeps the copy) and read without a lock after.
 * Every function accepts NULL. */
#ifndef KYT_POLICY_ROUTELISTTYPE_H
#define KYT_POLICY_ROUTELISTTYPE_H

#include <kyt/dorvtype.h>
#include <kyt/pbuf.h>
#include <kyt/qetype.h>
#include <kyt/vbuftype.h>
#include "foundation/mutex.h"
#include "policy/filter.h"

#ifdef __cplusplus
extern "C" {
#endif

struct url_s;
struct connectorgroup_s;

typedef struct routetarget_s {
  int lb;           /* 1: round robin over `outs` */
  int indexlastout; /* where the last scan of `outs` stopped; REQUIRES: lock held */
  mutex_t *lock;
  pbuf_t *outs;                   /* connector_t, in order, not owned */
  struct url_s *url;              /* URL; owned, NULL when not set */
  char *pluginarg;                /* PLUGINARG; owned, NULL when not set */
  vbuf_t username;                /* USERNAME; empty when not set */
  pbuf_t *options;                /* dorv_option_t set by SET:, in order; owned */
  struct connectorgroup_s *group; /* not owned; NULL when the target lists connectors */
} routetarget_t;

/* An empty target: no outs, no group, lb 0, empty user name and options. */
routetarget_t *routetarget_create(void);
/* Frees the target and what it owns. */
void routetarget_free(routetarget_t *target);
/* Adds the outgoing connector of that name (trailing blanks ignored) to `outs`; `filename` (may
 * be NULL) only names the routing file in the warnings. Refused names are logged at WARNING and
 * skipped. Always 0. TODO(stand-in): connector groups are not built yet: a name that is no
 * connector is reported as not found. */
int rle_addout(routetarget_t *target, const char *name, const char *filename);
/* Appends the option to `options` (created on first use); the target owns it afterwards (also
 * when `target` is NULL: it is freed). */
void routetarget_addoption0(routetarget_t *target, dorv_option_t *option);

/* A copy for a keyword session or concatenation routing: the same `outs` in order, the same user
 * name and copies of the options; not the load balancing, URL, plug-in argument or group. NULL
 * gives an empty target. The caller owns it. */
routetarget_t *routetarget_dup(const routetarget_t *target);
/* Empties `outs`, then rle_addout for each comma-separated name of `names`, in order. */
void routelist_out_add(routetarget_t *target, const char *names, const char *filename);

/* Routing lists: files of lines that match an entry (address prefixes, option conditions, the
 * incoming connector, a plug-in) and give a route target. The registry keeps one list per file
 * name, from the first configuration that names it until shutdown; `routelist_lock` guards the
 * registry and the loading of lists through it.
 * TODO(stand-in): routing lists are not built yet. Lists only register their names: no file is
 * read, no list routes an entry, no multipart target is remembered. */
struct connector_s;
struct connectorchild_s;
struct dynconf3_s;

typedef struct routelist_s routelist_t;

/* Creates the registry; with `init_kwsessions` also starts keyword sessions (kwsessions_init) and
 * returns its result, else 0. */
int routelist_init(int init_kwsessions);
/* Frees every registered list and the registry (shutdown). */
void routelist_shutdown(void);
/* Clears `old` (when given); the registered list of the file name (registered empty and unread
 * when new), or NULL for a NULL name. The file is not read here. Takes routelist_lock. */
routelist_t *routelist_load(routelist_t *old, const char *filename);
/* Reads every registered list not yet read: 1 when every one parsed without a stopping error, else
 * 0. Takes routelist_lock. */
int routelist_loadall(void);
/* routelist_loadall for one list, without routelist_lock. */
int routelist_loadit(routelist_t *list);
/* Clears every list, sets the global list from the general ROUTING key and reads them all
 * (configuration refresh and start). Takes routelist_lock. */
void routelist_refresh(struct dynconf3_s *conf);
/* The list's file name as configured, or NULL. The list owns it. */
const char *routelist_filename(const routelist_t *list);

/* The outgoing connector the list gives the entry, with the line's target applied, or NULL; *err
 * (when given) receives 17 (queue full) or a plug-in's code on failure and is left alone
 * otherwise. Any thread. */
struct connector_s *routelist_route(struct connectorchild_s *cc, routelist_t *list, QE *qe,
                                    int *err);
/* Applies a target's user name, options and plug-in argument to the entry. */
void routelist_apply_target(struct connectorchild_s *cc, QE *qe, routetarget_t *target);
/* The next usable connector of the target (round robin with lb, skipping unusable or full ones, or
 * through its group), or NULL with *err (when given) 17 when a usable one was full. Takes the
 * target's lock. */
struct connector_s *rle_getnext(routetarget_t *target, QE *qe, int *err);

/* Concatenation routing (connectors with CMR): the later parts of a multipart message leave through
 * the connector chosen for its first part. */

/* The connector remembered for the entry's message with the remembered target applied, or NULL
 * (connector without CMR, entry not multipart, nothing remembered). */
struct connector_s *cmr_route(struct connectorchild_s *cc, QE *qe);
/* Remembers `out` (with a copy of `target`, which may be NULL) for the entry's message when `in`
 * has CMR and the entry is multipart. */
void cmr_add_target(QE *qe, struct connector_s *in, struct connector_s *out,
                    const routetarget_t *target);
/* cmr_add_target without a target. */
void cmr_add(QE *qe, struct connector_s *in, struct connector_s *out);
/* The expiry sweep (housekeeping, CMREXPIRE seconds). */
void cmr_expire(void);
/* Frees every remembered route (shutdown). */
void cmr_destroy(void);
/* TODO(stand-in): for tests until routing lists exist: every routelist_route call goes to `script`
 * (NULL: no list routes anything). Set it before the threads under test run. */
typedef struct connector_s *(*routelist_script_t)(struct connectorchild_s *cc, routelist_t *list,
                                                  QE *qe, int *err);
void routelist_set_script(routelist_script_t script);

#ifdef __cplusplus
}
#endif

#endif
