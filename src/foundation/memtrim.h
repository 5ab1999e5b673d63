/* Handing freed heap memory back to the system once the process has gone quiet.
 *
 * A burst leaves the C library's arenas (one per thread that allocated at the time) holding the
 * memory its queues and messages used; the library keeps it for reuse and returns only what lies
 * at the very top of each heap, so the resident size stays at the burst's peak for as long as
 * the process runs. Trimming walks every arena under its lock, which costs the allocating
 * threads a pause: it is done only once the process has been quiet for a while, and once per
 * busy spell.
 *
 * Quiet means the process used less than MEMTRIM_QUIET_PERMILLE of one processor, measured
 * between calls; MEMTRIM_QUIET_SECS of it after any busier stretch (or after start) trim once.
 *
 * The housekeeping loop calls memtrim_idle about once a second; memtrim_step is its decision,
 * apart from the clocks, for tests. No lock: one caller at a time. */
#ifndef KYT_FOUNDATION_MEMTRIM_H
#define KYT_FOUNDATION_MEMTRIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MEMTRIM_QUIET_PERMILLE 20 /* 2% of one processor */
#define MEMTRIM_QUIET_SECS 10

/* A zeroed record is a fresh start: the first step only takes its readings. */
typedef struct memtrim_s {
  int64_t cpu_us;   /* the process's processor time at the last step */
  int64_t mono_us;  /* the monotonic clock at the last step; 0: no step yet */
  int64_t quiet_us; /* quiet time since the last busier stretch */
  int dirty;        /* 1: busy since the last trim (or since start) */
} memtrim_t;

/* Takes the readings of this step (the process's processor time and the monotonic clock, both in
 * microseconds); 1 when now is the time to trim (the caller trims), else 0. */
int memtrim_step(memtrim_t *m, int64_t cpu_us, int64_t mono_us);

/* One step on the process's own clocks; trims when the step says so. 1 when it trimmed. */
int memtrim_idle(void);

/* Set once at start, before any thread: the library no longer hands back the top of a heap as
 * soon as it passes its trim threshold (128 KiB by default). Under load a heap's top comes and
 * goes with every few messages, and each time it is handed back and taken again costs a system
 * call and fresh pages faulted in; memtrim_idle hands the memory back once the process is
 * quiet instead. */
void memtrim_setup(void);

#ifdef __cplusplus
}
#endif

#endif
