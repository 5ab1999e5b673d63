/* kwsession_t: a keyword session keeps one pair of sender and recipient on the route target a
 * routing-list line chose, for `lifetime` seconds after each use.
 *
 * Ownership: a session owns its target, its file name and both addresses; `dirinfo` belongs to
 * the spool tree.
 *
 * Locking: the session table's list lock guards every session's `busy`, `expires` and target:
 * outside the table, a session's target is read through kwsession_target_hold. The functions of a
 * single session (create, destroy, free, save) lock nothing; those of the table take its lock.
 * Every function accepts NULL. */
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
/* Start (the spool walk): loads one legacy spool file of a session ("name: value" lines) into the
 * table and deletes the file once the session is stored (kept when the store refused it). The
 * session keeps `dirinfo` (the file's directory entry, which counts the deletion). */
void kwsession_load(const char *path, struct dirinfo_s *dirinfo);

/* The session table: an AVL list ordered by source then destination (bytewise), and the same
 * sessions ordered by `expires` for the sweep. Every function below takes the table's list lock
 * (the store is written under it). A session found dead, or swept, leaves the table and its store
 * at once but is freed only when its last hold (and target hold) is given back; once out of the
 * table it is never written to the store again. */

/* Creates the table and opens the store (kwsession_db_init): the store's result. Called from
 * routelist_init. */
int kwsessions_init(void);
/* Start: reads the store into the table (an error is returned as it is), then the legacy file
 * kwsessions.dat in the installation directory, whose sessions are stored before it is deleted
 * (kept when the store refused one). 0 or the store's error. */
int kwsessions_load(void);
/* Shutdown: with PERSISTFILES 0 writes every session to the store first; frees the table and
 * closes the store. No routing call may hold a session. */
void kwsessions_shutdown(void);
/* Housekeeping: removes the expired sessions nobody holds, from the store too. Touches only the
 * sessions due. */
void kwsessions_expire(void);
/* Appends every session to the XML export file, in table order. */
void kwsession_export(FILE *fp);
/* The live session of the pair with a hold taken, or NULL (also when either address is NULL, and
 * for a dead session, which leaves the table). The caller gives the hold back with
 * kwsession_update or kwsession_release. */
kwsession_t *kwsession_find(const char *source, const char *destination);
/* Creates or renews the session of the pair (lifetime, expiry now plus lifetime) with a copy of
 * the target (NULL: an empty one); writes it to the store with PERSISTFILES. The hold count of an
 * existing session stays. Nothing when either address is NULL. */
void kwsession_add(const char *source, const char *destination, const routetarget_t *target,
                   int lifetime);
/* The session's target as it is now, with a reference: a renewal of the pair replaces the
 * session's target while routing calls use it, and the replaced one lives until its last
 * reference is given back with kwsession_target_release (before the session's own hold). NULL
 * when the session has none (or for NULL). */
routetarget_t *kwsession_target_hold(kwsession_t *session);
void kwsession_target_release(kwsession_t *session, routetarget_t *target);
/* Renews a used session (expiry now plus lifetime, stored with PERSISTFILES while it is in the
 * table) and gives its hold back. */
void kwsession_update(kwsession_t *session);
/* Gives a hold back. */
void kwsession_release(kwsession_t *session);
/* Inserts a loaded session (store loaders, legacy readers); the table owns it afterwards. A
 * session whose target routes nowhere (no connector, no group) is freed without store removal
 * (WARNING): -1. Else 0 (-1 for NULL). Not stored here. */
int kwsessions_add_entry(kwsession_t *session);
/* Writes every session to the store: the last non-zero result, or 0. */
int kwsessions_save_all(void);
/* The number of sessions in the table. */
int kwsessions_count(void);
/* Calls `func` for every session in table order, under the table's lock: it must not call a
 * function of the table. */
void kwsessions_foreach(void (*func)(kwsession_t *session, void *arg), void *arg);
/* Frees every session and the table without touching the store (the store stays open). No
 * routing call may hold a session. */
void kwsessions_clear(void);

#ifdef __cplusplus
}
#endif

#endif
