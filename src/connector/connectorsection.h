// One CONNECTOR section of a configuration pass (connectorsection.cpp), and what the configuration
// steps share: reading a section (inheritance included) and reaching the configuration the pass
// builds.
#pragma once

#include <string>

#include <kyt/memory.h>
#include "connector/connectorcreate.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/vbuf.h"

extern "C" {

/* Applies one CONNECTOR section: creates the connector when its name is new, else configures the
 * existing one again. A refused new connector is destroyed; a refused existing one keeps what the
 * section set up to the failing key. `cr->rc` becomes -1 on a refusal. */
void connector_createone(const char *name, conf_section_t *section, creation_t *cr);

/* The CONNECTOR keys the pass reads, each once, in no particular order; *count gets their number.
 * CONNECTOR_PASS_KEYS_ALL: every one; _OWN: those its own steps read and those of the list,
 * security and login steps it calls; _TABLE: those it hands to the keyword rows (the table's and
 * the protocol rows' own, of the rows registered at the first call). A static table. */
#define CONNECTOR_PASS_KEYS_ALL 0
#define CONNECTOR_PASS_KEYS_OWN 1
#define CONNECTOR_PASS_KEYS_TABLE 2
const conf_name_t *connector_pass_keys(int which, int *count);

}  // extern "C"

namespace kyt::connector {

// The first value of a key as text; false when the key is absent (an empty value counts).
inline bool section_text(conf_section_t *section, conf_name_t key, std::string *out) {
  kyt::Vbuf v;
  vbuf_t *p = v.get();
  int found = 0;
  dynconf3_section_get_string_value_or_empty(section, key, &p, &found);
  if (!found) return false;
  *out = v.str();
  return true;
}

// Every value of a key as a new array of vbuf_t * (owning them): the most distant parent first.
pbuf_t *section_values(conf_section_t *section, conf_name_t key);

// The configuration the pass is building for the connector (connector_conf_begin), else the
// published one while nothing reads it (creation, the tools), as the option setters do.
inline connectorconf_t *editable(connector_t *c) {
  return const_cast<connectorconf_t *>(connector_conf(c));
}

// Replaces an owned text with a copy (NULL: none).
inline void set_text(char *&field, const char *text) {
  ovk_free(field);
  field = text ? xstrdup(text) : nullptr;
}

}  // namespace kyt::connector
