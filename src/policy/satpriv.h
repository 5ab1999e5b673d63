/* SAT (source-address translation) pools and their translations.
 *
 * satpool_t is one SATPOOL section: a range of addresses handed out as senders of translated
 * messages. satlist_t holds a pool's translations for one destination key (the destination, or
 * "x" for IGNORE_DESTADDR pools). satentry_t is one translation: the real sender behind a pool
 * address, and what a reply inherits of the translated message.
 *
 * Ownership: a pool owns its lists (through `entries`), its addresses and name; a list owns its
 * translations (through its `list_expires`); a translation owns its buffers. The maps and the
 * pool's expiry list only point.
 *
 * Locking: a pool's `lock`, then a list's `lock`. The pool lock guards the pool's tree, maps,
 * expiry list and the translations in them; the list lock guards the list. Every function here
 * accepts NULL and locks nothing. */
#ifndef KYT_POLICY_SATPRIV_H
#define KYT_POLICY_SATPRIV_H

#include <tcutil.h>
#include <time.h>

#include <kyt/pbuf.h>
#include <kyt/vbuftype.h>
#include "foundation/list.h"
#include "foundation/mutex.h"
#include "foundation/tree.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connectorchild_s;
struct dirinfo_s;
struct qe_s;

/* Bits of satpool_t.flags. */
#define SATPOOL_THREADED 0x01        /* every message gets its own translation */
#define SATPOOL_QUOTEDREPLY 0x02     /* with THREADED: keep the text for quoting */
#define SATPOOL_IGNORE_DESTADDR 0x04 /* one translation space for all destinations */
#define SATPOOL_RANDOM 0x08          /* random start, shuffled addresses */
#define SATPOOL_SOFTFAIL 0x10        /* a reply without translation passes unchanged */

/* Bits of satentry_t.flags: where the translation is stored. */
#define SATENTRY_FLAG_FILE 0x01    /* a legacy spool file */
#define SATENTRY_FLAG_TC 0x02      /* the Tokyo Cabinet file */
#define SATENTRY_FLAG_LEVELDB 0x04 /* the LevelDB database */

/* Bytes of a translation's store key. */
#define SATENTRY_UUID_SIZE 16

/* Which of a pool's maps. */
typedef enum sat_maptype_e { SAT_MAP_BY_SOURCE = 0, SAT_MAP_BY_SAT = 1 } sat_maptype_t;

typedef struct satpool_s {
  int flags;            /* SATPOOL_* */
  int expire;           /* lifetime of a translation, seconds */
  tree_t *entries;      /* destination key -> satlist_t, owned */
  char *first_address;  /* smallest address, byte order; owned */
  char *last_address;   /* largest address */
  pbuf_t *addresses;    /* address texts, owned */
  vbuf_t name;          /* the section name */
  mutex_t *lock;        /* the pool lock */
  list_t *list_expires; /* every translation by expire, then identity; not owning */
  TCMAP *source_map;    /* real source "/" key -> translation */
  TCMAP *sat_map;       /* pool address "/" key -> translation */
} satpool_t;

typedef struct satlist_s {
  int current;          /* index in the pool's addresses where the next search starts */
  satpool_t *pool;      /* not owned */
  char *destaddr;       /* the destination key, owned */
  list_t *list_expires; /* this key's translations by expire; owns them */
  mutex_t *lock;        /* the list lock */
} satlist_t;

typedef struct satentry_s {
  int id;                  /* kept for the XML export; 0 for translations made here */
  int flags;               /* SATENTRY_FLAG_* */
  int origmessage_charset; /* charset of `origmessage` */
  time_t expire;           /* wall clock (TIME_OFFSET included) */
  satlist_t *list;         /* the list it belongs to; NULL until added */
  vbuf_t sourceaddr;       /* the real sender */
  vbuf_t sat_sourceaddr;   /* the pool address */
  vbuf_t reference;        /* text id of the translated message */
  vbuf_t username;
  vbuf_t messageid; /* MESSAGEID 153 */
  vbuf_t destaddr;  /* destination kept for THREADED IGNORE_DESTADDR pools */
  vbuf_t *route;    /* optional texts: NULL when not set */
  vbuf_t *references;
  vbuf_t *origmessage; /* UTF-8 */
  vbuf_t *sourcefullname;
  vbuf_t *destfullname;
  vbuf_t *subject;
  struct dirinfo_s *dirinfo;              /* of the legacy spool file */
  char *filename;                         /* legacy spool file, owned */
  unsigned char uuid[SATENTRY_UUID_SIZE]; /* store key; all zero until the first save */
} satentry_t;

/* The SATPOOL section of that name, or NULL (logged at DEBUG2).
 * TODO(stand-in): SAT pools are not built from the configuration yet; no pool is ever found. */
satpool_t *satpool_find(const char *name);

/* Translation of the addresses of an entry received (incoming 1) or sent (incoming 0) on the
 * instance. sat_create gives the message a pool address as its source: 0, or 17 when no address
 * is free. sat_restore maps a reply to a pool address back to the real sender: 0, 8 or 9. Both
 * change the address buffers in place.
 * TODO(stand-in): no SAT pool is configured yet: both answer 0 and change nothing. */
int sat_create(struct connectorchild_s *cc, struct qe_s *qe, int incoming, vbuf_t *sourceaddr,
               vbuf_t *destaddr);
int sat_restore(struct connectorchild_s *cc, struct qe_s *qe, int incoming, vbuf_t *sourceaddr,
                vbuf_t *destaddr);

/* An empty translation; satentry_free frees it with what it owns. */
satentry_t *satentry_create(void);
void satentry_free(satentry_t *entry);

#ifdef __cplusplus
}
#endif

#endif
