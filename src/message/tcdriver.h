/* Tokyo Cabinet files of the stores, and map_t, the integer-keyed map that configuration code
 * fills from small map files.
 *
 * Store files live directly in the spool directory (`spooldir`, server/kytd.h): hash databases as
 * <spool>/<name>.hdb, B+ trees as <spool>/<name>.bdb; with no spool directory set the bare name is
 * the path. Every file is opened with Tokyo Cabinet's own mutual exclusion, 1,048,576 buckets, a
 * 64-bit bucket array, no compression and automatic defragmentation in steps of 256. A file that
 * exists but cannot be opened is moved aside to <path>.broken (replacing an earlier one of that
 * name) so that the next open starts afresh and the damaged file stays for inspection; nothing
 * here ever deletes a file that holds records.
 *
 * Handles belong to the store that opened them; each store keeps one mutex of its own for the
 * handle, from its open to its shutdown, and tests and uses the handle only under it.
 *
 * map_t has no lock: it is filled while a configuration is built and only read afterwards. */
#ifndef KYT_MESSAGE_TCDRIVER_H
#define KYT_MESSAGE_TCDRIVER_H

#include <kyt/vbuftype.h>
#include <stdint.h>
#include <tcbdb.h>
#include <tchdb.h>
#include <tcutil.h>

#include "foundation/mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Tuning of every store file. */
#define TC_BUCKETS 1048576 /* bucket number of hash and B+ tree files */
#define TC_DFUNIT 256      /* automatic defragmentation unit */

/* Flag bits of tc_init2 and tc_init_b. */
#define TC_INIT_EXISTING 0x1    /* open an existing file only: a missing one is no error */
#define TC_INIT_KEEP_BROKEN 0x2 /* tc_init2 only: leave a file that fails to open in place */

/* Empties `path` and builds <spool>/<name>.hdb (tc_getdbpath) or <spool>/<name>.bdb
 * (tc_getdbpath_b) into it. */
void tc_getdbpath(const char *name, vbuf_t *path);
void tc_getdbpath_b(const char *name, vbuf_t *path);

/* Opens or creates the tuned hash file of `name`; *hdb is set to NULL first and receives the
 * handle on success. `xmsiz` > 0 sets the extra mapped memory (bytes); <= 0 leaves the library's
 * default. With TC_INIT_EXISTING a missing file gives 0 and no handle. A file that fails to open is
 * moved aside (unless TC_INIT_KEEP_BROKEN) and the result is -1. Logs at DEBUG and ERROR. */
int tc_init2(const char *name, TCHDB **hdb, int64_t xmsiz, int flags);
/* tc_init2 with flags 0. */
int tc_init(const char *name, TCHDB **hdb, int64_t xmsiz);
/* The same for the B+ tree file of `name`, with `cmp` (NULL: the library's byte order) installed
 * before the open; the library keeps no comparator in the file, so every open of a tree must
 * pass the one it was written with. A file that fails to open is always moved aside. */
int tc_init_b(const char *name, TCBDB **bdb, int64_t xmsiz, TCCMP cmp, int flags);
/* Opens an existing hash file for writing, untuned and without mutual exclusion (single-threaded
 * tools and migrations). -1 with an ERROR when it cannot; the file is never moved. */
int tc_open(const char *name, TCHDB **hdb);
/* Close and free a handle; NULL is ignored. */
void tc_close(TCHDB *hdb);
void tc_close_b(TCBDB *bdb);
/* Deletes <spool>/<name>.hdb (DEBUG line). 0, or -1 when it could not be removed (a missing file
 * counts as removed). */
int tc_remove(const char *name);
/* Renames the file at `path` to <path>.broken, replacing an earlier one (WARNING line). 0, or -1
 * when the file exists and cannot be moved (ERROR line); a missing file is no error. */
int tc_move(const vbuf_t *path);
/* Starts the hash file of `name` afresh after its store found damaged or expired records: closes
 * *hdb, moves the old file to <path>.broken (ERROR line naming it) and opens a new one with
 * tc_init. The caller then writes back what it holds. Returns tc_init's result. */
int tc_recreate(const char *name, TCHDB **hdb);
/* When *hdb is open and holds no record, closes it, sets *hdb to NULL and deletes <name>.hdb
 * (<name>.bdb for the B+ tree variant); a database with records stays open. Takes `lock` (NULL:
 * none; the caller holds whatever guards the handle), which stays the store's until its shutdown.
 * Returns 1 when the file was closed and removed, else 0. */
int tc_close_and_remove_empty(TCHDB **hdb, mutex_t *lock, const char *name);
int tc_close_and_remove_empty_b(TCBDB **bdb, mutex_t *lock, const char *name);

/* Calls func(object, arg) for each entry of a Tokyo Cabinet map whose keys are texts and whose
 * values are object pointers, in insertion order. tcmap_foreach uses the map's own iterator, so
 * func may remove the entry it is called for (and no other); the caller holds the map's writer
 * lock. tcmap_foreach_ro leaves the iterator alone, so several read-only walks may run at once
 * under a reader lock; func must not change the map. A NULL map or function does nothing. */
typedef void (*tcmap_func_t)(void *object, void *arg);
void tcmap_foreach(TCMAP *map, tcmap_func_t func, void *arg);
void tcmap_foreach_ro(const TCMAP *map, tcmap_func_t func, void *arg);

/* map_t: an integer-keyed map. Keys are the 4 bytes of an int in host order; values by kind:
 * MAP_INT one int, MAP_INT_INT two ints, MAP_STRING text bytes without NUL, MAP_INT_STRING one int
 * followed by the text bytes (only the int when there is no text). A later value for a key
 * replaces the earlier one. */
typedef enum maptype_e {
  MAP_INT = 0,
  MAP_INT_INT = 1,
  MAP_STRING = 2,
  MAP_INT_STRING = 3
} maptype_t;

typedef struct map_s {
  maptype_t maptype;
  TCMAP *map; /* owned */
} map_t;

/* A new empty map of that kind; map_free frees it with its entries (NULL is ignored). */
map_t *map_create(maptype_t kind);
void map_free(map_t *map);
/* Each stores a value of the kind it names, whatever the map's kind; a NULL map does nothing. A
 * NULL text stores an empty text (map_add_string) or the int alone (map_add_int_string). */
void map_add(map_t *map, int key, int value);
void map_add2(map_t *map, int key, int value, int value2);
void map_add_string(map_t *map, int key, const char *text);
void map_add_int_string(map_t *map, int key, int value, const char *text);
/* The first int stored for the key, or `def` (also for a NULL map, a missing key or a text
 * map). */
int map_get(const map_t *map, int key, int def);
/* 1 when the key is present, filling whichever of the pointers are given (the second int is 0
 * unless the value holds two); else 0. */
int map_get_values(const map_t *map, int key, int *value, int *value2);
/* For a MAP_STRING map: appends the stored text to `out` and returns 1; else 0. */
int map_get_string(const map_t *map, int key, vbuf_t *out);
/* For a value of at least 4 bytes: empties `out`, appends the text after the int (nothing for a
 * bare int) and returns the int; else `def`, `out` untouched. */
int map_get_int_string(const map_t *map, int key, int def, vbuf_t *out);
/* Reads a map file (config_read: "#" comments, trailing white space removed, empty lines skipped,
 * a relative name under the installation directory), one entry per line by the map's kind:
 *   MAP_INT         "key value"
 *   MAP_INT_INT     "key value [value2]"    (value2 0 when missing)
 *   MAP_STRING      "key text..."           (the rest of the line)
 *   MAP_INT_STRING  "key value [text...]"   (empty text when missing)
 * 0; -1 for a missing file; -1 at the first line with too few fields, which stops reading (the
 * line reader reports it). Entries read before a rejected line stay in the map. */
int map_read(map_t *map, const char *filename);
/* The line callback of map_read (obj is the map_t). */
int map_reader(void *obj, const vbuf_t *line);

#ifdef __cplusplus
}
#endif

#endif
