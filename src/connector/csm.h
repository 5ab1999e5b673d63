/* The connection state machine of a connector instance whose connector has CSM: the whole session
 * (connect or accept, bind, send, receive, unbind, disconnect) as explicit states, driven by the
 * instance's own thread, which calls csm_run in a loop until it returns 0. Everything else talks to
 * the machine only through csm_handle_event: the protocol drivers while they decode PDUs, the
 * connector core when entries are queued, replies wait or responses arrive, the proxy layer to
 * couple a master with its slaves.
 *
 * There is no reader thread: while the machine waits in a state that expects input, its thread
 * runs a libevent loop for at most one second on the instance's socket and reads there. Other
 * threads break that loop through a self-pipe; while no socket is attached they signal the
 * instance's condition instead. An event the machine's own thread feeds it needs neither: the next
 * pass looks at the machine at once.
 *
 * Thread safety: every field of the machine is guarded by the mutex of the instance's condition
 * (`cond`). csm_handle_event may be called from any thread, the machine's own included, but never
 * while holding the instance's `threadlock`, its `queuelock` or a list lock: the machine's mutex
 * comes before all of them. csm_run belongs to the instance thread alone. */
#ifndef KYT_CONNECTOR_CSM_H
#define KYT_CONNECTOR_CSM_H

#include "foundation/cond.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connectorthread_s;

typedef struct csm_s csm_t;

/* Events; csm_event_name prints them without the prefix. */
typedef enum csm_event_e {
  CSM_EVENT_NONE = 0,
  CSM_EVENT_ENTRY_IN_QUEUE = 1,
  CSM_EVENT_CONNECTED = 2,
  CSM_EVENT_GOT_BIND_REQUEST = 3,
  CSM_EVENT_GOT_BIND_RESPONSE = 4, /* arg: int * status (NULL counts as 0) */
  CSM_EVENT_BIND_RESPONSE_SENT = 5,
  CSM_EVENT_GOT_MSG_RESPONSE = 6,
  CSM_EVENT_TIMEOUT_ETC = 7,
  CSM_EVENT_GOT_UNBIND_REQUEST = 8,
  CSM_EVENT_GOT_UNBIND_RESPONSE = 9,
  CSM_EVENT_READ_FATAL = 10,
  CSM_EVENT_GOT_FAILED_RESPONSE = 11,
  CSM_EVENT_BIND = 12,
  CSM_EVENT_UNBIND = 13,
  CSM_EVENT_UNBIND_SENT = 14,
  CSM_EVENT_OK_TO_CONNECT = 15,
  CSM_EVENT_SLAVE_IS_BOUND = 16,
  CSM_EVENT_ALL_PROXIES_GONE = 17,
  CSM_EVENT_DATA_TO_SEND = 18,
  CSM_EVENT_WINDOW_IS_FULL = 19,
  CSM_EVENT_TERMINATE = 20,
  CSM_EVENT_CAN_RECEIVE = 21
} csm_event_t;

/* Flag bits of a machine; csm_flag_name prints their names. */
#define CSM_FLAG_TERMINATE 0x001          /* drives every state towards TERMINATED */
#define CSM_FLAG_PROXY 0x002              /* a proxy master (incoming) or slave (outgoing) */
#define CSM_FLAG_PROXY_CAN_BIND 0x004     /* a waiting proxy slave may bind now */
#define CSM_FLAG_BIND_RESPONSE_SENT 0x008 /* the server side wrote its bind response */
#define CSM_FLAG_ALL_PROXIES_GONE 0x010   /* every partner of a proxy session went */
#define CSM_FLAG_RUN_EVENT_LOOP 0x020     /* a socket is attached: read in the loop, wake by pipe */
#define CSM_FLAG_UNBIND 0x040             /* a gentle close was asked for */
#define CSM_FLAG_ADD_SESSION 0x080        /* the bound client may receive: count it once bound */
#define CSM_FLAG_SESSION_OK 0x100         /* the session is counted */

/* States (csm_state_name prints them without the prefix). Private to the machine; the values are
 * here for tests and logs. */
#define CSM_STATE_IDLE 0
#define CSM_STATE_LISTENING 1
#define CSM_STATE_FAILED 2
#define CSM_STATE_ERROR 3
#define CSM_STATE_CONNECTING 10
#define CSM_STATE_CONNECTED_OUT 11
#define CSM_STATE_BIND_OUT 12
#define CSM_STATE_BIND_SENT 13
#define CSM_STATE_SET_BOUND 14
#define CSM_STATE_CONNECTED_IN 20
#define CSM_STATE_BOUND 21
#define CSM_STATE_BOUND_SEND_REPLY 22
#define CSM_STATE_ACTIVE 30
#define CSM_STATE_SEND_PDUS 31
#define CSM_STATE_WINDOW_FULL 32
#define CSM_STATE_CLOSING_OUT 40
#define CSM_STATE_UNBIND_SENT 41
#define CSM_STATE_DISCONNECTED 42
#define CSM_STATE_GET_PROXY_IN 70
#define CSM_STATE_PROXY_SLAVE_BIND 71
#define CSM_STATE_PROXY_SLAVE_BINDING 72
#define CSM_STATE_PROXY_BEFORE_BIND 73
#define CSM_STATE_PROXY_BIND_OUT 74
#define CSM_STATE_PROXY_BIND_SENT 75
#define CSM_STATE_PROXY_SLAVE_BOUND 76
#define CSM_STATE_STOP_PROXY 77
#define CSM_STATE_TERMINATED 99

/* Set once the process-wide libevent set-up ran (the first csm_create). */
extern int csm_libevent_initialized;

/* A new machine waking through `cond` (the instance's; not owned, it must outlive the machine), in
 * state IDLE with thread state IDLE; NULL, with an ERROR line, when no self-pipe can be made. The
 * first call in the process sets libevent up. Any thread. */
csm_t *csm_create(ovkcond_t *cond);
/* Frees the machine, its event base and pipe; NULL is ignored. No thread may run it or feed it. */
void csm_free(csm_t *csm);
/* Applies one event and wakes the machine's thread when the event asks for it: 1, or 0 for a NULL
 * machine (callers then take their path without a machine). `arg` is read only for
 * GOT_BIND_RESPONSE. Takes the machine's mutex (`cond`'s), unless the calling thread is inside a
 * pass of this machine and holds it already. Any thread. */
int csm_handle_event(csm_t *csm, int event, void *arg);
/* One pass of the instance thread `ct`: 0 once the machine is TERMINATED, else 1. The instance
 * thread only. */
int csm_run(csm_t *csm, struct connectorthread_s *ct);

/* Back-pressure for a driver's read on the machine's thread: the driver's read runs again in `ms`
 * milliseconds (without waiting for bytes), whether or not the peer sent more. With `watch` 0 the
 * socket is not read meanwhile (what the peer sends waits unread in the socket); with 1 it is read
 * as usual. Nothing without an attached socket; NULL is ignored. Takes the machine's mutex; the
 * machine's thread only, outside a pass (inside the driver's read). */
void csm_read_again(csm_t *csm, int ms, int watch);

/* Texts of a state, an event, and the machine's flags ("-" when none; names joined by " | "). The
 * first two are static ("unknown" for other values); the flag text lives in the machine until the
 * next call and is read under nothing: the machine's thread or a test only. */
const char *csm_state_name(int state);
const char *csm_event_name(int event);
const char *csm_flag_name(csm_t *csm);

/* Tests: the machine's state and flags (either pointer may be NULL), read under its mutex; and
 * the bytes waiting in the self-pipe, drained (-1 for NULL). Any thread. */
void csm_peek(csm_t *csm, int *state, int *flags);
/* Tests: sets state and flags outright, as a pass would, without waking anything. */
void csm_poke(csm_t *csm, int state, int flags);
int csm_drain_wakeups(csm_t *csm);
/* Tests and benchmarks: waits up to `timeout_ms` for a byte in the self-pipe, as the event loop
 * does, then drains it; the bytes drained (0 when none came, -1 for NULL). Any one thread. */
int csm_wait_wakeup(csm_t *csm, int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
