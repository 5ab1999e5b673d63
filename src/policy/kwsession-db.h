/* The keyword-session store: sessions (kwsession_t) that keep a sender and a recipient on one
 * route survive a restart.
 *
 * One hook and one dispatcher per operation; the Tokyo Cabinet functions until
 * kwsession_db_setbackend runs. add, find, update, release and expire go to the in-memory session
 * list whatever the back-end. Record: key = the session's 16-byte `uuid` (made at its first save);
 * value = storage_pack_kwsession. Back-ends: Tokyo Cabinet <spool>/kwsession.hdb, LevelDB
 * <spool>/leveldb/kwsession (which loads, drains and then deletes an old kwsession.hdb).
 *
 * Marks in kwsession_t.flags: KWSESSION_FLAG_FILE (1) a legacy spool file, KWSESSION_FLAG_TC (2),
 * KWSESSION_FLAG_LEVELDB (4); removal goes only where the marks say.
 *
 * Threads: setbackend, init, loadall and shutdown at start-up and shutdown; save and remove from
 * any thread, under the session list's lock for the session they are given. */
#ifndef KYT_POLICY_KWSESSION_DB_H
#define KYT_POLICY_KWSESSION_DB_H

#include <time.h>

#include "message/backend.h"
#include "policy/kwsession.h"
#include "policy/routelisttype.h"

#ifdef __cplusplus
extern "C" {
#endif

/* BACKEND_TC (3) or BACKEND_LEVELDB (4); other numbers change nothing. */
void kwsession_db_setbackend(backend_t backend);
int kwsession_db_init(void);
int kwsession_db_shutdown(void);
/* Reads every stored session into the in-memory list (kwsessions_add_entry): 0, or the store's
 * error. */
int kwsession_db_loadall(void);
/* 0, or -1 with an ERROR line (the session keeps its marks). */
int kwsession_db_save(kwsession_t *session);
/* Deletes the legacy file (mark 1) and the stored record (marks 2, 4). */
int kwsession_db_remove(kwsession_t *session);
/* Decodes a stored session, takes the key as its uuid, adds `marks` and hands it to the in-memory
 * list. 0, or -1 for a value that does not decode (nothing handed on). */
int kwsession_db_add_from_data(const char *key, int keylen, const char *value, int valuelen,
                               int marks);
/* A hook no back-end fills. */
void kwsession_db_cleanup(void);
/* Deletes a session's legacy spool file (dirinfo_unlink) and clears mark 1. */
void kwsession_file_remove(kwsession_t *session);

/* Tokyo Cabinet back-end (flags: TC_INIT_EXISTING). */
int kwsession_tc_init2(int flags);
int kwsession_tc_init(void);
int kwsession_tc_shutdown(void);
int kwsession_tc_save(kwsession_t *session);
int kwsession_tc_remove(kwsession_t *session);
/* Closes and deletes kwsession.hdb when it holds no record. */
void kwsession_tc_remove_if_empty(void);
/* When a record does not decode, starts the file afresh and saves every session again
 * (kwsessions_save_all): the recreation's error, or that result; else 0. */
int kwsession_tc_loadall(void);

/* LevelDB back-end. */
int kwsession_leveldb_init(void);
int kwsession_leveldb_shutdown(void);
int kwsession_leveldb_save(kwsession_t *session);
int kwsession_leveldb_remove(kwsession_t *session);
int kwsession_leveldb_loadall(void);

#ifdef __cplusplus
}
#endif

#endif
