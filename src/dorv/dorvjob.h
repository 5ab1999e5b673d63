/* DORV send jobs: one option set a client sent on an incoming connector instance (SENDMESSAGE, a
 * batch frame, a URL handler's message) goes through the connector core's intake
 * (connector_receive) as a queue entry handed to routing, or, for an MMS, to its recipients, or,
 * for a delivery report (MSGTYPE 5, never charged), a report matched against the stored report
 * records.
 *
 * Result codes (DORV RETCODE): 0 accepted; 8 the MMS could not be submitted; 10 a before_receive
 * plug-in refused with a negative result; 11 invalid hexadecimal text, an undecodable MMS, or no
 * text on a connector with REJECT_EMPTY; 15 a user data header that does not parse; 17 the total
 * queue size; any other code comes unchanged from the credit check, the address rules, a
 * before_receive plug-in or the connector core. Every refusal frees the partly built entry:
 * nothing is queued.
 *
 * Threads: runs in the calling connector instance thread and may block it (receive throttles,
 * plug-in calls, and JOB_INJECT_RETRY_MS between the two match attempts of an injected report).
 * The connector's flag words are read under its `flaglock`. Any number of instances at once. */
#ifndef KYT_DORV_DORVJOB_H
#define KYT_DORV_DORVJOB_H

#include <kyt/dorvtype.h>
#include <kyt/qetype.h>
#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

struct connectorchild_s;

/* Submits the option set received on `cc`. `oh` stays the caller's; it is read, and loses its
 * UDHI option when that announces a header. With `hexmess` 1 MESSAGE, UDH and XSER_EXTRA hold
 * hexadecimal text (as on the DORV wire); with 0 MESSAGE holds the raw bytes. `id` (may be NULL)
 * is cleared, then gets the new entry's ids on acceptance. `reason` (may be NULL) gets the text a
 * named receive throttle gave for its refusal. Returns the result code (above). */
int job_to_queue(struct connectorchild_s *cc, dorv_oh_t *oh, qeid_t *id, int hexmess,
                 vbuf_t *reason);

/* Matches the delivery report held in the options of `qe` (ORIGID the next hop's message id,
 * SOURCEADDR and DESTADDR of the original message, MESSAGESTATE, NETWORK_ERROR, MESSAGE_ERROR)
 * against the stored report records and passes it on to the original sender. Only a record whose
 * next-hop id and both addresses agree is taken: a report without both addresses or ORIGID
 * matches nothing. `bufferedstatus` is the report's buffered status (-1 none); `id` (may be NULL)
 * gets the ids of the report entry made. `qe` stays the caller's. 1 when a record was matched and
 * the report sent on, else 0. */
int inject_dlr(struct connectorchild_s *cc, QE *qe, int bufferedstatus, qeid_t *id);

/* The pause before the second attempt of an injected report that matched nothing (milliseconds,
 * default 1000; 0 tries once more at once). For tests; set before the threads under test run. */
void job_set_inject_retry_ms(int ms);

/* For tests (the fuzz target): every accepted entry goes to `handover` (which takes it) instead of
 * the connector core; NULL restores the connector core. Set before the threads under test run. */
typedef int (*job_handover_t)(struct connectorchild_s *cc, QE *qe, qeid_t *id, vbuf_t *reason);
void job_set_handover(job_handover_t handover);

#ifdef __cplusplus
}
#endif

#endif
