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
  char *urltext;                  /* URL as configured, owned; NULL when not set */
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
 * skipped: a connector after a group, a group after connectors or a group, an unknown name. A
 * connector name wins over a group of the same name. Always 0. */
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
 * registry.
 *
 * A list is read once under its own `lock` (callers that need it wait) and its lines are
 * published whole: routing threads take a reference to the current reading (`lines`) and walk it
 * without a lock, while a refresh reads the file again aside and swaps the new reading in; the
 * old one is freed when its last walker lets go. A published reading is never changed. */
struct connector_s;
struct connectorchild_s;
struct dynconf3_s;
struct pluginusage_s;
struct refcounter_s;
struct routelistindex_s;

/* Address a prefix tests. */
#define ROUTEPREFIX_SOURCEADDR 2 /* SOURCEADDR */
#define ROUTEPREFIX_DESTADDR 8   /* DESTADDR */

/* One address prefix of a line. */
typedef struct routeprefix_s {
  int option;           /* ROUTEPREFIX_DESTADDR or ROUTEPREFIX_SOURCEADDR */
  char *prefix;         /* owned; for a "/" prefix the expression, beginning with "^" */
  void *re;             /* pcre2_code of a "/" prefix, owned; NULL otherwise */
  int usewildcardmatch; /* 1: the text holds `*`, `?`, `[` or `]` (never for a "/" prefix) */
} routeprefix_t;

/* Bit of routefilter_t.flags. */
#define ROUTEFILTER_FLAG_WEAK 0x1 /* WEAKKEYWORD */

/* The extra conditions of a line. */
typedef struct routefilter_s {
  int kwsessionlifetime; /* KEYWORDSESSION seconds; 0 when not set */
  int flags;             /* ROUTEFILTER_FLAG_* */
  vbuf_t kw;             /* keyword of KEYWORD or WEAKKEYWORD, escapes decoded; empty: none */
  vbuf_t kwdestaddr;     /* destination pattern of the keyword option */
  vbuf_t destnetwork;    /* DESTNETWORK; empty when none */
  pbuf_t *conditions;    /* condition_t of a `?` line, owned; NULL otherwise */
} routefilter_t;

/* One line of a list. */
typedef struct routelistentry_s {
  vbuf_t in;                    /* incoming-connector field; empty for other lines */
  void *in_re;                  /* pcre2_code when `in` is a pattern, owned; NULL otherwise */
  pbuf_t *prefixes;             /* routeprefix_t, owned; NULL for lines without prefixes */
  routefilter_t filter;         /* always present */
  struct pluginusage_s *plugin; /* of a plug-in line, owned; NULL otherwise */
  routetarget_t *target;        /* always present, owned */
  int row;                      /* row in the file, for log lines */
} routelistentry_t;

/* One reading of a file: its lines in file order and the index over runs of plain prefix lines.
 * Never changed once published. */
typedef struct routelistlines_s {
  pbuf_t *entries;                /* routelistentry_t, owned */
  struct routelistindex_s *index; /* owned; NULL when the lines have no prefix run */
} routelistlines_t;

/* One routing file. */
typedef struct routelist_s {
  char *filename;             /* as configured (owned); relative names are read from KYTDIR */
  mutex_t *lock;              /* serialises reading the file and clearing `loaded` */
  int loaded;                 /* 1 once read since last cleared; atomic, written under `lock` */
  struct refcounter_s *lines; /* the current routelistlines_t (none before the first reading) */
} routelist_t;

/* Creates the registry; with `init_kwsessions` also starts keyword sessions (kwsessions_init) and
 * returns its result, else 0. */
int routelist_init(int init_kwsessions);
/* Frees every registered list and the registry (shutdown). No routing may run. */
void routelist_shutdown(void);
/* Clears `old` (when given: marks it unread; its lines stay visible until it is read again); the
 * registered list of the file name (registered empty and unread when new), or NULL for a NULL
 * name. The file is not read here. Takes routelist_lock, then old's lock. */
routelist_t *routelist_load(routelist_t *old, const char *filename);
/* Reads every registered list not yet read: 1 when every one read in this call parsed without a
 * stopping error, else 0. Returns at once when no list waits to be read. Takes routelist_lock to
 * find them (not while reading), then each one's lock in turn. */
int routelist_loadall(void);
/* Reads the list when it is not read yet: 1 when it was read here without a stopping error or
 * was read already, else 0. Another thread reading it makes the caller wait; the list is read
 * once. NULL: 1. Takes the list's lock. */
int routelist_loadit(routelist_t *list);
/* Clears every list, sets the global list from the general ROUTING key and reads them all
 * (configuration refresh and start). Routing may go on meanwhile: each list shows its old lines
 * until its new reading replaces them. Takes routelist_lock, then each list's lock. */
void routelist_refresh(struct dynconf3_s *conf);
/* The list's file name as configured, or NULL. The list owns it. */
const char *routelist_filename(const routelist_t *list);

/* The outgoing connector the list gives the entry, with the line's target applied, or NULL; *err
 * (when given) receives 17 (queue full) or a plug-in's code on failure and is left alone
 * otherwise. A NULL list routes through the global list. Any thread; takes a reference to the
 * list's current lines. */
struct connector_s *routelist_route(struct connectorchild_s *cc, routelist_t *list, QE *qe,
                                    int *err);
/* Applies a target's user name, URL, plug-in argument and options to the entry. NULL target:
 * nothing. */
void routelist_apply_target(struct connectorchild_s *cc, QE *qe, routetarget_t *target);
/* The next usable connector of the target (round robin with lb, skipping unusable or full ones, or
 * through its group), or NULL with *err (when given) 17 when a usable one was full. Takes the
 * target's lock (held while a soft queue limit pauses the caller). */
struct connector_s *rle_getnext(routetarget_t *target, QE *qe, int *err);

// concatenation routing
/* Connectors with CMR: the later parts of a multipart message (a user data header announcing more
 * than one part) leave through the connector chosen for the first part routed, with that route's
 * target applied (user name, options, URL and plug-in argument). A route is remembered under the
 * message's concatenation reference and destination: a part takes the route of its reference and
 * destination, else one of its reference where either side has no destination. A route goes with
 * the last part announced, or at the first expiry sweep CMREXPIRE seconds (general key, default
 * 60; 0 or less: never) after it was made; later parts are then routed afresh.
 *
 * Thread safety: every function may be called from any thread; they share one lock, which is
 * never held while a target is applied or a connector looked up. */
typedef struct cmrentry_s cmrentry_t;

/* The connector remembered for the entry's message (found by its name; NULL when no connector has
 * that name any more) with the remembered target applied, or NULL (connector without CMR, entry
 * not multipart, nothing remembered). The part is counted. */
struct connector_s *cmr_route(struct connectorchild_s *cc, QE *qe);
/* Remembers `out` (with a copy of `target`, which may be NULL) for the entry's message when `in`
 * has CMR and the entry is multipart; the entry's part counts as the first. */
void cmr_add_target(QE *qe, struct connector_s *in, struct connector_s *out,
                    const routetarget_t *target);
/* cmr_add_target without a target. */
void cmr_add(QE *qe, struct connector_s *in, struct connector_s *out);
/* The expiry sweep (housekeeping): reads CMREXPIRE from the active configuration. */
void cmr_expire(void);
/* Frees every remembered route (shutdown). */
void cmr_destroy(void);
/* The remembered routes now (tests, statistics). */
int cmr_size(void);

#ifdef __cplusplus
}
#endif

#endif
