/* The SAT store: the per-pool tables of source-address translations (satpriv.h) in memory and on
 * disk. Per destination key a list of translations; two maps per pool finding a translation by
 * its real sender or by its pool address (each with the key); the pool's and the list's expiry
 * order; the choice of a free pool address, or the reuse of the one that expires first; the
 * look-up of a reply; and a record per translation so that replies are still routed after a
 * restart.
 *
 * One hook and one dispatcher per operation; the Tokyo Cabinet functions until
 * sat_db_setbackend runs. Record: key = the translation's 16-byte `uuid` (made at its first
 * save); value = storage_pack_sat (translation, destination key, pool name). Back-ends: Tokyo
 * Cabinet <spool>/sat.hdb, LevelDB <spool>/leveldb/sat (which loads an old sat.hdb, writes its
 * translations to LevelDB, drains it as they go and deletes it once empty). Marks in
 * satentry_t.flags: SATENTRY_FLAG_TC (2), SATENTRY_FLAG_LEVELDB (4); removal goes where they say.
 *
 * Lines go to the SAT facility; those about a connector instance through its log check.
 *
 * Locking: a pool's lock, then a list's lock. create and restore hold the pool lock for their
 * whole run and the list's lock from finding the list to the end; add_if_new, expire and persist
 * take the pool lock, and the list's lock while they change or test a list. The store's file
 * mutex is taken inside, around each Tokyo Cabinet call. A translation is on both expiry lists
 * while idle and off them while a message or reply is handled (under the pool lock).
 * setbackend, init, loadall and shutdown belong to start-up and shutdown (one thread). */
#ifndef KYT_POLICY_SAT_DB_H
#define KYT_POLICY_SAT_DB_H

#include <stdio.h>
#include <time.h>

#include <kyt/qetype.h>
#include <kyt/vbuftype.h>
#include "message/backend.h"
#include "policy/satpriv.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connectorchild_s;

/* A reply being restored: the pool address it went to and where it is to go. */
typedef struct satinfo_s {
  struct connectorchild_s *cc; /* the instance (NULL: none) */
  QE *qe;                      /* the reply */
  vbuf_t *sourceaddr;          /* the reply's sender: the destination key of its pool */
  vbuf_t *destaddr;            /* the pool address it went to; becomes the real sender */
  int rc;                      /* 0; 8 no translation for the address, 9 no list for the key */
} satinfo_t;

/* Argument of sat_db_persist. */
typedef struct satarg_s {
  void *list;           /* unused by the store */
  time_t now;           /* unused by the store */
  int format;           /* 0: the store; 1: kyt.xml records to `fp` */
  FILE *fp;             /* the XML stream (format 1) */
  const char *destaddr; /* the destination key of the translation being persisted */
  const char *poolname; /* the pool being walked, set per pool */
} satarg_t;

/* BACKEND_TC (3) or BACKEND_LEVELDB (4); other numbers change nothing. */
void sat_db_setbackend(backend_t backend);
/* Open and close the selected store: 0, or -1 / the library's error. */
int sat_db_init(void);
int sat_db_shutdown(void);
/* Reads every stored translation into its pool (sat_add_loaded): 0, or the Tokyo Cabinet
 * rebuild's error. Call after the pools are registered. */
int sat_db_loadall(void);

/* The pool's tree of lists, expiry list and maps (sat_db_pool_init), and their release with every
 * list and translation (sat_db_pool_clear; stored records stay). Nobody else may use the pool. */
void sat_db_pool_init(satpool_t *pool);
void sat_db_pool_clear(satpool_t *pool);

/* Gives the message a translation from the pool under the destination key `key` and replaces
 * `sender` (the message's real sender, recorded as ORIGSOURCEADDR 134) by its pool address: 0;
 * 17 when the pool has no usable address (sender and message unchanged). `destaddr` (the
 * message's destination) and `userroute` (the logged-in user's ROUTESAT; NULL: none) go to
 * satentry_populate_from_qe. Takes the pool's lock. */
int sat_db_create(struct connectorchild_s *cc, QE *qe, satpool_t *pool, vbuf_t *sender,
                  const char *key, const char *destaddr, const char *userroute);
/* Finds the translation of a reply (info->destaddr under `key`) and renews it; info->rc becomes 8
 * or 9 when there is none, unless the pool has SATPOOL_SOFTFAIL. Takes the pool's lock. */
void sat_db_restore(struct connectorchild_s *cc, satpool_t *pool, satinfo_t *info, const char *key);
/* Adds a translation read from a store, a legacy file or kyt.xml under `key`: 0, and the pool
 * owns it; -1 when the pool has a translation of that pool address for the key already (the
 * caller frees it). Saves it unless the selected store holds it; one read from a legacy file
 * loses the file once its record is written, and keeps it (ERROR) when the write failed. Takes
 * the pool's lock. */
int sat_db_add_if_new(satpool_t *pool, const char *key, satentry_t *entry);
/* Takes a translation out of the maps, one expiry list (the pool's with `fromexpire`, else its
 * list's: the caller took it off the other) and the store. Nothing for one without list.
 * REQUIRES: the pool's lock held (or the pool in no other thread's use). */
void sat_db_remove(satentry_t *entry, int fromexpire);
/* Removes and frees every translation expired at `now` (wall clock), then every list left
 * empty, in every pool. Takes each pool's lock. */
void sat_db_expire(time_t now);
/* Hands every translation of every pool to satentry_persist with `arg` (poolname and destaddr
 * set per translation). Takes each pool's lock. */
void sat_db_persist(satarg_t *arg);
/* Gives the translation a uuid when it has none and writes its record: 0, or -1 (ERROR line; it
 * stays in memory). */
int sat_db_save(satentry_t *entry);
/* The selected store's write of a packed record and delete of a translation's record. */
int sat_db_save_data(satentry_t *entry, const vbuf_t *data);
int sat_db_remove_entry(satentry_t *entry);
/* Deletes the translation's legacy spool file (dirinfo_unlink) and clears SATENTRY_FLAG_FILE. */
void sat_file_remove(satentry_t *entry);

/* The pool's list of `key`, locked; made (with `create`) when missing; NULL when missing
 * otherwise. REQUIRES: the pool's lock held. The caller unlocks the list (mutex_unlock). */
satlist_t *satpool_getlist(satpool_t *pool, const char *key, int create);
/* The translation of (text, key) in one of the pool's maps, or NULL. REQUIRES: the pool's lock
 * held. */
satentry_t *sat_tc_get(satpool_t *pool, sat_maptype_t map, const char *text, const char *key);

/* The operations behind the hooks (both back-ends share the in-memory ones). */
void sat_tc_pool_init(satpool_t *pool);
void sat_tc_pool_clear(satpool_t *pool);
int sat_tc_create(struct connectorchild_s *cc, QE *qe, satpool_t *pool, vbuf_t *sender,
                  const char *key, const char *destaddr, const char *userroute);
void sat_tc_restore(struct connectorchild_s *cc, satpool_t *pool, satinfo_t *info, const char *key);
int sat_tc_add_if_new(satpool_t *pool, const char *key, satentry_t *entry);
void sat_tc_remove(satentry_t *entry, int fromexpire);
void sat_tc_expire(time_t now);
void sat_tc_persist(satarg_t *arg);
int sat_tc_save(satentry_t *entry);

/* Tokyo Cabinet file (flags: TC_INIT_EXISTING). */
int sat_tc_init2(int flags);
int sat_tc_init(void);
int sat_tc_shutdown(void);
int sat_tc_save_data(satentry_t *entry, const vbuf_t *data);
int sat_tc_remove_entry(satentry_t *entry);
/* When a record is not taken, starts the file afresh and persists every pool again. */
int sat_tc_loadall(void);
/* Closes and deletes sat.hdb when it holds no record. */
void sat_tc_remove_if_empty(void);

/* LevelDB database. */
int sat_leveldb_init(void);
int sat_leveldb_shutdown(void);
int sat_leveldb_save_data(satentry_t *entry, const vbuf_t *data);
int sat_leveldb_remove_entry(satentry_t *entry);
int sat_leveldb_loadall(void);

#ifdef __cplusplus
}
#endif

#endif
