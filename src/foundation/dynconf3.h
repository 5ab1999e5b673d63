/* The configuration store: one configuration of the server, read from environment variables
 * beginning with "KYT_", from server.cfg in the installation directory and from the optional
 * per-host file server.cfg.<host name>. General options stand outside sections; sections of eight
 * types are opened by "TYPE name <" and closed by ">". A key given more than once keeps every
 * value in the order read; single readers take the first, so the environment wins over server.cfg
 * and server.cfg over the per-host file.
 *
 * One store at a time is active. A refresh builds a new store and makes it active only when it
 * was read without error and applying it succeeded.
 *
 * Locks: the configuration lock guards the active store, every read of it, the file grammar while
 * a file is parsed, and key registration; it is taken alone. Section readers take no lock: the
 * code that applies a configuration reads its sections while the store cannot change, and copies
 * (or takes a reference to) whatever must outlive the store. */
#ifndef KYT_FOUNDATION_DYNCONF3_H
#define KYT_FOUNDATION_DYNCONF3_H

#include <time.h>

#include <kyt/pbuf.h>
#include <kyt/vbuftype.h>
#include "foundation/confkeys.h"
#include "foundation/refcount.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bit of conf_value_t.flags: the value came from the environment. */
#define CONF_VALUE_FROM_ENV 0x1
/* Bit of conf_section_t.flags: an INHERIT loop through this section has been reported. */
#define CONF_SECTION_LOOP_REPORTED 0x1

/* One value of a key. Which fields are filled depends on the key's type: address types fill
 * string_value and url_value; text, file, directory, executable, database-profile and
 * connector-name types fill string_value; floats fill float_value and keep the text as written in
 * string_value; all others fill long_value. original_value is the text exactly as configured
 * (NULL for a key written alone), so that values can be written back unchanged. */
typedef struct conf_value_s {
  int flags;
  long long_value;
  double float_value;
  vbuf_t *string_value;    /* owned */
  refcounter_t *url_value; /* owned holder of a url_t; holds nothing for an unparsable one */
  vbuf_t *original_value;  /* owned */
} conf_value_t;

/* Registration of a key. */
typedef struct conf_entry_s {
  conf_type_t type;
  conf_importance_t importance;
  vbuf_t name;
  int secret; /* 1: the value is shown as "***" */
} conf_entry_t;

struct dynconf3_s;

/* One named section. values is indexed by key number; each slot a pbuf_t of conf_value_t. */
typedef struct conf_section_s {
  uint32_t flags;
  struct dynconf3_s *conf;
  conf_section_no_t section_no;
  pbuf_t values;
} conf_section_t;

/* The sections of one type: names (exact bytes) to sections, in the order first opened. */
typedef struct conf_section_map_s conf_section_map_t;
/* Key names of one section type to key numbers. */
typedef struct conf_name_map_s conf_name_map_t;

typedef struct dynconf3_s {
  time_t activated_at; /* wall clock with TIME_OFFSET; 0 until active */
  pbuf_t values;       /* general options, indexed by key number */
  conf_section_map_t *sections[CONF_SECTION_COUNT]; /* slot 0 stays empty */
  conf_section_t *current_section;                  /* receives the options being read, or NULL */
  char *current_section_name;                       /* owned */
  const conf_name_map_t *name_map;                  /* key names of the section type being read */
} dynconf3_t;

typedef struct conf_value_info_s {
  conf_name_t name;
  conf_entry_t *entry;
  void *arg;
} conf_value_info_t;

typedef struct dynconf3_foreach_section_type_s {
  conf_section_no_t section_no;
  void *arg;
} dynconf3_foreach_section_type_t;

typedef void (*dynconf3_section_callback_t)(const char *name, conf_section_t *section, void *arg);
typedef void (*dynconf3_value_callback_t)(conf_value_t *value, conf_value_info_t *info);

/* The process environment as main received it; when NULL, `environ` is read. Only entries whose
 * names begin with "KYT" are taken, once per process, on the first read of a configuration. */
extern char **kyt_envp;

/* Life cycle. */
void dynconf3_init(void);
/* A store built from the environment and the files, or NULL when a file cannot be read, a line
 * fails or a mandatory option is missing (the running configuration stays). */
dynconf3_t *dynconf3_new(void);
/* Makes the store active (NULL: none) and frees the previously active one. */
void dynconf3_use(dynconf3_t *conf);
/* Frees a store that was never made active. */
void dynconf3_discard(dynconf3_t *conf);
void dynconf3_destroy(void);
/* Reads one more file into a store; 0 on success (a missing file too, with missing_ok). */
int dynconf3_parsefile(dynconf3_t *conf, const char *filename, int missing_ok);

/* General options: single readers take the FIRST value of the key. A NULL store means the active
 * one; takes the configuration lock. */
long dynconf3_get_long_value(dynconf3_t *conf, conf_name_t key, long def);
double dynconf3_get_float_value(dynconf3_t *conf, conf_name_t key, double def);
/* Empties *value (creating it when NULL) and appends the first value's text, if any. */
void dynconf3_get_string_value(dynconf3_t *conf, conf_name_t key, vbuf_t **value);
/* The first value's URL holder (borrowed), or NULL; requires a store. */
refcounter_t *dynconf3_get_url_value(dynconf3_t *conf, conf_name_t key);
/* Appends ALL values of the key in order: a new url_t per value for CONF_TYPE_ADDRESS, a new
 * vbuf_t copy per value for CONF_TYPE_STRING, nothing for other types. */
void dynconf3_append_pbuf(dynconf3_t *conf, conf_name_t key, conf_type_t type, pbuf_t *dest);

/* Sections. Readers follow INHERIT (connector sections) unless named without_inheritance. */
/* The section of that type and name, or NULL. Takes the configuration lock. */
conf_section_t *dynconf3_find_section(dynconf3_t *conf, conf_section_no_t section_no,
                                      const char *name);
/* The same. REQUIRES: the configuration lock held. */
conf_section_t *dynconf3_find_section_locked(dynconf3_t *conf, conf_section_no_t section_no,
                                             const char *name);
long dynconf3_section_get_long_value_or_empty(conf_section_t *section, conf_name_t key, long def,
                                              int *found);
long dynconf3_section_get_long_value(conf_section_t *section, conf_name_t key, long def);
long dynconf3_section_get_long_value_without_inheritance(conf_section_t *section, conf_name_t key,
                                                         long def);
void dynconf3_section_get_string_value_or_empty(conf_section_t *section, conf_name_t key,
                                                vbuf_t **value, int *found);
void dynconf3_section_get_string_value(conf_section_t *section, conf_name_t key, vbuf_t **value);
/* A new heap string: the section's non-empty text (taken from *work), else a copy of a non-empty
 * default, else NULL. */
char *dynconf3_section_get_string_value_or(conf_section_t *section, conf_name_t key,
                                           const vbuf_t *def, vbuf_t **work);
refcounter_t *dynconf3_section_get_url_value(conf_section_t *section, conf_name_t key);
/* Values of the most distant ancestor first, the section's own last. */
void dynconf3_section_append_pbuf(conf_section_t *section, conf_name_t key, conf_type_t type,
                                  pbuf_t *dest);

/* Iteration. dynconf3_foreach_section and dynconf3_foreach_section_type take the configuration
 * lock and run their callbacks under it, like the callbacks of the lists: a callback must not
 * call what takes that lock (the general readers of the active store, dynconf3_get_string_value,
 * dynconf3_get_url_value, dynconf3_append_pbuf, dynconf3_find_section,
 * dynconf3_section_get_url_value, dynconf3_use, dynconf3_new, dynconf3_parsefile), which would
 * wait for itself, and should not wait for another thread that does. The other section readers,
 * dynconf3_find_section_locked and dynconf3_section_foreach_value take no lock and may be called.
 *
 * For CONF_SECTION_GENERAL the callback is called once, with the name "general" and a section
 * whose values are the store's general options. Takes the configuration lock. */
void dynconf3_foreach_section(dynconf3_t *conf, conf_section_no_t section_no,
                              dynconf3_section_callback_t callback, void *arg);
/* Every value of the section (not following INHERIT), keys in ascending order. Takes no lock: the
 * callback runs under whatever the caller holds (the configuration lock inside the callbacks
 * above). */
void dynconf3_section_foreach_value(conf_section_t *section, dynconf3_value_callback_t callback,
                                    void *arg);
/* dynconf3_foreach_section over the active store for types 0 to 8, with a
 * dynconf3_foreach_section_type_t as the callback's argument; one hold of the configuration lock
 * over all types, so the active store cannot change midway. Takes the configuration lock. */
void dynconf3_foreach_section_type(dynconf3_section_callback_t callback, void *arg);
/* The name registered last for the key, or NULL. */
const char *dynconf3_get_keyname(conf_name_t key);
time_t dynconf3_activated_at(void);

/* Key registration (dynconf3_init registers the whole table). */
void dc3_init_tables(void);
void dc3_add_entry(conf_section_no_t section_no, const char *name, conf_name_t key,
                   conf_type_t type, conf_importance_t importance);

#ifdef __cplusplus
}
#endif

#endif
