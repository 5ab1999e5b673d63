/* Failure back-off per destination: destinations whose delivery keeps failing are blocked for a
 * growing time, and new messages to them are refused while the block lasts.
 *
 * On when FAIL_DESTADDR_MAX is above 0. The records live in the table failed_addresses (with
 * TABLE_PREFIX) of the database that DBPROFILE names; failure_init prints the table's definition
 * when it is missing or lacks a column. Each final delivery report counts a failure of its
 * destination or deletes the destination's record; from FAIL_DESTADDR_MAX failures on, each
 * further one blocks the destination until the later of the current block end and now plus the
 * current delay (900 seconds at first), then doubles the delay up to FAIL_DESTADDR_MAX_PAUSE
 * (default 86400 seconds; a number with an optional unit s, m, h, d or w). Times are the database
 * server's (NOW()). Addresses are compared with blanks trimmed at both ends.
 *
 * Threads: failure_init at start-up and on each refresh; the others from any thread, each
 * statement on a handle of the profile's pool. Statement errors are logged by the database
 * layer; a record then stays as it was. */
#ifndef KYT_CONNECTOR_FAILURE_H
#define KYT_CONNECTOR_FAILURE_H

#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

struct dynconf3_s;

/* Reads the settings from the configuration (NULL: the active one) and checks the table: 0 when
 * on or off as configured, -1 (ERROR logged, the back-off off) when FAIL_DESTADDR_MAX is set but
 * DBPROFILE names no profile or the table is missing or incomplete. */
int failure_init(struct dynconf3_s *configuration);

/* Counts a final delivery report of the destination: `is_ok` (DELIVERED) deletes its record,
 * anything else counts a failure. Nothing while off or for a NULL or empty address. */
void failure_update(const char *destaddr, int is_ok);

/* 1 while the destination is blocked, else 0 (also while off, for NULL or empty). */
int failure_blocked(const vbuf_t *destaddr);

#ifdef __cplusplus
}
#endif

#endif
