/* Masquerading of addresses (MASQUERADE): a connector with a key sends the digits of its sources
 * transformed under that key, and restores received destinations that carry such a form, so that
 * a peer sees and answers a stand-in number instead of the real one.
 *
 * The transform works on strings of decimal digits. The input is cut into blocks of 9 digits from
 * the left (the last holds the remaining 1 to 9); each block's value is rotated left as a 32-bit
 * word by the low five bits of the key's first character and exclusive-ored with the key's
 * characters 2 to 5 (a little-endian word, each character a sign-extended byte), and written as
 * 10 digits; the last is preceded by one digit, its block's length. 12 digits become 21: 10
 * digits, the digit 3, 10 digits. The output length is 10 per block plus 1.
 *
 * The received form comes from peers: demasquerade reads nothing beyond its input and writes
 * nothing beyond its capacity, and anything that is not a form masquerade writes fails.
 *
 * No function keeps state: any thread, several at a time. */
#ifndef KYT_CONNECTOR_MASQUERADE_H
#define KYT_CONNECTOR_MASQUERADE_H

#include <kyt/vbuftype.h>
#include "connector/connectorview.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Length of a masquerading key. */
#define MASQUERADE_KEY_LENGTH 5

/* Result codes of the transforms. */
#define MASQUERADE_BAD_KEY (-1)   /* the key is not 5 characters (NULL included) */
#define MASQUERADE_BAD_INPUT (-2) /* a block that is no number; for demasquerade any bad form */
#define MASQUERADE_NO_ROOM (-3)   /* masquerade: the output does not fit the capacity */

/* Transforms `inlen` characters of `in` (inlen < 0: strlen) into `out`, whose capacity *outlen
 * gives; on success *outlen becomes the length written (no NUL is added) and the result is 0. An
 * empty input gives an empty output. On failure `out` may hold part of a result and *outlen is
 * unchanged. masquerade fails with MASQUERADE_BAD_KEY, MASQUERADE_BAD_INPUT for a block that does
 * not begin with a digit (a block beginning with digits is read as its leading digits) and
 * MASQUERADE_NO_ROOM. demasquerade fails with MASQUERADE_BAD_KEY, and with MASQUERADE_BAD_INPUT
 * for input that masquerade cannot have written: a last block without its length digit (1 to 9)
 * and ten characters after it, a block that does not begin with a digit or is above 32 bits, a
 * restored value longer than its block, or no room left for a block. */
int masquerade(const char *key, const char *in, int inlen, char *out, int *outlen);
int demasquerade(const char *key, const char *in, int inlen, char *out, int *outlen);

/* The connector's MASQUERADE transform (key and prefix length from the configuration the calling
 * thread sees) of `len` characters of `address` into `out` (capacity *outlen): the first
 * prefix-length characters copied, the rest transformed after them. 0 with *outlen the length
 * written, logged at DEBUG ("Masqed", "Unmasqed"); a transform error is returned after a WARNING
 * line. Without a key, or with nothing after the prefix, 0 and *outlen 0. */
int qe_domasq(const connector_t *c, const char *address, int len, char *out, int *outlen);
int qe_dounmasq(const connector_t *c, const char *address, int len, char *out, int *outlen);

/* Masquerades (restores) the address in place. Without a key, or with nothing after the prefix,
 * nothing changes and the result is 0; on an error of the transform the address stays as it was
 * and the error is returned. NULL connector or address: 0. */
int qe_masq(const connector_t *c, vbuf_t *address);
int qe_unmasq(const connector_t *c, vbuf_t *address);

#ifdef __cplusplus
}
#endif

#endif
