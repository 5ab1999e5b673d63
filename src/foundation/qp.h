/* Quoted-printable (RFC 2045) for mail bodies and the "Q" form of mail headers. */
#ifndef KYT_FOUNDATION_QP_H
#define KYT_FOUNDATION_QP_H

#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Appends the encoded bytes and returns the buffer's new length. Line ends become CR LF, white
 * space before a line end is protected by a soft break, "From " at the start of a later line and
 * "." at the start of any line are encoded, lines are broken softly after 72 characters, and a
 * last line that is not empty ends in a soft break ("="). */
int xtoqp(const void *bytes, int len, vbuf_t *out);
/* Appends the decoded NUL-terminated text and returns the buffer's new length. Soft breaks vanish,
 * "=" and two characters give the byte of that digit pair (0 when they are no digits), and "=" with
 * fewer than two characters after it ends the text. With `header` set every "_" is a blank. */
int xfromqp(const char *text, vbuf_t *out, int header);

#ifdef __cplusplus
}
#endif

#endif
