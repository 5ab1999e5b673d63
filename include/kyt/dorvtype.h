/* DORV options: one numbered keyword with its value (dorv_option_t) and the growable set of such
 * values (dorv_oh_t). Every attribute of a message, a delivery report, a management request or a
 * status answer travels as one; the numbers are those of the keyword table (message/dorv.h).
 *
 * Values are counted bytes, never C strings: a STRING option may hold NUL bytes. INT, INT64 and
 * TIME options also keep the decimal text of their number, so every option prints from its text.
 *
 * Persistence states: an option is NEW until its owner is first stored, SAVED once stored, and
 * UPDATED when a stored value changed. Deleting a NEW option removes it; deleting a stored one only
 * sets its deleted bit, so that the store can remove its copy.
 *
 * Ownership: an option owns its text; a set owns its options and their array. Every operation
 * accepts a NULL option or set and then does nothing or returns the given default. Keys of 0 or
 * less are never added to a set; keys that have no keyword are allowed. No lock: whatever holds
 * the option or set (a queue entry under its mutex, the thread serving a request) guards it. */
#ifndef KYT_DORVTYPE_H
#define KYT_DORVTYPE_H

#include <stdint.h>
#include <time.h>

#include <kyt/pbuf.h>
#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum dorv_type_e {
  DORV_TYPE_NONE = -1,
  DORV_TYPE_INT = 0,
  DORV_TYPE_STRING = 1,
  DORV_TYPE_TIME = 2,
  DORV_TYPE_INT64 = 3
} dorv_type_t;

typedef enum dorv_state_e {
  DORV_STATE_NEW = 1,    /* not yet in any store */
  DORV_STATE_SAVED = 2,  /* stored and unchanged */
  DORV_STATE_UPDATED = 3 /* stored, then changed */
} dorv_state_t;

/* Bits of a set's `flags` (PERSISTED only) and of the printers' and record codec's flags. */
typedef enum dorv_option_flag_e {
  DORV_FLAG_PERSISTED = 1,
  DORV_FLAG_SKIP_OPTIONS = 2,
  DORV_FLAG_HEX = 4,
  DORV_FLAG_URLENCODED = 8,
  DORV_FLAG_CDATAENCODED = 16,
  DORV_FLAG_CUSTOM_OPTION = 32,
  DORV_FLAG_CUSTOM_OPTION_FOR_MIME = 64
} dorv_option_flag_t;

/* Bit of an option's `flags`: deleted. A freshly initialised option has it (it holds no value yet);
 * every setter clears it. */
#define DORV_OPTION_DELETED 0x1

/* Keyword 199 CUSTOM_OPTION: a named attribute without a keyword of its own. Its text is one byte
 * holding the name's length, the name, then the value. */
#define DORV_CUSTOM_OPTION 199

typedef struct dorv_option_s {
  dorv_type_t valuetype; /* NONE until a value is set */
  dorv_state_t state;
  uint8_t flags; /* DORV_OPTION_DELETED */
  int key;
  union {
    int value;       /* INT */
    int64_t value64; /* INT64 */
    time_t tm;       /* TIME, seconds */
  } u;
  vbuf_t vbuf; /* STRING: the value; other types: the number's decimal text */
} dorv_option_t;

typedef struct dorv_oh_s {
  dorv_option_t **options; /* owned, in insertion order */
  int noptions;
  int maxoptions; /* capacity of `options`; never completely filled */
  int flags;      /* DORV_FLAG_PERSISTED: the owner has been stored once */
} dorv_oh_t;

/* Single options. The init functions work in place on uninitialised memory; the create functions
 * return a heap option freed with dorv_option_free. */
void dorv_option_init(dorv_option_t *o);
void dorv_option_init_with_key(dorv_option_t *o, int key);
void dorv_option_init_int(dorv_option_t *o, int key, int value);
void dorv_option_init_time(dorv_option_t *o, int key, time_t value);
/* len < 0: strlen(text); a NULL text gives an empty value. */
void dorv_option_init_string(dorv_option_t *o, int key, const char *text, int len);
/* Initialises `dest` with the key and the value of `source` (a NONE source copies no value). */
void dorv_option_init_from(dorv_option_t *dest, const dorv_option_t *source);
dorv_option_t *dorv_option_create(int key);
dorv_option_t *dorv_option_create_int(int key, int value);
dorv_option_t *dorv_option_create_int64(int key, int64_t value);
dorv_option_t *dorv_option_create_time(int key, time_t value);
dorv_option_t *dorv_option_create_string(int key, const char *text, int len);
/* A custom option from "name=value" (len < 0: strlen): the name is everything before the first
 * "=", the value everything after it, unchanged. NULL for texts of 2 bytes or fewer and texts
 * without "=". A name of 255 bytes or more keeps its length modulo 255. */
dorv_option_t *dorv_option_create_custom_option(const char *text, int len);
/* Deep copy: type, state, flags, key, value and text. */
dorv_option_t *dorv_option_dup(const dorv_option_t *o);
/* Frees the text (the option must be initialised again before reuse). */
void dorv_option_clear(dorv_option_t *o);
void dorv_option_free(dorv_option_t *o);

/* Setters: each clears the deleted bit; a changed value makes a SAVED option UPDATED (NEW stays
 * NEW); setting the value the option already holds (same type) changes nothing else. */
void dorv_option_setint(dorv_option_t *o, int value);
void dorv_option_setint64(dorv_option_t *o, int64_t value);
void dorv_option_settime(dorv_option_t *o, time_t value);
/* len < 0: strlen(text); a NULL text gives an empty value. */
void dorv_option_setstring(dorv_option_t *o, const char *text, int len);
void dorv_option_setdeleted(dorv_option_t *o, int deleted);
int dorv_option_isdeleted(const dorv_option_t *o);
/* UPDATED never replaces NEW. */
void dorv_option_setstate(dorv_option_t *o, dorv_state_t state);

/* Reads. The text stays owned by the option, valid until it changes; NULL (length 0) for a missing
 * or deleted option. The typed reads give `def` for a missing, deleted or NONE option and for text
 * that does not begin with a decimal number; INT64 values beyond the int range read as the nearest
 * int. */
const char *dorv_option_get2(const dorv_option_t *o, int *len);
const char *dorv_option_get(const dorv_option_t *o);
int dorv_option_getint(const dorv_option_t *o, int def);
int64_t dorv_option_getint64(const dorv_option_t *o, int64_t def);
time_t dorv_option_gettime(const dorv_option_t *o, time_t def);
/* Appends the value: flag HEX upper-case hexadecimal; URLENCODED form-encoded; CDATAENCODED
 * XML-escaped; CUSTOM_OPTION a custom option as its name, "=" and its form-encoded value (with
 * CUSTOM_OPTION_FOR_MIME as its name, ": " and its value); otherwise the text unchanged. The first
 * of those flags present decides. */
void dorv_option_print(const dorv_option_t *o, vbuf_t *buf, int flags);
/* The name and value of a custom option, bounded by its text: a name length past the end gives
 * the bytes that are there as the name and an empty value. 0, or -1 when `o` is no live custom
 * option. The pointers stay owned by the option. */
int dorv_option_custom_get(const dorv_option_t *o, const char **name, int *namelen,
                           const char **value, int *valuelen);

/* Option sets. dorv_oh_init works in place (room for max(size, 8) options); dorv_options_alloc
 * returns a heap set (NULL for a negative size) freed with dorv_options_free. */
void dorv_oh_init(dorv_oh_t *oh, int size);
dorv_oh_t *dorv_options_alloc(int size);
/* Frees every option and keeps the array. */
void dorv_oh_clear(dorv_oh_t *oh);
/* Frees the options and the array, not the set itself. */
void dorv_oh_destroy(dorv_oh_t *oh);
void dorv_options_free(dorv_oh_t *oh);
void dorv_oh_free_ptr(dorv_oh_t **poh);
/* Makes room for n more options (grows by max(n, maxoptions / 2 + 2) once they would fill it). */
void dorv_options_ensure(dorv_oh_t *oh, int n);

/* Appending. The set takes ownership of an option given to dorv_oh_add0. The add functions create
 * a NEW option; key 199 given as "name=value" text becomes a custom option (nothing is added when
 * the text is no such pair). */
void dorv_oh_add0(dorv_oh_t *oh, dorv_option_t *o);
void dorv_option_add2(dorv_oh_t *oh, int key, const char *text, int len);
void dorv_option_add(dorv_oh_t *oh, int key, const char *text);
void dorv_option_addbuf(dorv_oh_t *oh, int key, const vbuf_t *value);
void dorv_option_addint(dorv_oh_t *oh, int key, int value);
void dorv_option_addint64(dorv_oh_t *oh, int key, int64_t value);
void dorv_option_addtime(dorv_oh_t *oh, int key, time_t value);
/* A broken-down local time, converted with mktime. */
void dorv_option_addtm(dorv_oh_t *oh, int key, struct tm *tm);

/* Finding. Options stay owned by the set. */
/* The first live option of the key. */
dorv_option_t *dorv_option_get0(const dorv_oh_t *oh, int key);
/* The first option of the key, deleted ones included when `deletedok`. */
dorv_option_t *dorv_option_getraw(const dorv_oh_t *oh, int key, int deletedok);
dorv_option_t *dorv_oh_get_deleted(const dorv_oh_t *oh, int key);
const char *dorv_oh_get2(const dorv_oh_t *oh, int key, int *len);
const char *dorv_oh_get(const dorv_oh_t *oh, int key);
int dorv_oh_getint(const dorv_oh_t *oh, int key, int def);
int64_t dorv_oh_getint64(const dorv_oh_t *oh, int key, int64_t def);
time_t dorv_oh_gettime(const dorv_oh_t *oh, int key, time_t def);
/* Appends the text of every live option of the key, in set order, to `list` (which must not own
 * them: the texts stay the options'). */
void dorv_option_getpbuf(const dorv_oh_t *oh, int key, pbuf_t *list);

/* Changing. */
/* NEW options of the key are removed (the last option moves into the freed slot); stored ones
 * stay, marked deleted. */
void dorv_option_delete(dorv_oh_t *oh, int key);
/* The first option of the key, live or deleted, takes the value and is live again; without one a
 * new option is appended. Later options of the key are untouched. */
void dorv_option_replace2(dorv_oh_t *oh, int key, const char *text, int len);
/* A NULL text deletes the key. */
void dorv_option_replace(dorv_oh_t *oh, int key, const char *text);
void dorv_option_replaceint(dorv_oh_t *oh, int key, int value);
void dorv_option_replaceint64(dorv_oh_t *oh, int key, int64_t value);
void dorv_option_replacetime(dorv_oh_t *oh, int key, time_t value);
/* The first option of o's key takes over all of `o` (type, state, flags, value, text) and `o` is
 * freed; without one `o` is appended. The set owns `o` either way. */
void dorv_oh_replace0(dorv_oh_t *oh, dorv_option_t *o);
/* Appends option 1 ID with the text `id` (when given) to `target`, then copies of every live
 * option of `source`. */
void dorv_oh_copy(const char *id, const dorv_oh_t *source, dorv_oh_t *target);
/* A heap copy of every option, deleted ones included; NULL for a missing set. */
dorv_oh_t *dorv_oh_duplicate(const dorv_oh_t *oh);
/* Ascending key; the order of equal keys is unspecified. */
void dorv_oh_sort(dorv_oh_t *oh);
/* Every live option becomes SAVED (after the owner was written to a store). */
void dorv_oh_saved(dorv_oh_t *oh);
int dorv_oh_persisted(const dorv_oh_t *oh);

/* A list of options outside a set: appends a new STRING option to *plist, creating the list (room
 * for 4, owning its options) on first use. A NULL text adds nothing. */
void dorv_option_add2pbuf2(pbuf_t **plist, int key, const char *text, int len);
void dorv_option_add2pbuf(pbuf_t **plist, int key, const char *text);

#ifdef __cplusplus
}
#endif

#endif
