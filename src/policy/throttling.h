/* Throttles and flood filters as the connector core and the drivers see them: the send and receive
 * rate throttles of connectors and users, the named throttles (THROTTLE sections) checked on
 * receipt and before sending, and the per-destination flood filter of incoming connectors.
 *
 * A rate throttle keeps per direction a ring of the planned send times (system clock) of its last
 * `max` messages and holds a thread back until a message may pass; its lock is held across the
 * sleep, so threads sharing it pass one after another. A flood filter keeps per destination a
 * ring of arrival seconds (the caller's monotonic clock) in a map and on a usage list that is
 * trimmed once a second and bounded by a memory budget.
 *
 * A named throttle (THROTTLE section) keeps per combination of the values of its KEYS a ring of
 * up to 256 wall-clock seconds (with TIME_OFFSET), each slot standing for `limit2` messages, in
 * memory and in a LevelDB store of its own ("throttle-" and its name) so that counters outlive
 * restarts. The throttle list is guarded by a read-write lock that checks hold only to find a
 * throttle; each throttle's own lock serialises its checks, saves and trims, and a throttle that a
 * refresh removes is freed (and its store closed) after the last check that holds it. */
#ifndef KYT_POLICY_THROTTLING_H
#define KYT_POLICY_THROTTLING_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <kyt/pbuf.h>
#include <kyt/qetype.h>
#include <kyt/vbuftype.h>
#include "policy/notifier.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connectorchild_s;
struct dynconf3_s;

/* A rate throttle of a connector or user: messages per second received and sent. Its owner (a
 * connector's configuration, a user record) frees it with throttle_destroy; a thread checking it
 * outside its owner's lock holds a reference of its own. Every function takes its lock. */
typedef struct throttle_s throttle_t;
/* One direction of a rate throttle. */
typedef struct throttle1_s throttle1_t;
/* The flood filter of an incoming connector, owned by the connector's configuration; its entries
 * (flood_entry_t, one per destination) are its own. Every function takes its lock. */
typedef struct flood_s flood_t;
typedef struct flood_entry_s flood_entry_t;

/* Directions of a rate throttle. */
typedef enum throttle_type_e { THROTTLETYPE_SEND = 0, THROTTLETYPE_RECEIVE = 1 } throttle_type_t;

/* Whether a rate throttle is delaying, and whether its sustained warning was written. */
typedef enum throttle_state_e {
  THROTTLE_NOT = 0,
  THROTTLE_ACTIVE = 1,
  THROTTLE_LOGGED = 2
} throttle_state_t;

/* Fastest limited rate: a speed above it limits nothing. */
#define THROTTLE_MAX_SPEED 1999

/* A throttle of the speeds (messages per second; -1 or above THROTTLE_MAX_SPEED: no limit in that
 * direction; 0: one message every two seconds); NULL when both are -1. Free with
 * throttle_destroy. */
throttle_t *throttle_create(int speed_in, int speed_out);
/* Replaces the half of `type` by one for `speed`, unless the half has that rate already (then its
 * ring of planned times stays, as across the reloads of a user at each login); creates the
 * throttle when NULL. A thread sleeping on the old half finishes on it: the replacement never
 * waits for it. The throttle. */
throttle_t *throttle_setspeed(throttle_t *t, int type, int speed);
/* Creates the halves that are missing and replaces those whose rate differs (a speed of -1
 * removes that limit; a half of speed 0 is replaced at every update); creates the throttle when
 * NULL. Never waits for a sleeping thread. The throttle. */
throttle_t *throttle_update(throttle_t *t, int speed_in, int speed_out);
/* Messages per period of the half of `type` (1 for a configured 0), or -1 without throttle or
 * half. */
int throttle_getspeed(const throttle_t *t, int type);
/* Writes the reset line when a warning was logged, and lets go of the owner's reference: the
 * throttle is freed once no thread checks it any more. */
void throttle_destroy(throttle_t *t);
/* A reference of the caller's to a throttle it found under its owner's lock, so that it may check
 * it outside that lock; throttle_release lets go of it (the last reference frees the throttle).
 * NULL is ignored. Any thread, no lock. */
void throttle_hold(throttle_t *t);
void throttle_release(throttle_t *t);
/* Holds the calling thread as the half of `type` requires: no delay beyond the half's period, even
 * after the clock stepped back; `name` is the connector's name for the log lines. Takes the
 * throttle's lock (held while sleeping). */
void throttle_control(throttle_t *t, int type, const char *name);
/* For a received submission: the receive half of the logged-in user's throttle, then that of the
 * instance's connector. Finds the user's throttle in the thread's copy of the instance's login
 * (which holds a reference to it; the instance's and the user's locks only to copy it again), and
 * sleeps holding no lock but the throttles'. */
void throttle_control_cc(struct connectorchild_s *cc);
/* Seconds of continuous delaying before the sustained warning (THROTTLE_WARNING_LIMIT; a negative
 * value: the default 10). Any thread. */
void throttle_set_warning_limit(int seconds);
/* For tests: the throttles sleep through `sleep` (milliseconds) instead of xpause; NULL restores
 * it. Set it before the threads under test run. */
void throttle_set_sleep(void (*sleep)(int ms));

/* The FLOOD filter written as an interval (with an optional unit letter) and a count, or NULL
 * when the text gives no two numbers or a count above 100000 (logged at WARNING). Free with
 * flood_free. */
flood_t *flood_from_string(const char *text);
/* 0 to accept the entry, 8 to refuse it: an entry without DESTADDR, or more than the count to its
 * destination within the interval (the refusal still counts as an arrival). A refusal notifies
 * the connector's FLOOD notifiers, ends the session once its replies are written and locks the
 * logged-in user for 30 seconds, after the filter's lock is let go. 0 for an instance whose
 * connector has no filter. `now` is the caller's monotonic second. Takes the filter's lock. */
int flood_isok(struct connectorchild_s *cc, QE *qe, time_t now);
/* For tests of the connector core: flood_isok answers with `script` instead (NULL: the filters).
 * Set it before the threads under test run. */
typedef int (*flood_script_t)(struct connectorchild_s *cc, QE *qe, time_t now);
void flood_set_script(flood_script_t script);
/* The bytes every flood filter keeps its entries within (0: the default 256 MiB): beyond it the
 * least recently used destinations are forgotten. Any thread. */
void flood_set_memory_budget(size_t bytes);
void flood_free(flood_t *f);
/* Diagnostics: entries in the map and entries reached walking the usage list forwards and
 * backwards. Takes the filter's lock. */
void flood_get_count(flood_t *f, int *mapcount, int *nextcount, int *prevcount);

/* Named throttles. */

/* What a THROTTLE section does with messages over its limit. */
typedef enum throttling_mode_e {
  TM_DEALERS_CHOICE = 0, /* no MODE: reject received messages, delay sent ones */
  TM_REJECT = 1,
  TM_DELAY = 2,
  TM_LOG = 3,
  TM_DROP = 4,
  TM_REROUTE = 5
} throttling_mode_t;

/* Verdicts of a check. */
typedef enum throttling_verdict_e {
  THROTTLING_PASS = 0,
  THROTTLING_REJECT = 1,
  THROTTLING_DROP = 2,
  THROTTLING_REROUTE = 3
} throttling_verdict_t;

/* "DEALERS CHOICE", "REJECT", "DELAY", "LOG", "DROP", "REROUTE"; "UNKNOWN" for another value. */
const char *throttling_mode_name(int mode);
/* "PASS", "REJECT", "DROP", "REROUTE"; "UNKNOWN" for another value. */
const char *throttling_verdict_name(int verdict);

/* One THROTTLE section (policy/throttlingpriv.h). */
typedef struct throttling_config_s throttling_config_t;

/* One counter: a ring of `limit` wall-clock seconds (0: unused slot), each slot standing for
 * `limit2` messages, the time of the first of them. Owned by its throttle's dictionary; guarded by
 * the throttle's lock. */
typedef struct throttling_entry_s {
  uint8_t next;         /* ring position of the next slot to write */
  uint8_t counter;      /* messages counted into the current slot group, 0 to limit2 - 1 */
  uint16_t limit;       /* slots, 1 to 256 */
  uint16_t limit2;      /* messages per slot, 1 to 256 */
  uint32_t *timestamps; /* `limit` slots, owned */
} throttling_entry_t;

/* A new empty counter of that ring size and resolution (each clamped to 1..256); free with
 * throttling_entry_free (NULL is ignored). */
throttling_entry_t *throttling_entry_new(int limit, int limit2);
void throttling_entry_free(throttling_entry_t *e);
/* Counts one message at `now`: with a resolution above 1 only the first message of each group of
 * `limit2` writes a slot. */
void throttling_entry_add_ts(throttling_entry_t *e, time_t now);
/* Rebuilds the ring for a new size and resolution, keeping the newest of the old times. */
void throttling_entry_update_limit(throttling_entry_t *e, int limit, int limit2);
/* Appends the stored record of the counter (a CBOR map of indefinite length) to `out`. */
void throttling_entry_to_cbor(const throttling_entry_t *e, vbuf_t *out);
/* The counter a stored record holds, for a ring of `limit` slots (its resolution is the record's
 * "limit2", else 1); NULL when the record does not parse. The reader is bounded: any length and
 * nesting of damaged input is refused or skipped without allocating by its declared sizes. */
throttling_entry_t *throttling_entry_from_cbor(const void *data, size_t len, int limit);

/* What a check adds to its verdict. The caller owns it: throttling_result_init before the first
 * check, throttling_result_cleanup after the last. */
typedef struct throttling_result_s {
  int delay;               /* seconds to hold the message: the largest any throttle asked; 0 none */
  vbuf_t status_info_text; /* the text reported with a verdict other than pass; empty: none */
  vbuf_t reroute_to;       /* connector name of a reroute; empty: none */
} throttling_result_t;

void throttling_result_init(throttling_result_t *r);
void throttling_result_cleanup(throttling_result_t *r);

/* Reads every THROTTLE section (updating throttles of the same name in place) and the general
 * THROTTLE_IN and THROTTLE_OUT lists; at start and on every refresh, connector threads paused. */
void throttling_init(struct dynconf3_s *conf);
/* Frees every throttle and both general lists (shutdown). */
void throttling_cleanup(void);
/* The verdict of the named throttle (NULL: the general list of the direction; `incoming` 1
 * receive, 0 send) for the entry; `now` is the caller's wall-clock second. An unknown name passes.
 * Any thread; takes the throttle's lock. */
int throttling_check(const char *name, QE *qe, int incoming, time_t now,
                     throttling_result_t *result);
/* The first verdict other than pass of the names (char *) in list order, else pass. */
int throttling_check_list(const pbuf_t *names, QE *qe, int incoming, time_t now,
                          throttling_result_t *result);
/* The housekeeping trim of every throttle's counters (once a second): stale stored records, a
 * bounded number per throttle and pass, resuming where the last pass stopped; stale counters in
 * memory once the earliest time one can be stale has come. Takes each throttle's lock in turn. */
void throttling_trim(void);

/* For tests of the connector core: every check goes to `script` instead of the throttles (NULL:
 * the throttles), with the name (NULL for the general list of the direction); every throttle
 * notification also goes to `notify`. Set them before the threads under test run. */
typedef int (*throttling_script_t)(const char *name, QE *qe, int incoming, time_t now,
                                   throttling_result_t *result);
void throttling_set_script(throttling_script_t script);
void throttling_set_notify_script(void (*notify)(struct connectorchild_s *cc, const char *text));

#ifdef __cplusplus
}
#endif

#endif
