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
 * Locking: an instance's `userlock` and its user's lock are released before a pool's `lock` is
 * taken; a pool's `lock`, then a list's `lock`. The pool lock guards the pool's tree, maps, expiry
 * list, the order of its addresses, its settings and the translations in them; the list lock
 * guards the list. The registry's lock is taken alone. Every function here accepts NULL; none
 * takes a lock unless it says so. */
#ifndef KYT_POLICY_SATPRIV_H
#define KYT_POLICY_SATPRIV_H

#include <stdio.h>
#include <tcutil.h>
#include <time.h>

#include <kyt/pbuf.h>
#include <kyt/qetype.h>
#include <kyt/vbuftype.h>
#include "foundation/list.h"
#include "foundation/log.h"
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
  int flags;            /* SATPOOL_*; written under `lock` (refresh), read atomically elsewhere */
  int expire;           /* lifetime of a translation, seconds; as `flags` */
  tree_t *entries;      /* destination key -> satlist_t, owned */
  char *first_address;  /* smallest address, byte order; owned */
  char *last_address;   /* largest address; owned */
  pbuf_t *addresses;    /* address texts, owned; with RANDOM shuffled (the order under `lock`) */
  pbuf_t *sorted;       /* the same texts in byte order, not owning: membership of an address;
                         * fixed once registered, read without a lock */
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
 * its lists and translations (sat_db_pool_clear). The registry keeps the pools in the order they
 * were first configured, for the life of the process: a pool that leaves the configuration stays
 * with its translations. Its own lock guards the registry; readers take a snapshot, so a callback
 * may take pool locks. Pools keep their addresses from their first configuration; a refresh
 * changes their settings (under the pool's lock) and reshuffles RANDOM pools. */

/* The largest `expire` of the configured pools, seconds (satpool_maxexpire). Written by the
 * configuration pass. */
extern int satpool_maxexpire;
/* A new pool of that name: no addresses, flags 0, its lock and store structures. */
satpool_t *satpool_create(const char *name);
/* Frees the pool, its lists, translations, addresses and store structures (not its stored
 * records). The pool must not be registered or in use. */
void satpool_free(satpool_t *pool);
/* The registered pool of that name, or NULL (logged at DEBUG2). Takes the registry's lock. */
satpool_t *satpool_find(const char *name);
/* The number of addresses (0 for NULL). No lock: the count is fixed once registered. */
int satpool_size(const satpool_t *pool);
/* 1 when `address` is one of the pool's addresses (not merely between the first and the last),
 * else 0 (also for NULL). No lock. */
int satpool_has_address(const satpool_t *pool, const char *address);
/* Calls func(pool, arg) for every registered pool, in registration order, outside the registry's
 * lock. */
void sat_for_all_pools(void (*func)(satpool_t *pool, void *arg), void *arg);
/* Frees every registered pool and the registry (final clean-up; the next satpool_createall is a
 * first call again). No other thread may use a pool. */
void satpools_free(void);
struct dynconf3_s;
struct conf_section_s;
/* At start and on refresh. The first call (no registry yet) makes the registry and, when
 * `init_db` is set, opens the SAT store first: its failure code is returned and no pool read. Then
 * every SATPOOL section of `conf` is read (satpool_createone) and satpool_maxexpire is raised from
 * 0 by each. 0, the store's code, or -1 when a pool was refused (the others are read). */
int satpool_createall(struct dynconf3_s *conf, int init_db);
/* One SATPOOL section. A pool not yet known is made from its ADDRESSRANGE and registered, or
 * refused (-1, ERROR) when the range gives no address; a known pool keeps its addresses. Then the
 * settings: the five flags, EXPIRE (minutes; below 1 or too large for the seconds: WARNING and
 * 4320), and with RANDOM a newly shuffled address order swapped in under the pool's lock. 0 or
 * -1. */
int satpool_createone(const char *name, struct conf_section_s *section);
/* Appends the addresses `text` names to the pool's list: "@" and a file name (from the
 * installation directory unless absolute) whose lines, cut at "#" and stripped of trailing
 * blanks, are such texts themselves; or items separated by blanks or commas, each an address or a
 * range "low-high" of equal-length ends (a varying part of at most 18 digits; from 7 digits on cut
 * to a million addresses). Bad ranges are logged and skipped. Returns the number of addresses
 * added. The pool must not be registered yet. */
int satpool_setaddresses(satpool_t *pool, const char *text);
/* Registers a pool whose addresses are set (at least one): sorts them, keeps their byte order as
 * `sorted`, takes the first and last, raises satpool_maxexpire by its `expire`, and appends it to
 * the registry, which owns it from now on. satpool_createone calls it; tests and benchmarks make
 * pools with it directly. Takes the registry's lock. */
void satpool_register(satpool_t *pool);
/* Housekeeping: removes the expired translations of every pool (sat_db_expire, wall clock). */
void satpools_expire(void);
/* Shutdown: saves every translation when PERSISTFILES is 0, then closes the store. */
void satpools_shutdown(void);
/* Appends every translation of every pool to the XML export file as `sat` records. */
void sat_export(FILE *fp);

/* Translation of the addresses of an entry received (incoming 1) or sent (incoming 0) on the
 * instance; both change the address buffers in place and accept NULL (0, nothing changed).
 *
 * sat_create gives the message a pool address as its source: the pool of the logged-in user
 * (received messages), else the connector's SATPOOL_CREATE_IN, or SATPOOL_CREATE for sent ones;
 * 0, or 17 when the pool has no free address. The user's pool and ROUTESAT are read under the
 * instance's `userlock` (and the user's lock) before the pool's lock is taken.
 *
 * sat_restore maps a reply to a pool address back to the real sender: the first pool of the
 * connector's SATPOOL_LOOKUP_IN (received) or SATPOOL_LOOKUP (sent) list that holds the reply's
 * destination is asked; 0, or 9 (no translation to the replying address) or 8 (none for the pool
 * address) unless the pool has SOFTFAIL. A delivery report is looked up with its addresses
 * exchanged, and the looked-up pair is written back. Takes the pool's lock. */
int sat_create(struct connectorchild_s *cc, struct qe_s *qe, int incoming, vbuf_t *sourceaddr,
               vbuf_t *destaddr);
int sat_restore(struct connectorchild_s *cc, struct qe_s *qe, int incoming, vbuf_t *sourceaddr,
                vbuf_t *destaddr);

/* An empty translation; satentry_free frees it with what it owns. */
satentry_t *satentry_create(void);
void satentry_free(satentry_t *entry);
/* 1 when the translation has a store key. */
int satentry_has_uuid(const satentry_t *entry);

/* Translations: what the SAT store (sat-db.h) calls back (sat.cpp). */
struct satinfo_s;
struct satarg_s;

/* Log lines about an instance pass its connector's level check (connectorchild_logcheck); lines
 * without one go to the SAT facility's check. sat_cc_name: the instance's "(name,number)", "" for
 * NULL. */
int sat_logcheck(const void *cc, int flags);
const char *sat_cc_name(const struct connectorchild_s *cc);
#define SAT_LOG(cc, level, ...)                                           \
  do {                                                                    \
    if (cc) {                                                             \
      xlog_cb(sat_logcheck, (cc), NULL, XLOG_SAT | (level), __VA_ARGS__); \
    } else {                                                              \
      xlog(XLOG_SAT | (level), __VA_ARGS__);                              \
    }                                                                     \
  } while (0)

/* Empties `key` and writes `text`, "/" and `destaddr` into it (either may be NULL: empty). */
void sat_buildkey(vbuf_t *key, const char *text, const char *destaddr);
/* The translation `test` finds for (address, key) in a pool's map, or NULL. */
typedef satentry_t *(*sat_lookup_t)(satpool_t *pool, sat_maptype_t map, const char *text,
                                    const char *key);
/* The first of the pool's addresses, round robin from index `start`, for which `test` finds no
 * translation under `key` in the SAT map; *next receives the index after it. NULL when every
 * address is taken (*next untouched). Walks the list at most once. REQUIRES: the pool's lock
 * held. */
const char *sat_find_free_number(struct connectorchild_s *cc, satpool_t *pool, int start, int *next,
                                 sat_lookup_t test, const char *key);
/* Fills a new or reused translation from the message being translated (`destaddr` its
 * destination, `userroute` the logged-in user's ROUTESAT or NULL) and sets `expire` to now (wall
 * clock) plus the pool's lifetime. Texts the message lacks are cleared. REQUIRES: the pool's lock
 * held, the translation off both expiry lists. */
void satentry_populate_from_qe(struct connectorchild_s *cc, QE *qe, satpool_t *pool,
                               satentry_t *entry, const char *destaddr, const char *userroute);
/* Sends the reply in `info` to the translation's real sender (info->destaddr), from the kept
 * destination under THREADED IGNORE_DESTADDR (info->sourceaddr), and sets on the reply what the
 * translated message left: XUSERNAME, ORIGID (not on a delivery report), INREPLYTO, REFERENCES,
 * ROUTE (when the reply has none), QUOTEDREPLY, the names exchanged and the subject. REQUIRES: the
 * pool's lock held. */
void satentry_copy_to_qe(struct connectorchild_s *cc, satpool_t *pool, struct satinfo_s *info,
                         satentry_t *entry);
/* 1 when `now` (wall clock) is at or past the translation's expiry. */
int satentry_isexpired(const satentry_t *entry, time_t now);
/* satentry_remove (from-expire 0), then frees it. */
void satentry_expire(satentry_t *entry);
/* Deletes the legacy spool file (mark SATENTRY_FLAG_FILE), then sat_db_remove. */
void satentry_remove(satentry_t *entry, int fromexpire);
/* Format 0: sat_db_save; format 1: the `sat` record of kyt.xml to arg->fp, `expire` in full. */
void satentry_persist(satentry_t *entry, struct satarg_s *arg);
/* Adds a translation read from a store: decodes the value, takes `key` (16 bytes) as its uuid,
 * adds `flags` and hands it to its pool (sat_add_for_pool). 0 taken, -1 not. */
int sat_add_loaded(const char *key, int keylen, const char *value, int valuelen, int flags,
                   time_t now);
/* sat_add_entry on the pool of that name; -1 (the entry freed) without such a pool. */
int sat_add_for_pool(const char *poolname, const char *destaddr, satentry_t *entry, time_t now);
/* 1 when a restored translation may join the pool under `destaddr`: key, real sender and pool
 * address present, `expire` not -1 and after `now`, and the address one of the pool's (else
 * "ignoring old SAT record with address %s" at DEBUG). */
int sat_entry_can_be_added(const satpool_t *pool, const char *destaddr, const satentry_t *entry,
                           time_t now);
/* Adds a restored translation when it can be added and is new (sat_db_add_if_new). 0, or -1 with
 * the entry freed. */
int sat_add_entry(satpool_t *pool, const char *destaddr, satentry_t *entry, time_t now);
/* Hands every translation of every pool to the store (sat_db_persist, format 0). */
void satpools_persistall(void);
/* Reads one legacy SAT spool file (lines "key: value") into a translation of `pool` (or of the
 * pool the file names) and adds it. The file is deleted once its translation is in the store, or
 * when it has no pool or cannot be added (expired, unusable, a duplicate); a translation taken but
 * not stored keeps its file (ERROR), which goes when the translation does. */
void satentry_load(satpool_t *pool, const char *filename, time_t now);

#ifdef __cplusplus
}
#endif

#endif
