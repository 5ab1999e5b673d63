/* DORV, the management and submission protocol: keyword table, message states and framing. */
#ifndef KYT_MESSAGE_DORV_H
#define KYT_MESSAGE_DORV_H

#ifdef __cplusplus
extern "C" {
#endif

/* Message states (keyword 61 STATUS). */
#define DORV_STATUS_NOT_SET 0
#define DORV_STATUS_DELIVERED 1
#define DORV_STATUS_INPROCESS 2
#define DORV_STATUS_FAILED 3
#define DORV_STATUS_DELETED 4
#define DORV_STATUS_EXPIRED 5
#define DORV_STATUS_REJECTED 6
#define DORV_STATUS_CANCELED 7
#define DORV_STATUS_QUEUED 8
#define DORV_STATUS_ORPHANED 9
#define DORV_STATUS_RELAYED 10
#define DORV_STATUS_UNKNOWN 11

/* A message state from decimal text (whatever its range) or a state name in any case; 0 for an
 * unknown name or the empty text, DORV_STATUS_UNKNOWN for NULL. */
int dorv_getstatus(const char *text);

#ifdef __cplusplus
}
#endif

#endif
