/* Hexadecimal for binary message bodies and user data headers in text protocols and logs. Output
 * is upper-case; input is read in either case. Outputs are the caller's storage: two characters
 * per byte (three with hex_encode3) and a NUL for encoding, half the digits and a NUL for decoding.
 */
#ifndef KYT_FOUNDATION_HEX_H
#define KYT_FOUNDATION_HEX_H

#ifdef __cplusplus
extern "C" {
#endif

/* "0123456789ABCDEF" */
extern const char basis_hex[];

/* Two digits per byte and a NUL; returns the number of digits. A missing input or a length <= 0
 * writes an empty string; a missing output returns 0. */
int hex_encode2(char *out, const void *bytes, int len);
/* Two digits per byte, one blank between bytes, and a NUL ("01 AB"). */
void hex_encode3(char *out, const void *bytes, int len);
/* Decodes `len` digits into bytes followed by a NUL and returns the byte count; a pair holding a
 * non-digit gives 0. An odd or negative length or a missing output returns 0 and writes nothing;
 * a missing text writes an empty string. */
int hex_decode2(const char *hex, void *out, int len);
int hex_decode(const char *hex, void *out);
/* The byte of one digit pair, 0 when either is not a hexadecimal digit. */
int hex_decode_one(int high, int low);
/* 1 for an even number of hexadecimal digits (the empty text included) or a missing text, else 0.
 */
int valid_hexmessage(const char *text);
/* The low 16 bits of `value` in hexadecimal without leading zeros, right-aligned in a field whose
 * left part is filled with `fill`: width > 0 a field of that many characters and a NUL; width < 0
 * a field of -width characters and no NUL; width 0 a field as long as the string already in `out`.
 * Digits that do not fit are cut off at the left. Returns `out`. */
char *xitox(int value, char *out, int width, int fill);

#ifdef __cplusplus
}
#endif

#endif
