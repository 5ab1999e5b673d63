/* The server side of an SMPP session: what a client bound to an INCOMING connector may ask for
 * (bind, query_sm, cancel_sm, replace_sm) and the intake of its submissions (submit_sm, data_sm,
 * deliver_sm that are not receipts) into queue entries, plus the two parsers the intake uses
 * (validity times, message texts).
 *
 * Every handler runs in the reader thread of the instance that read the request, on that thread's
 * view `ct` (refreshed by the dispatcher before the call). Handlers fill the response record the
 * dispatcher prepared (`respop`: command id, sequence number set) and return the SMPP
 * command_status of the answer; the dispatcher encodes and pushes it. They never write to the
 * connection themselves.
 *
 * Ownership: the request record stays the caller's. An entry the intake creates is freed on every
 * refusal and handed on (to routing, merging or a proxy partner) on success. */
#ifndef KYT_SMSC_SMPP_SERVER_H
#define KYT_SMSC_SMPP_SERVER_H

#include <time.h>

#include <kyt/qetype.h>
#include "connector/connectorview.h"
#include "smsc/smpp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SMPP command_status values answered by the server side. */
#define SMPP_ESME_ROK 0
#define SMPP_ESME_RINVMSGLEN 1
#define SMPP_ESME_RINVCMDLEN 2
#define SMPP_ESME_RINVCMDID 3
#define SMPP_ESME_RINVBNDSTS 4
#define SMPP_ESME_RALYBND 5
#define SMPP_ESME_RSYSERR 8
#define SMPP_ESME_RINVSRCADR 10
#define SMPP_ESME_RINVDSTADR 11
#define SMPP_ESME_RINVMSGID 12
#define SMPP_ESME_RBINDFAIL 13
#define SMPP_ESME_RINVPASWD 14
#define SMPP_ESME_RCANCELFAIL 17
#define SMPP_ESME_RMSGQFUL 20
#define SMPP_ESME_RSUBMITFAIL 69
#define SMPP_ESME_RINVEXPIRY 98
#define SMPP_ESME_RINVUDH 192

/* smpp_parsevp's result for a validity that is not set. */
#define SMPP_VP_NOT_SET ((int32_t)0x80000000)

/* Bind handling: smpp_check_login decides the status (already bound 5, interface version above
 * the configured one 13, refused login 14, else 0, the user logged in); smpp_login_accepted then
 * binds the session (smpp_bind) and tells the state machine GOT_BIND_REQUEST; smpp_do_login does
 * both. smpp_build_login_respop fills the bind response (command_status; for 0 system_id and
 * sc_interface_version). smpp_handle_login does smpp_do_login and smpp_build_login_respop and
 * returns the status. The reader binds only once the response is queued, so that nothing is sent
 * to the client ahead of it. After a refused login the instance is flagged to close once its
 * pending replies are written (CC_FLAG_CLOSE_AFTER_REPLIES): the dispatcher's answer still goes
 * out. */
int smpp_handle_login(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *respop);
int smpp_check_login(connectorthread_t *ct, smpp_op_t *op);
void smpp_login_accepted(connectorchild_t *cc, uint32_t command_id);
int smpp_do_login(connectorthread_t *ct, smpp_op_t *op);
void smpp_build_login_respop(connectorthread_t *ct, smpp_op_t *respop, int status);

/* Before its bind a client's session has the bind deadline, counted from the first time its
 * connection is read (30 seconds; smpp_server_set_bind_deadline: 0 restores it), however busy it
 * is, and may have few requests refused: smpp_bind_deadline_passed answers 1 (and asks the session
 * to end once its answers are written, CC_FLAG_CLOSE_AFTER_REPLIES) when an unbound session of an
 * INCOMING connector has passed its deadline, else 0; smpp_refused_before_bind counts a request
 * the unbound session was refused, the third asking the session to end the same way. Both are
 * for the thread that reads the connection, keyed by the instance and its connection. */
int smpp_bind_deadline_passed(connectorthread_t *ct);
void smpp_refused_before_bind(connectorthread_t *ct);
void smpp_server_set_bind_deadline(int seconds);

/* query_sm, cancel_sm, replace_sm of a bound client (4 when the session is not bound). They act
 * only on the session user's own messages unless the user holds the permission over others'
 * (query 0x40, cancel and replace 0x20000); another user's message is treated as unknown. */
int smpp_handle_query(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *respop);
int smpp_handle_cancel(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *respop);
int smpp_handle_replace(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *respop);
/* The messages still queued here that the reader thread's last cancel_sm found are deleted (each
 * ending with its sender's report) only once the answer is on its way: the dispatcher calls this
 * after pushing every answer; nothing when there are none. The reader thread. */
void smpp_server_answered(void);

/* The whole INCOMING row of a submit_sm, data_sm or deliver_sm that is not a receipt: 4 when the
 * session may not submit, else the connector core's intake (connector_receive) with the request's
 * fields, its refusals answered as: 8 credit used up, an address rule's other code or a negative
 * plug-in answer; 20 total queue size or what routing refused; 11 destination and 10 source
 * refused by the address rules; 192 a header that does not parse; 1 an empty text with
 * REJECT_EMPTY; a plug-in's positive answer itself; 69 for routing's 11 and 20; 98 for an expired
 * validity. A part kept for merging is answered with the id merging gives. Returns the answer's
 * status; the message id goes into the response record resp->respop (an smpp_op_t), or, with
 * `proxycc` (the instance's proxy partner, NULL: none), resp->delayed tells the dispatcher to send
 * nothing now. */
int smpp_receive_submission(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp,
                            connectorchild_t *proxycc);

/* The status smpp_receive_submission answers when queueing refused the message (a save that
 * failed). */
int smpp_refused_queueing_status(void);

/* The text of a request into the entry: a user data header (CDMA form on a CDMA connector, else
 * GSM form when `udhi`) kept raw as ORIGINAL_UDH, the rest through the incoming conversion as
 * MESSAGE. 0, 1 for an empty text refused by REJECT_EMPTY (connector_rejects_empty), 192 for a
 * header that does not parse. `text` need not end with a NUL; NULL with len 0 is an empty text.
 * The intake stores the text the same way and leaves the empty text to connector_receive. */
int smpp_set_message(connectorthread_t *ct, QE *qe, const char *text, int len, int udhi);

/* An SMPP time text (YYMMDDhhmmsstnnp) as seconds from `now` (wall clock with TIME_OFFSET):
 * relative ('R') in 372-day years and 31-day months, clamped to INT32_MAX; absolute ('+', '-')
 * read as local time with the quarter-hour offset; any other last character 0. -1 for a NULL
 * text. `cc` names the instance in the log line (may be NULL). Thread-safe. */
int smpp_parsevp(connectorchild_t *cc, const char *timebuf, time_t now);

#ifdef __cplusplus
}
#endif

#endif
