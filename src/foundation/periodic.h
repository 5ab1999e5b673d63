/* Repeated-message summaries, progress counters of loading loops, and profiling timers.
 *
 * A text that can recur at a high rate (a failed lookup, a refused login) goes through
 * periodic_entry: its first occurrence is written at once (DEBUG), its repeats are counted and
 * reported (INFO) as "<text>, <n> more times during the past <interval>" at intervals that start
 * at 10 seconds and double, up to a day, while the text keeps coming. The housekeeping loop calls
 * periodic_flush once a second. periodic_entry and periodic_log, like log calls, leave errno as
 * they found it. Every function may be called from any thread. Lock order: the table's lock before
 * the log manager's locks. */
#ifndef KYT_FOUNDATION_PERIODIC_H
#define KYT_FOUNDATION_PERIODIC_H

#include <time.h>

#include <kyt/vbuftype.h>
#include "foundation/settings.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connectorchild_s;

/* Creates the table (start of the run step); before it and after periodic_clear, periodic_entry
 * and periodic_flush do nothing. */
void periodic_init(void);
/* Records one occurrence of `text` (without "\n"). Only the facility bits of `level` matter. */
void periodic_entry(struct connectorchild_s *instance, int level, const vbuf_t *text);
/* Reports what is due without counting an occurrence. */
void periodic_flush(void);
/* Reports every count still pending, then frees the table (shutdown). */
void periodic_clear(void);
/* Counts one step of a loading loop and logs "<title><suffix>, counter <n>" at most every 5
 * seconds, and always when the title changes (with the count of the title that ends). */
void periodic_log(const char *title, const char *suffix);

/* How the first occurrence of a text reported for a connector instance is logged: through the
 * instance's own admission check and its connector's rotation parameters. The connector
 * subsystem registers it; until then, and for texts of a facility other than general, the text
 * goes through xlog. */
typedef void (*periodic_instance_log_t)(struct connectorchild_s *instance, int flags,
                                        const char *text);
void periodic_set_instance_log(periodic_instance_log_t log);

/* A profiling timer, embedded in the measuring code; a zero start means not started. */
typedef struct profiling_s {
  struct timespec start;
} profiling_t;

void profiling_init(profiling_t *p);
void profiling_release(profiling_t *p);
void profiling_start(profiling_t *p);
/* While profiling is on, logs "spent <s.micro>s on: <operation>" to the profiling file when the
 * time since profiling_start reaches the threshold. */
void profiling_complete(profiling_t *p, const vbuf_t *operation);

/* Profiling is on while the threshold is 0 or more. profiling_configure_from takes
 * PROFILING_THRESHOLD, by default 0 when the general log level is DEBUG or DEBUG2, else -1. */
void profiling_configure_from(const foundation_settings_t *s);
void profiling_set_threshold(double seconds);
double profiling_threshold(void);
int profiling_enabled(void);

#ifdef __cplusplus
}
#endif

#endif
