/* MD5 (RFC 1321) for password digests and HMAC-MD5 (RFC 2104) for SMTP CRAM-MD5.
 *
 * The context is named md5_ctx_t rather than MD5_CTX: <openssl/md5.h>, which modules using TLS
 * include, declares an MD5_CTX of its own with another layout. */
#ifndef KYT_FOUNDATION_MD5_H
#define KYT_FOUNDATION_MD5_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct md5_ctx_s {
  uint32_t i[2];            /* message length in bits, low word first */
  uint32_t buf[4];          /* state A, B, C, D */
  unsigned char in[64];     /* input block being filled */
  unsigned char digest[16]; /* the digest, after MD5Final */
} md5_ctx_t;

void MD5Init(md5_ctx_t *ctx);
void MD5Update(md5_ctx_t *ctx, const void *bytes, unsigned int len);
/* Writes the 16-byte digest to `digest` (when given) and to ctx->digest. */
void MD5Final(unsigned char digest[16], md5_ctx_t *ctx);
/* HMAC-MD5 of the text under the key; a key longer than 64 bytes is replaced by its digest. */
void hmac_md5(const void *text, int text_len, const void *key, int key_len,
              unsigned char digest[16]);

#ifdef __cplusplus
}
#endif

#endif
