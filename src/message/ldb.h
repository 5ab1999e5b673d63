/* LevelDB databases of the stores: one directory per store under <spool>/leveldb (`spooldir`,
 * server/kytd.h; with no spool directory set the bare name is the path), opened with
 * create-if-missing as the caller asks and an optional comparator, every other option at
 * LevelDB's defaults but the environment (below). Reads use LevelDB's default read options; writes
 * are not synchronous (but for ldb_update_record_synced); checksums are not forced.
 *
 * Every database runs its flushes and compactions on a small pool of threads of our own, shared
 * by all of them, where LevelDB would run every database's in turn on the one background thread
 * of its default environment. The library schedules one such job per database at a time, so each
 * database's work stays in order while the work of several runs side by side.
 *
 * Opening and closing belong to start-up, refresh and shutdown (one thread at a time); reads,
 * writes and walks of an open handle are safe from any thread. */
#ifndef KYT_MESSAGE_LDB_H
#define KYT_MESSAGE_LDB_H

#include <stdbool.h>
#include <stddef.h>
#include <time.h>

#include <string>

#include <kyt/vbuftype.h>

namespace leveldb {
class Comparator;
class DB;
class WriteBatch;
}  // namespace leveldb

/* A database's handle: the library's own, for the stores that walk it themselves. */
typedef leveldb::DB ldb_t;

/* Empties `path` and builds <spool>/leveldb/<name> into it, creating <spool>/leveldb (mode
 * 0770) when it does not exist. */
void ldb_build_path(vbuf_t *path, const char *name);
/* Opens the database of `name`, or NULL. Without `create` a database that does not exist gives
 * NULL and no message. A database that LevelDB cannot open, or whose table files differ from what
 * its manifest records (damage LevelDB itself finds only when the records are read), is logged at
 * ERROR with the library's text and left as it is. `cmp` (NULL: byte order) must be the one the
 * database was written with. */
ldb_t *ldb_open2(const char *name, const leveldb::Comparator *cmp, bool create);
/* ldb_open2 without a comparator, creating the database when missing. */
ldb_t *ldb_open(const char *name);
/* Closes a database once its background job in progress, if any, has ended; NULL is ignored. */
void ldb_close(ldb_t *db);

/* Reads the record of `key` into `out`, which is emptied first; a negative `keylen` means `key`
 * is a NUL-terminated text. 0 when found and when absent (then `out` stays empty); -1 on a read
 * error (ERROR line). A NULL handle or key gives 0 and leaves `out` alone. */
int ldb_read_vbuf2(ldb_t *db, const char *key, int keylen, vbuf_t *out);
int ldb_read_vbuf(ldb_t *db, const vbuf_t *key, vbuf_t *out);
/* Writes the record, or deletes it when `len` is 0 or less (ldb_update_record2 and
 * ldb_update_record: an empty or NULL buffer). A negative `keylen` means a NUL-terminated key.
 * 0, or -1 on failure (ERROR line); a NULL handle gives 0. */
int ldb_update_record3(ldb_t *db, const char *key, int keylen, const void *data, int len);
/* ldb_update_record3 whose write is on the disk (LevelDB's log synced) before it returns: for a
 * record that must survive an operating-system crash, at the cost of one sync per call. */
int ldb_update_record_synced(ldb_t *db, const char *key, int keylen, const void *data, int len);
int ldb_update_record2(ldb_t *db, const char *key, int keylen, const vbuf_t *data);
int ldb_update_record(ldb_t *db, const vbuf_t *key, const vbuf_t *data);

/* One record of ldb_write_records: written, or deleted when `len` is 0 or less. */
typedef struct {
  const char *key;
  int keylen;
  const void *data;
  int len;
} ldb_record_t;
/* Writes (or deletes) `n` records as one batch: all of them or none reach the database, with one
 * append to its log instead of one per record. 0, or -1 on failure (ERROR line); a NULL handle or
 * n <= 0 gives 0. */
int ldb_write_records(ldb_t *db, const ldb_record_t *records, int n);
/* Whether every one of the `n` records has a key (a batch is built only of such). */
bool ldb_records_have_keys(const ldb_record_t *records, int n);
/* Adds the records to a batch the caller builds, as ldb_write_records writes them: true when all
 * of them were deletes. REQUIRES: ldb_records_have_keys. */
bool ldb_batch_add(leveldb::WriteBatch *batch, const ldb_record_t *records, int n);

/* Writes a batch the caller built: 0, or -1 with the library's text in *why (no log line). A NULL
 * handle gives 0. */
int ldb_write_batch(ldb_t *db, leveldb::WriteBatch *batch, std::string *why);

/* Called per record in key order with the plain system clock's seconds, read once before the
 * walk; false stops the walk. The key and value are valid only during the call. */
typedef bool (*ldb_foreach_t)(const char *key, size_t keylen, const char *value, size_t valuelen,
                              time_t now, void *arg);
/* Visits every record and returns how many were visited, the one whose callback stopped the walk
 * included; a NULL callback only counts. -1 when LevelDB reports an error during the walk (ERROR
 * line): records after the damage were not seen. A NULL handle gives 0. */
int ldb_foreach(ldb_t *db, ldb_foreach_t callback, void *arg);

#endif
