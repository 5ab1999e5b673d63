/* TLS library services: random numbers, and the sessions through which the I/O handle reads and
 * writes (the rest of the TLS layer joins this header). */
#ifndef KYT_FOUNDATION_SSL_H
#define KYT_FOUNDATION_SSL_H

#include <kyt/vbuftype.h>
#include <stdint.h>
#include <time.h>

#include "foundation/io.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ssl_ctx_st;

/* One TLS context per connector. */
typedef struct sslinfo_s {
  struct ssl_ctx_st *sslctx; /* owned */
  int min_proto;             /* minimum protocol version of new sessions; 0: library default */
  time_t current;            /* modification time of the CA bundle when last loaded */
  char *caname;              /* full path of the CA bundle, owned; NULL: none */
} sslinfo_t;

/* A session on a connected descriptor with the handshake done, or NULL. */
struct ssl_st *ssl_new(sslinfo_t *sslinfo, int fd, int is_outgoing, const char *host,
                       vbuf_t *version, kyt_func_stop_t stopfunc, void *obj);
/* Bytes read; -1 with errno EAGAIN when nothing is available yet; 0 when the peer closed. */
int ssl_read(struct ssl_st *ssl, void *buf, int size);
/* Bytes written; -1 with errno EAGAIN when the socket has no room yet. */
int ssl_write(struct ssl_st *ssl, const void *buf, int size);
/* Decrypted bytes already held by the session. */
int ssl_pending(struct ssl_st *ssl);
void ssl_destroy(struct ssl_st *ssl);

/* 8 bytes from the TLS library's generator; from the kernel's (getrandom) when that fails. */
uint64_t ssl_random(void);
void ssl_random_bytes(void *buf, int size);
/* "SSL3" 0x300, "TLS"/"TLS1" 0x301, "TLS1_1" 0x302, "TLS1_2" 0x303, "TLS1_3" 0x304; anything else
 * (or NULL) 0, meaning no minimum. */
int ssl_version_by_name(const char *name);

#ifdef __cplusplus
}
#endif

#endif
