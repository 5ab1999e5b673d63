/* The process-wide settings every store reads: where the spool lives, the global database profile
 * and its schema, the id counter's restart value and whether stores are written as things change.
 * The daemon sets them while it starts (and the XML import switches persistfiles on); the stores,
 * queues and logs of every layer read them.
 *
 * Threads: written while the process is single-threaded (start-up, the maintenance run modes, a
 * test's set-up), read afterwards by any thread. */
#ifndef KYT_MESSAGE_STORESETTINGS_H
#define KYT_MESSAGE_STORESETTINGS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct dbprofile_s;

/* The spool directory (from spooldir_init), owned by the process; NULL when none is set, and
 * then store files are named by their bare names in the current directory. */
extern char *spooldir;
/* The database profile that DBPROFILE names (the global profile: connector, PDU and route logs,
 * users), NULL when none is configured. Set at start before the connectors' threads run; profiles
 * live until db_destroy. */
extern struct dbprofile_s *globalprofile;
/* Schema version of the database that DBPROFILE names, -1 when none is configured or read. */
extern int globalprofile_schema;
/* The counter restart value given with --seqno, -1 when none. */
extern int64_t seqno_start;
/* PERSISTFILES (default 1): stores are written as things change. PERSISTDLRS (default: the value
 * of PERSISTFILES): the same for delivery reports. The XML import sets persistfiles to 1. */
extern int persistfiles;
extern int persistdlrs;

#ifdef __cplusplus
}
#endif

#endif
