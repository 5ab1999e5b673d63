/* JSON string content and XML character data built from Latin-1 bytes or UCS-2/UTF-16 text, for
 * HTTP services and SOAP bodies. Each appends to a vbuf_t; a missing buffer or text appends
 * nothing. */
#ifndef KYT_FOUNDATION_ESCAPE_H
#define KYT_FOUNDATION_ESCAPE_H

#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One code point as JSON string content: \b \t \n \f \r \/ \" \\, other controls and U+0080 to
 * U+FFFF as \uXXXX (upper-case), characters beyond U+FFFF as their UTF-8 bytes. */
void vbuf_append_json_from_ucs2_char(vbuf_t *b, int codepoint);
/* Every byte as the code point of the same value (so bytes from 0x80, read as Latin-1, become
 * \u00XX); a negative length takes the string length. Returns the buffer's new length. */
int vbuf_append_json(vbuf_t *b, const void *bytes, int len);
/* Every code point of the UCS-2/UTF-16 text; a length <= 0 appends nothing. */
int vbuf_append_json_from_ucs2(vbuf_t *b, const void *ucs2, int len);
/* XML character data from UCS-2/UTF-16 text: " & ' < > as entities, code points below 0x20 or from
 * 0x80 as "&#xH;". XML 1.0 admits no reference to controls other than TAB, LF and CR: callers
 * writing documents must not pass them. A length <= 0 appends nothing. */
int vbuf_append_ucs2_cdata2(vbuf_t *b, const void *ucs2, int len);

#ifdef __cplusplus
}
#endif

#endif
