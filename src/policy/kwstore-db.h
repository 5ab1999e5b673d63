/* The keyword store: maps the id handed to a client to the id the next hop returned (kwentry_t
 * records), for later queries, cancels and modifications. A record holds the packed entries of one
 * key (kwstore_build_key) one after the other.
 *
 * One hook and one dispatcher per operation; the hooks are empty until kwstore_db_setbackend runs
 * (the configured default is BACKEND_TC). Back-ends:
 *  - Tokyo Cabinet: a rotating series of hash files <spool>/kwstore-1.hdb (the current file,
 *    opened with up to 1000 MiB of extra mapped memory), kwstore-2.hdb, ... (older files, opened
 *    only while searched). New entries are appended to their record in the current file; an
 *    update searches the current file, then the older ones. When the current file reaches
 *    kwstore_rotate_size (tested at most every 5 seconds, on updates) the files move up one
 *    extent, those at kwstore_rotate_count or older than kwstore_expires seconds are deleted, and
 *    a new current file starts. Each file's companion <file>.idx.sourcedest.lex moves with it.
 *  - LevelDB <spool>/leveldb/kwstore: one record per key, no rotation; kwstore-1 is opened as well
 *    but not used.
 *
 * Threads: setbackend, init and shutdown at start-up and shutdown, refresh while connector threads
 * are paused; the rest from any thread. Tokyo Cabinet: the current file's lock guards its handle,
 * appends and rotation; the older files' lock guards the walk over extents 2 and up; a search
 * takes one after the other, a rotation both (current first). LevelDB: a read-modify-write of a
 * record holds a lock striped by key. */
#ifndef KYT_POLICY_KWSTORE_DB_H
#define KYT_POLICY_KWSTORE_DB_H

#include <stdint.h>
#include <time.h>

#include <kyt/pbuf.h>
#include <kyt/vbuftype.h>
#include "message/backend.h"
#include "policy/kwstore.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dynconf3_s;

/* Settings. kwstore_rotate_size (bytes, initially 512 MiB) and kwstore_rotate_count (initially 5)
 * come from KWSTORE_ROTATE_SIZE at every refresh; kwstore_expires (seconds, KWSTORE_EXPIRES,
 * default 259200) and kwstore_maxentries (KWSTORE_MAXENTRIES, default -1: no maximum) are set by
 * the keyword-store policy. Written while no add runs. */
extern int64_t kwstore_rotate_size;
extern int kwstore_rotate_count;
extern int kwstore_expires;
extern int kwstore_maxentries;

/* BACKEND_TC (3) or BACKEND_LEVELDB (4) fill the hooks; any other number empties all but
 * get_entries and update_record. */
void kwstore_db_setbackend(backend_t backend);
/* 0, or -1. Ends the process (exit status 1, CRITICAL line) when the current Tokyo Cabinet file
 * cannot be opened even without extra mapped memory, nor be moved aside for a new one. */
int kwstore_db_init(void);
void kwstore_db_shutdown(void);
/* Reads KWSTORE_ROTATE_SIZE from `configuration` (NULL: the active one). */
void kwstore_db_refresh(struct dynconf3_s *configuration);
/* Stores the entry of a sent message under the key of (source, destination, usesource): appended
 * when it has no next-hop id (kw_out), else it replaces the entry whose kw is `keyword`. 0, or -1
 * (a failed write, or an entry appended to a key that already holds kwstore_maxentries). */
int kwstore_db_add(const kwentry_t *entry, const char *source, const char *destination,
                   const char *keyword, int usesource);
/* The entries whose kw is `keyword` (NULL: all) under the key, in a list the caller owns
 * (pbuf_free), or NULL. */
pbuf_t *kwstore_db_get(const char *source, const char *destination, const char *keyword,
                       int usesource);
/* Does nothing in either back-end. */
void kwstore_db_remove(const char *source, const char *destination, const char *keyword,
                       int usesource);
/* The decoded entries of one record of the store `handle` (the handle kwstore_process_record is
 * given), or NULL. */
pbuf_t *kwstore_db_get_entries(void *handle, const vbuf_t *key);
/* Writes the record of `key` in `handle`, deleting it for an empty buffer. 0, or -1. */
int kwstore_db_update_record(void *handle, const vbuf_t *key, const vbuf_t *record);
/* A hook no back-end fills. */
void kwstore_db_expire(void);

/* Tokyo Cabinet back-end. */
int kwstore_tc_init(void);
void kwstore_tc_shutdown(void);
void kwstore_tc_refresh(struct dynconf3_s *configuration);
int kwstore_tc_add(const kwentry_t *entry, const char *source, const char *destination,
                   const char *keyword, int usesource);
pbuf_t *kwstore_tc_get(const char *source, const char *destination, const char *keyword,
                       int usesource);
void kwstore_tc_remove(const char *source, const char *destination, const char *keyword,
                       int usesource);
pbuf_t *kwstore_tc_get_entries(void *handle, const vbuf_t *key);
int kwstore_tc_update_record(void *handle, const vbuf_t *key, const vbuf_t *record);
/* Opens the current file kwstore-1: ten attempts with less extra mapped memory each, which leave a
 * file that does not open in place, then one without, which moves it aside (<file>.broken), and
 * a last one that starts a new file. REQUIRES: the current file's lock held, or start-up. */
void kwstore_init_table(void);
/* Appends the packed entry to the record of `key` in the current file. 0, or -1. Takes the
 * current file's lock. */
int kwstore_add_record(const vbuf_t *key, const kwentry_t *entry);
/* Applies the operation to the record of `key` in the current file, then in the older files until
 * one holds `keyword`. 1 when found, else 0. Takes the current file's lock, then (alone) the older
 * files' lock. */
int kwstore_process_all(int operation, const vbuf_t *key, const char *keyword,
                        const kwentry_t *entry, pbuf_t **found);
/* Rotates when the current file has reached kwstore_rotate_size; at most once per 5 seconds of
 * `now` (plain system clock). Takes the current file's lock, then the older files' lock. */
void kwstore_check_rotate(time_t now);
/* Moves every file one extent up (deleting those at the count or expired by `now`). REQUIRES:
 * both locks held and the current file closed. */
void kwstore_rotate_files(time_t now);

/* LevelDB back-end. */
int kwstore_leveldb_init(void);
void kwstore_leveldb_shutdown(void);
void kwstore_leveldb_refresh(struct dynconf3_s *configuration);
int kwstore_leveldb_add(const kwentry_t *entry, const char *source, const char *destination,
                        const char *keyword, int usesource);
pbuf_t *kwstore_leveldb_get(const char *source, const char *destination, const char *keyword,
                            int usesource);
void kwstore_leveldb_remove(const char *source, const char *destination, const char *keyword,
                            int usesource);
pbuf_t *kwstore_leveldb_get_entries(void *handle, const vbuf_t *key);
int kwstore_leveldb_update_record(void *handle, const vbuf_t *key, const vbuf_t *record);

#ifdef __cplusplus
}
#endif

#endif
