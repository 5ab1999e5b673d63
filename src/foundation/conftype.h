/* Parsing and checking a configuration value by its key's type. */
#ifndef KYT_FOUNDATION_CONFTYPE_H
#define KYT_FOUNDATION_CONFTYPE_H

#include "foundation/dynconf3.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills `value` from `text` (never NULL: a key written alone arrives as "") by the entry's type.
 * 0 when the value is accepted, possibly corrected with an ERROR line; -1 when the type refuses
 * it (the line fails). */
int conf_type_parse(const conf_entry_t *entry, const char *text, conf_value_t *value);

/* Message-state names belong to the message subsystem, which registers its parser at start
 * (before the configuration is read): it returns the state of a name or of a decimal text, below
 * 1 for text it does not know. Until then a status value must be a decimal number. NULL
 * unregisters. */
typedef int (*conf_status_parser_t)(const char *text);
void conf_type_set_status_parser(conf_status_parser_t parser);

/* Appends the value as it may be logged or shown: "***" for a secret key, an address with its
 * user information redacted, other values as they stand. */
void conf_type_append_shown(const conf_entry_t *entry, const char *text, vbuf_t *out);

#ifdef __cplusplus
}
#endif

#endif
