/* Byte-sequence mappings (the MAPPING file of a connector): sequences of bytes replaced in
 * received texts (the IN block) and in texts to send (the OUT block).
 *
 * File format, read by the configuration line reader ("#" starts a comment, trailing white space
 * is cut, empty lines are skipped; a relative name is under the installation directory):
 *
 *   IN <
 *   41 5A            # A becomes Z
 *   41,42 "xy"       # AB becomes xy
 *   >
 *   OUT <
 *   "ab" ""          # ab is deleted
 *   >
 *
 * Outside a block only "IN <" and "OUT <" are allowed; inside, every line is the sequence to find
 * and its replacement (anything after the second word is ignored) until a line ">". A later block
 * of one kind replaces an earlier one. A value is a comma-separated list of bytes, each two
 * hexadecimal digits, or a text in double quotes (taken literally, and ending the value). Any
 * error discards the whole file.
 *
 * A mapping is built once (a configuration pass) and then only read: any number of threads may
 * apply it at the same time. */
#ifndef KYT_CONNECTOR_MAPPING_H
#define KYT_CONNECTOR_MAPPING_H

#include <stdint.h>

#include <kyt/pbuf.h>
#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Direction of a mapping and of a text conversion. */
typedef enum mappingtype_e {
  MAPPINGTYPE_IN = 1, /* received texts: the IN block */
  MAPPINGTYPE_OUT = 2 /* texts to send: the OUT block */
} mappingtype_t;

/* One entry: `in` (at least one byte) is replaced by `out` (may be empty). */
typedef struct mappingentry_s {
  vbuf_t in;
  vbuf_t out;
} mappingentry_t;

/* The entries of one block by the first byte of their sequence, file order kept within a byte. */
struct mappingindex_s;

typedef struct mapping_s {
  pbuf_t *in;  /* mappingentry_t in file order, owned; NULL without an IN block */
  pbuf_t *out; /* the same for OUT */
  struct mappingindex_s *index_in;
  struct mappingindex_s *index_out;
} mapping_t;

/* The mapping of a file (`filename` relative to the installation directory unless it begins with
 * "/"), or NULL when the file is missing, has an error, or ends inside a block (each logged). */
mapping_t *mapping_load(const char *filename);
/* Appends `src` to `dst` with every sequence of the type's block replaced: at each position the
 * entries are tried in file order and the first whose sequence lies wholly in `src` and matches
 * there is replaced, scanning on behind it; a byte no entry matches is copied. Replacements are
 * not scanned again. Returns the new length of `dst`; -1 (nothing appended) for a NULL mapping or
 * source, another type, or a block that is absent or empty. `src` and `dst` must differ. */
int mapping_apply(const mapping_t *m, int type, const vbuf_t *src, vbuf_t *dst);
/* Frees the mapping and its entries; NULL is ignored. */
void mapping_free(mapping_t *m);

/* An entry from two values, or NULL when `in` is empty or invalid or `out` is invalid. */
mappingentry_t *mapping_createentry(const char *in, const char *out);
void mappingentry_free(mappingentry_t *e);
/* Appends the bytes of one value to `buf`: its length, or -1 for an invalid value (a single
 * hexadecimal digit is logged at ERROR). A quoted text without its closing quote gives the rest of
 * the value and one zero byte. */
int mapping_parse(const char *value, vbuf_t *buf);
/* The line handler of mapping_load (`state` is its private loader state): 0 to read on, 1 for a
 * syntax error (logged at WARNING). */
int mapping_load_line(void *state, const vbuf_t *line, int row);

#ifdef __cplusplus
}
#endif

#endif
