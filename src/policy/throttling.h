/* Throttles, flood filters and notifiers as the connector core sees them: the send and receive
 * throttles of connectors and users, the named throttles checked on receipt and before sending,
 * the per-destination flood filter, and the notifiers told about state changes.
 *
 * TODO(stand-in): throttling is not built yet. Checks pass without delay (unless a test scripts
 * them, throttling_set_script), throttle controls do not wait, no throttle, flood filter or
 * notifier is ever made, and notifications go nowhere (but to a test's notify script). */
#ifndef KYT_POLICY_THROTTLING_H
#define KYT_POLICY_THROTTLING_H

#include <time.h>

#include <kyt/pbuf.h>
#include <kyt/qetype.h>

#ifdef __cplusplus
extern "C" {
#endif

struct connectorchild_s;

typedef struct throttle_s throttle_t;
typedef struct flood_s flood_t;

/* The outcome of a throttle check: its status text, a connector to reroute to, a delay. */
typedef struct throttling_result_s {
  char *status;     /* owned, or NULL */
  char *reroute_to; /* owned, or NULL */
  int delay;        /* seconds */
} throttling_result_t;

/* Verdicts of a check. */
typedef enum throttling_verdict_e {
  THROTTLING_PASS = 0,
  THROTTLING_REJECT = 1,
  THROTTLING_DROP = 2,
  THROTTLING_REROUTE = 3
} throttling_verdict_t;

void throttling_result_init(throttling_result_t *r);
void throttling_result_cleanup(throttling_result_t *r);
/* The verdict of a named throttle (NULL: the global ones) for the entry in a direction (1
 * receive): 0 passes. */
int throttling_check(const char *name, QE *qe, int direction, time_t now,
                     throttling_result_t *result);
/* The first non-zero verdict of a list of names (char *), else 0. */
int throttling_check_list(const pbuf_t *names, QE *qe, int direction, time_t now,
                          throttling_result_t *result);

/* TODO(stand-in): for tests until named throttles exist: every check goes to `script` (NULL: pass)
 * with the name (NULL for the general list of the direction), and every throttle notification to
 * `notify`. Set them before the threads under test run. */
typedef int (*throttling_script_t)(const char *name, QE *qe, int direction, time_t now,
                                   throttling_result_t *result);
void throttling_set_script(throttling_script_t script);
void throttling_set_notify_script(void (*notify)(struct connectorchild_s *cc, const char *text));

/* A throttle of the speeds (-1 none); NULL when both are -1. */
throttle_t *throttle_create(int receive_speed, int send_speed);
/* Sets one speed (type 0 send, 1 receive), creating the throttle when none; the throttle. */
throttle_t *throttle_setspeed(throttle_t *t, int type, int speed);
void throttle_destroy(throttle_t *t);
/* Waits as the throttle requires. */
void throttle_control(throttle_t *t, int type, const char *name);
/* The logged-in user's and the connector's receive throttles of an instance. */
void throttle_control_cc(struct connectorchild_s *cc);

/* TODO(stand-in): for tests until flood filters exist: flood_isok answers with `script` (NULL: 0).
 * Set it before the threads under test run. */
typedef int (*flood_script_t)(struct connectorchild_s *cc, QE *qe, time_t now);
void flood_set_script(flood_script_t script);
/* A flood filter written as an interval and a count, or NULL. */
flood_t *flood_from_string(const char *text);
/* 0, or the refusal code 8. */
int flood_isok(struct connectorchild_s *cc, QE *qe, time_t now);
void flood_free(flood_t *f);

/* The notifiers of NOTIFY values (vbuf_t *), or NULL. The array frees its items. */
pbuf_t *notifier_create_from_list(const pbuf_t *values);
/* Runs the instance's connector's notifiers whose waiting interval has passed. */
void notify_state_change(struct connectorchild_s *cc, int state);
void notify_throttle(struct connectorchild_s *cc, const char *text);
/* The queue-size notifiers of the instance's connector, as an entry is added to its queue. Takes
 * no queue lock of the caller's: call it holding none. */
void notify_queue_size(struct connectorchild_s *cc);

#ifdef __cplusplus
}
#endif

#endif
