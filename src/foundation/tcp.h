/* TCP: listening sockets of incoming connectors, accept, and outgoing connections with a time-out,
 * an optional source address and a stop check, trying every address a host resolves to. Every
 * socket made here is close-on-exec, so programs the server starts never inherit one.
 *
 * Failures give -1 with errno describing them (ETIMEDOUT for a connect that did not complete in
 * time, ECANCELED for one the stop check ended, EHOSTUNREACH for a name that does not resolve);
 * the socket is closed before returning. */
#ifndef KYT_FOUNDATION_TCP_H
#define KYT_FOUNDATION_TCP_H

#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>

#include <kyt/vbuftype.h>
#include "foundation/io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A socket address that remembers which address a connection reached; the DNS cache hands
 * mail-exchanger addresses out in it. A zeroed record is empty and valid; its owner frees
 * `name` with vbuf_freeptr. */
typedef struct kyt_ipaddr_s {
  socklen_t addrlen;
  struct sockaddr_storage addr; /* IPv4 or IPv6, port included */
  vbuf_t name;                  /* host name of the address */
  uint16_t prio;                /* preference (mail exchangers) */
} kyt_ipaddr_t;

/* The listening sockets of one incoming connector; open when nfd > 0. */
typedef struct fdinfo_s {
  int nfd;
  int *fds; /* owned array of nfd descriptors */
} fdinfo_t;

/* Listens on every address the host resolves to (NULL: every local address) at the port.
 * 0 when at least one socket listens (the set filled), else -1 with the set cleared (errno
 * EADDRINUSE when the port was taken). */
int tcp_make_listener(const char *host, const vbuf_t *port, fdinfo_t *fdinfo);
/* One POLLIN entry per socket; the caller frees the array (ovk_free). */
struct pollfd *fdinfo_pollfd(const fdinfo_t *fdinfo, int *count);
/* Appends the descriptors joined by "/". */
void fdinfo_print(const fdinfo_t *fdinfo, vbuf_t *out);
/* Frees the array (the sockets stay open: their owner closes them). */
void fdinfo_clear(fdinfo_t *fdinfo);
int fdinfo_isopen(const fdinfo_t *fdinfo);

/* The new descriptor or -1; fills the numeric remote address and port texts and, when given, the
 * address record. */
int fd_accept(int listenfd, char *remote, int remotesize, kyt_ipaddr_t *addr, char *port,
              int portsize);

/* A connected descriptor in blocking mode with TCP_NODELAY, or -1. With timeout > 0 each address
 * is given that many one-second waits, and the stop check (when given) is asked before each
 * address and after each wait; once it says stop no further address is tried (errno ECANCELED).
 * With 0 the connect blocks and the stop check is never asked. A cached record (its port set from
 * `port`) is tried alone; the address that connected goes to `out`. A source address or port > 0
 * binds the socket first. */
int tcp_make_connection_unblocked(const char *host, const vbuf_t *port, const char *srcaddr,
                                  int srcport, kyt_ipaddr_t *cached, kyt_ipaddr_t *out, int timeout,
                                  kyt_func_stop_t stopfunc, void *obj);
int tcp_make_connection3(const char *host, const vbuf_t *port, const char *srcaddr, int srcport,
                         kyt_ipaddr_t *cached);
int tcp_make_connection(const char *host, const vbuf_t *port);
/* Why the calling thread's last failed outgoing connect (the three calls above) failed, as an
 * operator reads it: "connection refused", "timed out", "host unreachable", "name not resolved:
 * <the resolver's text>", ...; "" before the first failure. Each failure replaces it, a success
 * leaves it. Like errno, the text is the calling thread's own; valid until that thread's next
 * connect. Never NULL. */
const char *tcp_connect_error(void);
/* The operator's text for the errno of a failed connect or session ("connection refused",
 * "timed out", "host unreachable", ...; the C library's description for the others). A static
 * string, never NULL; any thread. */
const char *tcp_strerror(int err);

/* Sets O_NONBLOCK; the previous flags go to *oldflags when given. On failure the descriptor is
 * closed and -1 returned. */
int tcp_set_nonblocking(int fd, int *oldflags);

/* Stores the address (NULL clears it); name and prio stay. */
void ipaddr_set(kyt_ipaddr_t *rec, const struct sockaddr *sa, socklen_t len);
/* Copies length, address and name. */
void ipaddr_copy(kyt_ipaddr_t *dst, const kyt_ipaddr_t *src);
/* The host name of the address, or its numeric text when numeric_only is set (the resolver is
 * then never asked) or the name look-up fails. Returns buf. */
char *ipaddr_name(const kyt_ipaddr_t *rec, char *buf, int size, int numeric_only);
/* Numeric text of an IPv4 or IPv6 address; other families leave buf alone. Returns buf. */
char *xinet_ntoa(const struct sockaddr *sa, char *buf, int size);

#ifdef __cplusplus
}
#endif

#endif
