/* The legacy spool tree: queue entries, delivery reports, SAT and keyword sessions lying as one
 * small file each three directory levels below a base directory of the spool directory:
 *
 *   <spool>/<base>/<dir1>/<dir2>/<dir3>/<basepart>-<id>.dat
 *
 * with the bases "qe", "dlr", "sat", "kwsession" and "trans" (and "dlr_in", only cleaned).
 * Directories made for the tree are named by their index as 3 zero-padded digits ("000" to
 * "255", mode 0700); one found on disk keeps its own name. A leaf holds at most
 * DIRINFO_MAXCOUNT files.
 *
 * dirinfo_t is one directory of the tree with the number of files counted in it. The six roots
 * are made by dirinfo_init and freed by dirinfo_clear (start-up and final clean-up, one thread);
 * records below them are made on demand and live until dirinfo_clear. A record's children and
 * count are guarded by its `lock`: any thread may count files in and out (dirinfo_addchild,
 * dirinfo_unlink) and look children up. Every function accepts NULL records. */
#ifndef KYT_MESSAGE_DIRINFO_H
#define KYT_MESSAGE_DIRINFO_H

#include <stdbool.h>

#include <kyt/pbuf.h>
#include <kyt/vbuftype.h>
#include "foundation/mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum dirinfobase_e {
  DIRINFO_BASE_QE = 0,
  DIRINFO_BASE_DLR = 1,
  DIRINFO_BASE_SAT = 2,
  DIRINFO_BASE_KWSESSION = 3,
  DIRINFO_BASE_TRANSACTION = 4
} dirinfobase_t;

/* Files a leaf directory takes (dirinfo_maxcount); also the number of numbered slots per level. */
#define DIRINFO_MAXCOUNT 256

typedef struct dirinfo_s {
  int count;                /* files counted here; REQUIRES: lock held */
  int index;                /* number within the parent: 0 to 255, or -1 for a named directory */
  char *name;               /* own name when found on disk, owned; NULL for a numbered one */
  mutex_t *lock;            /* guards count, children and named */
  struct dirinfo_s *parent; /* not owned; NULL for a root */
  pbuf_t *children;         /* slot i: the child of index i (owned); NULL until the first */
  pbuf_t *named; /* children whose names are no index 0 to 255 (owned); NULL until the first */
} dirinfo_t;

/* The six roots: one per base type and one for "dlr_in". A second call does nothing. */
void dirinfo_init(void);
/* Frees every record. No other thread may hold a record. */
void dirinfo_clear(void);
/* The root of a base type, or NULL (other values, or before dirinfo_init). */
dirinfo_t *dirinfo_find(int base);
/* The directory name of a base type ("qe", "dlr", "sat", "kwsession", "trans"), or NULL. */
const char *dirinfo_basename(int base);
/* The record's parent, or NULL (also for NULL). */
dirinfo_t *dirinfo_get_parent(dirinfo_t *record);

/* The child record of a directory found on disk, made when missing. A name that is a decimal
 * number 0 to 255 names slot n; any other name (a negative or larger number included) is a named
 * child, found by its name. NULL for a NULL record or name. Takes the record's lock. */
dirinfo_t *dirinfo_getchild(dirinfo_t *record, const char *name);
/* Counts one more file in the record. Takes its lock. */
void dirinfo_addchild(dirinfo_t *record);
/* Deletes the file or empty directory at `path` (ovk_unlink, never following a symbolic link)
 * and, when it was deleted, counts one fewer file in `record` (never below 0; NULL: no count).
 * Nothing without a path; a path that does not exist or cannot be deleted leaves the count. */
void dirinfo_unlink(dirinfo_t *record, const char *path);

/* Where a new file of the base type goes: the first leaf (depth-first over the slots 0 to 255 of
 * each level) holding fewer than DIRINFO_MAXCOUNT files. `out` is emptied and receives
 * <spooldir>/<base>/<d1>/<d2>/<d3>/<basepart>-<id>.dat, the id being `idtext` when given, else
 * `id` as 8 zero-padded digits. With `create` missing directories are made (mode 0700) and a
 * file of that name that does not exist yet is counted in the leaf; without it a missing
 * directory gives NULL. Returns the leaf, or NULL (unknown type, a directory that is missing or
 * cannot be made). */
dirinfo_t *dirinfo_getfilename2(const char *spooldir, int base, const char *basepart, int id,
                                const char *idtext, vbuf_t *out, bool create);

#ifdef __cplusplus
}
#endif

#endif
