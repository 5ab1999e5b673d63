#include "foundation/settings.h"

#include <cmath>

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

}  // extern "C"
