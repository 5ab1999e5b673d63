/*
 * Opens listening sockets, accepts on them, makes outgoing connections over IPv4 and IPv6, and
 * turns addresses into text. A listener tries every address the resolver returns and hands the
 * open sockets over as one array of descriptors, from which poll entries can be built. An outgoing
 * connect uses a cached address or tries the resolved ones in turn, and each attempt creates,
 * binds and connects a socket of its own. The cause of a failure travels back in errno, so the
 * steps on the way preserve it, and its text is kept per thread for tcp_connect_error.
 */
#include "foundation/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <kyt/memory.h>
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/strutil.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"

namespace {

constexpr int kBacklog = 128;

// unique_ptr calls the deleter only for a non-null list, so a lookup that was skipped or failed
// needs no special case.
struct AddrInfoFree {
  void operator()(addrinfo *a) const { freeaddrinfo(a); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

int length(const addrinfo *list) {
  int n = 0;
  for (; list; list = list->ai_next) n++;
  return n;
}

// errno of a failure survives the close that follows it.
void close_keeping_errno(int fd) {
  const kyt::ErrnoKeeper keep;
  close(fd);
}

// The numeric host and port of an address, for log lines.
struct NumericText {
  // The host array takes the longest IPv6 text with its NUL; the port array needs six bytes at
  // most, for "65535" and its NUL.
  char host[INET6_ADDRSTRLEN] = "";
  char port[8] = "";
};

// An address of another family leaves both texts empty, as xinet_ntoa does not touch the buffer
// then.
NumericText numeric(const sockaddr *sa) {
  NumericText t;
  xinet_ntoa(sa, t.host, sizeof t.host);
  if (sa->sa_family == AF_INET) {
    std::snprintf(t.port, sizeof t.port, "%u",
                  ntohs(reinterpret_cast<const sockaddr_in *>(sa)->sin_port));
  } else if (sa->sa_family == AF_INET6) {
    std::snprintf(t.port, sizeof t.port, "%u",
                  ntohs(reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_port));
  }
  return t;
}

int set_int_option(int fd, int level, int name) {
  const int one = 1;
  return setsockopt(fd, level, name, &one, sizeof one);
}

// Why the thread's last outgoing connect failed (tcp_connect_error); `resolved` is false while a
// resolver failure, which errno cannot tell from an unreachable host, wrote it.
struct ConnectFailure {
  char text[160] = "";
  bool resolved = true;
};
// One record per thread, so connects running in parallel do not overwrite each other's text. A
// connect that succeeds leaves the text of an earlier failure in place.
thread_local ConnectFailure last_failure;

// A resolver failure of an outgoing connect goes through the summaries, so that a dead host does
// not flood the log.
void report_resolver_failure(const std::string &what, int rc, const char *which) {
  const kyt::Vbuf text("getaddrinfo for " + what + " failed: " + gai_strerror(rc));
  periodic_entry(nullptr, XLOG_GENERAL | XLOG_WARNING, text.get());
  const int err = errno;
  std::snprintf(last_failure.text, sizeof last_failure.text, "%s not resolved: %s", which,
                rc == EAI_SYSTEM ? tcp_strerror(err) : gai_strerror(rc));
  // Tells tcp_make_connection_unblocked to keep this text; it would otherwise replace it with the
  // plain wording for errno, such as "host unreachable".
  last_failure.resolved = false;
  // EAI_SYSTEM means that errno holds the cause. The other resolver codes have no errno of their
  // own, so callers that look at errno see EHOSTUNREACH.
  errno = rc == EAI_SYSTEM ? err : EHOSTUNREACH;
}

struct ListenerOption {
  int level;
  int name;
  const char *label;  // the option's name in the log text when it is refused
  bool with;          // that text says "failed with errno"
};

// Set before bind, because SO_REUSEADDR takes effect there: it lets a restarted listener bind
// while old connections of the port are still in TIME_WAIT. Accepted sockets inherit the other two
// options on Linux, and fd_accept sets none itself.
constexpr ListenerOption kListenerOptions[] = {
    {SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR", false},
    {SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", true},
    {IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY", true},
};

// One listening socket, or -1 (with *inuse set when the port was taken).
int open_listener(const addrinfo *ai, bool *inuse) {
  const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    xlog(XLOG_WARNING, "%s: socket() failed with errno=%d\n", __func__, errno);
    return -1;
  }
  for (const ListenerOption &o : kListenerOptions) {
    if (set_int_option(fd, o.level, o.name) < 0) {
      xlog(XLOG_WARNING,
           o.with ? "%s: setsockopt %s on fd %d failed with errno=%d\n"
                  : "%s: setsockopt %s on fd %d failed errno=%d\n",
           __func__, o.label, fd, errno);
      close(fd);
      return -1;
    }
  }
  // An IPv6 socket serves IPv6 alone: a dual-stack one would claim the IPv4 port as well, so
  // that "every local address" listened on one family only, whichever the resolver named first.
  if (ai->ai_family == AF_INET6) set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY);
  if (bind(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
    // A taken port is only noted here; tcp_make_listener logs it when no address at all could be
    // opened. The flag is not reset for later addresses, so one taken port among several stays
    // recorded.
    if (errno == EADDRINUSE) {
      *inuse = true;
    } else {
      const NumericText t = numeric(ai->ai_addr);
      xlog(XLOG_WARNING,
           "%s: can't bind to address `%s' port `%s' for fd %d, is it a local address? "
           "errno=%d\n",
           __func__, t.host, t.port, fd, errno);
    }
    close(fd);
    return -1;
  }
  if (listen(fd, kBacklog) < 0) {
    xlog(XLOG_WARNING, "%s: listen on fd %d failed with errno=%d\n", __func__, fd, errno);
    close(fd);
    return -1;
  }
  return fd;
}

// Gives 0 when connected, else -1 with errno for tcp_connect_complete: EINPROGRESS when the
// attempt goes on in the background, another value when it failed. An interrupted connect
// continues in the kernel, so repeating the call can report EALREADY until it is done, hence the
// pause and the retry.
int tcp_connect(int fd, const sockaddr *sa, socklen_t len, const char *port) {
  for (;;) {
    const int rc = connect(fd, sa, len);
    const int err = rc == 0 ? 0 : errno;
    xlog(XLOG_DEBUG, "%s: fd=%d port %s ret=%d errno=%d\n", __func__, fd, port, rc, err);
    if (rc == 0 || err == EINPROGRESS) return rc;
    if (err == EISCONN) return 0;  // an interrupted attempt completed in the meantime
    if (err != EINTR && err != EALREADY) return rc;
    xpause(100);
  }
}

// Waits for a connect in progress: one-second waits, the stop check asked after each.
int tcp_connect_complete(int fd, int timeout, kyt_func_stop_t stopfunc, void *obj, const char *host,
                         const char *port) {
  // REQUIRES errno still as tcp_connect left it: only its value tells an attempt under way from
  // one that failed at once.
  if (errno != EINPROGRESS) {
    xlog(XLOG_WARNING, "%s: connect failed fd=%d, errno=%d host=%s, port=%s\n", __func__, fd, errno,
         host, port);
    return -1;
  }
  for (int secs = 1; secs <= timeout; secs++) {
    int rc;
    // An interrupted wait is repeated at once and does not use up one of the `timeout` rounds.
    do {
      rc = io_poll(fd, 1, 1, 0);
    } while (rc == -1 && (errno == EINTR || errno == EINPROGRESS));
    if (rc == 0) {
      if (stopfunc && stopfunc(obj)) {
        xlog(XLOG_DEBUG, "%s: connection to %s:%s interrupted\n", __func__, host, port);
        errno = ECANCELED;
        return -1;
      }
      xlog(XLOG_DEBUG2, "%s: connection to %s:%s in progress (%d/%d secs)\n", __func__, host, port,
           secs, timeout);
      continue;
    }
    // The end of the wait does not prove a connection, since a refused one ends it too; SO_ERROR
    // holds the outcome. Reading it also clears it, so it is fetched once and kept in `err`.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
      xlog(XLOG_WARNING, "%s: getsockopt failed, errno=%d\n", __func__, errno);
      return -1;
    }
    if (rc < 0) {  // error or hang-up: the pending error says which
      if (err != 0) errno = err;
      return -1;
    }
    if (err == 0) return 0;
    xlog(XLOG_WARNING, "%s: connection to %s:%s failed, sockopt-error=%d\n", __func__, host, port,
         err);
    errno = err;
    return -1;
  }
  // Reached when `timeout` rounds brought nothing: with a time-out of 3 the stop check has been
  // asked three times by then.
  errno = ETIMEDOUT;
  xlog(XLOG_DEBUG, "%s: connection to %s:%s timed out, errno=%d\n", __func__, host, port, errno);
  return -1;
}

// One attempt at one address: a connected descriptor in blocking mode with TCP_NODELAY set, or -1
// with the socket closed. With a time-out the socket is non-blocking during the connect only; with
// 0 it blocks throughout, and `flags` is not used.
int tcp_connect_to_address(const sockaddr *sa, socklen_t len, int protocol, const addrinfo *src,
                           int timeout, kyt_func_stop_t stopfunc, void *obj, const char *host,
                           const char *port) {
  const int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    xlog(XLOG_DEBUG, "%s: could not create socket, errno %d, testing next address\n", __func__,
         errno);
    return -1;
  }
  int flags = 0;
  // No close here, because tcp_set_nonblocking has already closed the descriptor when it fails. A
  // second close could hit a descriptor that another thread has just been given under the same
  // number.
  if (timeout > 0 && tcp_set_nonblocking(fd, &flags) < 0) return -1;
  if (src) {
    bool bound = false;
    // The source list can hold both families, and binding an address of the wrong one fails, so
    // the candidates are tried until one fits. When none does, this peer address is given up and
    // make_connection goes on to its next one.
    for (const addrinfo *s = src; s && !bound; s = s->ai_next) {
      bound = bind(fd, s->ai_addr, s->ai_addrlen) == 0;
    }
    if (!bound) {
      xlog(XLOG_WARNING, "%s: bind failed for fd %d, errno=%d\n", __func__, fd, errno);
      close_keeping_errno(fd);
      return -1;
    }
  }
  int rc = tcp_connect(fd, sa, len, port);
  if (rc != 0) rc = tcp_connect_complete(fd, timeout, stopfunc, obj, host, port);
  if (rc != 0) {
    const NumericText t = numeric(sa);
    xlog(XLOG_DEBUG, "%s: connection to host %s port %s on fd %d failed with %d, errno %d\n",
         __func__, t.host, t.port, fd, rc, errno);
    close_keeping_errno(fd);
    return -1;
  }
  // Callers get a blocking socket back; the non-blocking mode served only to bound the connect.
  if (timeout > 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    xlog(XLOG_WARNING, "%s: second fcntl(%d, SETFL) failed, errno=%d\n", __func__, fd, errno);
    close_keeping_errno(fd);
    return -1;
  }
  if (set_int_option(fd, IPPROTO_TCP, TCP_NODELAY) < 0) {
    xlog(XLOG_WARNING, "%s: setsockopt on fd %d failed with errno=%d\n", __func__, fd, errno);
    close_keeping_errno(fd);
    return -1;
  }
  return fd;
}

// A caller that is shutting down gets no connection: with a time-out, the stop check is asked
// before each address too (without one the connect blocks and asks nothing).
bool stop_requested(int timeout, kyt_func_stop_t stopfunc, void *obj, const char *host,
                    const char *port) {
  if (timeout <= 0 || !stopfunc || !stopfunc(obj)) return false;
  xlog(XLOG_DEBUG, "%s: connection to %s:%s interrupted\n", __func__, host, port);
  errno = ECANCELED;
  return true;
}

// The address structures hold the port in network byte order: "2575" (0x0A0F) is stored as the
// bytes 0A 0F. Other families are left as they are.
void set_port(sockaddr_storage *ss, const char *port) {
  const auto p = htons(static_cast<uint16_t>(std::atoi(port)));
  if (ss->ss_family == AF_INET) reinterpret_cast<sockaddr_in *>(ss)->sin_port = p;
  if (ss->ss_family == AF_INET6) reinterpret_cast<sockaddr_in6 *>(ss)->sin6_port = p;
}

}  // namespace

extern "C" {

// Closes `fd` on failure, with errno kept, so the caller must neither use nor close it afterwards.
// The old flags are stored before the early return, so the caller has them even when the
// descriptor was non-blocking already.
int tcp_set_nonblocking(int fd, int *oldflags) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) {
    xlog(XLOG_WARNING, "%s: fcntl(GETFL) on fd %d failed, errno=%d\n", __func__, fd, errno);
    close_keeping_errno(fd);
    return -1;
  }
  if (oldflags) *oldflags = flags;
  if (flags & O_NONBLOCK) return 0;
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    xlog(XLOG_WARNING, "%s: fcntl(SETFL) on fd %d failed, errno=%d\n", __func__, fd, errno);
    close_keeping_errno(fd);
    return -1;
  }
  return 0;
}

// REQUIRES an initialised `fdinfo`, as its old array is freed first. One open socket is enough for
// success: addresses that cannot be opened are passed over, and -1 comes back only when none is
// left or the lookup failed.
int tcp_make_listener(const char *host, const vbuf_t *port, fdinfo_t *fdinfo) {
  if (!fdinfo) return -1;
  fdinfo_clear(fdinfo);
  const char *portstr = port ? vbuf_tostring(port) : "";
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | AI_ALL | AI_ADDRCONFIG | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  const int rc = getaddrinfo(host, portstr, &hints, &res);
  if (rc != 0) {
    xlog(XLOG_WARNING, "%s: getaddrinfo host `%s' port %s failed errno=%d error %d: %s\n", __func__,
         host ? host : "", portstr, errno, rc, gai_strerror(rc));
    return -1;
  }
  AddrInfoPtr results(res);
  const int count = length(res);
  xlog(XLOG_DEBUG2, "%s: host [%s] port %s returned %d results\n", __func__, host ? host : "",
       portstr, count);
  // Sized for every result, though only the first `nfd` entries get filled. On success the array
  // belongs to `fdinfo`.
  auto fds = static_cast<int *>(ovk_calloc(static_cast<size_t>(count), sizeof(int)));
  int nfd = 0;
  bool inuse = false;
  for (const addrinfo *ai = res; ai; ai = ai->ai_next) {
    const int fd = open_listener(ai, &inuse);
    if (fd >= 0) fds[nfd++] = fd;
  }
  if (nfd == 0) {
    ovk_free(fds);
    if (inuse) {
      xlog(XLOG_WARNING, "%s: bind failed errno=%d\n", __func__, EADDRINUSE);
      // errno may by now stem from a different address, so it is set again to let the caller
      // recognise a taken port.
      errno = EADDRINUSE;
    }
    return -1;
  }
  fdinfo->nfd = nfd;
  fdinfo->fds = fds;
  kyt::StackVbuf<64> list;
  fdinfo_print(fdinfo, list.get());
  xlog(XLOG_DEBUG, "%s: listening on %d sockets for [%s]:%s on fd%s %s\n", __func__, nfd,
       host ? host : "", portstr, nfd > 1 ? "s" : "", list.c_str());
  return 0;
}

// The caller owns the array and must free it. Entry i belongs to fds[i], so a ready entry leads
// straight to its listening socket; with nothing open the result is NULL and the count 0.
struct pollfd *fdinfo_pollfd(const fdinfo_t *fdinfo, int *count) {
  const int n = fdinfo_isopen(fdinfo) ? fdinfo->nfd : 0;
  if (count) *count = n;
  if (n == 0) return nullptr;
  auto p = static_cast<struct pollfd *>(ovk_calloc(static_cast<size_t>(n), sizeof(struct pollfd)));
  for (int i = 0; i < n; i++) {
    p[i].fd = fdinfo->fds[i];
    p[i].events = POLLIN;
  }
  return p;
}

// Appends to `out` without clearing it: descriptors 5 and 6 give "5/6".
void fdinfo_print(const fdinfo_t *fdinfo, vbuf_t *out) {
  if (!fdinfo) return;
  for (int i = 0; i < fdinfo->nfd; i++) {
    if (i > 0) vbuf_appendbyte(out, '/');
    vbuf_appendint(out, fdinfo->fds[i]);
  }
}

// Frees the array only; the descriptors listed in it are not closed here.
void fdinfo_clear(fdinfo_t *fdinfo) {
  if (!fdinfo) return;
  ovk_free(fdinfo->fds);
  fdinfo->fds = nullptr;
  fdinfo->nfd = 0;
}

int fdinfo_isopen(const fdinfo_t *fdinfo) { return fdinfo && fdinfo->nfd > 0 ? 1 : 0; }

int fd_accept(int listenfd, char *remote, int remotesize, kyt_ipaddr_t *addr, char *port,
              int portsize) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int fd = accept4(listenfd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_CLOEXEC);
  xlog(XLOG_DEBUG2, "%s: accept(%d) returned new fd %d with remote address size %d\n", __func__,
       listenfd, fd, static_cast<int>(len));
  if (fd < 0) return -1;
  // Emptied before the conversion, because the connection is returned even when getnameinfo fails;
  // the caller then finds empty texts and not old contents.
  if (remote && remotesize > 0) remote[0] = '\0';
  if (port && portsize > 0) port[0] = '\0';
  if (addr) ipaddr_set(addr, reinterpret_cast<sockaddr *>(&ss), len);
  // A text that does not fit is left empty rather than cut: a cut address could match the wrong
  // access rule.
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<sockaddr *>(&ss), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    // The strict comparison leaves room for the NUL: port "50000" needs a `portsize` of at least
    // 6.
    if (remote && static_cast<int>(std::strlen(host)) < remotesize) std::strcpy(remote, host);
    if (port && static_cast<int>(std::strlen(serv)) < portsize) std::strcpy(port, serv);
  }
  return fd;
}

}  // extern "C"

namespace {

// The time-out counts for each address separately: three addresses and a time-out of 5 can take
// about 15 seconds. After a failure errno is that of the last address tried. `out` is written only
// on success, and a looked-up address goes there and not into `cached`.
int make_connection(const char *host, const vbuf_t *port, const char *srcaddr, int srcport,
                    kyt_ipaddr_t *cached, kyt_ipaddr_t *out, int timeout, kyt_func_stop_t stopfunc,
                    void *obj) {
  const char *portstr = port ? vbuf_tostring(port) : "";
  addrinfo hints{};
  hints.ai_flags = AI_ALL | AI_ADDRCONFIG | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;

  AddrInfoPtr src;
  // Either part of the source may be given alone. Without a port the service is NULL, so the port
  // stays 0 and the kernel picks a free one at bind.
  if (srcport > 0 || srcaddr) {
    char service[16];
    std::snprintf(service, sizeof service, "%d", srcport);
    addrinfo srchints = hints;
    // No source address means the wildcard of whichever family the peer's address has.
    if (!srcaddr) srchints.ai_flags |= AI_PASSIVE;
    addrinfo *res = nullptr;
    const int rc = getaddrinfo(srcaddr, srcport > 0 ? service : nullptr, &srchints, &res);
    if (rc != 0) {
      std::string what = srcaddr ? srcaddr : "0.0.0.0";
      if (srcport > 0) what += std::string(":") + service;
      report_resolver_failure(what, rc, "source address");
      return -1;
    }
    src.reset(res);
  }

  const char *hostname = host ? host : "";
  // A filled cache entry replaces the lookup altogether: when its address cannot be reached the
  // call fails without asking the resolver. The entry's own port is overwritten with the requested
  // one.
  if (cached && cached->addrlen > 0) {
    set_port(&cached->addr, portstr);
    if (stop_requested(timeout, stopfunc, obj, hostname, portstr)) return -1;
    const int fd =
        tcp_connect_to_address(reinterpret_cast<const sockaddr *>(&cached->addr), cached->addrlen,
                               0, src.get(), timeout, stopfunc, obj, hostname, portstr);
    if (fd >= 0 && out) ipaddr_copy(out, cached);
    return fd;
  }

  addrinfo *res = nullptr;
  const int rc = getaddrinfo(host, portstr, &hints, &res);
  if (rc != 0) {
    report_resolver_failure(std::string(hostname) + ":" + portstr, rc, "name");
    return -1;
  }
  AddrInfoPtr results(res);
  const int count = length(res);
  xlog(XLOG_DEBUG2, "%s: getaddrinfo %s:%s returned %d addresses\n", __func__, hostname, portstr,
       count);
  int fd = -1;
  for (const addrinfo *ai = res; ai && fd < 0; ai = ai->ai_next) {
    // Leaves `fd` at -1 with errno ECANCELED, so a stop looks the same to the caller whether it
    // came between two addresses or during a wait.
    if (stop_requested(timeout, stopfunc, obj, hostname, portstr)) break;
    fd = tcp_connect_to_address(ai->ai_addr, ai->ai_addrlen, ai->ai_protocol, src.get(), timeout,
                                stopfunc, obj, hostname, portstr);
    if (fd >= 0 && out) ipaddr_set(out, ai->ai_addr, ai->ai_addrlen);
    if (fd < 0 && errno == ECANCELED) break;  // the stop check said stop: no further address
  }
  return fd;
}

}  // namespace

extern "C" {

int tcp_make_connection_unblocked(const char *host, const vbuf_t *port, const char *srcaddr,
                                  int srcport, kyt_ipaddr_t *cached, kyt_ipaddr_t *out, int timeout,
                                  kyt_func_stop_t stopfunc, void *obj) {
  // Must be reset before each attempt: a false value left by an earlier resolver failure would
  // keep that old text for a new failure of another kind.
  last_failure.resolved = true;
  const int fd = make_connection(host, port, srcaddr, srcport, cached, out, timeout, stopfunc, obj);
  if (fd < 0 && last_failure.resolved) {
    // The caller still reads errno after this call, so writing the text must not change it.
    const kyt::ErrnoKeeper keep;
    xstrcopy(last_failure.text, sizeof last_failure.text, tcp_strerror(errno));
  }
  return fd;
}

const char *tcp_connect_error(void) { return last_failure.text; }

const char *tcp_strerror(int err) {
  static constexpr struct {
    int err;
    const char *text;
  } kTexts[] = {
      {ECONNREFUSED, "connection refused"},     {ETIMEDOUT, "timed out"},
      {EHOSTUNREACH, "host unreachable"},       {ENETUNREACH, "network unreachable"},
      {ECONNRESET, "connection reset by peer"}, {ECANCELED, "stopped"},
      {EADDRINUSE, "source address in use"},    {EADDRNOTAVAIL, "address not available"},
  };
  for (const auto &t : kTexts) {
    if (t.err == err) return t.text;
  }
  // strerrordesc_np gives NULL for a number it does not know, which ends as "unknown error", as do
  // 0 and negative values.
  const char *text = err > 0 ? strerrordesc_np(err) : nullptr;
  return text ? text : "unknown error";
}

// A time-out of 0 makes the connect block for as long as the system lets it, with no stop check;
// the address used is not reported.
int tcp_make_connection3(const char *host, const vbuf_t *port, const char *srcaddr, int srcport,
                         kyt_ipaddr_t *cached) {
  return tcp_make_connection_unblocked(host, port, srcaddr, srcport, cached, nullptr, 0, nullptr,
                                       nullptr);
}

int tcp_make_connection(const char *host, const vbuf_t *port) {
  return tcp_make_connection3(host, port, nullptr, 0, nullptr);
}

// A length of 0 marks the record as empty, and make_connection then ignores it as a cache entry.
// Longer input is cut to the storage, and the record's `name` is not touched.
void ipaddr_set(kyt_ipaddr_t *rec, const struct sockaddr *sa, socklen_t len) {
  if (!rec) return;
  if (!sa) {
    rec->addrlen = 0;
    std::memset(&rec->addr, 0, sizeof rec->addr);
    return;
  }
  if (len > sizeof rec->addr) len = sizeof rec->addr;
  std::memcpy(&rec->addr, sa, len);
  rec->addrlen = len;
  char text[INET6_ADDRSTRLEN] = "";
  xlog(XLOG_DEBUG2, "%s: saved address %s\n", __func__, xinet_ntoa(sa, text, sizeof text));
}

void ipaddr_copy(kyt_ipaddr_t *dst, const kyt_ipaddr_t *src) {
  if (!dst || !src || dst == src) return;
  dst->addrlen = src->addrlen;
  std::memcpy(&dst->addr, &src->addr, sizeof dst->addr);
  vbuf_init(&dst->name);
  vbuf_appendbuf(&dst->name, &src->name);
}

// NI_NAMEREQD makes the first lookup fail when the address has no name, and the numeric form is
// used then. The name lookup may wait for the resolver; `numeric_only` avoids that.
char *ipaddr_name(const kyt_ipaddr_t *rec, char *buf, int size, int numeric_only) {
  if (!buf || size <= 0) return buf;
  buf[0] = '\0';
  if (!rec) return buf;
  const auto sa = reinterpret_cast<const sockaddr *>(&rec->addr);
  const auto n = static_cast<socklen_t>(size);
  if (!numeric_only && getnameinfo(sa, rec->addrlen, buf, n, nullptr, 0, NI_NAMEREQD) == 0) {
    return buf;
  }
  const int rc = getnameinfo(sa, rec->addrlen, buf, n, nullptr, 0, NI_NUMERICHOST);
  if (rc != 0) std::snprintf(buf, static_cast<size_t>(size), "?, rc %d", rc);
  return buf;
}

// Returns `buf` so that the call can stand as a log argument. Other families leave the buffer as
// it was, which is why the callers here start with an empty one.
char *xinet_ntoa(const struct sockaddr *sa, char *buf, int size) {
  if (!sa || !buf || size <= 0) return buf;
  const auto n = static_cast<socklen_t>(size);
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, buf, n);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, buf, n);
  }
  return buf;
}

}  // extern "C"
