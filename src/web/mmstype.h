/* Multimedia messages: an MMS is owned by at most one queue entry and freed with it.
 *
 * TODO(stand-in): the MMS issue builds the message and its MIME part tree and replaces this file;
 * until then nothing creates an MMS and one is released as a single block. */
#ifndef KYT_WEB_MMSTYPE_H
#define KYT_WEB_MMSTYPE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mms_s mms_t;

/* Frees the message and everything it owns; NULL is ignored. */
void mms_destroy(mms_t *mms);

#ifdef __cplusplus
}
#endif

#endif
