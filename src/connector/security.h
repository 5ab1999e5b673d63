/* The address black and white lists of connectors: up to four lists (policy/acl.h) decide whether
 * an address may pass a connector, asked in this order, the first rejection ending the search:
 *   1. the connector's BLACKLIST: LOG names it as the logger, REJECT rejects;
 *   2. the general BLACKLIST: the same;
 *   3. the connector's WHITELIST, when configured: LOG names it as the logger, REJECT or not
 *      listed rejects;
 *   4. the general WHITELIST, when configured: the same.
 * A later logger replaces an earlier one. What the lists asked for goes to the summarised periodic
 * log (periodic.h) as "Sender <address> from IP <ip> acccessing connector <name> logged by the
 * <list>" ("Receiver" for destinations, "rejected" for a rejection, no IP part when the instance
 * has none), with the address's control bytes and backslashes escaped ("\x0a", "\\"): addresses
 * come from peers.
 *
 * The general lists are set by the configuration pass (security_setlists, security_refresh). A
 * connector configuration takes the general lists current when it is created and holds them for
 * its life: a thread reads them through the configuration it sees (connector_conf) without a
 * lock, and a list is freed only once no configuration holds it. A refresh therefore sets the
 * general lists before it configures the connectors; no list is changed in place.
 *
 * Any thread. The functions that take an instance take its `userlock` (for the remote address):
 * never call them with it held. */
#ifndef KYT_CONNECTOR_SECURITY_H
#define KYT_CONNECTOR_SECURITY_H

#include <kyt/qetype.h>
#include "connector/connectorview.h"
#include "foundation/refcount.h"
#include "policy/acl.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dynconf3_s;

/* The general lists; either may be NULL (not configured). */
typedef struct security_lists_s {
  acl_t *blacklist;
  acl_t *whitelist;
} security_lists_t;

/* Makes `black` and `white` (either NULL: none) the general lists, taking them over; connector
 * configurations created from now on use them. The lists they replace go when the last
 * configuration holding them is freed. */
void security_setlists(acl_t *black, acl_t *white);
/* Loads the general BLACKLIST and WHITELIST files named by the store (NULL: the active one; an
 * absent or empty key: no list) and sets them. Takes the configuration lock. */
void security_refresh(struct dynconf3_s *store);
/* Drops the general lists (shutdown); configurations that hold them keep them until freed. */
void security_shutdown(void);
/* A reference to the current general lists (a security_lists_t), or NULL when none were ever set;
 * the caller gives it back with refobj_release. connectorconf_create takes one for the
 * configuration. */
refobj_t *security_getlists(void);

/* Asks the lists for `address` as `kind` (ACL_USER_SOURCEADDR or ACL_USER_DESTADDR) in the order
 * above: ACL_ACCESS_OK (1) accepted or ACL_ACCESS_REJECT (3) rejected. *logger (when given) names
 * the list that asked for logging, or NULL; *rejector (when given) the list that rejected, or
 * NULL. The names are static. Each list's answer is logged at DEBUG. */
int security_findaddress(connectorchild_t *cc, const char *address, int kind, const char **logger,
                         const char **rejector);
/* security_findaddress, then the periodic-log lines for the logger and the rejector. An empty or
 * NULL address, and a kind other than the two, are accepted (1) without asking. */
int security_docheck(connectorchild_t *cc, const char *address, int kind);
/* security_docheck on the entry's SOURCEADDR (kind 0) or DESTADDR (kind 1); any other kind is
 * accepted (1). A rejection (3) also writes a REJECT event (code 3, "acl") to the event log. */
int security_check(connectorchild_t *cc, const QE *qe, int kind);

#ifdef __cplusplus
}
#endif

#endif
