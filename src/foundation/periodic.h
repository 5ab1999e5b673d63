/* Repeated-message summaries, progress counters of loading loops, and profiling timers.
 *
 * A text that can recur at a high rate (a failed lookup, a refused login) goes through
 * periodic_entry: its first occurrence is written at once (DEBUG), its repeats are counted and
 * reported (INFO) as "<text>, <n> more times during the past <interval>" at intervals that start
 * at 10 seconds and double, up to a day, while the text keeps coming. The housekeeping loop calls
 * periodic_flush once a second. A text that stays quiet through its whole interval, and then until
 * the interval has shrunk back to 5 seconds, is forgotten: if it comes again it is written again
 * as a first occurrence. The table holds at most PERIODIC_DEFAULT_LIMIT texts (periodic_set_limit);
 * while it is full a new text is dropped, neither written nor kept, and counted; a flush reports
 * the count at WARNING at most once a minute. periodic_entry and periodic_log, like log calls,
 * leave errno as they found it. Every function may be called from any thread. Lock order: the
 * table's lock before the log manager's locks. */
#ifndef KYT_FOUNDATION_PERIODIC_H
#define KYT_FOUNDATION_PERIODIC_H

#include <time.h>

#include <kyt/vbuftype.h>
#include "foundation/settings.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connectorchild_s;

#define PERIODIC_DEFAULT_LIMIT 10000

/* Creates the table (start of the run step); before it and after periodic_clear, periodic_entry
 * and periodic_flush do nothing. */
void periodic_init(void);
/* Records one occurrence of `text` (without "\n"; copied when it is new). Only the facility bits
 * of `level` matter. Takes the table's lock and logs under it. */
void periodic_entry(struct connectorchild_s *instance, int level, const vbuf_t *text);
/* Reports what is due without counting an occurrence, and forgets quiet texts; visits only the
 * texts that are due. Takes the table's lock. */
void periodic_flush(void);
/* Reports every count still pending, then frees the table (shutdown). */
void periodic_clear(void);
/* The most texts the table holds (0 or less: PERIODIC_DEFAULT_LIMIT); applies to new texts. */
void periodic_set_limit(int texts);
/* The texts the table holds now, and the new texts dropped because it was full since
 * periodic_init; 0 without a table. */
int periodic_count(void);
unsigned long periodic_dropped(void);
/* Fork handlers of the log manager: take the table's lock before a fork and release it after, in
 * the parent and in the child. */
void periodic_atfork_prepare(void);
void periodic_atfork_release(void);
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
