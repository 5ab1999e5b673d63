/* kwsession_t: a keyword session keeps one pair of sender and recipient on the route target a
 * routing-list line chose, for `lifetime` seconds after each use.
 *
 * Ownership: a session owns its target, its file name and both addresses; `dirinfo` belongs to
 * the spool tree.
 *
 * Locking: the session table's list lock guards every session's `busy`, `expires` and target.
 * Nothing here locks. Every function accepts NULL. */
#ifndef KYT_POLICY_KWSESSION_H
#define KYT_POLICY_KWSESSION_H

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
/* 1 when the session has a store key. */
int kwsession_has_uuid(const kwsession_t *session);

#ifdef __cplusplus
}
#endif

#endif
