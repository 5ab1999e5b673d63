/* url_t: one network address of the configuration, either a single endpoint (scheme, user,
 * password, host, port, path) or a list of alternative endpoints separated by "|", optionally
 * ending in "RR" for round robin. Every endpoint carries a circuit breaker: a failed attempt
 * pauses it for 20 seconds, doubling with each further failure up to 300, halving with successes.
 *
 * Many threads may run operations on one URL at once: `lock` guards the circuit fields,
 * `next_alternative` is read and written atomically, everything else is fixed after parsing. */
#ifndef KYT_FOUNDATION_URL_H
#define KYT_FOUNDATION_URL_H

#include <time.h>

#include <kyt/pbuf.h>
#include <kyt/vbuftype.h>
#include "foundation/mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum url_circuit_state_e {
  URL_CIRCUIT_CLOSED = 0, /* usable */
  URL_CIRCUIT_OPEN = 1    /* skipped until blocked_until */
} url_circuit_state_t;

#define URL_FLAG_ROUND_ROBIN 0x1

typedef struct url_s {
  url_circuit_state_t circuit_state;
  int ssl;         /* 1 for "https://" */
  vbuf_t url;      /* the address text after the scheme */
  vbuf_t host;     /* an IPv6 address without its brackets */
  vbuf_t port;     /* the scheme's default unless the address names one */
  vbuf_t path;     /* begins with "/" */
  vbuf_t username; /* empty when none */
  vbuf_t password; /* empty when none */
  int flags;       /* URL_FLAG_ROUND_ROBIN */
  int next_alternative;
  pbuf_t *alternatives; /* owned url_t endpoints, or NULL for a single endpoint */
  mutex_t lock;
  int blocked_for;      /* current pause in seconds */
  time_t blocked_until; /* monotonic second until which an open circuit is skipped */
} url_t;

/* An operation run on one endpoint: 0 for success, anything else for failure. */
typedef int (*url_func_t)(url_t *endpoint, void *arg);

/* The parsed address, or NULL for a missing or empty text or an address that does not parse. */
url_t *url_create(const char *text);
void url_free(url_t *u);
void url_free_ptr(url_t **pu);
/* Runs the operation on one endpoint after the other, each through its circuit breaker, starting
 * at `next_alternative`; returns the endpoint on which it succeeded, or NULL. Takes an endpoint's
 * lock for its circuit check and again for the outcome, never while the operation runs. */
url_t *url_perform(url_t *u, url_func_t func, void *arg);

/* Appends the address text with the user information of every endpoint that carries a password
 * ("user:password@") replaced by "***@": the form in which addresses are logged or shown. */
void url_append_redacted(vbuf_t *out, const char *text);

#ifdef __cplusplus
}
#endif

#endif
