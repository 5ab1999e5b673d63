/* Base64 of RFC 4648 ("=" padding) for mail and HTTP bodies and credentials. */
#ifndef KYT_FOUNDATION_BASE64_H
#define KYT_FOUNDATION_BASE64_H

#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Appends the Base64 form with "\r\n" after every 72 characters (also after the last ones when the
 * text ends exactly there), the line form of mail bodies. Returns the buffer's new length. */
int xsto64(const void *bytes, int len, vbuf_t *out);
/* The same on one line, without breaks, for protocol exchanges such as SMTP AUTH. */
int xsto64_oneline(const void *bytes, int len, vbuf_t *out);
/* Decodes a NUL-terminated text in groups of four characters up to the first "=" or the end,
 * skipping white space where a group would start (so line breaks between groups do no harm).
 * Characters outside the alphabet are not refused: they decode as if they were "/". Returns the
 * buffer's new length. */
int xsfrom64(const char *text, vbuf_t *out);
/* The value (0-63) of a Base64 character, -1 outside the alphabet. */
int char64(int c);

#ifdef __cplusplus
}
#endif

#endif
