/* The configuration key table: every key the configuration accepts, with the section type it
 * belongs to, its number in conf_name_t, its value type and its importance. The table holds no
 * defaults: every reader passes its own. The data is in confkeys.def. */
#ifndef KYT_FOUNDATION_CONFKEYS_H
#define KYT_FOUNDATION_CONFKEYS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum conf_section_no_e {
  CONF_SECTION_GENERAL = 0,
  CONF_SECTION_CONNECTOR = 1,
  CONF_SECTION_CONNECTORGROUP = 2,
  CONF_SECTION_DB = 3,
  CONF_SECTION_DOMAIN = 4,
  CONF_SECTION_PLUGIN = 5,
  CONF_SECTION_SATPOOL = 6,
  CONF_SECTION_SERVICE = 7,
  CONF_SECTION_THROTTLE = 8,
  CONF_SECTION_COUNT = 9
} conf_section_no_t;

typedef enum conf_type_e {
  CONF_TYPE_ADDRESS = 0,
  CONF_TYPE_BOOLEAN = 1,
  CONF_TYPE_CHARCODE = 2,
  CONF_TYPE_DATABASE_PROFILE = 3,
  CONF_TYPE_DIRECTORY_NAME = 4,
  CONF_TYPE_EXECUTABLE_FILE = 5,
  CONF_TYPE_FILE_NAME = 6,
  CONF_TYPE_FLOAT = 7,
  CONF_TYPE_INTEGER = 8,
  CONF_TYPE_LOGLEVEL = 9,
  CONF_TYPE_NON_NEGATIVE_INTEGER = 10,
  CONF_TYPE_NON_ZERO_INTEGER = 11,
  CONF_TYPE_PORT = 12,
  CONF_TYPE_SSL_VERSION = 13,
  CONF_TYPE_STATUS = 14,
  CONF_TYPE_OPTIONAL_STRING = 15,
  CONF_TYPE_STRING = 16,
  CONF_TYPE_CONNECTOR_NAME = 17,
  CONF_TYPE_TON = 18,
  CONF_TYPE_NPI = 19
} conf_type_t;

typedef enum conf_importance_e {
  CONF_MANDATORY = 0, /* every section of the key's type must give it */
  CONF_OPTIONAL = 1,
  CONF_REPLACED = 2,
  CONF_UNUSED = 3 /* accepted and ignored */
} conf_importance_t;

/* Key numbers from 1 up without gaps, each belonging to exactly one section type. */
typedef enum conf_name_e {
  CONF_NO_NAME = 0,
#define CONF_KEY(section, name, enumerator, number, type, importance, secret) enumerator = number,
#define CONF_KEY_ALIAS(section, name, enumerator)
#include "foundation/confkeys.def"
#undef CONF_KEY
#undef CONF_KEY_ALIAS
  CONF_NAME_COUNT
} conf_name_t;

/* One registration: a key under one of its names. */
typedef struct conf_key_s {
  conf_section_no_t section_no;
  const char *name;
  conf_name_t key;
  conf_type_t type;
  conf_importance_t importance;
  int secret; /* 1: the value is never logged or shown in clear */
} conf_key_t;

/* All registrations (every key and every second name), a second name after its first. */
extern const conf_key_t *const conf_keys;
extern const int conf_keys_count;

#ifdef __cplusplus
}
#endif

#endif
