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

/* Routing as the connector core calls it.
 * TODO(stand-in): routing lists are not built yet. No list is loaded, no list routes an entry, no
 * multipart target is remembered and no charge list is found. */
struct connector_s;
struct connectorchild_s;
struct routelist_s;
struct filterlist_s;

/* The connector a routing list gives the entry, or NULL (*err, when given, a result code). */
struct connector_s *routelist_route(struct connectorchild_s *cc, struct routelist_s *list, QE *qe,
                                    int *err);
/* The shared routing list of a file (the old list cleared first), or NULL. */
struct routelist_s *routelist_load(struct routelist_s *old, const char *file);
void routelist_loadall(void);
const char *routelist_filename(const struct routelist_s *list);
/* The target chosen for the first part of the entry's multipart message, or NULL; remembering a
 * choice. */
struct connector_s *cmr_route(struct connectorchild_s *cc, QE *qe);
void cmr_add(QE *qe, struct connector_s *received_on, struct connector_s *target);
/* TODO(stand-in): for tests until routing lists exist: every routelist_route call goes to `script`
 * (NULL: no list routes anything). Set it before the threads under test run. */
typedef struct connector_s *(*routelist_script_t)(struct connectorchild_s *cc,
                                                  struct routelist_s *list, QE *qe, int *err);
void routelist_set_script(routelist_script_t script);
/* The charge list of that name, or NULL. */
struct filterlist_s *filterlist_findbyname(const char *name);

#ifdef __cplusplus
}
#endif

#endif
