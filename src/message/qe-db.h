/* The queue-entry store: queued messages survive a restart because every entry that enters a
 * connector queue is written to it and removed when it leaves; at start-up the store is read back
 * into the queues.
 *
 * One hook per operation, called through one dispatcher per operation that does nothing (0, or no
 * entry) when its hook is empty. Until qe_db_setbackend runs the hooks hold the Tokyo Cabinet
 * functions. Back-ends: Tokyo Cabinet (<spool>/qe.hdb), LevelDB (<spool>/leveldb/qe, which loads,
 * drains and then deletes an old qe.hdb it finds), and the remote service.
 *
 * Record (both local back-ends): key = the entry's text id without NUL; value = the connector's
 * name, one NUL byte, then storage_pack_qe (a 4-byte word and the options), and, when the text id
 * is not the decimal form of the numeric id (UUID ids), the numeric id as an INT64 option ID
 * (1), which a load gives back to the entry. A value is usable when a NUL byte is followed by at
 * least 4 more bytes.
 *
 * Marks in QE.flags: QE_FLAG_STORED_TC (2) and QE_FLAG_STORED_LEVELDB (0x100) are set by a
 * successful save, QE_FLAG_STORED_SERVICE (0x400) by the service; QE_FLAG_NEVER_STORE (8) keeps
 * an entry out. Removal goes only to the stores the marks name.
 *
 * Threads: qe_db_setbackend, the init, load and shutdown calls belong to start-up and shutdown
 * (one thread, no connector thread running). Saves and removes are safe from any thread: each
 * Tokyo Cabinet file has one mutex around every access, LevelDB locks itself. The caller holds
 * whatever guards the entry it passes. */
#ifndef KYT_MESSAGE_QE_DB_H
#define KYT_MESSAGE_QE_DB_H

#include <stdio.h>
#include <time.h>

#include <kyt/qetype.h>
#include <kyt/vbuftype.h>
#include "message/backend.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct connectorchild_s;
struct qe_match_s;

/* Receives each entry rebuilt from a record, with the stored connector name (NUL-terminated,
 * possibly empty) and the load's argument; owns the entry afterwards. */
typedef int (*qe_load_one_t)(QE *qe, const char *connector, void *arg);
/* Receives n entries rebuilt from records, in store order, entries[i] with its stored connector
 * name names[i] (valid during the call); owns the entries afterwards. */
typedef int (*qe_load_batch_t)(QE *const *entries, const char *const *names, int n, void *arg);
/* Writes one packed record under the entry's id; sets the back-end's mark on success. */
typedef int (*qe_db_store_func_t)(struct connector_s *connector, QE *qe, const vbuf_t *record);

/* Fills the hooks for BACKEND_TC (3), BACKEND_LEVELDB (4) or BACKEND_SERVICE (5); any other
 * number changes nothing. */
void qe_db_setbackend(backend_t backend);

/* The connector core as the store reaches it: its table, registered with qe_db_set_connectors by
 * kytd_register_hooks (server/hooks.h) at start, before any store is loaded. Without one (or with
 * NULL) a record names no connector, an entry read back is freed, qe_db_save_all saves nothing and
 * the export prints no orphans. The table must outlive every use; registering is atomic, so the
 * same table may be registered again at any time. */
typedef struct qe_db_connectors_s {
  /* The name a record stores for the connector (NULL: none). */
  const char *(*name)(const struct connector_s *connector);
  /* Takes an entry read back into its connector's queue. */
  qe_load_one_t load_one;
  /* Saves every queued entry again: qe_db_save_all's result. */
  int (*save_all)(void);
  /* Calls func for every orphan under the orphans' lock, released afterwards when `unlock`. */
  void (*foreach_orphan)(void (*func)(QE *qe, void *arg), void *arg, int unlock);
  /* load_one for a run of entries at once (NULL: load_one entry by entry). */
  qe_load_batch_t load_batch;
} qe_db_connectors_t;
void qe_db_set_connectors(const qe_db_connectors_t *connectors);
/* The table registered last, or NULL. */
const qe_db_connectors_t *qe_db_connectors(void);

/* The remote service's operations (BACKEND_SERVICE), given by the service module when it selects
 * itself as the store; qe_db_setbackend(BACKEND_SERVICE) installs the last table given (none: every
 * operation does nothing, and the connector queues still leave the entries to the store). The table
 * must outlive every use. */
typedef struct qe_db_service_s {
  int (*save)(struct connector_s *connector, QE *qe, vbuf_t *buf);
  struct qe_s *(*next)(struct qe_match_s *match);
  int (*remove)(QE *qe);
  int (*queuesize)(struct connector_s *connector);
  void (*release)(QE *qe);
  /* Run by the housekeeping's store clean-up (qe_db_cleanup). */
  void (*cleanup)(void);
} qe_db_service_t;
void qe_db_set_service(const qe_db_service_t *ops);

/* Opens the store: 0, or -1 (the server does not start). */
int qe_db_init(void);
void qe_db_shutdown(void);
/* Stores the entry unless it carries QE_FLAG_NEVER_STORE (then 0 without a call). `connector`
 * (NULL: none, stored with an empty name) names the queue; `buf` (NULL: a local one) receives the
 * packed record. 0, or -1 with an ERROR line (also for an entry without id). */
int qe_db_save(struct connector_s *connector, QE *qe, vbuf_t *buf);
/* qe_db_save for a caller whose next step can wait for the save: `then` (not NULL) gets
 * qe_db_save's result. Inside a gathering on this thread (kyt::store::Gathering) a LevelDB save
 * joins it and `then` runs when the gathering settles; otherwise the save is made here and `then`
 * runs before the return. Until `then` runs the entry is marked stored: a failed save's record
 * is then removed with the entry, which removes nothing. */
void qe_db_save_then(struct connector_s *connector, QE *qe, void (*then)(void *arg, int result),
                     void *arg);
/* 1 when a save made now (of an entry that is stored) joins a gathering: one is open on this
 * thread and the back-end is LevelDB. */
int qe_db_save_gathers(void);
/* For tests: the nth save from now (1: the next; 0 or less: none) fails as a store that refuses a
 * write does (ERROR line, -1, the entry's records and marks as they were). Saves of entries that
 * are never stored do not count. Any thread. */
void qe_db_fail_save(int nth);
/* Removes a stored entry from the stores its marks name (the marks stay); 0 without a mark. */
int qe_db_remove(QE *qe);
/* Reads every stored entry into the connector queues (the registered load_one): the hook's
 * result. */
int qe_db_loadall(void);
/* Writes every stored entry, then every orphan, as kyt.xml `qe` records. Only reads the store: a
 * record that does not decode is logged and left where it is. */
void qe_export(FILE *stream);
/* 1 when the connector queues hold the entries themselves (every local back-end), 0 with the
 * remote service. */
int qe_db_queue_internally(void);
/* Gives an entry without id a new one (xgetseqno): 0 when it has one, else the generator's
 * result. */
int qe_db_getid(QE *qe);
/* Saves every entry of every connector queue (and those waiting for a route) again through the
 * registered save_all (0 without one). */
int qe_db_save_all(void);

/* The remote service's operations; nothing (0, no entry) with the local back-ends. */
struct qe_s *qe_db_next(struct qe_match_s *match);
void qe_db_release(QE *qe);
int qe_db_queuesize(struct connector_s *connector);
/* The housekeeping's store clean-up: the remote service retries the removes it did not take. */
void qe_db_cleanup(void);
/* Hooks that no back-end fills: they do nothing and give 0 or no entry. */
int qe_db_queuesize_cc(struct connectorchild_s *instance);
int qe_db_collect(struct qe_match_s *match);
QE *qe_db_extractid(const char *id, struct connector_s **connector);
QE *qe_db_find(const char *id);
int qe_db_move(QE *qe, struct connector_s *connector);
int qe_db_expire(struct connector_s *connector, time_t now);
int qe_db_reroute(struct connector_s *connector);

/* Shared by the local back-ends. */

/* Packs the connector's name, a NUL and the entry into `buf` (emptied first) and hands it to
 * `store`. -1 without writing for an entry without id. */
int qe_db_pack_and_store(struct connector_s *connector, QE *qe, vbuf_t *buf,
                         qe_db_store_func_t store);
/* Rebuilds the entry of one record (created at `now`, system clock), gives it the key as its id,
 * adds `marks` to its flags and hands it to `load`. 0, or -1 for a value that holds no usable
 * record (nothing is handed on). */
int qe_db_add_from_data(const char *key, int keylen, const char *value, int valuelen, time_t now,
                        qe_load_one_t load, void *arg, int marks);
/* The entry of a stored value, created at `now`, without id, or NULL; `connector` (may be NULL)
 * receives the stored name. */
QE *qe_db_unpack_qe(const char *value, int len, time_t now, vbuf_t *connector);

/* Reading a whole store back (the back-ends' loads and exports): records are handed to
 * qe_db_load_add in store order, rebuilt on several threads at once (as many as the process may
 * run on, at most QE_DB_LOAD_THREADS) and handed on, in store order again, on the thread that
 * calls qe_db_load_add and qe_db_load_finish: as qe_db_add_from_data would, to the registered
 * load_batch in runs when `load` is the registered load_one and a load_batch is registered,
 * else to `load` one by one. A load that fits in one run of QE_DB_LOAD_RUN records is rebuilt on
 * the calling thread alone. Start-up and export only; one load at a time per caller. */
#define QE_DB_LOAD_THREADS 8
#define QE_DB_LOAD_RUN 1024
typedef struct qe_db_load_s qe_db_load_t;
qe_db_load_t *qe_db_load_begin(qe_load_one_t load, void *arg, int marks);
/* Copies the record; may hand on records given earlier. */
void qe_db_load_add(qe_db_load_t *l, const char *key, int keylen, const char *value, int valuelen);
/* Hands on every record not yet handed on, ends the threads and frees `l`: the number of records
 * that held no entry. */
int qe_db_load_finish(qe_db_load_t *l);

/* Tokyo Cabinet back-end. qe_tc_init2 flags: TC_INIT_EXISTING (a missing file gives 0 and no
 * store). */
int qe_tc_init2(int flags);
int qe_tc_init(void);
void qe_tc_shutdown(void);
int qe_tc_save(struct connector_s *connector, QE *qe, vbuf_t *buf);
int qe_tc_store_qe(struct connector_s *connector, QE *qe, const vbuf_t *record);
int qe_tc_remove(QE *qe);
/* Closes and deletes qe.hdb when it holds no record. */
void qe_tc_remove_if_empty(void);
int qe_tc_loadall(void);
/* Walks every record; when any did not decode, starts the file afresh and saves every queued entry
 * (qe_db_save_all) and every orphan again; the last failure of those saves is the result. */
int qe_tc_loadall_with(qe_load_one_t load, void *arg);
/* Prints every record of qe.hdb, then every orphan; changes nothing. */
void qe_tc_export(FILE *stream);
/* Load function of the export: prints the entry (queue_printxml) to `arg` (a FILE) and frees it. */
int qe_tc_export_one(QE *qe, const char *connector, void *arg);

/* LevelDB back-end. */
int qe_leveldb_init(void);
void qe_leveldb_shutdown(void);
int qe_leveldb_save(struct connector_s *connector, QE *qe, vbuf_t *buf);
int qe_leveldb_store_qe(struct connector_s *connector, QE *qe, const vbuf_t *record);
int qe_leveldb_remove(QE *qe);
int qe_leveldb_loadall(void);
/* Loads the old qe.hdb first; records that do not decode are skipped and kept. 0. */
int qe_leveldb_loadall_with(qe_load_one_t load, void *arg);
void qe_leveldb_export(FILE *stream);

#ifdef __cplusplus
}
#endif

#endif
