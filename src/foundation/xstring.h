/* Code-point readers, single-character appends and conversions between the character sets of
 * charset.h.
 *
 * Conversions append to a vbuf_t, take a length in bytes and ignore a missing input or buffer.
 * Characters the target cannot hold become the caller's replacement byte, are dropped or are
 * narrowed as each function says; malformed UTF-8 ends the conversion (the output holds what came
 * before it). Nothing here fails loudly, keeps state between calls or takes a lock. */
#ifndef KYT_FOUNDATION_XSTRING_H
#define KYT_FOUNDATION_XSTRING_H

#include <kyt/vbuftype.h>
#include "foundation/charset.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A reading position over a byte string. swap: 0 big-endian, 1 little-endian, 2 not yet known
 * (UCS-2 only). */
typedef struct conv_s {
  int swap;
  const unsigned char *in;
  int pos;
  int len;
} conv_t;

void conv_init(conv_t *c, const void *bytes, int len);
/* The next code point of UCS-2/UTF-16 text, or -1 at the end. Byte-order marks are honoured (and
 * skipped) anywhere; without one the text is big-endian; surrogate halves are joined in either
 * order and a half without its partner is dropped. */
int get_ucs2(conv_t *c);
/* The next code point of UTF-8 text, or a negative value at the end or at a malformed sequence.
 * Byte-order marks are skipped; over-long forms and surrogates are accepted as they come; the old
 * five- and six-byte forms are read, and a six-byte form may set the top bit (a negative value). */
int get_utf8(conv_t *c);
/* Calls fn(object, code point) for every code point of the UCS-2 text. */
void ucs2_foreach(const void *ucs2, int len, void (*fn)(void *object, int codepoint), void *object);

/* Single-character appends; each returns the buffer's new length (0 for a missing buffer).
 * vbuf_append_utf8: 1 to 4 bytes; nothing above U+10FFFF.
 * vbuf_append_utf16: big-endian; a surrogate pair above U+FFFF; nothing above U+10FFFF.
 * vbuf_append_gsm7: the GSM value (and escape pair) of the character, the Greek capitals and the
 *   euro sign included; nothing for a character without GSM form, so appending to an emptied
 *   buffer and finding it still empty tells that the character does not fit. */
int vbuf_append_utf8(vbuf_t *b, int codepoint);
int vbuf_append_utf16(vbuf_t *b, int codepoint);
int vbuf_append_gsm7(vbuf_t *b, int codepoint);
/* The GSM bytes of a character into `out` (an escape pair for the extension table, the Greek
 * capitals and the euro sign included): 1 or 2, or 0 when the alphabet lacks it. */
int gsm7_bytes(int codepoint, char out[2]);

/* Latin-1 to GSM: CR dropped, extension characters as escape pairs, the rest without GSM form as
 * the replacement. The 7-bit form replaces every byte from 0x80. */
void conv_iso88591_to_gsm(const void *text, int len, vbuf_t *out, int replacement);
void conv_7bit_to_gsm(const void *text, int len, vbuf_t *out, int replacement);
/* GSM to Latin-1: bytes from 0x80 skipped; values without counterpart dropped; the Greek capitals
 * and the euro sign as the replacement. */
void conv_gsm_to_iso88591(const void *text, int len, vbuf_t *out, int replacement);
/* GSM to big-endian UCS-2; nothing replaced. */
void conv_gsm_to_ucs2(const void *text, int len, vbuf_t *out);
void conv_latin1_to_ucs2(const void *text, int len, vbuf_t *out);
/* UCS-2 to Latin-1: each run of characters above U+00FF becomes one blank, except a leading run,
 * which gives nothing. */
void conv_ucs2_to_latin1(const void *text, int len, vbuf_t *out);
void conv_ucs2_to_utf8(const void *text, int len, vbuf_t *out);
/* UTF-8 to big-endian UTF-16: byte-order marks dropped, characters above U+FFFF as surrogate
 * pairs. */
void conv_utf8_to_ucs2(const void *text, int len, vbuf_t *out);
void conv_utf8_to_latin1(const void *text, int len, vbuf_t *out, int replacement);
/* UTF-8 to GSM: characters up to U+00FF by the Latin-1 table (CR kept), everything else, the euro
 * sign and the Greek capitals included, as the replacement. */
void conv_utf8_to_gsm(const void *text, int len, vbuf_t *out, int replacement);

/* Appends the text converted from one charset code to another: GSM (1), 8BIT (2), Latin-1 (0 or
 * 3), UCS-2 (4), UTF-8 (32). Equal codes, 8BIT on either side and targets outside that set copy the
 * bytes; other unsupported pairs append nothing. Replacements are blanks. */
void xstrcharset2(const void *text, int len, int from, int to, vbuf_t *out);
/* The same into a new buffer, which the caller destroys. */
vbuf_t *xstrcharset(const void *text, int len, int from, int to);
/* Narrows UCS-2 text to GSM (wanted 1) or Latin-1 (wanted 3) when every character fits (GSM: the
 * alphabet with its extension table, the Greek capitals and the euro sign; Latin-1: U+00FF and
 * below, the euro sign as 0xA4). On success *out is a heap string (ovk_free) with its length in
 * *outlen and *outcode is the wanted code; otherwise *out is left alone. */
void xstrshrink(const void *ucs2, int len, char **out, int *outlen, int wanted, int *outcode);

#ifdef __cplusplus
}
#endif

#endif
