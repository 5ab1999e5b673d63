/* The SCTS allocator: a service-centre time stamp per destination that never repeats while the
 * destination's last one is remembered, so that two messages to one destination in the same
 * second get consecutive time stamps (the UCP driver's message centre side).
 *
 * Process-wide and in memory only, whatever the back-end: one hook per operation, and both Tokyo
 * Cabinet (3) and LevelDB (4) select the same functions. The remembered stamps are trimmed once
 * per housekeeping pass: a stamp at most two seconds old is forgotten.
 *
 * Every call is safe from any thread (one lock guards the table); init and shutdown belong to
 * start-up and shutdown. */
#ifndef KYT_MESSAGE_SCTS_DB_H
#define KYT_MESSAGE_SCTS_DB_H

#include <time.h>

#include <kyt/vbuftype.h>
#include "message/backend.h"

#ifdef __cplusplus
extern "C" {
#endif

/* BACKEND_TC and BACKEND_LEVELDB keep the allocator; any other number logs at INFO and keeps it
 * as well. */
void scts_db_setbackend(backend_t backend);
/* Creates the table once (a second call does nothing): 0. */
int scts_db_init(void);
/* Frees the table after any running allocation: 0. */
int scts_db_shutdown(void);
/* The time stamp (seconds) for a message to `destaddr` at `now`: `now`, or one past the
 * destination's last stamp when that is at or after `now`. Without the table (before init),
 * `now`. */
time_t scts_db_for(const vbuf_t *destaddr, time_t now);
/* Forgets every stamp at most now - 2 (wall clock). */
void scts_db_trim(void);

/* The allocator behind the hooks. */
int scts_tc_init(void);
int scts_tc_shutdown(void);
time_t scts_tc_for(const vbuf_t *destaddr, time_t now);
void scts_tc_trim(void);

#ifdef __cplusplus
}
#endif

#endif
