// What the configuration steps share: reading a CONNECTOR section (inheritance included) and
// reaching the configuration the pass builds.
#pragma once

#include <string>

#include <kyt/memory.h>
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/vbuf.h"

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
