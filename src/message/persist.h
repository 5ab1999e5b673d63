/* The legacy spool tree's start-up walk and daily clean-up, the key-and-value line readers of the
 * legacy file loaders, and kyt.xml: the element writers of the exporters and the importer.
 *
 * kyt.xml: root element `kyt`, whose children are records: `qe`, then `dlr`, `sat` and
 * `keywordsession`. No XML declaration; the root and every record start a line of their own and
 * every field is one line: a blank, the element, its text and the end tag. A zero number or an
 * empty text is not written. Texts are escaped (&quot; &amp; &apos; &lt; &gt;, bytes 128 to 255
 * as character references), or, with the attribute encoding='hex', upper-case hexadecimal, two
 * digits per byte. Numbers are decimal.
 *
 * XML has no form, not even a character reference, for the control bytes other than TAB, LF and
 * CR. A text holding one is written in hexadecimal where the importer reads hexadecimal
 * (persist_appendxml_vbuf_hex, persist_appendxml_vbuf_hexok); the other writers leave such bytes
 * out with a WARNING naming the element.
 *
 * The walk, the clean-up and the import run on one thread (start-up, the housekeeping loop, the
 * import run mode); the writers keep no state and are safe from any thread. */
#ifndef KYT_MESSAGE_PERSIST_H
#define KYT_MESSAGE_PERSIST_H

#include <sys/stat.h>
#include <time.h>

#include <kyt/vbuftype.h>
#include "message/dirinfo.h"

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

/* Legacy line readers: 1 when `line` holds `key` and a value, else 0 (the output untouched).
 * persist_parsestring: the line begins with the key and ": "; the value is the rest of the line
 * (`out` emptied first). persist_parseint, persist_parsetime: the line begins with the key and
 * ":"; the number (decimal, "0x" hexadecimal, leading 0 octal) starts two characters after the
 * key and must begin with a digit. */
int persist_parsestring(const char *line, const char *key, vbuf_t *out);
int persist_parseint(const char *line, const char *key, int *out);
int persist_parsetime(const char *line, const char *key, time_t *out);

/* Element writers: each appends one field line to `buf`, or nothing for a zero number, a NULL or
 * empty text. */
void persist_appendxml_int(vbuf_t *buf, const char *name, int value);
void persist_appendxml_time(vbuf_t *buf, const char *name, time_t value);
/* Escaped; control bytes XML cannot carry are left out (WARNING naming the element). */
void persist_appendxml_string(vbuf_t *buf, const char *name, const char *text);
void persist_appendxml_vbuf(vbuf_t *buf, const char *name, const vbuf_t *text);
/* Hexadecimal with encoding='hex'. */
void persist_appendxml_vbuf_hex(vbuf_t *buf, const char *name, const vbuf_t *bytes);
/* Escaped, or hexadecimal with encoding='hex' when the text holds a byte XML cannot carry: for
 * fields the importer also reads in hexadecimal. */
void persist_appendxml_vbuf_hexok(vbuf_t *buf, const char *name, const vbuf_t *text);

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
