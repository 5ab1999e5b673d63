/* The legacy spool tree's start-up walk and daily clean-up, and the import of kyt.xml (the format
 * is described in message/persist.h). The walk, the clean-up and the import run on one thread
 * (start-up, the housekeeping loop, the import run mode). */
#ifndef KYT_SERVER_SPOOLTREE_H
#define KYT_SERVER_SPOOLTREE_H

#include <sys/stat.h>
#include <time.h>

#include <kyt/vbuftype.h>
#include "message/dirinfo.h"
#include "message/persist.h"

#ifdef __cplusplus
extern "C" {
#endif

struct satpool_s;

/* The kind of subtree being walked. */
typedef enum persist_file_e {
  PI_NONE = -1,
  PI_QE = 0,
  PI_DLR = 1,
  PI_SAT = 2,
  PI_KWSESSION = 3,
  PI_LEVELDB = 4
} persist_file_t;

typedef struct persistinfo_s persistinfo_t;
/* Called on entering a directory; its result is the directory's object. */
typedef void *(*persist_prefunc_t)(persistinfo_t *pi, const char *path);
/* Called for every entry of a directory (with the directory's object). */
typedef void (*persist_entryfunc_t)(persistinfo_t *pi, void *object);
/* Called for every regular file below the walk's root directory. */
typedef void (*persist_filefunc_t)(const char *path, const char *name, persistinfo_t *pi);
/* Called on leaving a directory, after its subdirectories. */
typedef void (*persist_postfunc_t)(const char *path, persistinfo_t *pi, void *object);

/* The state of one walk. */
struct persistinfo_s {
  persist_file_t filetype;   /* kind of the subtree being walked */
  int level;                 /* depth below the directory that set the kind (1 there) */
  int nentries;              /* queue entries loaded */
  time_t now;                /* wall clock at the start of the walk */
  time_t stalefileage;       /* the clean-up's age limit, seconds */
  struct satpool_s *satpool; /* pool of the SAT subtree, or NULL */
  dirinfo_t *dirinfo;        /* record of the current directory, or NULL */
  struct stat stbuf;         /* the last lstat */
  persist_prefunc_t prefunc;
  persist_entryfunc_t entryfunc;
  persist_filefunc_t filefunc;
  persist_postfunc_t postfunc;
  vbuf_t name;    /* the walk's root path */
  dev_t dev;      /* the spool's file system (0: unknown): the walk never leaves it */
  void *private_; /* the walk's own data */
};

/* Walks the directory at `path` (depth 0 at the root): prefunc, entryfunc per entry, filefunc per
 * regular file below the root, the subdirectories (a "kwsession" first, "leveldb" never, no
 * symbolic link, none on another file system), then postfunc. A directory that cannot be opened
 * is skipped (DEBUG2, unless it does not exist). Callbacks may be NULL. */
void persist_recurse2(const char *path, persistinfo_t *pi, int depth);

/* Walks the spool tree once and loads every file found: queue-entry files through
 * queues_loadfile, delivery reports (dlr_load), SAT sessions (satentry_load) and keyword sessions
 * (kwsession_load); "body-" files are counted and skipped. After the stores were loaded. */
void persist_load(void);
/* Removes old spool files and empty directories of qe, dlr, dlr_in, trans and sat; acts at most
 * once every 86,400 seconds (the first call always) and never with persistfiles off. */
void persist_cleanup(void);
/* Forgets the time of the last clean-up (tests, and a new start). */
void persist_cleanup_reset(void);

/* Imports "kyt.xml" of the current directory (persist_importxml) or of `path`: every record is
 * stored (persistfiles is switched on). The whole document is checked before anything is
 * imported: a file that does not parse imports nothing (ERROR with the parser's message). 0; -1
 * for a file that cannot be read or does not parse, or an import stopped by a record (a SAT
 * record of an unknown pool, a keyword-session option without key or value: the records before
 * it stay stored). The queue-entry store must be open (persist_importxml opens it). */
int persist_importxml(void);
int persist_importxml_file(const char *path);
/* The same for a document in memory (a fuzzing entry point): nothing is opened. */
int persist_importxml_memory(const char *bytes, int len);

#ifdef __cplusplus
}
#endif

#endif
