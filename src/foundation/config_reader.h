/* config_reader_t: the line reader of every line-oriented file (the configuration, routing and
 * user lists, retry schemes, mappings, access lists). A relative name is taken under the
 * installation directory; text from the first "#" on is cut (unless the reader keeps it), trailing
 * white space is removed, empty lines are skipped; leading white space is never removed. A line
 * callback's non-zero result stops reading and is reported with the file and row, on standard
 * error and at WARNING, with the callback's reason when it gave one (config_reader_reason). List
 * files hold passwords, so the report shows the line's key (its first
 * field, up to a blank, "=", ":", "," or ";") and "..." for the rest, unless the reader marks its
 * lines safe to show (CONFIG_READER_LINES_SAFE) or masks them itself (mask_line). Files are opened
 * close-on-exec. */
#ifndef KYT_FOUNDATION_CONFIG_READER_H
#define KYT_FOUNDATION_CONFIG_READER_H

#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Flag bits. */
#define CONFIG_READER_KEEP_COMMENTS 0x1 /* pass text after "#" on to the callback */
#define CONFIG_READER_MISSING_OK 0x2    /* a missing file is not an error */
#define CONFIG_READER_LINES_SAFE 0x4    /* the lines hold no secret: a failing one is shown whole */

/* Line callbacks: the caller's object and the trimmed line (and its row, counting every line read
 * from 1); non-zero stops reading. */
typedef int (*config_linereader_t)(void *obj, const vbuf_t *line);
typedef int (*config_linereader_with_row_t)(void *obj, const vbuf_t *line, int row);
/* Appends the form of a failing line that may be shown (secrets masked). */
typedef void (*config_line_masker_t)(const vbuf_t *line, vbuf_t *out);

typedef struct config_reader_s {
  int flags;
  config_linereader_t linereader; /* exactly one of the two callbacks is set */
  config_linereader_with_row_t linereader_with_row;
  config_line_masker_t mask_line; /* NULL: by the flags, the key or the whole line */
} config_reader_t;

void config_reader_init(config_reader_t *r, config_linereader_t cb, int flags);
void config_reader_init_with_row(config_reader_t *r, config_linereader_with_row_t cb, int flags);
/* 0 on success, the callback's non-zero result, or -1 for a missing file; a missing reader or
 * name gives 0. */
int config_reader_read(const config_reader_t *r, const char *filename, void *obj);
int config_read(const char *filename, void *obj, config_linereader_t cb);
int config_read_with_row(const char *filename, void *obj, config_linereader_with_row_t cb);
/* Appends the key of a line as a failing line is shown without a masker: the first field, then
 * "..." when more followed. */
void config_reader_append_key(const vbuf_t *line, vbuf_t *out);
/* Why a line callback refuses its line (a printf format; no secret values in it): said beside the
 * failure's report on standard error, and kept for config_reader_last_failure. The calling
 * thread's; a reason not followed by a failure is dropped at the next line. */
void config_reader_reason(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* The calling thread's last refused line as an operator reads it: "<file> line <row>, key
 * `<key>': <reason>" (without ": <reason>" when the callback gave none); "" when none since
 * config_reader_clear_failure. Valid until the thread's next read. */
const char *config_reader_last_failure(void);
void config_reader_clear_failure(void);

#ifdef __cplusplus
}
#endif

#endif
