/* The route log: per message, where it came from, where it was routed, its current status and, in
 * the SQL form, most of its options and its body. Written when an entry is routed and whenever its
 * status changes, updated from delivery reports, read by status queries.
 *
 * Two back-ends:
 *  - local (default): the status-info store (message/qeinfo-db.h), status, start time and user per
 *    text id, trimmed to ROUTELOGSIZE records (default 100000) after each new entry (by a thread of
 *    the store: the caller does not wait); a change is written by that flusher within a few
 *    milliseconds, and a find sees it at once;
 *  - SQL (ROUTELOGDB): the tables routelog, messageoption and messagebody (with TABLE_PREFIX) of
 *    the database that DBPROFILE names. Every statement keys its rows by the numeric message id,
 *    so UUID text ids work the same; an entry without a numeric id is not written. Values are
 *    quoted by the live connection; numbers come from parsed integers. PASSWORD, NEWPASSWORD and
 *    AUTHCODE never reach messageoption, and a login entry (MSGTYPE 18) writes no option rows.
 *    A status of 9 and above (ORPHANED, RELAYED, UNKNOWN) never replaces a final status (0 to 7)
 *    already stored. Statement results are not checked: the database layer logs failures.
 *
 * ROUTELOGSIZE 0 switches the route log off: nothing is written anywhere.
 *
 * Threads: routelog_init, routelog_load and routelog_destroy at start-up and shutdown,
 * routelog_refresh from the refresh; every other function from any thread. Each SQL write takes
 * its own handle from the profile's pool for its statements. The entry functions are called by the
 * holder of the entry (its lock held where other threads can see it): they mark the options they
 * wrote as saved. */
#ifndef KYT_CONNECTOR_ROUTELOG_H
#define KYT_CONNECTOR_ROUTELOG_H

#include <kyt/dorvtype.h>
#include <kyt/qetype.h>

#ifdef __cplusplus
extern "C" {
#endif

struct dynconf3_s;

/* A record read back: the text id and the columns as keyword options (all SAVED). */
typedef struct routelogentry_s {
  char *id;     /* owned */
  dorv_oh_t oh; /* owned options */
} routelogentry_t;

/* A record for the id (NULL: empty id) with no options; routelogentry_free frees it (NULL:
 * nothing). */
routelogentry_t *rle_create(const char *id);
void routelogentry_free(routelogentry_t *entry);

/* Reads ROUTELOGSIZE, ROUTELOGDB and DBPROFILE from the configuration (NULL: the active one) and
 * opens the status-info store unless ROUTELOGDB is set: 0, or the store's open result. */
int routelog_init(struct dynconf3_s *configuration);
/* The settings again (a refresh), the SQL mode checked as routelog_load checks it. The status-info
 * store is opened when the local mode comes into use and it is not open yet. */
void routelog_refresh(struct dynconf3_s *configuration);
/* At start, after the database profiles exist: with ROUTELOGDB, checks that DBPROFILE names a
 * profile that hands out a handle, else logs an ERROR and falls back to the status-info store
 * (opened here when needed) with the configured ROUTELOGSIZE. */
void routelog_load(void);
/* Closes the status-info store when the route log opened it. */
void routelog_destroy(void);

/* The first record of a routed entry: `status` (DORV_STATUS_*) and the target connector's name
 * (NULL: none) with the target's ENABLE_MESSAGEBODY and ENABLE_MESSAGEOPTION. An entry stored
 * before (options past NEW, or handed back by a store) is updated instead. Nothing for NULL, for
 * MSGTYPE 15 or 20, or with the route log off. */
void routelog_add(QE *qe, int status, const char *target, int enable_messagebody,
                  int enable_messageoption);
/* A status change of the entry (same arguments): the changed, new and deleted options with it.
 * Nothing for NULL, for a part merged on reception (QE_FLAG_MERGED_PART), or with the route log
 * off. */
void routelog_update(QE *qe, int status, const char *target, int enable_messagebody,
                     int enable_messageoption);

/* The status of a delivery report (`dlr`: status, bufferedstatus when 0 or more, npdus when above
 * 0; the end time only with status 9). routelog_updatestatus takes a text id: the SQL form needs
 * a decimal one and ignores a UUID. routelog_updatestatus_id takes both ids (i 0: from the text;
 * s empty: the number's text). NULL id or report: nothing. */
void routelog_updatestatus(const char *id, const dlrinfo_t *dlr);
void routelog_updatestatus_id(const qeid_t *id, const dlrinfo_t *dlr);

/* The record of an id, or NULL when none is known (also for a UUID text id in SQL mode); the
 * caller frees it with routelogentry_free. SQL: STARTSECS, STARTMSECS, ENDSECS, ENDMSECS, STATUS,
 * USERNAME, SOURCEADDR, DESTADDR, REASON, NOTE, SMSCID, CONNECTOR, OUTCONNECTOR, REASONTEXT,
 * PDUSEQMAX, MSGTYPE, ORIGID, LASTDLRSECS and CHARCODE, each when its column holds a value; the
 * seconds are the stored ones, the date-time columns only stand in for missing ones. Local: STATUS
 * and USERNAME (when not empty). routelog_find_id takes both ids as routelog_updatestatus_id. */
routelogentry_t *routelog_find(const char *id);
routelogentry_t *routelog_find_id(const qeid_t *id);

/* The routelog column of a keyword ("username" for 22 and 119, "origid" for 140 and 163), or
 * NULL; its value type (dorv_type_t), DORV_TYPE_NONE for keywords without a column. */
const char *routelog_colname(int key);
int routelog_valuetype(int key);

#ifdef __cplusplus
}
#endif

#endif
