/* error_filter_t: a ring of the latest `maxcount` event times, telling whether events come faster
 * than `maxcount` per `interval` seconds (mails per minute of a domain, failure bursts of a
 * connector). No lock: the owner's lock guards it. */
#ifndef KYT_FOUNDATION_ERRORFILTER_H
#define KYT_FOUNDATION_ERRORFILTER_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct error_filter_s {
  int interval; /* seconds, at least 1 */
  int maxcount; /* events in the window, at least 1 */
  int next;     /* ring position written next */
  time_t *errors;
} error_filter_t;

/* An interval <= 0 counts as 1 second, a count <= 0 as 1 event. */
error_filter_t *error_filter_create(int interval, int count);
void error_filter_free(error_filter_t *f);
/* Records the event; 1 when it and the maxcount - 1 events before it all fall within fewer than
 * `interval` seconds. A NULL filter answers 1. */
int error_filter(error_filter_t *f, time_t now);
/* Records the event without a verdict. */
void error_filter_mark(error_filter_t *f, time_t now);
/* Without recording: 1 when the last maxcount events already fall within fewer than `interval`
 * seconds, so one more now would exceed the limit. A NULL filter answers 0. */
int error_filter_above_limit(const error_filter_t *f, time_t now);

#ifdef __cplusplus
}
#endif

#endif
