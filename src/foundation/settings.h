/* The general settings that the log manager, log rotation, profiling, the clocks and the spool
 * directory read from a loaded configuration. The table is settings.def: one line per key names
 * its field, its key, its value when absent and the applier that applies it.
 *
 * foundation_settings_load reads them from the general keys of a configuration store; the
 * modules' appliers take the filled struct, and their store readers are thin wrappers over them:
 *
 *   logserver_initvalues(store)           -> logserver_initvalues_from(&s)          (log.h)
 *   log_setlevels(store, fromcmd, first)  -> log_setlevels_from(&s, fromcmd, first) (log.h)
 *   log_update_rotate_values(store)       -> log_update_rotate_values_from(&s)      (log.h)
 *   spooldir_init(configuration)          -> spooldir_init_from(&s)                 (dirs.h)
 *   server_refresh: PROFILING_THRESHOLD   -> profiling_configure_from(&s)           (periodic.h)
 *   start-up: TIME_OFFSET                 -> set_time_offset_from(&s)               (xtime.h)
 *
 * A struct filled by hand starts with foundation_settings_init (every field as if its key were
 * absent). A field whose default depends on other settings stays FOUNDATION_SETTING_UNSET (the
 * float NAN, texts NULL) when its key is absent, and its applier decides (CONNECTOR_LOGLEVEL
 * defaults to the general level, PROFILING_THRESHOLD to 0 or -1 by it). The functions keep no
 * state: any thread. */
#ifndef KYT_FOUNDATION_SETTINGS_H
#define KYT_FOUNDATION_SETTINGS_H

#include <limits.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FOUNDATION_SETTING_UNSET LONG_MIN

/* One member per line of settings.def, named by its field: a long, a double or a text (owned by a
 * loaded struct). */
typedef long foundation_setting_LONG_t;
typedef double foundation_setting_FLOAT_t;
typedef const char *foundation_setting_TEXT_t;
typedef struct foundation_settings_s {
#define SETTING(kind, field, key, absent, applier) foundation_setting_##kind##_t field;
#include "foundation/settings.def"
#undef SETTING
} foundation_settings_t;

struct dynconf3_s;

/* Every setting as if its key were absent. */
void foundation_settings_init(foundation_settings_t *s);
/* Fills every setting from the general keys of a store (NULL: the active configuration). The
 * texts are copies: release them with foundation_settings_free, which is only for loaded
 * settings. */
void foundation_settings_load(foundation_settings_t *s, struct dynconf3_s *store);
void foundation_settings_free(foundation_settings_t *s);

#ifdef __cplusplus
}
#endif

#endif
