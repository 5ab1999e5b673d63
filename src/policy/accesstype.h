/* Users and access control as the connector core sees them: the users a connector lets log in
 * (its users holder), the logged-in user of a session, permissions, credits and charges, and the
 * address lists that admit or refuse peers.
 *
 * TODO(stand-in): users and access control are not built yet. No user is ever found or loaded,
 * sessions have no permissions, credit checks pass and charges do nothing; IP access lists admit
 * every peer and nothing is denied globally. The address lists are built (acl.h). */
#ifndef KYT_POLICY_ACCESSTYPE_H
#define KYT_POLICY_ACCESSTYPE_H

#include <sys/socket.h>

#include <kyt/pbuf.h>
#include <kyt/qetype.h>
#include <kyt/vbuftype.h>
#include "foundation/mutex.h"
#include "policy/acl.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct connectorchild_s;
struct routelist_s;

/* One user as the connector core reads it. */
typedef struct accessuser_s {
  char *user;                    /* name */
  mutex_t *lock;                 /* guards `sessions`, `min_vp` and `max_vp` */
  int sessions;                  /* sessions of the user */
  int min_vp;                    /* least validity period of received messages; 0 or less: none */
  int max_vp;                    /* greatest validity period; 0 or less: none */
  int idletimeout;               /* seconds; 0 or less: none */
  char *throttle;                /* name of the user's receive throttle, or NULL */
  char *route;                   /* ROUTE of the user, or NULL */
  struct routelist_s *routelist; /* routing list of the user, or NULL */
  char *routesat;                /* SAT pool of the user's routes, or NULL */

  /* The source rules of messages received from the user, guarded by `lock`: the forced source
   * (NULL or empty: none) and the valid sources (char *, the first the replacement; NULL or
   * empty: any). */
  char *forcesourceaddr;
  pbuf_t *valid_source_addresses;
} accessuser_t;

/* The users of one connector. */
typedef struct accessuserholder_s accessuserholder_t;

/* Reads the users file into the connector's holder (created when none): 0 or an error code. */
int accessuser_load(struct connector_s *c, const char *file);
/* Attaches a database profile from which users are read on demand. */
void connector_set_userdb(struct connector_s *c, const char *profile);
/* Re-checks the users of a holder against their source. NULL is ignored. */
void accessuser_verify(accessuserholder_t *auh);
void accessuserholder_free(accessuserholder_t *auh);
/* The user of that name for the instance's connector, a reference the caller releases, or NULL. */
accessuser_t *accessuser_getau(struct connectorchild_s *cc, const char *user);
/* Releases the instance's reference to a user. NULL is ignored. */
void accessuser_release(struct connectorchild_s *cc, accessuser_t *au);
/* Logs a new session in when a user is bound to the peer's address and port. */
void access_autologin(struct connectorchild_s *cc, int remoteport);
/* The permission mask of the logged-in user. */
int access_getpermission(struct connectorchild_s *cc);
/* 0 when the logged-in user has credit for that many parts, else a result code. */
int access_checkcredit_for_pdus(struct connectorchild_s *cc, int parts, const char *column);
/* Charges the logged-in user for a received message, or for the parts of a finished entry. */
void access_charge(struct connectorchild_s *cc);
void access_chargemore(struct connectorchild_s *cc, QE *qe);

/* IP access lists (ACCESS): values (vbuf_t *) parsed into *list; entries added by address. */
void ipaccess_parse_vbufs(const pbuf_t *values, pbuf_t **list);
int ipaccess_add(pbuf_t *list, const char *host, int width);
/* 1 when the list accepts the address. */
int ipaccess_isok(const pbuf_t *list, const struct sockaddr *addr);
/* The general IP_DENY and IP_ALLOW lists; *count gets the number of IP_ALLOW entries. */
int ipaccess_globally_denied(const struct sockaddr *addr);
int ipaccess_globally_allowed(const struct sockaddr *addr, int *count);
/* When the user has valid source addresses and `source` is none of them (exact comparison), the
 * source becomes the first of them; otherwise it stays. NULL user or source: nothing. Takes the
 * user's lock. */
void au_validate_source(accessuser_t *au, vbuf_t *source);

#ifdef __cplusplus
}
#endif

#endif
