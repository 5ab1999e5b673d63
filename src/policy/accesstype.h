/* Users and access control as the connector core sees them: the users a connector lets log in
 * (its users holder), the logged-in user of a session, permissions, credits and charges, and the
 * address lists that admit or refuse peers.
 *
 * Lock order: an instance's `userlock`, then a holder's lock, then a user's lock. The holder lock
 * is never held across a password hash or a database query.
 *
 * TODO(stand-in): charges do nothing until charging is built (credit.h). */
#ifndef KYT_POLICY_ACCESSTYPE_H
#define KYT_POLICY_ACCESSTYPE_H

#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <kyt/amount.h>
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
struct dbprofile_s;
struct dbresult_s;
struct dynconf3_s;
struct filterlist_s;
struct routelist_s;
struct satpool_s;
struct throttle_s;

/* Result codes of logins and checks. */
#define ACCESS_OK 0
#define ACCESS_INVALID_LOGIN 3
#define ACCESS_DENIED 10
#define ACCESS_INVALID_CREDITS 16

/* Bits of accessuser_t.flags. */
#define ACCESSUSER_FLAG_CREDITS 0x01   /* pays in whole credits (`creditssend`) */
#define ACCESSUSER_FLAG_TEMPORARY 0x08 /* read from the database; freed at its last session */
#define ACCESSUSER_FLAG_MD5 0x10       /* `password` is an MD5 digest in hexadecimal */
#define ACCESSUSER_FLAG_BALANCE 0x20   /* pays from `charge_balance` */
#define ACCESSUSER_FLAG_RX 0x40        /* only receives: nothing is sent to its sessions */
/* Read without its password (a lookup by name): the record never decides a login. */
#define ACCESSUSER_FLAG_NOPASSWORD 0x100

/* Permission levels of accessuser_t.perms. */
#define ACCESS_PERMS_GUEST 0x3
#define ACCESS_PERMS_USER 0x27
#define ACCESS_PERMS_ADMIN 0xbffff
#define ACCESS_PERMS_INTERNAL 0xfffff
/* Single permission bits; a test passes when every bit asked for is set. */
#define ACCESS_PERM_PHONEBOOK 0x10      /* phonebooks of other users */
#define ACCESS_PERM_OTHERS 0x40         /* other users' messages and queues */
#define ACCESS_PERM_REFRESH 0x80        /* refresh and reload */
#define ACCESS_PERM_HOLD 0x100          /* hold and release a connector */
#define ACCESS_PERM_DBREQUEST 0x200     /* database requests */
#define ACCESS_PERM_XUSERNAME 0x400     /* set XUSERNAME on submitted messages */
#define ACCESS_PERM_QPRIORITY 0x800     /* set QPRIORITY on submitted messages */
#define ACCESS_PERM_FORCECLOSE 0x1000   /* force sessions closed */
#define ACCESS_PERM_MOVE 0x2000         /* move messages between connectors */
#define ACCESS_PERM_RESCHEDULE 0x10000  /* reschedule other users' messages */
#define ACCESS_PERM_DELETE 0x20000      /* delete other users' messages */
#define ACCESS_PERM_IMPERSONATE 0x40000 /* log in as another user */
#define ACCESS_PERM_ROUTE 0x80000       /* set ROUTE and ROUTEDLR on submitted messages */

/* accessuser_login2 flag: no connector-log event for the login. */
#define ACCESS_LOGIN_NOLOG 0x08
/* accessuser_login2 flag: the instance's state stays as it is; the caller binds it once the
 * client may be sent to (after its login answer is queued). */
#define ACCESS_LOGIN_UNBOUND 0x10

/* One user of one connector's holder. Texts and lists are owned (NULL: none). The fields marked
 * "lock" are read and written under `lock`: the counters and the fields a database reload
 * changes. The others are set before the user is shown to other threads and stay. */
typedef struct accessuser_s {
  char *user;           /* name, the key in the holder */
  char *password;       /* plain text, or the MD5 digest when ACCESSUSER_FLAG_MD5; "" when only
                         * `crypt_password` is known */
  int flags;            /* ACCESSUSER_FLAG_* */
  int perms;            /* ACCESS_PERM* bits */
  amount_t creditssend; /* lock; credits as last read (credits mode) */
  int userid;           /* database id; 0 for file users */
  int failedlogins;     /* lock; consecutive counted failures */
  int idletimeout;      /* lock; seconds; 0 or less: none */
  int sessions;         /* lock; sessions and lookups holding the user */
  int maxsessions;      /* lock; most sessions at login; 0: no limit */
  time_t lockeduntil;   /* lock; wall clock (TIME_OFFSET included); 0: none */
  pbuf_t *access;       /* lock; IP access list (ipaccess_t); NULL: any address */
  char *clientconfig;
  char *route;                      /* lock */
  char *routedlr;                   /* lock */
  char *routesat;                   /* lock */
  char *forcesourceaddr;            /* lock; NULL or empty: none */
  struct routelist_s *routelist;    /* the user's own routing list; not owned */
  struct throttle_s *throttle;      /* lock; receive and send rates; owned */
  struct satpool_s *satpool_create; /* lock; not owned */
  mutex_t *lock;
  struct filterlist_s *charges; /* charge list; not owned */
  char *cert_fp; /* required client certificate: 40 upper-case hexadecimal digits of SHA-1 */
  int min_vp;    /* lock; least validity period; 0 or less: none */
  int max_vp;    /* lock; greatest validity period; 0 or less: none */
  struct timeval dlr_delay; /* delay of the user's delivery reports; tv_sec -1: none */
  time_t credit_check_at;   /* lock; wall-clock second of the last credit check */
  time_t access_loaded_at;  /* lock; monotonic second `access` was read at */
  char *crypt_password;     /* crypt(3) form; when set it alone decides */
  /* lock; allowed source addresses (char *), the first the replacement; NULL or empty: any */
  pbuf_t *valid_source_addresses;
  char *throttleName; /* lock; THROTTLE name */
  /* Lookups between the holder's index and the end of a check, outside the holder's lock; a user
   * with pins is never freed. Guarded by the holder's lock. */
  int pins;
} accessuser_t;

/* The users of one connector. Opaque: the operations below reach it. */
typedef struct accessuserholder_s accessuserholder_t;

/* The scratch record of one login. Borrowed texts; `au` holds one session when set. */
typedef struct validateinfo_s {
  const char *user;
  const char *password;
  const char *impersonated; /* name to act as, or NULL */
  struct connectorchild_s *cc;
  int ret;           /* result so far */
  accessuser_t *au;  /* user found */
  char remoteip[64]; /* the instance's remote address as text; "" unknown */
} validateinfo_t;

/* ---- Users ---- */

/* A new user: a password starting "md5:" (any case) sets ACCESSUSER_FLAG_MD5 and loses the
 * prefix; NULL gives "". NULL name gives "". dlr_delay -1, empty valid sources, own lock. */
accessuser_t *accessuser_create(const char *name, const char *password, int perms);
/* Frees the user and everything it owns. NULL is ignored. */
void accessuser_free(accessuser_t *au);
/* `sessions` + 1. Takes the user's lock. */
void accessuser_addsession(accessuser_t *au);

/* The password check: with `crypt_password` (non-empty) the crypt(3) hash of `entered` must equal
 * it; else with `md5` the MD5 digest of `entered` in hexadecimal must equal `password` in any
 * case; else `entered` must equal `password`. Constant time in the compared bytes; `user` names
 * the user in the log. 1 passes, 0 fails (NULL entered or stored: fails). Any thread. */
int access_password_ok(const char *user, const char *entered, const char *crypt_password,
                       const char *password, int md5);

/* ---- Holders ---- */

/* An empty holder: no users, no database, no AUTHIP keys. */
accessuserholder_t *accessuserholder_create(void);
/* Applies a new configuration: users without sessions are freed, users in session are retired
 * (they serve their open sessions only and are freed at their last one); the AUTHIP keys and the
 * database are forgotten. Creates the holder when *auhp is NULL. Takes the holder's lock. */
void accessuserholder_clear(accessuserholder_t **auhp);
/* Frees every user (whatever its sessions), the indexes and the holder. NULL is ignored. Only
 * when no instance can use it any more. */
void accessuserholder_free(accessuserholder_t *auh);
/* Stores a user (the holder takes it) as the current user of its name; a user it replaces loses
 * its AUTHIP keys and is freed, or retired while in session. Takes the holder's lock. */
void accessuserholder_add(accessuserholder_t *auh, accessuser_t *au);
/* Adds the automatic-login key (host text, port; 0 any port) for a current user: 0 added, 1 the
 * key already named that user, 2 it named another one, whose name goes to `first` (when given)
 * and the key now names nobody (ambiguous). -1 for NULL arguments. Takes the holder's lock. */
int accessuserholder_add_authip(accessuserholder_t *auh, const char *host, int port,
                                accessuser_t *au, vbuf_t *first);
/* Makes the holder a database holder: profile name (NULL: none) and that profile (NULL when it
 * does not exist: every login with a name gets 3). Takes the holder's lock. */
void accessuserholder_set_db(accessuserholder_t *auh, const char *dbname,
                             struct dbprofile_s *profile);
/* Names the users file the holder's users come from (for the owner checks below): its real path,
 * or `path` as given when it cannot be resolved. Takes the holder's lock. */
void accessuserholder_set_file(accessuserholder_t *auh, const char *path);
/* The profile and its name, NULL for a file holder or NULL holder. They change only while a
 * configuration is applied; the name stays valid until the holder is freed. Any thread, under
 * any lock: they take none. */
struct dbprofile_s *accessuserholder_dbprofile(accessuserholder_t *auh);
const char *accessuserholder_dbname(accessuserholder_t *auh);
/* The current users (file users and held database users); 0 for NULL. Takes the holder's lock. */
int accessuserholder_count(accessuserholder_t *auh);
/* The current user of that name, borrowed (valid until the next clear), or NULL. For the
 * configuring thread and tests. Takes the holder's lock. */
accessuser_t *accessuserholder_get(accessuserholder_t *auh, const char *name);
/* The retired users still in session; 0 for NULL. Takes the holder's lock. */
int accessuserholder_retired(accessuserholder_t *auh);

/* ---- Logins ---- */

/* accessuser_login2 without impersonation, flags or credit column. */
int accessuser_login(struct connectorchild_s *cc, const char *user, const char *password);
/* The login decision for a client of the instance: 0 (the user attached, the instance bound),
 * 3 wrong name or password, 10 refused, 16 no credit. Any user attached before is logged out
 * first. `impersonate` NULL: none; `flags` ACCESS_LOGIN_*; `column` NULL or empty: no credit
 * check. Takes the instance's `userlock` briefly, the holder's lock and the user's lock, never
 * nested beyond that order; the password hash and database queries run outside the holder's
 * lock. */
int accessuser_login2(struct connectorchild_s *cc, const char *user, const char *password,
                      const char *impersonate, int flags, const char *column);
/* The checks of a login for a user found by other means (certificate, sessions, IP list,
 * lock-out); on 0 a session is counted. Takes the user's lock. */
int access_validate(struct connectorchild_s *cc, accessuser_t *au);
/* The same with a database reload when `reload`; counts a session on 0 when `addsession`.
 * Takes the user's lock. */
int access_validate2(struct connectorchild_s *cc, accessuser_t *au, int reload, int addsession);
/* The user of that name for the instance's connector with one session counted on it (the caller
 * gives it back with accessuser_release), or NULL: a current user, else one read from the
 * database (temporary, without password). Never a retired user. Takes the holder's lock. */
accessuser_t *accessuser_getau(struct connectorchild_s *cc, const char *user);
/* Gives back one session; the user is freed when that was the last one of a retired or temporary
 * user. NULL is ignored. Takes the holder's lock, then the user's. */
void accessuser_release(struct connectorchild_s *cc, accessuser_t *au);
/* Copies `userid`, `flags`, `charges` and the name of a current or database user into `out`
 * (whose `user` the caller frees): 0, or -1 without holder, name or user. */
int accessuser_getau_info(struct connectorchild_s *cc, const char *user, accessuser_t *out);
/* Logs a new session in when an automatic-login key names the peer's address and port (or its
 * address with any port). Takes the holder's lock, the user's lock, then the instance's
 * `userlock`, one after the other. */
void access_autologin(struct connectorchild_s *cc, int remoteport);
/* The permission bits of the logged-in user; 0 when none. Takes `userlock`. */
int access_getpermission(struct connectorchild_s *cc);
/* 1 when the logged-in user holds every bit of `perms`, else 0. */
int access_haspermission(struct connectorchild_s *cc, int perms);
/* Logs "Route%s to undefined connector %s for user %s" for every current user routing to a
 * connector that does not exist. NULL is ignored. Takes the holder's lock. */
void accessuser_verify(accessuserholder_t *auh);

/* ---- Whose message it is ----
 * A message belongs to its user together with the source that user comes from: the users file or
 * the database profile of the connector the user logged in on. A user of the same name on a
 * connector with another source (another users file, a database, the DORV users) is another user.
 * A connector without users shares its source with no other connector. */

/* The names of the connectors whose users come from the source of `c`'s users (`c` itself always,
 * and only `c` when it has no users), as a new array of owned texts (pbuf_free); NULL for NULL.
 * Takes the registry lock. */
pbuf_t *accessuser_peer_connectors(const struct connector_s *c);
/* 1 when `me` (not empty), whose connector's peers are `peers` (accessuser_peer_connectors), owns
 * a message of `user`: the names are equal and the message was received on, or is held for its
 * user on, one of the peers (`received_on`, `held_on`: connector names, each may be NULL); else
 * 0. Takes no lock. */
int access_owner_match(const pbuf_t *peers, const char *me, const char *user,
                       const char *received_on, const char *held_on);
/* access_owner_match for the user logged in on `cc` (none: 0). Takes `userlock`, then the
 * registry lock. */
int access_owns(struct connectorchild_s *cc, const char *user, const char *received_on,
                const char *held_on);

/* Whose a message is: its USERNAME, received on the connector `received_on`; its XUSERNAME, the
 * user it is for on `held_on` (the connector it is queued or routed to). Each may be NULL. */
typedef struct access_owner_s {
  const char *username;
  const char *xusername;
  const char *received_on;
  const char *held_on;
} access_owner_t;
/* 1 when the session `cc` may act on a message of `o`: its own (the same user from the same user
 * source), a message of no user on a session of no user, or anyone's when its user holds `perm`
 * (ACCESS_PERM_OTHERS, ACCESS_PERM_DELETE); else 0. Takes `userlock`, then the registry lock. */
int access_may_touch(struct connectorchild_s *cc, const access_owner_t *o, int perm);

/* Per (user, remote address): from the third refusal for credentials in a row, a further attempt
 * is refused unchecked until a delay (1 s doubling to 60 s, monotonic clock) has passed; a
 * success clears the pair. The table keeps at most `pairs` pairs (0 or less: the default). */
void access_set_guess_limit(int pairs);

/* ---- User sources ---- */

/* Clears the connector's holder (created when none), then reads the users file (relative: under
 * the installation directory): 0, or the reader's failure code. NULL or empty name: "No file"
 * and 0. Only the configuring thread calls it. */
int accessuser_load(struct connector_s *c, const char *file);
/* Reads one line of a users file into the holder: 0, or -1 after an error (the line's user is
 * stored all the same). */
int accessuser_read_line(struct connector_s *c, accessuserholder_t *auh, const char *line);
/* Clears the holder and makes it a database holder of that profile name. */
void connector_set_userdb(struct connector_s *c, const char *profile);
/* Takes the connector's users away for a configuration that names none (no USERS, no USERDB):
 * the connector then has no holder, as one configured so from the start, and nobody logs in as
 * a user of the old one. Its users in session keep serving their sessions only; the old holder is
 * kept, empty, until the process ends, for threads that still read it. Only the configuring
 * thread calls it. */
void connector_unset_users(struct connector_s *c);
/* Reads one user from the database: with `password` checked when `checkpassword` (NULL password:
 * none given), with the connector's IP rows when `checkip`. The caller owns the result; NULL when
 * no row, another name, expired, a wrong password, or an error. Takes no holder lock. */
accessuser_t *accessuser_getau_db(struct connectorchild_s *cc, const char *user,
                                  const char *password, int checkip, int checkpassword);
/* Re-reads the reloadable fields of a database user and runs the credit query (NULL or empty:
 * none): 0, 10 or 16; 0 for a file holder. REQUIRES: the user's lock held. */
int accessuser_reload(struct connectorchild_s *cc, accessuser_t *au, const char *creditquery);
/* The same for a user the caller keeps pinned (a session of its own on it) without holding its
 * lock: the query runs unlocked and the user's lock is taken only to apply what it read. */
int accessuser_reload_unlocked(struct connectorchild_s *cc, accessuser_t *au,
                               const char *creditquery);
/* Re-reads the user's IP rows unless read in this monotonic second. REQUIRES: the user's lock. */
void accessuser_load_ipaccess(struct connector_s *c, accessuser_t *au, time_t now);
/* Records a login attempt ("lastlogin" or "lastfailedlogin") at `when` for a database holder:
 * 0 or -1; 0 for a file holder. REQUIRES: the user's lock held. */
int smsc_updateuser_login(struct connectorchild_s *cc, accessuser_t *au, const char *column,
                          time_t when);
/* Locks the instance's database user for `seconds` from the database's current time. Takes
 * `userlock`. */
void access_lock_user(struct connectorchild_s *cc, int seconds);

/* ---- Credits and charges (the rest in credit.h) ---- */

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

#ifdef __cplusplus
}
#endif

#endif
