/*
 * Expands the settings table once per job: checking applier names at compile time, filling in
 * absent values, reading a store and releasing texts. The kind column, pasted onto read_ and
 * free_, picks each field's helper, so a new kind needs both here and a member type in the header.
 */
#include "foundation/settings.h"

#include <cmath>

#include <kyt/memory.h>
#include "foundation/dirs.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/xtime.h"

namespace {

// Every line names an applier that exists.
template <typename F>
constexpr bool applier_exists(F *) {
  return true;
}
#define SETTING(kind, field, key, absent, applier) \
  static_assert(applier_exists(&applier), #field " names its applier");
#include "foundation/settings.def"
#undef SETTING

// A copy of the key's first text, or NULL when it has none or an empty one.
const char *read_TEXT(dynconf3_t *store, conf_name_t key, const char * /*absent*/) {
  vbuf_t *v = nullptr;
  dynconf3_get_string_value(store, key, &v);
  // An empty text counts as absent; the copy is needed because the buffer is destroyed next.
  char *out = vbuf_length(v) > 0 ? xstrdup(vbuf_notnull(v)) : nullptr;
  vbuf_destroy(v);
  return out;
}

long read_LONG(dynconf3_t *store, conf_name_t key, long absent) {
  return dynconf3_get_long_value(store, key, absent);
}

double read_FLOAT(dynconf3_t *store, conf_name_t key, double absent) {
  return dynconf3_get_float_value(store, key, absent);
}

void free_TEXT(const char *text) { ovk_free(const_cast<char *>(text)); }
// Numbers own nothing, but the pasted free_ name must exist for their kinds too.
void free_LONG(long) {}
void free_FLOAT(double) {}

}  // namespace

extern "C" {

void foundation_settings_init(foundation_settings_t *s) {
  if (!s) return;
#define SETTING(kind, field, key, absent, applier) s->field = absent;
#include "foundation/settings.def"
#undef SETTING
}

void foundation_settings_load(foundation_settings_t *s, struct dynconf3_s *store) {
  if (!s) return;
// Overwrites text pointers without releasing them, so free a loaded struct before loading it
// again.
#define SETTING(kind, field, key, absent, applier) s->field = read_##kind(store, key, absent);
#include "foundation/settings.def"
#undef SETTING
}

void foundation_settings_free(foundation_settings_t *s) {
  if (!s) return;
#define SETTING(kind, field, key, absent, applier) free_##kind(s->field);
#include "foundation/settings.def"
#undef SETTING
  // Leaves no field pointing at a freed text.
  foundation_settings_init(s);
}

}  // extern "C"
