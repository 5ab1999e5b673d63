/* Mail parsing as the connector core calls it: a received mail taken apart into its body and
 * charset.
 *
 * TODO(stand-in): MIME handling is not built yet; no mail parses. */
#ifndef KYT_WEB_MIMEMAIL_H
#define KYT_WEB_MIMEMAIL_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mimemail_s mimemail_t;

/* The parsed mail, or NULL when it does not parse. */
mimemail_t *mime_parse2(const char *text, int length, int maxsize, int msgtype, int use_subject,
                        int use_sender, const char *boundary, int charcode);
void mimemail_free(mimemail_t *mail);

#ifdef __cplusplus
}
#endif

#endif
