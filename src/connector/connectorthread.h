/* Instance threads and their session loops: the start of every connector's instance threads,
 * the listener turns of incoming instances, the dispatch of an accepted session to its protocol's
 * server or its own loop (the protocol's row says), the generic session loop with its reader
 * thread (the rows that ask for it: UCP, CIMD2, SMPP, OIS), the loop of ROUTE connectors, and the
 * per-pass checks the loops share (terminating, surplus instances, the connector's hold time,
 * keep-alive, receive polls, receive throttling, the exact-length read of drivers). The steps the
 * session loop takes to connect, disconnect and handle failures are declared here too
 * (connectorsession.cpp).
 *
 * Thread safety: a context belongs to one thread; the functions read the instance under its own
 * locks. Every wait in the loops is bounded to about a second, so terminate, refresh and wake-up
 * requests are seen without interrupting a thread. */
#ifndef KYT_CONNECTOR_CONNECTORTHREAD_H
#define KYT_CONNECTOR_CONNECTORTHREAD_H

#include <sys/time.h>

#include <kyt/qetype.h>
#include "connector/connectorview.h"
#include "foundation/deadline.h"
#include "foundation/mutex.h"
#include "foundation/threadtype.h"

#ifdef __cplusplus
extern "C" {
#endif

struct throttling_result_s;

/* 1 when the context's flag copy has the terminate bit or its connector copy the removed bit; a
 * reader context also when the connection is closed. NULL: 1. */
int ct_is_terminating(connectorthread_t *ct);
/* 1 to end the instance thread: terminating, a surplus instance (number at or above INSTANCES)
 * idle for more than 5 seconds with nothing outstanding, or idle and surplus; an idle incoming
 * session with nothing outstanding or its reader dead. */
int ct_early_exit(connectorthread_t *ct, int idle);
/* The listener loop's test: terminate or removed bit, or idle and surplus. */
int connector_early_exit(connectorchild_t *cc, int idle);
/* 1 (after sleeping the remaining hold, 1 ms to 1 s) while the connector's hold is after
 * `now` (monotonic); else 0, and an instance in state error becomes idle. */
int connector_blocked(connectorchild_t *cc, const struct timeval *now);
/* A keep-alive when the bound session has been quiet for KEEPALIVE seconds, for instances below
 * PERSISTENT_INSTANCES only. */
void ct_keepalive(connectorthread_t *ct);
/* 1 when a receive poll is due (with `check_only` nothing is sent); otherwise sends it when bound.
 */
int check_pollreceive(connectorthread_t *ct, int check_only, void *arg);
/* Reads exactly n bytes into buf (room for n) in pieces of at most 1024 bytes: 0 when all came,
 * the number still missing when the deadline (NULL: none) passed (it is moved on), -2 when the
 * connection closed or there is no I/O handle. The span of the deadline counts again from the first
 * byte. */
int cc_interruptable_read(connectorchild_t *cc, void *buf, int n, deadline_t *deadline);

/* ---- Threads ---- */

/* The start lock: the server holds it from before the connectors are created until start-up is
 * complete; every instance, reader and router thread takes and releases it before it works. */
extern mutex_t connector_startlock;

/* Starts the threads of every connector of the registry without the removed bit, up to its
 * INSTANCES (at start and after every refresh; connectors whose instances all run get none).
 * First the listening sockets of removed incoming connectors, and of those whose ADDRESS now names
 * another host or port, are closed. */
void connector_start_threads(void);
/* Open the listeners (incoming TCP; kept across refreshes while ADDRESS names the same host and
 * port; INSTANCES 0 closes them) and start instance threads until `current_instances` reaches
 * INSTANCES. 0, or the failure (-1, or the listener's result). An instance whose thread could not
 * be created is removed and destroyed. */
int connector_register_incoming(connector_t *c);
int connector_register_outgoing(connector_t *c);
/* Bodies of the instance threads (`arg` the instance): run the loop, then retire the instance
 * (its record goes to `deathrow`). 1. */
int connector_work_incoming(void *arg, ovkthread_t *self);
int connector_work_outgoing(void *arg, ovkthread_t *self);
/* The instance loops. */
void ct_incoming_loop(connectorthread_t *ct);
void ct_outgoing_loop(connectorthread_t *ct);
/* Takes the connector's accepting `lock` (pausing for a refresh asked for meanwhile): 1 unless the
 * instance must terminate. The lock is held in both cases. */
int cc_lock_connector(connectorchild_t *cc);
/* One listening turn; REQUIRES: the accepting `lock` held. 1 when it was released already (a
 * session was accepted and served), else 0 (the caller releases it). */
int connector_check(connectorchild_t *cc);
/* Polls the listening sockets for up to `timeout_ms`: 0 a session was accepted (and the accepting
 * lock released, *released 1), -1 nothing (no socket, no event, a failed poll), else the poll's
 * count (a peer was refused). A modem connector polls the instance's own line instead and answers
 * the call that speaks on it (1 when that failed; a line not open waits out the timeout).
 * REQUIRES: the accepting `lock` held. */
int cc_poll(connectorchild_t *cc, int timeout_ms, int *released);
/* Serves one accepted session by the connector's protocol, then disconnects. */
void protocol_server(connectorchild_t *cc);
/* The session loop; protocols with their own loop are dispatched to it. */
void connector_sms_serve(connectorthread_t *ct);
/* The loop of a ROUTE connector: every taken entry is routed again as if received here. */
void router_serve(connectorchild_t *cc);
/* Body of the reader thread (`arg` the instance). 1. */
int connector_reader(void *arg, ovkthread_t *self);
/* Starts the reader of a connected session when none runs. Takes `readerlock`. */
void connector_start_reader(connectorthread_t *ct);
/* 1 when the peer asked to unbind: with no pending reply the session goes idle (bind type RX,
 * user logged out), otherwise a pause of 100 ms; else 0. Reader thread. */
int ct_handle_unbind(connectorthread_t *ct);
/* Stops the instance's reader and waits for it; one that does not stop within the wait is
 * cancelled and marked dead. Takes `readerlock` (released while waiting). */
void cc_closereader(connectorchild_t *cc);
/* The wait of cc_closereader in ms (default 30000; 0 restores it): tests shorten it. */
void connector_set_closereader_wait(int ms);
/* Pass checks of the protocols' own loops: *brk set to end the loop, *cont to start the next pass
 * at once. The last test's result. */
int ct_update_for_outgoing(connectorthread_t *ct, int *brk, int *cont);
int ct_update_for_incoming(connectorthread_t *ct, int *brk, int *cont);

/* What cc_throttle_in returns when the instance ends during the delay: distinct from every
 * throttle verdict, so that the entry is refused without a throttle notification. */
#define CC_THROTTLE_TERMINATING (-1)
/* The receive throttles for a received entry: the global ones, the connector's THROTTLE_IN list,
 * then the logged-in user's throttle; the first non-zero verdict (throttling_verdict_t, its
 * details in *result). All passing, sleeps the delay the result asks for in one-second steps: 0,
 * or CC_THROTTLE_TERMINATING when the instance should end meanwhile. */
int cc_throttle_in(connectorchild_t *cc, QE *qe, struct throttling_result_s *result);

/* The thread creation the instance threads use (NULL restores ovkthread_create): tests make it
 * fail. */
typedef int (*connector_thread_create_t)(ovkthread_func_t func, void *ptr);
void connector_set_thread_create(connector_thread_create_t create);

/* ---- Session-loop steps (connecting, idling, disconnecting) ---- */

/* 1 when an idle outgoing instance should connect: no connector hold, and a static persistent
 * instance, or (not receive-only) an entry to send (*qe, the caller's; *domain its mail domain in
 * mail-exchanger mode), pending work or a due receive poll. */
int connector_should_connect_now(connectorthread_t *ct, QE **qe, struct domaininfo_s **domain);
/* The context's state is idle or error. */
int ct_should_connect(connectorthread_t *ct);
/* Connects an idle outgoing instance when there is work (else waits for it up to the next
 * wall-clock second): 1 when it acted; *brk set when the session must end. */
int connector_connect_if_needed(connectorthread_t *ct, int idle, int *brk);
/* Mail-exchanger mode: switches the instance to `domain` (NULL: keep its own). 0, or -1 when there
 * is no domain (the current entry is failed). */
int connector_usedomain(connectorthread_t *ct, struct domaininfo_s *domain);
/* Expires operations past OPSENTEXPIRES; closes the session when too many expired. 1 when any
 * expired (and no proxy role). */
int connector_handle_expired(connectorthread_t *ct);
/* Closes a session that reached OPS_MAXPERSESSION with nothing outstanding: 1 when it did. */
int connector_check_max_ops(connectorthread_t *ct);
/* 1 when the session should end: abort or bounce bit, force-closed, or connector_idle_timedout.
 * Takes `userlock`. */
int connector_timedout(connectorthread_t *ct);
/* 1 when IDLETIMEOUT or the logged-in user's idle time-out passed since `lastop`. Takes
 * `userlock`. */
int connector_idle_timedout(connectorthread_t *ct);
/* 1 when a connected, quiet session (nothing pending, not held by a refresh) should close. */
int connector_should_disconnect(connectorthread_t *ct);
/* Logs out a bound outgoing session: 1 when it acted. */
int connector_logout_outgoing(connectorthread_t *ct);
/* Disconnects when connector_should_disconnect says so (a logout first): 1 when it acted; *brk
 * set when the session loop must end. */
int connector_disconnect_if_needed(connectorthread_t *ct, int *brk);
/* For the protocols' own loops: a connected session that timed out is logged out and
 * disconnected; 1 when it was. */
int connector_checktimeout(connectorthread_t *ct);

#ifdef __cplusplus
}
#endif

#endif
