/* Mail parsing as the connector core calls it: a received mail taken apart into its body and
 * charset.
 *
 * TODO(stand-in): MIME handling is not built yet. A mail is split at its first empty line into
 * header lines and body (a text that does not begin with header lines is all body); the charset is
 * the charset parameter of Content-Type. No transfer encoding is decoded, no multipart is taken
 * apart; a text above the maximum size does not parse. */
#ifndef KYT_MESSAGE_MIMEMAIL_H
#define KYT_MESSAGE_MIMEMAIL_H

#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mimemail_s {
  vbuf_t body; /* the mail's body */
  int charset; /* the charset code the mail names (charset.h); 0 none */
} mimemail_t;

/* The parsed mail (the caller frees it with mimemail_free), or NULL when it does not parse.
 * `length` < 0: strlen(text). Any thread. */
mimemail_t *mime_parse2(const char *text, int length, int maxsize, int msgtype, int use_subject,
                        int use_sender, const char *boundary, int charcode);
/* NULL is ignored. */
void mimemail_free(mimemail_t *mail);

#ifdef __cplusplus
}
#endif

#endif
