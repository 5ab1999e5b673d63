/* Small helpers of the protocol code: frame checksums, URL decoding and PDU dumps. */
#ifndef KYT_FOUNDATION_WIREUTIL_H
#define KYT_FOUNDATION_WIREUTIL_H

#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Appends the sum of the bytes from `offset` to the end, modulo 256, as two upper-case hexadecimal
 * digits (the checksum of UCP and CIMD2 frames). */
void append_checksum(vbuf_t *b, int offset);
/* Decodes in place: "%" and two hexadecimal digits become that byte, "+" a blank, anything else
 * stays. A NUL ends the text; a "%" with fewer than two characters after it within `len` ends the
 * decoding. The result is NUL-terminated whenever it is shorter than `len` (when it is not,
 * nothing changed and nothing past `len` is written). Returns the decoded length. */
int unescape_url(char *text, int len);
/* While the general log level is above INFO, logs the bytes in hexadecimal at DEBUG. The dump
 * cannot tell a password from other bytes: never dump a bind or login PDU unmasked. */
void xpdudump(const char *label, const void *bytes, int count);

#ifdef __cplusplus
}
#endif

#endif
