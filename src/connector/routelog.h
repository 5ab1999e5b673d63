/* The route log: per message id where a message came from, where it was routed and its current
 * status.
 *
 * TODO(stand-in): the route-log issue builds the SQL tables, ROUTELOGSIZE and the trims, the
 * option and body records and the report updates. Until then a record is the status-info store's
 * (status, start time, user), written by both calls. */
#ifndef KYT_CONNECTOR_ROUTELOG_H
#define KYT_CONNECTOR_ROUTELOG_H

#include <kyt/qetype.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The first record of a routed entry: its status (DORV_STATUS_*) and the target connector's name
 * (NULL: none) with the target's ENABLE_MESSAGEBODY and ENABLE_MESSAGEOPTION. Nothing for NULL,
 * MSGTYPE 15 or 20. Any thread. */
void routelog_add(QE *qe, int status, const char *target, int enable_messagebody,
                  int enable_messageoption);
/* A status change of the entry (same arguments). Nothing for NULL or a part merged on reception
 * (QE_FLAG_MERGED_PART). Any thread. */
void routelog_update(QE *qe, int status, const char *target, int enable_messagebody,
                     int enable_messageoption);

#ifdef __cplusplus
}
#endif

#endif
