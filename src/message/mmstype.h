/* Multimedia messages: an MMS is owned by at most one queue entry and freed with it (the MMS
 * drivers' entries are web/mms.h).
 *
 * TODO(stand-in): the MMS issue builds the message and its MIME part tree and replaces this file;
 * until then nothing creates an MMS and one is released as a single block. */
#ifndef KYT_MESSAGE_MMSTYPE_H
#define KYT_MESSAGE_MMSTYPE_H

#include <kyt/qetype.h>
#include <kyt/vbuftype.h>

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

/* Builds the entry's MMS (its `mms`, which it owns) from its options and parts: 0, or -1. The
 * builder is the MMS drivers', which kytd_register_hooks (server/hooks.h) registers at start;
 * without one (or with NULL) nothing is built (-1). Registering again is harmless; any thread. */
typedef int (*mms_builder_t)(QE *qe);
void mms_set_builder(mms_builder_t builder);
int mms_build(QE *qe);

#ifdef __cplusplus
}
#endif

#endif
