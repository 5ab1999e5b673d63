/* Message ids. A numeric id is the node id (NODEID, 0 to 8999) times 10^15 plus a counter that
 * runs from 1 upwards; its text form is the decimal number, or a random UUID (36 characters)
 * when UUID is set and the database of DBPROFILE has schema 46 or later.
 *
 * The counter survives restarts through a high-water mark written before any id below it is
 * handed out: <spool>/seqno2 holds it in decimal and LF, rewritten in place and synced for every
 * new mark; IDWINDOW ids are reserved per mark (default 1, one fsync per id), and ids between the
 * last one issued and the mark are skipped after a restart. Older installations kept the counter
 * in the LevelDB store "seqno" (decimal text), the Tokyo Cabinet file seqno.hdb (8 bytes, or 4 in
 * older versions, host order) or a file "seqno" in the spool or installation directory; the
 * generator reads and migrates them at start. When seqno2 cannot be opened, an existing LevelDB or
 * Tokyo Cabinet store takes every mark instead, synced like seqno2 before an id of its window goes
 * out.
 *
 * Start-up calls qe_seqno_init once before any thread issues ids, and qe_seqno_shutdown once after
 * the last one has stopped. The id lock guards everything between: xgetseqno and getseqno2 are
 * safe from any thread and hold it across the write and fsync of a new mark. */
#ifndef KYT_MESSAGE_SEQNO_H
#define KYT_MESSAGE_SEQNO_H

#include <stdint.h>

#include "message/backend.h"
#include "message/nodeid.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SEQNO_IDTEXT_SIZE 40 /* room for the text id of xgetseqno, NUL included */

struct dynconf3_s;

/* Starts the generator from `configuration` (NULL: the active one) with the counter store's
 * back-end (BACKEND_SEQNO: LevelDB unless configured otherwise); reads seqno_start and
 * globalprofile_schema (server/kytd.h). 0, or -1 with an ERROR line when ids could be reused: an
 * existing counter store that cannot be opened or read, no store that can be written (seqno2
 * cannot be opened and no older store exists), a --seqno value below 1, or a generator already
 * running. Nothing is deleted on failure. */
int qe_seqno_init(struct dynconf3_s *configuration, backend_t backend);
/* Issues the next id: the number into *id and the text id into `idtext` (SEQNO_IDTEXT_SIZE
 * bytes; NULL: none), DEBUG2 line. 0, or -1 without issuing an id when the new mark cannot be
 * written (ERROR line) or the generator is not running. Takes the id lock. */
int xgetseqno(int64_t *id, char *idtext);
/* Issues and returns the next numeric id, or -1 as xgetseqno fails. Takes the id lock. */
int64_t getseqno2(void);
/* Writes the counter to the older stores that are still open, closes every store and ends the
 * generator; seqno2 keeps its last mark. Takes the id lock, then destroys it. */
void qe_seqno_shutdown(void);
/* The mark last written, 0 before the first id. Takes the id lock. */
int64_t qe_seqno_mark(void);

#ifdef __cplusplus
}
#endif

#endif
