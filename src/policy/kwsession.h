/* kwsession_t: a keyword session keeps one pair of sender and recipient on the route target a
 * routing-list line chose, for `lifetime` seconds after each use.
 *
 * Ownership: a session owns its target, its file name and both addresses; `dirinfo` belongs to
 * the spool tree.
 *
 * Locking: the session table's list lock guards every session's `busy`, `expires` and target:
 * outside the table, a session's target is read through kwsession_copy_target. The functions
 * of a single session (create, destroy, free, save) lock nothing; those of the table take its
 * lock. Every function accepts NULL. */
#ifndef KYT_POLICY_KWSESSION_H
#define KYT_POLICY_KWSESSION_H

#include <stdio.h>
#include <time.h>

#include <kyt/vbuftype.h>
#include "policy/routelisttype.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dirinfo_s;

/* Bits of kwsession_t.flags: where the session is stored. */
#define KWSESSION_FLAG_FILE 1    /* a legacy spool file */
#define KWSESSION_FLAG_TC 2      /* the Tokyo Cabinet file */
#define KWSESSION_FLAG_LEVELDB 4 /* the LevelDB database */

/* Bytes of a session's store key. */
#define KWSESSION_UUID_SIZE 16

typedef struct kwsession_s {
  int id;                    /* kept for the XML export; 0 for sessions made at run time */
  int lifetime;              /* seconds a use renews it by */
  int flags;                 /* KWSESSION_FLAG_* */
  int busy;                  /* holds of routing calls */
  time_t expires;            /* wall clock (TIME_OFFSET included) */
  routetarget_t *target;     /* owned; NULL until one is set */
  struct dirinfo_s *dirinfo; /* of the legacy spool file */
  char *filename;            /* legacy spool file, owned */
  vbuf_t sourceaddr;
  vbuf_t destaddr;
  unsigned char uuid[KWSESSION_UUID_SIZE]; /* store key; all zero until the first save */
} kwsession_t;

/* An empty session: no target, empty addresses, no key. */
kwsession_t *kwsession_create0(void);
/* A session for the pair (NULL texts are empty). */
kwsession_t *kwsession_create(const char *sourceaddr, const char *destaddr);
/* Frees the session and what it owns without touching any store: the session table's item
 * destructor, and the end of a session that was never stored. */
void kwsession_destroy(kwsession_t *session);
/* Frees the session, first deleting its stored copy (kwsession_db_remove) when `remove` is set. */
void kwsession_free2(kwsession_t *session, int remove);
/* kwsession_free2 with remove set. */
void kwsession_free(kwsession_t *session);
/* 1 when the session has a store key. */
int kwsession_has_uuid(const kwsession_t *session);

/* Stores the session (kwsession_db_save): 0, or -1. */
int kwsession_save(kwsession_t *session);
/* Loads one legacy keyword-session spool file.
 * TODO(stand-in): legacy session files are not read yet; the note is a DEBUG2 line. */
void kwsession_load(const char *path, struct dirinfo_s *dirinfo);

/* The session table as routing and the server use it. Each takes the table's lock. */

/* Creates the table and opens the store (kwsession_db_init): the store's result. Called from
 * routelist_init. */
int kwsessions_init(void);
/* Start: reads the store into the table (then the legacy file kwsessions.dat): 0 or the store's
 * error. */
int kwsessions_load(void);
/* Shutdown: frees every session and closes the store. */
void kwsessions_shutdown(void);
/* Housekeeping: removes the expired sessions nobody holds. */
void kwsessions_expire(void);
/* Appends every session to the XML export file. */
void kwsession_export(FILE *fp);
/* The live session of the pair with a hold taken, or NULL (also when either address is NULL). */
kwsession_t *kwsession_find(const char *source, const char *destination);
/* Creates or renews the session of the pair with a copy of the target; nothing when either
 * address is NULL. */
void kwsession_add(const char *source, const char *destination, const routetarget_t *target,
                   int lifetime);
/* A copy of the session's target (routetarget_dup), taken under the table's lock: a renewal of
 * the pair replaces the target while routing uses it, so a routing call uses this copy, never the
 * session's own. NULL when the session has none (or for NULL); the caller frees it. */
routetarget_t *kwsession_copy_target(kwsession_t *session);
/* Renews a used session and gives its hold back. */
void kwsession_update(kwsession_t *session);
/* Gives a hold back. */
void kwsession_release(kwsession_t *session);

/* The in-memory session list.
 * TODO(stand-in): the keyword-session issue builds the list with its expiry and PERSISTFILES;
 * until then it is one list under one lock that saves every change, and sessions exist only when
 * a caller (a test) adds them, as no routing list does yet. */

/* Creates or renews the session of the pair: lifetime, expiry now (wall clock) plus lifetime, a
 * copy of the target; saves it. 0. */
int kwsession_add_internal(const char *source, const char *destination, const routetarget_t *target,
                           int lifetime);
/* The live session of the pair with its busy count raised, or NULL (an expired one is removed). */
kwsession_t *kwsession_find_internal(const char *source, const char *destination);
/* Saves the session and lowers its busy count. */
void kwsession_update_internal(kwsession_t *session);
/* Lowers the session's busy count. */
void kwsession_release_internal(kwsession_t *session);
/* Removes (from the store too) and frees every expired session that is not busy; their number. */
int kwsession_expire_internal(time_t now);
/* The list takes a session read from a store and owns it afterwards. 0. */
int kwsessions_add_entry(kwsession_t *session);
/* Saves every session again: the last non-zero save result, or 0. */
int kwsessions_save_all(void);
/* TODO(stand-in): for tests: the number of sessions, a call per session under the list's lock,
 * and freeing them all without touching the store. */
int kwsessions_count(void);
void kwsessions_foreach(void (*func)(kwsession_t *session, void *arg), void *arg);
void kwsessions_clear(void);

#ifdef __cplusplus
}
#endif

#endif
