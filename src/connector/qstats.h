/* qstats_t: a transaction-rate counter (messages received, parts sent, plug-in calls) of a
 * connector, an instance or a plug-in, turned into rates per second averaged over 1, 5 and 15
 * minutes (the DORV keywords QSTATS1, QSTATS5 and QSTATS15).
 *
 * The counter keeps the count of the current minute and of the 15 finished minutes before it.
 * Times are whole seconds of the caller's clock (the connector threads pass monotonic seconds);
 * every caller of one counter must use the same clock.
 *
 * Every function accepts a NULL counter (and then does nothing, or gives 0). Every operation but
 * create and free takes the counter's lock, so the sending and receiving threads of a connector
 * share one counter and management threads read it. */
#ifndef KYT_CONNECTOR_QSTATS_H
#define KYT_CONNECTOR_QSTATS_H

#include <time.h>

#include "foundation/mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QSTATS_MINUTES 15

typedef struct qstats_s {
  int cur_ntrans;             /* transactions counted in the current minute; atomic */
  int ntrans[QSTATS_MINUTES]; /* counts of the finished minutes, slot 0 the most recent */
  time_t starttime;           /* start of the current minute; 0 until the first use; atomic */
  mutex_t *lock; /* guards `ntrans` and the turn of a minute; an increment within the current
                  * minute takes no lock */
} qstats_t;

typedef enum qstats_duration_e {
  DURATION_1MIN = 1,
  DURATION_5MIN = 5,
  DURATION_15MIN = 15
} qstats_duration_t;

/* A zeroed counter with its own lock; the caller owns it (qstats_free). */
qstats_t *qstats_create(void);
void qstats_free(qstats_t *q);
/* Rolls the minute when due, then adds 1 (qstats_inc) or n to the current minute. Takes the
 * counter's lock. */
void qstats_inc(qstats_t *q, time_t now);
void qstats_inc2(qstats_t *q, int n, time_t now);
/* Rolls the minute when due: called once per pass of each connector and instance loop, so that an
 * idle counter ages. Takes the counter's lock. */
void qstats_check(qstats_t *q, time_t now);
/* The rate in transactions per second over `duration` minutes (DURATION_*): 1 or less gives the
 * current minute's rate, more than 15 is taken as 15. Does not roll the minute. Takes the counter's
 * lock. */
double qstats_calc_average(qstats_t *q, int duration, time_t now);

#ifdef __cplusplus
}
#endif

#endif
