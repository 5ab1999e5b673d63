/* The DORV management and submission server: one session per accepted connection of an incoming
 * DORV connector, served in the instance's own thread until it ends. A client logs on, then sends
 * numbered operations; each is answered with the operation plus 100 carrying RETCODE and the
 * operation's options. Every operation but LOGON needs a logged-on session.
 *
 * Reading: a turn waits one second for the first byte of a frame; once STX has come the frame has
 * the frame deadline (30 seconds) to arrive whole, so a frame never loses bytes to the poll.
 *
 * Before its logon a client has the logon deadline (30 seconds from the session's start) however
 * busy it is: what it sends does not count as activity for the idle time-out, its frames may hold
 * at most 4 KiB of option lines (a longer one ends the connection), and its third refused
 * request (anything but LOGON) ends the session once answered.
 *
 * Thread safety: a session belongs to its instance thread; what it reads of other threads'
 * records (connectors, users, queues, plug-ins, database pools) it reads under their locks. */
#ifndef KYT_DORV_DORVSERVER_H
#define KYT_DORV_DORVSERVER_H

#include <stddef.h>

#include <kyt/dorvtype.h>

#ifdef __cplusplus
extern "C" {
#endif

struct connectorthread_s;
struct connectorchild_s;

/* Serves the accepted connection of the thread's instance until the session ends (a failed
 * logon, LOGOFF, a broken or closed connection, a stop from the connector core). The caller
 * closes the connection afterwards. */
void dorv_server(struct connectorthread_s *ct);

/* Reads one operation into `oh` (cleared by the caller): the operation number; -1 when no frame
 * began within one second; -2 when the connection is broken or closed, the frame does not parse,
 * is longer than the instance may send (DORV_MAX_FRAME, before a logon 4 KiB), or did not arrive
 * whole within the frame deadline. */
int dorv_read_operation2(struct connectorchild_s *cc, dorv_oh_t *oh);

/* Sends one frame: `oh` as it is, or without a set one holding only RETCODE = `rc`. Writes the
 * PDU-log line first. 0 when every byte went, else -1 (logged at DEBUG2, otherwise ignored). */
int dorv_post_operation(struct connectorchild_s *cc, int op, const dorv_oh_t *oh, int rc);

/* The PDU-log line of an operation read (`incoming` 1) or written (0), to the file and the table
 * the instance's PDU logging asks for; nothing when it asks for neither. PASSWORD, NEWPASSWORD and
 * AUTHCODE are masked; in written operations the keys of dorv_binaryfields are in hexadecimal. */
void dorv_pdudump(struct connectorchild_s *cc, int op, const dorv_oh_t *oh, int incoming);

/* MESSAGE, UDH and REASONTEXT, ended by -1. */
extern const int dorv_binaryfields[];

/* Feeds `len` bytes of a batch stream (what follows BEGINBATCH_RESP) to a fresh collector on
 * `cc`, as a batch session does: each completed frame is parsed and submitted with job_to_queue
 * (a frame past DORV_MAX_FRAME is refused with 11); it stops after the ETX of the ENDBATCH frame.
 * Returns the bytes taken; *first_rc (may be NULL) gets the first non-zero result (0 none). For
 * the fuzz target; the session keeps its own collector across reads. */
size_t dorv_batch_collect(struct connectorchild_s *cc, const char *bytes, size_t len,
                          int *first_rc);

/* The configuration refresh that REFRESH (`closeall` 1) and RELOAD (0) ask for on behalf of the
 * session's instance: 0 or an error code, answered as RETCODE. The daemon's (kytd_refresh),
 * registered by kytd_register_hooks (server/hooks.h) at start; without one (or with NULL) the
 * operation is answered with RETCODE -1. Atomic: any thread may register it again. */
typedef int (*dorv_refresh_t)(int closeall, struct connectorchild_s *initiator);
void dorvserver_set_refresh(dorv_refresh_t refresh);

/* Test parameters (0 restores the default): the frame deadline once STX has come and the wait for
 * each byte of a batch (tenths of a second, default 300); the logon deadline (seconds, default
 * 30); the pause before an unmatched injected report is tried again is the send job's. Set before
 * sessions run. */
void dorvserver_set_frame_tenths(int tenths);
void dorvserver_set_logon_seconds(int seconds);

#ifdef __cplusplus
}
#endif

#endif
