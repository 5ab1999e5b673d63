/* Users and access control as the connector core sees them: the users a connector lets log in
 * (its users holder), the logged-in user of a session, permissions, credits and charges, and the
 * address lists that admit or refuse peers.
 *
 * TODO(stand-in): users and access control are not built yet. No user is ever found or loaded,
 * sessions have no permissions, credit checks pass and charges do nothing. The address lists
 * (acl.h) and the IP access lists below are built. */
#ifndef KYT_POLICY_ACCESSTYPE_H
#define KYT_POLICY_ACCESSTYPE_H

#include <sys/socket.h>

#include <kyt/pbuf.h>
#include <kyt/qetype.h>
#include <kyt/vbuftype.h>
#include "foundation/mutex.h"
#include "foundation/tcp.h"
#include "policy/acl.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct connectorchild_s;
struct dynconf3_s;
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
  int flags; /* ACCESSUSER_FLAG_* */
} accessuser_t;

/* Bit of accessuser_t.flags: the user only receives (RX); nothing is sent to its sessions. */
#define ACCESSUSER_FLAG_RX 0x40

/* The users of one connector. */
typedef struct accessuserholder_s accessuserholder_t;

/* Reads the users file (relative: under the installation directory) into the connector's holder
 * (created when none, emptied first): 0, or -1 when it cannot be read. NULL or empty name: 0
 * without reading. The stand-in keeps the first word of every line (text after "#" cut) as a
 * user's name. Only the configuring thread calls it. */
int accessuser_load(struct connector_s *c, const char *file);
/* Attaches a database profile from which users are read on demand (the holder emptied first). */
void connector_set_userdb(struct connector_s *c, const char *profile);
/* The users a file gave the holder (0 for NULL or a database holder). Takes the holder's lock. */
int accessuserholder_count(accessuserholder_t *auh);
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

/* IP access lists: the connector key ACCESS, the general IP_ALLOW and IP_DENY, users' IP rows.
 * A list is a pbuf_t of ipaccess_t (owning them), built while a configuration is applied and
 * read-only afterwards: any number of threads may ask it at once without a lock.
 *
 * A text of hosts is cut into pieces at the next blank or, when the rest holds no blank, at the
 * next comma (so "a,b" is two pieces but in "a,b c" the first piece is "a,b"); each piece is a
 * host name or numeric address, optionally followed by "/" and a number of leading bits (none: the
 * whole address). Names are resolved once, when the text is parsed; each address a name resolves
 * to becomes an entry. An address is covered by an entry of its own family (an IPv4 entry never
 * covers an IPv6 address, IPv4-mapped ones included) whose leading `width` bits it shares. */
typedef struct ipaccess_s {
  kyt_ipaddr_t addr; /* port ignored */
  int width;         /* leading bits that must match: 0 to 32 (IPv4) or 128 (IPv6) */
} ipaccess_t;

/* An entry for the socket address with `width` bits (negative: the whole address), or NULL for a
 * family other than IPv4 and IPv6. Freed with ipaccess_free. */
ipaccess_t *ipaccess_create_raw(const struct sockaddr *sa, socklen_t len, int width);
void ipaccess_free(void *entry);
/* A new empty list (owning its entries). */
pbuf_t *ipaccess_list_create(void);
/* Resolves `host` and appends one entry per address to `list`: 0, or -1 after a WARNING when it
 * does not resolve (nothing appended). NULL list or host: -1. */
int ipaccess_add(pbuf_t *list, const char *host, int width);
/* Parses a text of hosts (above) into *listp, creating the list when NULL; a piece that does not
 * resolve is logged at ERROR with the whole text and left out. */
void accessaddr_parse_to_pbuf(const char *text, pbuf_t **listp);
/* accessaddr_parse_to_pbuf for each value (vbuf_t *) of a multi-valued key; NULL values: none. */
void ipaccess_parse_vbufs(const pbuf_t *values, pbuf_t **list);
/* 1 when an entry of the list covers the address, or when PERMIT_LOCALHOST is set and the address
 * is 127.0.0.1 or ::1 (then also for an empty or NULL list); else 0. */
int ipaccess_isok(const pbuf_t *list, const struct sockaddr *addr);
/* The general IP_DENY and IP_ALLOW lists: 1 when the list covers the address. *count (when given)
 * gets the number of IP_ALLOW entries. Any thread; takes the general lists' lock briefly. */
int ipaccess_globally_denied(const struct sockaddr *addr);
int ipaccess_globally_allowed(const struct sockaddr *addr, int *count);
/* Rebuilds the general lists and PERMIT_LOCALHOST from the store (NULL: none, the lists empty).
 * Takes the configuration lock. Threads that check a peer meanwhile see the old or the new lists,
 * never a half-built one. */
void ipaccess_refresh(struct dynconf3_s *conf);
/* Frees the general lists (shutdown). */
void ipaccess_cleanup(void);
/* When the user has valid source addresses and `source` is none of them (exact comparison), the
 * source becomes the first of them; otherwise it stays. NULL user or source: nothing. Takes the
 * user's lock. */
void au_validate_source(accessuser_t *au, vbuf_t *source);

#ifdef __cplusplus
}
#endif

#endif
