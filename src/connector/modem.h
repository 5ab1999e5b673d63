/* Modem lines: a connector with MODEM talks over a serial device to a Hayes modem or a GSM phone
 * instead of a TCP connection. This module locks, opens and initialises the line, dials out,
 * answers incoming calls, hangs up, and reads the modem's result codes; the GSM driver reads its
 * AT results through the same readers.
 *
 * The line is the instance's I/O handle (`cc->FD`): its `line` names the device ("/dev/" and the
 * MODEM setting, set by whoever creates the instance), `baud` comes from MODEM_BPS, `message`
 * holds the last result code (-1 none), `msgtxt` the last text line and `remote_id` the remote
 * station's identity. A line is locked (UUCP lock file, serial.h) and open from modem_open until
 * modem_disconnect without keep-open.
 *
 * Threads: a line belongs to its instance's thread; each exchange takes its own reference on the
 * handle, so fd_wakeup or fd_abort of the handle ends a dial or an answer at once. The readers
 * (mread_message and friends) use the caller's reference and must not run in two threads on one
 * handle. Every wait is bounded by a deadline (modem_set_deadlines). */
#ifndef KYT_CONNECTOR_MODEM_H
#define KYT_CONNECTOR_MODEM_H

#include "connector/connectorview.h"
#include "foundation/deadline.h"
#include "foundation/io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of a modem response (FaxData.message). A single digit on a line of its own gives
 * its own value (the modem's numeric result form). */
#define MODEM_MSG_NONE (-1) /* no response, or a text that is no result */
#define MODEM_MSG_OK 0      /* "OK" */
#define MODEM_MSG_CONNECT 1 /* "CONNECT..." (a speed may follow), "VCON", "+FCO..." */
#define MODEM_MSG_RING 2    /* "RING" */
#define MODEM_MSG_NOCARRIER 3
#define MODEM_MSG_ERROR 4
#define MODEM_MSG_NODIALTONE 6 /* "NO DIAL TONE" and "NO DIALTONE" */
#define MODEM_MSG_BUSY 7
#define MODEM_MSG_NOANSWER 8
#define MODEM_MSG_XON 17 /* a lone XON byte */
#define MODEM_MSG_CED 18
#define MODEM_MSG_XOFF 19 /* a lone XOFF byte */

/* Longest dial command: "ATDT" and the number. */
#define MODEM_DIAL_MAX 255

/* The waits of modem lines, in milliseconds. */
typedef struct modem_deadlines_s {
  int result_ms; /* 3000: the answer to "AT" and to the initialisation command */
  int extra_ms;  /* 1000: one more read when that answer was not the expected one */
  int dial_ms;   /* 60000: from the dial command to the connect */
  int answer_ms; /* 30000: waiting for an incoming call's CONNECT */
  int hangup_ms; /* 2000: the modem's answer to a hang-up that keeps the line open */
  int stop_ms;   /* 1000: how often a dial or an answer looks for a stop request */
} modem_deadlines_t;

/* Sets the waits (tests shorten them); NULL restores the defaults above. Any thread; takes
 * effect for waits that start afterwards. The one-second DTR drop is serial_set_pauses'. */
void modem_set_deadlines(const modem_deadlines_t *d);

/* Locks, opens and initialises the device of the instance's handle: the lock file, the device
 * opened non-blocking, without becoming the controlling terminal and closed on exec, bound to the
 * handle (which must have no connection), MODEM_BPS with 8 data bits and no parity, XON/XOFF
 * both ways, then "AT" and INITSTRING (default "AT&F&C1&D2Q0E0", on an incoming connector's line
 * "AT&F&C1&D2Q0E0S0=1": the modem answers calls at the first ring). 0, or -1: locked by another
 * (or another instance), no lock, no device, line settings refused (each logged at ERROR; our
 * lock file is removed again), or the modem answered the initialisation with "ERROR" (the line
 * then stays open and locked until modem_disconnect). Other answers, or none, are no failure. */
int modem_open(connectorchild_t *cc);
/* Waits for an incoming call on the instance's open line (the modem answers on its own, as its
 * initialisation sets it): RINGs go on waiting, CONNECT gives 0; any other result, a read
 * failure, the end of the answer deadline or a stop request (the instance's terminate bit or its
 * connector removed) give -1. A line kept from an earlier call whose session aborted the handle
 * first becomes a fresh connection of it (bytes read ahead kept), unless references besides the
 * line's own are held. */
int modem_answer(connectorchild_t *cc);
/* Opens the line (modem_open) and dials `number`. NULL dials the connector's ADDRESS up to its
 * last ":" (ADDRESS=0301234567:0 dials 0301234567; an ADDRESS without ":" is dialled whole): the
 * address check wants a port of every line protocol, and on a modem line the port means nothing. A
 * number holds only dial characters (digits, "+", "*", "#", ",", and the modifiers T, P, W, "!",
 * "@") and makes a command of at most MODEM_DIAL_MAX characters; any other is refused at ERROR
 * without dialling. Reads results until CONNECT, NO CARRIER, BUSY or NO ANSWER, a read failure, the
 * dial deadline or a stop request; NO DIALTONE goes on waiting. Returns the handle's `message`,
 * which is 1 only when connected (-1 when the number was refused or the line did not open, 4
 * when the modem refused its initialisation). */
int modem_connect(connectorchild_t *cc, const char *number);
/* Hangs up an open line: drops DTR for a moment. With `keep_open` the line stays open and locked
 * for the next call (modem_answer): made a fresh connection of the handle as there, then the
 * modem's answer is read; otherwise the session's reference on the handle
 * is released (closing the device) and the lock file removed. A line that is not open, or a
 * missing handle, is left alone: the lock file then belongs to whoever holds the device. */
void modem_disconnect(connectorchild_t *cc, int keep_open);

/* Reads one response from the line into fb->message and fb->msgtxt (see msg_parse): 0, or -1
 * when the read failed or the deadline (NULL: none) passed first, `message` then -1. Line ends
 * before a response are skipped; a text response ends at a line end or another control byte,
 * and one more byte is read and dropped after it (the LF of CR LF: a response ended by a lone LF
 * thus takes the next response's first byte). A digit starts a numeric result, read up to its
 * line end. REQUIRES: a reference on fb, and no other reader of it. */
int mread_message(FaxData *fb, const deadline_t *deadline);
/* mread_message that takes its first `count` bytes from `bytes` (NULL or 0: none) and only then
 * reads the line. */
int mread_message_buf(FaxData *fb, const char *bytes, int count, const deadline_t *deadline);
/* Sets fb->message from one response text (NULL: -1) and returns it: the result codes above, a
 * lone digit its value, anything else -1. A line beginning "+FTI:" or "+FTSI:" sets fb->remote_id
 * to the text between the next pair of double quotes, blanks trimmed, cut at 63 characters. */
int msg_parse(FaxData *fb, const char *text);
/* Reads byte by byte until `text` has arrived (a mismatch starts the comparison again with the
 * next byte): 0, or -1 when the read failed or the deadline passed. An empty text is there at
 * once. REQUIRES: a reference on fb. */
int mwait_for_message(FaxData *fb, const char *text, const deadline_t *deadline);

#ifdef __cplusplus
}
#endif

#endif
