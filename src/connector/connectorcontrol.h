/* Instance control: the levers by which other threads steer connector instances. They set and
 * clear instance flags, wake instances, put a connector on hold, pause every instance thread,
 * reader and route worker while the configuration is refreshed and release them afterwards, and
 * stop all instances at shutdown.
 *
 * Pausing: connector_lockall closes each instance's refresh gate and asks its threads to pause;
 * the threads stop at their safe points (connector_checkrefresh, ct_checkrefresh,
 * connector_routeworker_checkrefresh) and wait at the gate until connector_unlockall opens it. A
 * gate (a flag under `refreshlock` and a condition) rather than a held mutex, so one refresh can
 * hold any number of instances. Instances of incoming connectors still waiting for a client, and
 * route workers waiting for work, are tolerated: their requests stay set until the release.
 *
 * Every wait here is bounded and its length is a parameter (connector_set_timing). */
#ifndef KYT_CONNECTOR_CONNECTORCONTROL_H
#define KYT_CONNECTOR_CONNECTORCONTROL_H

#include "connector/connectorview.h"
#include "connector/csm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The waits of instance control. */
typedef struct connector_timing_s {
  int refresh_checks;    /* checks of connector_lockall (45) */
  int refresh_check_ms;  /* between them (1000) */
  int shutdown_rounds;   /* rounds of connector_shutdownbytype and connectors_clear (60) */
  int shutdown_round_ms; /* between them (250) */
  int shutdown_pause_ms; /* between the direction groups of connector_shutdown (100) */
} connector_timing_t;

/* Sets the waits (NULL restores the defaults). Set before the threads that use them run. */
void connector_set_timing(const connector_timing_t *timing);
const connector_timing_t *connector_get_timing(void);

/* ORs bits into the instance flag word under `threadlock` (logged at DEBUG2); after releasing it,
 * 0x8 wakes the I/O handle (a blocked read or write returns at once), then the state machine gets
 * event 20 for 0x400, else 13 for 0x4 or 0x10. NULL is ignored. */
void cc_setflags(connectorchild_t *cc, int bits);
/* Clears bits under `threadlock`; returns the word before (0 for NULL). */
int cc_clearflags(connectorchild_t *cc, int bits);
/* Asks the reader to end: sets the abort bit. */
void cc_signalreader(connectorchild_t *cc);
/* Asks the instance thread to end: the terminate bit (with the bounce bit under the state
 * machine); an outgoing instance paired with a proxy partner is left to end with its partner. */
void cc_signalone(connectorchild_t *cc);
/* Gives the event to the instance's state machine, else signals its `cond`. */
void cc_wakeup(connectorchild_t *cc, int event);
/* A reader handling a run of PDUs gives the wake-ups the run asks for once, after it: between
 * connector_hold_wakeups and connector_release_wakeups on the reader's own thread, the response
 * wake-ups of its instance (not under the state machine, whose thread is the reader) and the idle
 * wake-ups of entries it queues (connector_wakeup_idle, summed per connector) are only noted; the
 * release gives them, the idle ones first. Nothing else is held, and other threads wake as ever. */
void connector_hold_wakeups(connectorchild_t *cc);
void connector_release_wakeups(void);
/* The wake-up of connector_handle_response: cc_wakeup with GOT_MSG_RESPONSE, or noted while held;
 * given only once the sent operations still unanswered are fewer than the session thread waits for
 * (`response_wake_under`). */
void cc_wakeup_for_response(connectorchild_t *cc);
/* The session thread (not under the state machine) is about to wait for work (`may_send`), for
 * room in its window (`window_full`, `window` the most operations it may have in flight) or for
 * something else: sets which responses wake it (`response_wake_under`) until
 * connector_clear_response_wake, once the wait is over. */
void connector_set_response_wake(connectorchild_t *cc, int window, int window_full, int may_send);
void connector_clear_response_wake(connectorchild_t *cc);
/* cc_wakeup for every instance of the connector. */
void connector_wakeup(connector_t *c, int event);
/* `entries` entries were queued on the connector (not bound to an instance): wakes instances idle
 * for work (connector_idle_begin), each claimed by clearing its mark: on an outgoing connector one
 * per entry, those with a session first; elsewhere every idle one. Busy instances are left alone:
 * they look at the queue before they next wait. Instances under the state machine get
 * ENTRY_IN_QUEUE. During a reader's run (connector_hold_wakeups) only noted. Takes `childlock`,
 * then the condition mutex of each state machine it feeds, one at a time. */
void connector_wakeup_idle(connector_t *c, int entries);
/* Holds (1) or releases (0) the connector (NULL: the requester's): no entries are taken for
 * sending while held; connections stay up. Only a release that cleared the bit wakes every
 * instance with event 1. Takes `flaglock`, then the instances' locks after releasing it. */
void connector_hold(connectorchild_t *requester, connector_t *c, int hold);

/* Pauses every instance thread, reader and route worker for a refresh, the initiator's instance
 * (NULL: none) excepted. Appends every instance record to *array (created when NULL; not owning
 * them) for connector_unlockall, which the caller always calls. 1 when all paused (or only
 * instances of incoming connectors did not), 0 otherwise. Takes each instance's `refreshlock`,
 * `readerlock` and `threadlock` in that order. */
int connector_lockall(connectorchild_t *initiator, pbuf_t **array);
/* Releases every instance of the array that connector_lockall holds, and the route workers. The
 * caller frees the array. */
void connector_unlockall(connectorchild_t *initiator, pbuf_t *array);
/* The safe point of an instance's thread (`reader` 0) or reader (1): when a pause is requested,
 * marks it paused and waits at the gate; then moves the expiry of operations awaiting a response
 * to at least now + OPSENTEXPIRES + 10 s, so that the pause expires none. Always renews the
 * thread's configuration pins. 1 when it paused. Call it holding no lock: it is also where a
 * pending cancellation of the thread takes effect. */
int connector_checkrefresh(connectorchild_t *cc, int reader);
/* connector_checkrefresh for the context's instance (`reader` from its role when -1), and
 * ct_update when it paused. */
int ct_checkrefresh(connectorthread_t *ct, int reader);
/* Paused as writer or reader. */
int cc_is_paused(connectorchild_t *cc);

/* 1 when the instance should stop what it waits for (connects, TLS handshakes, throttle sleeps):
 * its word has the abort or terminate bit, or its connector was removed; 0 for NULL. */
int connector_shouldterminate(connectorchild_t *cc);
/* The same as a stop check for the I/O layer (the argument is the instance). */
int connector_shouldterminate_cb(void *cc);

/* Counts one instance as live (signalling it again) at shutdown: 1 or 0. REQUIRES: the
 * connector's `childlock` held; takes `readerlock` and `threadlock`. */
int cc_countalive(connectorchild_t *cc);
/* Signals every instance of the connectors of that direction whose having partners matches
 * `with_partners`, then waits up to the shutdown rounds until none is live. 1 when any connector
 * was signalled. */
int connector_shutdownbytype(int direction, int with_partners);
/* Stops every connector: incoming with partners, then outgoing, then the other incoming. */
void connector_shutdown(void);
/* Once after start-up: reroutes the queues of connectors removed from the configuration or
 * force-closed. */
void connector_reroute_if_needed(void);
/* Verify mode: checks the users of every connector. */
void connector_verifyall(void);

#ifdef __cplusplus
}
#endif

#endif
