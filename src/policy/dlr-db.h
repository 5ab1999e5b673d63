/* The delivery-report store: the wait records (dlr_t) of sent messages survive a restart.
 *
 * One hook and one dispatcher per operation; the Tokyo Cabinet functions until dlr_db_setbackend
 * runs. Record: key = the report's id text without NUL; value = storage_pack_dlr. Back-ends:
 * Tokyo Cabinet <spool>/dlr.hdb (rebuilt through <spool>/dlr-rebuild.hdb at every load, so that
 * it then holds exactly the reports admitted again; a file with a record that does not decode is
 * kept as dlr.hdb.broken), LevelDB <spool>/leveldb/dlr (which loads, drains and then deletes an
 * old dlr.hdb it finds). Log lines go to the DLR facility.
 *
 * Marks in dlr_t.flags: DLR_FLAG_STORED (0x200) set and DLR_FLAG_SAVE (0x800) cleared by a
 * successful dlr_db_save, and set on every loaded report; DLR_FLAG_STORED_TC (0x1000) and
 * DLR_FLAG_STORED_LEVELDB (0x2000) say which store holds it. A report that failed to save keeps
 * none of them.
 *
 * Threads: setbackend, init, loadall and shutdown at start-up and shutdown (one thread); save and
 * remove from any thread, the caller holding the report (busy). */
#ifndef KYT_POLICY_DLR_DB_H
#define KYT_POLICY_DLR_DB_H

#include "message/backend.h"
#include "policy/dlrtype.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connectorchild_s;

/* BACKEND_TC (3) or BACKEND_LEVELDB (4) fill the hooks; every number empties `cleanup`. */
void dlr_db_setbackend(backend_t backend);
/* 0, or -1 ("Can't open the DLR database."). */
int dlr_db_init(void);
void dlr_db_shutdown(void);
/* The hook's result; on 0 DLR_FLAG_STORED is set and DLR_FLAG_SAVE cleared. */
int dlr_db_save(dlr_t *dlr);
/* Removes a report carrying DLR_FLAG_STORED; 0 for any other. The LevelDB store does not wait
 * for another writer's batch to take the removal: a crash just after may leave the finished
 * record, to expire. */
int dlr_db_remove(dlr_t *dlr);
/* Loads every stored report into the in-memory tables (dlr_allow_load, dlr_cache_from_load).
 * With `readonly` the Tokyo Cabinet file is not rebuilt and refused LevelDB records stay. */
int dlr_db_loadall(int readonly);
/* The report whose next-hop id is `keyword` from the in-memory keyword map (both back-ends), or
 * NULL. */
dlr_t *dlr_db_extract(void *find, const char *keyword, int keywordlen);
/* Hooks no back-end fills: NULL, or nothing. */
dlr_t *dlr_db_extractbyid(const char *id);
void dlr_db_expire(void);
void dlr_db_delete(void *query);
void dlr_db_delete_for_user(struct connectorchild_s *instance, void *list);
void dlr_db_cleanup(void);
/* 1: the in-memory tables hold the reports (both back-ends). */
int dlr_db_queue_internally(void);

/* Tokyo Cabinet back-end (flags: TC_INIT_EXISTING). */
int dlr_tc_init2(int flags);
int dlr_tc_init(void);
void dlr_tc_shutdown(void);
int dlr_tc_save(dlr_t *dlr);
int dlr_tc_remove(dlr_t *dlr);
/* Closes and deletes dlr.hdb when it holds no record. */
void dlr_tc_remove_if_empty(void);
int dlr_tc_loadall(int readonly);

/* LevelDB back-end. */
int dlr_leveldb_init(void);
void dlr_leveldb_shutdown(void);
int dlr_leveldb_save(dlr_t *dlr);
int dlr_leveldb_remove(dlr_t *dlr);
int dlr_leveldb_loadall(int readonly);

#ifdef __cplusplus
}
#endif

#endif
