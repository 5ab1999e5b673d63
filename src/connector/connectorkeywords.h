/* The message-handling keywords of CONNECTOR sections: one declarative table says for each keyword
 * where its value goes (a default or forced option, a configuration field, a flag bit, an address
 * cell), on which directions and protocols it may be used, how its value is read and checked.
 * The configuration pass applies the keywords in its own order through connector_keyword_apply.
 *
 * TODO(stand-in): the keyword table is being built; until then no keyword is applied. */
#ifndef KYT_CONNECTOR_CONNECTORKEYWORDS_H
#define KYT_CONNECTOR_CONNECTORKEYWORDS_H

#include "connector/connectorcreate.h"
#include "foundation/dynconf3.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Applies `key` of `section` (inheritance included) to the configuration the pass is building for
 * cr->connector: checks the keyword's direction and protocol restriction, parses, checks and
 * stores its value, or applies its default when the key is absent. 0, or -1 when the value refuses
 * the section (in verification mode for the checks marked so). */
int connector_keyword_apply(conf_section_t *section, creation_t *cr, conf_name_t key);
/* The character code of a charset name or number; -1 after a WARNING naming the connector (NULL:
 * none) and `key` when unknown. */
int connector_parse_charcode(connector_t *c, const char *key, const char *text);

#ifdef __cplusplus
}
#endif

#endif
