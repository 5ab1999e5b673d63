/* Repeated-message summaries, progress counters of loading loops, and profiling timers. */
#ifndef KYT_FOUNDATION_PERIODIC_H
#define KYT_FOUNDATION_PERIODIC_H

#include <kyt/vbuftype.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct connectorchild_s;

/* Records one occurrence of `text`: written once at once, then summarised with its count. Only
 * the facility bits of `level` matter. */
void periodic_entry(struct connectorchild_s *instance, int level, const vbuf_t *text);

/* A profiling timer, embedded in the measuring code; a zero start means not started. */
typedef struct profiling_s {
  struct timespec start;
} profiling_t;

void profiling_init(profiling_t *p);
void profiling_release(profiling_t *p);
void profiling_start(profiling_t *p);
void profiling_complete(profiling_t *p, const vbuf_t *operation);

#ifdef __cplusplus
}
#endif

#endif
