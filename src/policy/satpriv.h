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
 * accepts NULL; none takes a lock unless it says so. */
#ifndef KYT_POLICY_SATPRIV_H
#define KYT_POLICY_SATPRIV_H

#include <stdio.h>
#include <tcutil.h>
#include <time.h>

#include <kyt/pbuf.h>
#include <kyt/qetype.h>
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
  char *last_address;   /* largest address; owned */
  pbuf_t *addresses;    /* address texts, owned */
  vbuf_t name;          /* the section name */
  mutex_t *lock;        /* the pool lock */
  list_t *list_expires; /* every translation by expire, then identity; not owning */
  TCMAP *source_map;    /* real source and key -> translation (keyed as sat-db.cpp says) */
  TCMAP *sat_map;       /* pool address and key -> translation */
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

/* Pools (satpool.cpp). A pool is made with its store structures (sat_db_pool_init) and freed with
 * its lists and translations (sat_db_pool_clear). The registry of pools is filled at start-up and
 * refresh (one thread) and read by every thread afterwards. */

/* The largest `expire` of the registered pools, seconds (satpool_maxexpire). */
extern int satpool_maxexpire;
/* A new pool of that name: no addresses, flags 0, its lock and store structures. */
satpool_t *satpool_create(const char *name);
/* Frees the pool, its lists, translations, addresses and store structures (not its stored
 * records). The pool must not be registered or in use. */
void satpool_free(satpool_t *pool);
/* The registered pool of that name, or NULL (logged at DEBUG2). */
satpool_t *satpool_find(const char *name);
/* The number of addresses (0 for NULL). */
int satpool_size(const satpool_t *pool);
/* Calls func(pool, arg) for every registered pool, in registration order. */
void sat_for_all_pools(void (*func)(satpool_t *pool, void *arg), void *arg);
/* Frees every registered pool (final clean-up). */
void satpools_free(void);
struct dynconf3_s;
/* At start and on refresh: opens the SAT store first when `init_db` (its failure code is returned
 * and no pool read), then reads every SATPOOL section. 0, the store's code, or -1 after a bad pool.
 * TODO(stand-in): SATPOOL sections are not read yet: no pool is made. */
int satpool_createall(struct dynconf3_s *conf, int init_db);
/* Housekeeping: removes the expired translations of every pool.
 * TODO(stand-in): nothing expires yet. */
void satpools_expire(void);
/* Shutdown: saves every translation when PERSISTFILES is 0 and closes the store.
 * TODO(stand-in): translations are not saved at shutdown yet. */
void satpools_shutdown(void);
/* Appends every translation to the XML export file.
 * TODO(stand-in): nothing is written yet. */
void sat_export(FILE *fp);
/* TODO(stand-in): SATPOOL sections are not read yet (satpool_createall). Registers a pool the
 * caller made and gave its addresses (appended to `addresses`), flags and expire: sorts the
 * addresses, takes the first and last, raises satpool_maxexpire. The registry owns it. */
void satpool_register(satpool_t *pool);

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
/* 1 when the translation has a store key. */
int satentry_has_uuid(const satentry_t *entry);

/* What the SAT store calls of the pools' policy (sat.cpp).
 * TODO(stand-in): the SAT-pool issue builds these on the pools' configuration; until then each
 * does what the store's callers rely on and no more: no reply details beyond the route and the
 * user are copied, the legacy spool files are read for their addresses, pool, key and expiry. */
struct connectorchild_s;
struct satinfo_s;
struct satarg_s;

/* Empties `key` and writes `text`, "/" and `destaddr` into it (either may be NULL: empty). */
void sat_buildkey(vbuf_t *key, const char *text, const char *destaddr);
/* The translation `test` finds for (address, key) in a pool's map, or NULL. */
typedef satentry_t *(*sat_lookup_t)(satpool_t *pool, sat_maptype_t map, const char *text,
                                    const char *key);
/* The first of the pool's addresses, round robin from index `start`, for which `test` finds no
 * translation under `key` in the SAT map; *next receives the index after it. NULL when every
 * address is taken (*next untouched). REQUIRES: the pool's lock held. */
const char *sat_find_free_number(struct connectorchild_s *cc, satpool_t *pool, int start, int *next,
                                 sat_lookup_t test, const char *key);
/* Fills a new or reused translation from the message being translated; sets `expire` to now
 * (wall clock) plus the pool's lifetime. */
void satentry_populate_from_qe(struct connectorchild_s *cc, QE *qe, satpool_t *pool,
                               satentry_t *entry, const char *key);
/* Sends the reply in `info` to the translation's real sender: info->destaddr becomes it; a
 * non-empty user name and route (when the reply has none) are set on the reply. */
void satentry_copy_to_qe(struct connectorchild_s *cc, satpool_t *pool, struct satinfo_s *info,
                         satentry_t *entry);
/* 1 when `now` (wall clock) is at or past the translation's expiry. */
int satentry_isexpired(const satentry_t *entry, time_t now);
/* satentry_remove (from-expire 0), then frees it. */
void satentry_expire(satentry_t *entry);
/* Deletes the legacy spool file (mark SATENTRY_FLAG_FILE), then sat_db_remove. */
void satentry_remove(satentry_t *entry, int fromexpire);
/* Format 0: sat_db_save; format 1: the `sat` record of kyt.xml to arg->fp. */
void satentry_persist(satentry_t *entry, struct satarg_s *arg);
/* Adds a translation read from a store: decodes the value, takes `key` (16 bytes) as its uuid,
 * adds `flags` and hands it to its pool (sat_add_for_pool). 0 taken, -1 not. */
int sat_add_loaded(const char *key, int keylen, const char *value, int valuelen, int flags,
                   time_t now);
/* sat_add_entry on the pool of that name; -1 (the entry freed) without such a pool. */
int sat_add_for_pool(const char *poolname, const char *destaddr, satentry_t *entry, time_t now);
/* Adds a restored translation when it is usable (key, real sender and pool address present; not
 * expired at `now`; address inside the pool's range) and new (sat_db_add_if_new). 0, or -1 with
 * the entry freed. */
int sat_add_entry(satpool_t *pool, const char *destaddr, satentry_t *entry, time_t now);
/* Hands every translation of every pool to the store (sat_db_persist, format 0). */
void satpools_persistall(void);
/* Reads one legacy SAT spool file (lines "key: value") into a translation of `pool` (or of the
 * pool the file names) and adds it; the file is deleted in every case. */
void satentry_load(satpool_t *pool, const char *filename, time_t now);

#ifdef __cplusplus
}
#endif

#endif
