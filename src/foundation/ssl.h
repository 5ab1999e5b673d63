/* TLS: one context per connector, sessions on connected sockets (read and written through the I/O
 * handle), peer fingerprints, random numbers and SHA-256.
 *
 * Outgoing sessions check the server: against the context's CA bundle when one is configured,
 * else against the system's CA store, and always against the host name the session is started
 * for (a session started without one fails). A context made with no_verify skips that check (a
 * connector that turns it off, and the opportunistic STARTTLS of mail-exchanger delivery, where
 * mail servers rarely hold a certificate for the name they are reached by). Incoming sessions ask
 * the client for a certificate only when the context has a CA bundle, and then require one.
 *
 * A context serves many threads at once; a session belongs to one connection, and its library
 * calls are serialised by whoever shares it (the I/O handle does). A session never waits for its
 * socket and never raises SIGPIPE: reads and writes that cannot go on at once report EAGAIN. */
#ifndef KYT_FOUNDATION_SSL_H
#define KYT_FOUNDATION_SSL_H

#include <stdint.h>
#include <time.h>

#include <kyt/vbuftype.h>
#include "foundation/io.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ssl_ctx_st;
struct x509_store_st;

/* One TLS context per connector. */
typedef struct sslinfo_s {
  struct ssl_ctx_st *sslctx;     /* owned */
  int min_proto;                 /* minimum protocol version of new sessions; 0: library default */
  time_t current;                /* modification time of the CA bundle when last loaded */
  char *caname;                  /* full path of the CA bundle, owned; NULL: none */
  int no_verify;                 /* 1: outgoing sessions do not check the server's certificate */
  struct x509_store_st *castore; /* the CA bundle's certificates, owned; each session takes a
                                  * reference, a reload swaps in a fresh store */
} sslinfo_t;

/* A context from the PEM file `keyfile` (certificate chain and private key; NULL or "": a client
 * context without certificate), the key's pass phrase (NULL: none), the CA bundle `cafile` (NULL
 * or "": none) and the minimum protocol version (ssl_version_by_name; 0: none). Relative paths are
 * taken under the installation directory. NULL after a failure (logged). */
sslinfo_t *ssl_init(const char *keyfile, const char *password, const char *cafile, int min_proto,
                    int no_verify);
void sslinfo_free(sslinfo_t *sslinfo);

/* A session on the connected descriptor with the handshake done, or NULL. Outgoing sessions send
 * `host` as server name and check the certificate against it. The handshake, incoming or
 * outgoing, takes at most 10 seconds (10 slices of one second, unless ssl_set_handshake_wait said
 * otherwise), however many segments the peer's messages come in; it waits for the peer at most
 * one slice at a time and asks the stop check (when given) after each slice that brought nothing
 * and after each step that needs more from the peer. A CA bundle whose file changed since it was
 * loaded is loaded again first, in place of the old one. An incoming peer that sends nothing at all
 * gives NULL without a log line. On success `version` (when given) holds the protocol version and
 * the cipher ("TLSv1.3: TLS_AES_256_GCM_SHA384"). An outgoing descriptor keeps its blocking mode;
 * an incoming one is left non-blocking. */
struct ssl_st *ssl_new(sslinfo_t *sslinfo, int fd, int is_outgoing, const char *host,
                       vbuf_t *version, kyt_func_stop_t stopfunc, void *obj);
/* Why the calling thread's last ssl_new that gave NULL failed, as an operator reads it: "TLS verify
 * failed: <the library's verify reason>" ("hostname mismatch", "certificate has expired", ...),
 * "TLS handshake timed out", "TLS handshake stopped", "TLS handshake failed: <reason>", ...;
 * "" before the first failure. Like errno, the text is the calling thread's own and valid until
 * its next ssl_new. Never NULL. */
const char *ssl_last_error(void);
/* Bytes read; -1 with errno EAGAIN when nothing is available yet (wait for input and call again);
 * 0 when the session is over (the peer closed it, or it broke). */
int ssl_read(struct ssl_st *ssl, void *buf, int size);
/* The bytes that went: size, or fewer when the socket had room for some records only (call again
 * with the rest); -1 with errno EAGAIN when it has no room yet (call again with the same bytes);
 * -1 with another errno when the session is over. */
int ssl_write(struct ssl_st *ssl, const void *buf, int size);
/* Decrypted bytes already held by the session. */
int ssl_pending(struct ssl_st *ssl);
void ssl_destroy(struct ssl_st *ssl);
/* 1 and the SHA-1 fingerprint of the peer's certificate in `out` as 40 upper-case hexadecimal
 * digits; 0 (the buffer untouched) when the peer sent no certificate. A library call on the
 * session like the others: REQUIRES the session's calls serialised (for a session of an I/O
 * handle, its ssl_lock held, as its reader and writer may use the session meanwhile). */
int ssl_get_peer_cert(struct ssl_st *ssl, vbuf_t *out);

/* 8 bytes from the TLS library's generator; from the kernel's (getrandom) when that fails. */
uint64_t ssl_random(void);
void ssl_random_bytes(void *buf, int size);
/* SHA-256 of `count` bytes into the 32 bytes at `out`. */
void ssl_sha256_digest(const void *bytes, int count, unsigned char *out);
/* "SSL3" 0x300, "TLS"/"TLS1" 0x301, "TLS1_1" 0x302, "TLS1_2" 0x303, "TLS1_3" 0x304; anything else
 * (or NULL) 0, meaning no minimum. */
int ssl_version_by_name(const char *name);

/* How long a handshake may take: `waits` slices of `wait_ms` milliseconds (10 of 1000 unless set),
 * the longest single wait for the peer being one slice. Lets tests shorten the wait. */
void ssl_set_handshake_wait(int waits, int wait_ms);

#ifdef __cplusplus
}
#endif

#endif
