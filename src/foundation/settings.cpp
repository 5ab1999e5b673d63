#include "foundation/settings.h"

#include <kyt/memory.h>

#include <cmath>

#include "foundation/dynconf3.h"

namespace {

// A copy of the key's first text, or NULL when it has none or an empty one.
const char *text_value(dynconf3_t *store, conf_name_t key) {
  vbuf_t *v = nullptr;
  dynconf3_get_string_value(store, key, &v);
  char *out = vbuf_length(v) > 0 ? xstrdup(vbuf_notnull(v)) : nullptr;
  vbuf_destroy(v);
  return out;
}

}  // namespace

extern "C" {

void foundation_settings_init(foundation_settings_t *s) {
  if (!s) return;
  s->loglevel = FOUNDATION_SETTING_UNSET;
  s->debug = FOUNDATION_SETTING_UNSET;
  s->connector_loglevel = FOUNDATION_SETTING_UNSET;
  s->dlr_loglevel = FOUNDATION_SETTING_UNSET;
  s->sat_loglevel = FOUNDATION_SETTING_UNSET;
  s->nologserver = FOUNDATION_SETTING_UNSET;
  s->logyear = FOUNDATION_SETTING_UNSET;
  s->rotatelogs = nullptr;
  s->rotatelogs_debug = nullptr;
  s->profiling_threshold = NAN;
  s->spooldir = nullptr;
  s->time_offset = FOUNDATION_SETTING_UNSET;
}

void foundation_settings_load(foundation_settings_t *s, struct dynconf3_s *store) {
  if (!s) return;
  constexpr long unset = FOUNDATION_SETTING_UNSET;
  s->loglevel = dynconf3_get_long_value(store, CONF_LOGLEVEL, unset);
  s->debug = dynconf3_get_long_value(store, CONF_DEBUG, unset);
  s->connector_loglevel = dynconf3_get_long_value(store, CONF_GENERAL_CONNECTOR_LOGLEVEL, unset);
  s->dlr_loglevel = dynconf3_get_long_value(store, CONF_DLR_LOGLEVEL, unset);
  s->sat_loglevel = dynconf3_get_long_value(store, CONF_SAT_LOGLEVEL, unset);
  s->nologserver = dynconf3_get_long_value(store, CONF_NOLOGSERVER, unset);
  s->logyear = dynconf3_get_long_value(store, CONF_LOGYEAR, unset);
  s->rotatelogs = text_value(store, CONF_ROTATELOGS);
  s->rotatelogs_debug = text_value(store, CONF_ROTATELOGS_DEBUG);
  s->profiling_threshold = dynconf3_get_float_value(store, CONF_PROFILING_THRESHOLD, NAN);
  s->spooldir = text_value(store, CONF_SPOOLDIR);
  s->time_offset = dynconf3_get_long_value(store, CONF_TIME_OFFSET, unset);
}

void foundation_settings_free(foundation_settings_t *s) {
  if (!s) return;
  ovk_free(const_cast<char *>(s->rotatelogs));
  ovk_free(const_cast<char *>(s->rotatelogs_debug));
  ovk_free(const_cast<char *>(s->spooldir));
  foundation_settings_init(s);
}

}  // extern "C"
