/* The status-info store: for each message id the last known DORV status, the start time and the
 * user (qeinfo_t, packed by storage_pack_qeinfo under the id text), so that a status query can be
 * answered after the message has gone. The route log is its only user.
 *
 * Back-ends, selected like every entity store (one hook and one dispatcher per operation, the
 * Tokyo Cabinet functions until qeinfo_db_setbackend runs):
 *  - Tokyo Cabinet: the B+ tree <spool>/qeinfo.bdb ordered by qeinfo_compare (the shorter key
 *    first), so its first record is the oldest message; trimmed inside one transaction.
 *  - LevelDB <spool>/leveldb/qeinfo: one record per id plus a chain in order of arrival: "first"
 *    holds the oldest id, "next-" and an id the id added after it, "last" the newest. An old
 *    qeinfo.bdb is read on demand, trimmed with the LevelDB store and deleted once empty.
 * A trim runs at most once per second of the time it is given.
 *
 * Threads: setbackend, init and shutdown at start-up and shutdown; the rest from any thread. The
 * B+ tree store does every read-modify-write under its one mutex. The LevelDB store keeps the
 * record of every id it changed since start in memory, sharded by id under a mutex per shard held
 * only to change or read a record, until a trim removes it: a status change changes that record
 * and marks it dirty, and returns without waiting for the store. A flusher thread writes the
 * latest record of every dirty id every few milliseconds (sooner when many are dirty) in one
 * write, so that the states of a message within that interval are written once; finds read memory
 * first and see every change at once. A kill -9 loses at most the last interval's changes. A
 * failed write is logged and its ids stay dirty for the next round (the next change or flush);
 * callers are not told. Shutdown, qeinfo_db_flush, qeinfo_leveldb_count and a trim that is due
 * write what is dirty first. The count mutex guards the count and the chain; it is taken by the
 * writer of a batch, which links new ids and does the trims in the order the batches are written,
 * before a shard's mutex and the B+ tree's mutex. */
#ifndef KYT_MESSAGE_QEINFO_DB_H
#define KYT_MESSAGE_QEINFO_DB_H

#include <stdint.h>
#include <time.h>

#include <kyt/qetype.h>
#include "message/backend.h"
#include "message/queuetype.h"

#ifdef __cplusplus
extern "C" {
#endif

/* BACKEND_TC (3) or BACKEND_LEVELDB (4); other numbers change nothing. */
void qeinfo_db_setbackend(backend_t backend);
/* 0, or -1 ("Can't open the qeinfo database."). */
int qeinfo_db_init(void);
void qeinfo_db_shutdown(void);
/* Records the entry's status, creating the record (start time and user from the entry) when the
 * id has none. */
void qeinfo_db_update(QE *qe, int status);
/* Changes the status of an existing record only. */
void qeinfo_db_set_status(const char *id, int status);
/* 1 with `qeinfo` filled (fields absent from the record keep their values) when the id has a
 * record, else 0. NULL id: 0. */
int qeinfo_db_find(const char *id, qeinfo_t *qeinfo);
/* Keeps at most `maximum` records, dropping the oldest; at most once per second of `now`. */
void qeinfo_db_trim(unsigned maximum, time_t now);
/* qeinfo_db_trim without waiting: a thread of the LevelDB store trims (finds and the count wait
 * for it); the B+ tree trims at once. */
void qeinfo_db_trim_later(unsigned maximum, time_t now);
/* Returns once every change made before the call was written (or its write failed and was
 * logged). Not from a linker of the store. */
void qeinfo_db_flush(void);

/* Tokyo Cabinet back-end (flags: TC_INIT_EXISTING). */
int qeinfo_tc_init2(int flags);
int qeinfo_tc_init(void);
void qeinfo_tc_shutdown(void);
void qeinfo_tc_update(QE *qe, int status);
void qeinfo_tc_set_status(const char *id, int status);
int qeinfo_tc_find(const char *id, qeinfo_t *qeinfo);
void qeinfo_tc_trim(unsigned maximum, time_t now);
/* Closes and deletes qeinfo.bdb when it holds no record. */
void qeinfo_tc_remove_if_empty(void);

/* LevelDB back-end. */
int qeinfo_leveldb_init(void);
void qeinfo_leveldb_shutdown(void);
void qeinfo_leveldb_update(QE *qe, int status);
void qeinfo_leveldb_set_status(const char *id, int status);
int qeinfo_leveldb_find(const char *id, qeinfo_t *qeinfo);
void qeinfo_leveldb_trim(unsigned maximum, time_t now);
void qeinfo_leveldb_trim_later(unsigned maximum, time_t now);
void qeinfo_leveldb_flush(void);
/* The number of status records in the LevelDB store, what is dirty written first. Takes the count
 * mutex. */
int qeinfo_leveldb_count(void);
/* The flusher's interval in milliseconds; 0 or less: the default (3). For tests, which hold
 * changes in memory until they flush. */
void qeinfo_leveldb_setinterval(int msecs);
/* The status records the flusher wrote since start (a record written twice counts twice). */
int64_t qeinfo_leveldb_written(void);

#ifdef __cplusplus
}
#endif

#endif
