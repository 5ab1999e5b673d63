/* The general settings that the log manager, log rotation, profiling, the clocks and the spool
 * directory read from a loaded configuration.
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
 * A struct filled by hand starts with foundation_settings_init (everything "not set"). Numbers
 * stay FOUNDATION_SETTING_UNSET, the float NAN and texts NULL when the key is absent, because
 * several defaults depend on other settings (CONNECTOR_LOGLEVEL defaults to the general level,
 * PROFILING_THRESHOLD to 0 or -1 by the general level); an empty text counts as absent. */
#ifndef KYT_FOUNDATION_SETTINGS_H
#define KYT_FOUNDATION_SETTINGS_H

#include <limits.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FOUNDATION_SETTING_UNSET LONG_MIN

typedef struct foundation_settings_s {
  long loglevel;           /* LOGLEVEL, already a level 1..6 (the key's type parses the name) */
  long debug;              /* DEBUG (boolean: > 0 forces level 6) */
  long connector_loglevel; /* CONNECTOR_LOGLEVEL */
  long dlr_loglevel;       /* DLR_LOGLEVEL */
  long sat_loglevel;       /* SAT_LOGLEVEL */
  long nologserver;        /* NOLOGSERVER (boolean: > 0 flushes every line) */
  long logyear;            /* LOGYEAR (boolean) */
  const char *rotatelogs;  /* ROTATELOGS */
  const char *rotatelogs_debug; /* ROTATELOGS_DEBUG */
  double profiling_threshold;   /* PROFILING_THRESHOLD, seconds */
  const char *spooldir;         /* SPOOLDIR */
  long time_offset;             /* TIME_OFFSET, minutes */
} foundation_settings_t;

struct dynconf3_s;

/* Marks every setting as not set. */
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
