/* Multimedia messages: an MMS is owned by at most one queue entry and freed with it.
 *
 * TODO(stand-in): the MMS issue builds the message and its MIME part tree and replaces this file;
 * until then nothing creates an MMS and one is released as a single block. */
#ifndef KYT_WEB_MMSTYPE_H
#define KYT_WEB_MMSTYPE_H

#include <kyt/qetype.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mimepart_s;

/* A multimedia message: of its parts, what the connector core reads. */
typedef struct mms_s {
  struct mimepart_s *body; /* the MIME body; owned; NULL until the MMS module builds it */
} mms_t;

/* Frees the message and everything it owns; NULL is ignored. */
void mms_destroy(mms_t *mms);

struct connectorthread_s;

/* TODO(stand-in): the MMS drivers are not built yet: the session loop of outgoing MMS connectors
 * returns at once, and no entry's MMS is built (-1). */
void mms_serve(struct connectorthread_s *ct);
/* Builds the entry's MMS (its `mms`, which it owns): 0, or -1. */
int mms_createfromqe(QE *qe);

#ifdef __cplusplus
}
#endif

#endif
