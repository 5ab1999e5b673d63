#include "foundation/io.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <kyt/memory.h>
#include "foundation/log.h"
#include "foundation/ssl.h"
#include "foundation/tcp.h"
#include "foundation/xtime.h"

extern "C" {
// io_poll, and -2 (errno ECONNABORTED) once `wakefd` (>= 0) is readable.
static int poll_fds(int fd, int wakefd, int for_writing, int secs, int usecs);
}

namespace {

// Line readers without a deadline of their own wait this long (tenths of a second).
constexpr int kLineTenths = 50;
// A write without a caller's deadline gives up after this long without progress (tenths).
constexpr int kWriteStallTenths = 300;
// Pieces in which vbuf_readline collects a line.
constexpr int kLinePiece = 1024;

// A reference taken for the length of a scope.
class Ref {
 public:
  explicit Ref(FaxData *FD) : fb_(fd_fb_get(FD)) {}
  ~Ref() { fd_fb_release(fb_); }
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  FaxData *get() const { return fb_; }

 private:
  FaxData *fb_;
};

long elapsed_ms(const struct timespec &start) {
  struct timespec now, d;
  get_timing_secs(&now);
  timespec_diff(&start, &now, &d);
  return static_cast<long>(d.tv_sec) * 1000 + d.tv_nsec / 1000000;
}

// The handle's flags change under its lock, and some looks read them without: changes are
// atomic, and a look without the lock reads them so.
int flags_of(const FaxData *fb) { return __atomic_load_n(&fb->flags, __ATOMIC_ACQUIRE); }
// REQUIRES: fb->lock held.
void set_flags(FaxData *fb, int bits) { __atomic_fetch_or(&fb->flags, bits, __ATOMIC_RELEASE); }

// The references on the connection. Taking one on a connection others hold, and dropping one
// that is not the last, neither opens nor closes anything: they are compare-and-swaps without
// the lock, once or twice for every write of a busy connection. Every other change is made under
// the lock, as an atomic operation so that the two meet; a count set there is set last.
int refs_of(const FaxData *fb) { return __atomic_load_n(&fb->refcount, __ATOMIC_ACQUIRE); }
void set_refs(FaxData *fb, int n) { __atomic_store_n(&fb->refcount, n, __ATOMIC_RELEASE); }

// Adds a reference to a connection that holds one; false (nothing done) otherwise.
bool add_ref_unlocked(FaxData *fb) {
  int n = refs_of(fb);
  while (n > 0) {
    if (__atomic_compare_exchange_n(&fb->refcount, &n, n + 1, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_ACQUIRE)) {
      return true;
    }
  }
  return false;
}

// Drops a reference that is not the last; false (nothing done) otherwise.
bool drop_ref_unlocked(FaxData *fb) {
  int n = refs_of(fb);
  while (n > 1) {
    if (__atomic_compare_exchange_n(&fb->refcount, &n, n - 1, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_ACQUIRE)) {
      return true;
    }
  }
  return false;
}

// Closes the connection's TLS session and descriptor; the caller holds fb->lock.
void close_connection_locked(FaxData *fb) {
  const kyt::ErrnoKeeper keep;
  if (fb->ssl) {
    ssl_destroy(fb->ssl);
    fb->ssl = nullptr;
  }
  if (fb->fd >= 0) {
    close(fb->fd);
    fb->fd = -1;
  }
}

// Reads (and writes to descriptors that are no sockets) switch the descriptor to non-blocking
// mode. A descriptor that refuses is closed; it is forgotten under the locks together with the
// TLS session on it, so that neither a later close nor a write through the session can reach
// whatever gets the descriptor's number next.
int make_nonblocking(FaxData *fb) {
  // Once is enough: nothing turns a connection's descriptor back, and a look per read was a
  // system call per read (and a look under the locks, two more lock round trips).
  if (flags_of(fb) & FAXDATA_NONBLOCKING) return 0;
  kyt::MutexLock tls(fb->ssl_lock);
  kyt::MutexLock guard(fb->lock);
  if (fb->fd < 0) return 0;
  if (fb->flags & FAXDATA_NONBLOCKING) return 0;
  if (tcp_set_nonblocking(fb->fd, nullptr) == 0) {
    set_flags(fb, FAXDATA_NONBLOCKING);
    return 0;
  }
  fb->fd = -1;
  if (fb->ssl) {
    const kyt::ErrnoKeeper keep;
    ssl_destroy(fb->ssl);
    fb->ssl = nullptr;
  }
  return -1;
}

// What a wait on the handle polls beside its descriptor: -1 nothing (a socket, which fd_wakeup
// shuts down), else the event descriptor fd_wakeup writes to, made on first need; -2 once woken.
int wake_descriptor(FaxData *fb) {
  // A socket stays one for the connection: known once, it needs no look under the lock. A
  // wake-up that comes just after this look shuts the socket down, which ends the poll too.
  const int known = flags_of(fb);
  if ((known & (FAXDATA_SOCKET | FAXDATA_WOKEN)) == FAXDATA_SOCKET) return -1;
  kyt::MutexLock guard(fb->lock);
  if (fb->flags & FAXDATA_WOKEN) return -2;
  if (fb->fd < 0 || (fb->flags & FAXDATA_SOCKET)) return -1;
  if (fb->wakefd >= 0) return fb->wakefd;
  struct stat st;
  if (fstat(fb->fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
    set_flags(fb, FAXDATA_SOCKET);
    return -1;
  }
  fb->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fb->wakefd;
}

// io_poll on the handle's descriptor, ended with -2 by fd_wakeup.
int handle_poll(FaxData *fb, int for_writing, int secs, int usecs) {
  const int wakefd = wake_descriptor(fb);
  if (wakefd == -2) {
    errno = ECONNABORTED;
    return -2;
  }
  return poll_fds(fb->fd, wakefd, for_writing, secs, usecs);
}

// The reader thread and the writer thread of a connection share its TLS session, whose library
// objects are not thread-safe: every library call on it is made under ssl_lock, which is held for
// that one call and never across a wait. The session is looked up under the lock too, as a failed
// descriptor ends it from either thread.
int tls_pending(FaxData *fb) {
  if (!(flags_of(fb) & FAXDATA_TLS)) return 0;
  kyt::MutexLock tls(fb->ssl_lock);
  return fb->ssl ? ssl_pending(fb->ssl) : 0;
}

// write(2) to a descriptor that is no socket (a tty, a pipe), with SIGPIPE held back in this
// thread: a pipe whose reader is gone fails with EPIPE instead of ending the process. A SIGPIPE
// that was pending before stays pending.
ssize_t write_without_sigpipe(int fd, const void *buf, size_t n) {
  sigset_t pipe_only, old, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t w = write(fd, buf, n);
  const int err = errno;
  if (w < 0 && err == EPIPE && !was_pending) {
    const struct timespec none = {0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return w;
}

// Waits without a deadline: as long as it takes, in long slices rather than spinning.
int wait_readable(FaxData *fb) {
  if (tls_pending(fb) > 0) return 0;
  for (;;) {
    const int rc = handle_poll(fb, 0, 60, 0);
    if (rc == 1) return 0;
    if (rc < 0) return rc;
  }
}

enum class ReadOnce { kData, kRetry, kEnd };

// One read into rbuf after the held bytes, at most `readsize` bytes.
ReadOnce read_once(FaxData *fb, int readsize) {
  const int room = std::min(FAXDATA_BUFSIZE - fb->n, readsize);
  if (room <= 0) return ReadOnce::kData;
  ssize_t r = -1;
  bool tls = false;
  // A connection without TLS never has a session to look up under the lock.
  if (flags_of(fb) & FAXDATA_TLS) {
    kyt::MutexLock guard(fb->ssl_lock);
    tls = fb->ssl != nullptr;
    if (tls) r = ssl_read(fb->ssl, fb->rbuf + fb->n, room);
  }
  if (!tls) r = read(fb->fd, fb->rbuf + fb->n, static_cast<size_t>(room));
  if (r > 0) {
    fb->n += static_cast<int>(r);
    return ReadOnce::kData;
  }
  if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return ReadOnce::kRetry;
  return ReadOnce::kEnd;  // end of file, or a failed read: the connection is over
}

// Hands out one held byte, or reads one.
inline int next_byte(FaxData *fb, char *c, const deadline_t *deadline) {
  if (fb && fb->rinx < fb->n) {
    *c = fb->rbuf[fb->rinx++];
    if (fb->rinx == fb->n) fb->n = fb->rinx = 0;
    return 1;
  }
  return xbreadt(fb, c, 1, deadline);
}

// Makes at least one byte available in rbuf (reading ahead); the negative xbreadt result when
// none came.
int fill(FaxData *fb, const deadline_t *deadline) {
  char c;
  const int r = xbreadt(fb, &c, 1, deadline);
  if (r <= 0) return r < 0 ? r : -1;
  // Give the byte back: it is still in rbuf unless rbuf was used up and reset.
  if (fb->rinx > 0) {
    fb->rinx--;
  } else {
    fb->rbuf[0] = c;
    fb->n = 1;
  }
  return 1;
}

void consume(FaxData *fb, int count) {
  fb->rinx += count;
  if (fb->rinx >= fb->n) fb->n = fb->rinx = 0;
}

// Appends n bytes; false when the buffer's own limit refused some of them, so that a cut frame or
// line is never handed out as a whole one. A missing buffer takes everything (the bytes are
// skipped).
bool append_all(vbuf_t *vbuf, const char *bytes, int n) {
  if (!vbuf || n <= 0) return true;
  const int before = vbuf_length(vbuf);
  return vbuf_append2(vbuf, bytes, n) == before + n;
}

// Exactly maxlen bytes.
int read_exact(FaxData *fb, vbuf_t *vbuf, int maxlen, const deadline_t *deadline) {
  int got = std::min(fb->n - fb->rinx, maxlen);
  const bool whole = append_all(vbuf, fb->rbuf + fb->rinx, got);
  consume(fb, got);
  if (!whole) return -1;
  char block[FAXDATA_BUFSIZE];
  while (got < maxlen) {
    if (!deadline) return -1;
    const int r = xbreadt(fb, block, std::min(maxlen - got, FAXDATA_BUFSIZE), deadline);
    if (r <= 0) return r < 0 ? r : -1;
    if (!append_all(vbuf, block, r)) return -1;
    got += r;
  }
  return vbuf_length(vbuf);
}

// Up to the stop byte (none when negative), at most maxlen bytes stored when maxlen >= 0.
int read_to_stop(FaxData *fb, vbuf_t *vbuf, int stopchar, int maxlen, const deadline_t *deadline) {
  int stored = 0;
  for (;;) {
    if (fb->rinx == fb->n) {
      if (!deadline) return -1;
      const int r = fill(fb, deadline);
      if (r < 0) return r;
    }
    const char *start = fb->rbuf + fb->rinx;
    const int held = fb->n - fb->rinx;
    const void *hit =
        stopchar >= 0 ? std::memchr(start, stopchar, static_cast<size_t>(held)) : nullptr;
    const int upto = hit ? static_cast<int>(static_cast<const char *>(hit) - start) : held;
    if (maxlen >= 0 && stored + upto > maxlen) {
      const int fit = maxlen - stored;
      vbuf_append2(vbuf, start, fit);
      consume(fb, fit + 1);
      return -1;
    }
    const bool whole = append_all(vbuf, start, upto);
    stored += upto;
    consume(fb, upto + (hit ? 1 : 0));
    if (!whole) return -1;
    if (hit) return vbuf_length(vbuf);
  }
}

}  // namespace

extern "C" {

FaxData *fd_create(void) {
  auto fb = static_cast<FaxData *>(ovk_calloc(1, sizeof(FaxData)));
  fb->fd = -1;
  fb->wakefd = -1;
  fb->lock = mutex_create();
  fb->ssl_lock = mutex_create();
  return fb;
}

void fd_free(FaxData *FD) {
  if (!FD) return;
  if (FD->wakefd >= 0) close(FD->wakefd);
  ovk_free(FD->line);
  mutex_destroy(FD->lock);
  mutex_destroy(FD->ssl_lock);
  ovk_free(FD);
}

void fb_destroy(FaxData *fb) { fd_free(fb); }

int fd_fb_create(FaxData *FD, int fd) {
  if (!FD) return -1;
  kyt::MutexLock guard(FD->lock);
  // A reference still held on the previous connection would close this one when it goes, and
  // the previous descriptor would be lost.
  if (const int refs = refs_of(FD); refs > 0) {
    errno = EBUSY;
    xlog(XLOG_ERROR, "%s: fd %d refused: %d references are still held on fd %d\n", __func__, fd,
         refs, FD->fd);
    return -1;
  }
  FD->fd = fd;
  __atomic_store_n(&FD->flags, 0, __ATOMIC_RELEASE);
  // Bytes left over from the previous connection must never be handed out on this one.
  FD->n = FD->rinx = 0;
  if (FD->wakefd >= 0) {  // a wake-up of the previous connection is not one of this connection
    const kyt::ErrnoKeeper keep;
    eventfd_t ignored;
    eventfd_read(FD->wakefd, &ignored);
  }
  // Last: a reference taken without the lock finds the connection ready.
  set_refs(FD, 1);
  return 0;
}

FaxData *fd_fb_get(FaxData *FD) {
  if (!FD) return nullptr;
  if (!(flags_of(FD) & FAXDATA_ABORTED) && add_ref_unlocked(FD)) {
    // Aborted meanwhile: as if the reference had been asked for after the abort.
    if (!(flags_of(FD) & FAXDATA_ABORTED)) return FD;
    fd_fb_release(FD);
    return nullptr;
  }
  kyt::MutexLock guard(FD->lock);
  if (FD->flags & FAXDATA_ABORTED) return nullptr;
  __atomic_fetch_add(&FD->refcount, 1, __ATOMIC_SEQ_CST);
  return FD;
}

FaxData *fd_fb_get_for_close(FaxData *FD) {
  if (!FD) return nullptr;
  kyt::MutexLock guard(FD->lock);
  __atomic_fetch_add(&FD->refcount, 1, __ATOMIC_SEQ_CST);
  return FD;
}

void fd_fb_release(FaxData *fb) {
  if (!fb || drop_ref_unlocked(fb)) return;
  kyt::MutexLock guard(fb->lock);
  // References come and go without the lock meanwhile: the count is changed as they change it.
  int n = refs_of(fb);
  while (n > 0) {
    if (__atomic_compare_exchange_n(&fb->refcount, &n, n - 1, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_ACQUIRE)) {
      if (n == 1) close_connection_locked(fb);
      return;
    }
  }
}

void fd_release_ptr(FaxData **pfb) {
  if (!pfb) return;
  fd_fb_release(*pfb);
  *pfb = nullptr;
}

void fd_abort(FaxData *FD) {
  if (!FD) return;
  kyt::MutexLock guard(FD->lock);
  set_flags(FD, FAXDATA_ABORTED);
}

void fd_wakeup(FaxData *FD) {
  if (!FD) return;
  const kyt::ErrnoKeeper keep;
  kyt::MutexLock guard(FD->lock);
  set_flags(FD, FAXDATA_ABORTED | FAXDATA_WOKEN);
  // A poll on a socket that is shut down reports it at once, and so does a TLS read on it.
  if (FD->fd >= 0) shutdown(FD->fd, SHUT_RDWR);
  if (FD->wakefd >= 0) eventfd_write(FD->wakefd, 1);
}

void xbclose(FaxData *fb) {
  if (!fb) return;
  kyt::MutexLock tls(fb->ssl_lock);
  kyt::MutexLock guard(fb->lock);
  // The session goes with its descriptor: it would write to whatever gets the number next.
  close_connection_locked(fb);
  // The connection is over: the handle may take the next one.
  set_refs(fb, 0);
}

int fb_isvalid(const FaxData *fb) { return fb && (fb->fd != -1 || fb->ssl) ? 1 : 0; }

int fd_ssl_new(FaxData *FD, struct sslinfo_s *sslinfo, int is_outgoing, const char *host,
               vbuf_t *ssl_version, kyt_func_stop_t stopfunc, void *obj) {
  Ref ref(FD);
  FaxData *fb = ref.get();
  if (!fb) return 0;
  // Bytes read ahead came in clear: handed out after the handshake they would pass for bytes the
  // session protects (a man in the middle may have put a command behind the one that started
  // TLS).
  const int clear = fb->n - fb->rinx;
  if (clear > 0) {
    xlog(XLOG_WARNING,
         "%s: protocol error: %d bytes received in clear before TLS started on fd %d, "
         "discarded\n",
         __func__, clear, fb->fd);
    fb->n = fb->rinx = 0;
  }
  struct ssl_st *session = ssl_new(sslinfo, fb->fd, is_outgoing, host, ssl_version, stopfunc, obj);
  if (!session) return 0;
  kyt::MutexLock tls(fb->ssl_lock);
  kyt::MutexLock guard(fb->lock);
  fb->ssl = session;
  set_flags(fb, FAXDATA_TLS);
  return 1;
}

int io_poll(int fd, int for_writing, int secs, int usecs) {
  return poll_fds(fd, -1, for_writing, secs, usecs);
}

static int poll_fds(int fd, int wakefd, int for_writing, int secs, int usecs) {
  const long total_ms = static_cast<long>(secs) * 1000 + (static_cast<long>(usecs) + 999) / 1000;
  const short want = for_writing ? POLLOUT : POLLIN;
  const short failmask = POLLERR | POLLHUP | POLLNVAL;
  struct timespec start;
  get_timing_secs(&start);
  int failcount = 0;
  for (;;) {
    if (failcount > 10) xpause(10);
    const long left = std::clamp(total_ms - elapsed_ms(start), 0L, static_cast<long>(INT_MAX));
    struct pollfd fds[2] = {{fd, want, 0}, {wakefd, POLLIN, 0}};
    const struct pollfd &p = fds[0];
    const int rc = poll(fds, wakefd >= 0 ? 2 : 1, static_cast<int>(left));
    const int err = errno;
    xlog(XLOG_DEBUG2,
         "%s: checked fd %d for %s with timeout %dms, got rc %d failmask 0x%02x match 0x%02x "
         "value 0x%02x errno %d failcount %d\n",
         "io_poll", fd, for_writing ? "writing" : "reading", static_cast<int>(left), rc, failmask,
         want, p.revents, err, failcount);
    if (rc > 0 && fds[1].revents) {
      errno = ECONNABORTED;
      return -2;
    }
    if (rc > 0) {
      // Bytes the peer sent before hanging up are still there to read.
      if (!for_writing && (p.revents & POLLIN) && !(p.revents & POLLNVAL)) return 1;
      if (p.revents & failmask) {
        if (errno != EINPROGRESS) errno = EBADF;
        return -2;
      }
      return 1;
    }
    if (rc == 0) return 0;
    if (err != EINTR && err != EAGAIN) return -1;
    failcount++;
    if (err == EAGAIN) xpause(1);
    if (elapsed_ms(start) >= total_ms) return 0;
  }
}

int iopoll(FaxData *fb, const deadline_t *deadline) {
  if (!fb) return -2;
  if (tls_pending(fb) > 0) return 0;
  if (!deadline) return 0;
  for (;;) {
    struct timeval left;
    if (deadline_remains(deadline, &left) < 0) {
      errno = EINTR;
      return -1;
    }
    // The fraction of a second first, then whole seconds.
    const int secs = left.tv_usec > 0 ? 0 : static_cast<int>(left.tv_sec);
    const int usecs = static_cast<int>(left.tv_usec);
    const int rc = handle_poll(fb, 0, secs, usecs);
    if (rc == 1) return 0;
    if (rc < 0) return rc;
  }
}

int xbreadt(FaxData *fb, void *ptr, int sz, const deadline_t *deadline) {
  if (!fb) {
    xlog(XLOG_DEBUG, "%s: socket is closing down\n", __func__);
    return -2;
  }
  if (fb->fd < 0 && !fb->ssl) {
    xlog(XLOG_WARNING, "%s: no socket\n", __func__);
    return -2;
  }
  const bool exact = sz < 0;
  if (exact) sz = -sz;
  auto out = static_cast<char *>(ptr);
  int total = 0;
  bool timed_out = false;
  bool nonblocking = false;
  for (;;) {
    const int held = fb->n - fb->rinx;
    if (held >= sz) break;
    if (held > 0) {
      std::memcpy(out + total, fb->rbuf + fb->rinx, static_cast<size_t>(held));
      total += held;
      sz -= held;
    }
    fb->n = fb->rinx = 0;
    if (deadline_remains(deadline, nullptr) < 0) {
      timed_out = true;
      break;
    }
    // Only a read that reaches the descriptor needs it non-blocking.
    if (!nonblocking) {
      if (make_nonblocking(fb) < 0) return -2;
      nonblocking = true;
    }
    const int rc = deadline ? iopoll(fb, deadline) : wait_readable(fb);
    if (rc != 0) {
      const int err = errno;
      xlog(XLOG_DEBUG2, "%s: iopoll returns %d at %d for fd %d, errno=%d\n", __func__, rc, total,
           fb->fd, err);
      if (rc == -1 && err == EINTR) {  // the deadline passed: what arrived is the result
        timed_out = true;
        break;
      }
      if (rc == -2) return -2;
      return err == EBADF ? -2 : -1;
    }
    // Without read-ahead beyond the request, each read asks for what is still missing.
    const int readsize = exact ? std::min(sz, FAXDATA_BUFSIZE) : FAXDATA_BUFSIZE;
    if (read_once(fb, readsize) == ReadOnce::kEnd) break;
  }
  const int held = fb->n - fb->rinx;
  if (sz == 0) return total;
  if (held >= sz) {
    std::memcpy(out + total, fb->rbuf + fb->rinx, static_cast<size_t>(sz));
    consume(fb, sz);
    return total + sz;
  }
  if (!timed_out) {  // the peer closed, or the read failed
    if (total > 0) {
      xlog(XLOG_DEBUG2, "%s: last read returned 0, but we have read %d, so returning that\n",
           __func__, total);
      return total;
    }
    xlog(XLOG_DEBUG, "%s: fb->n %d and size %d => return -2 and errno=%d on fd %d\n", __func__,
         fb->n, sz, errno, fb->fd);
    return -2;
  }
  return total > 0 ? total : -1;
}

int nread_linet(FaxData *fb, char *buf, int maxlength, const deadline_t *deadline) {
  if (!buf) return -1;
  int len = 0;
  int result = 0;
  while (len < maxlength) {
    char c;
    const int r = next_byte(fb, &c, deadline);
    if (r < 0) {
      result = r;
      break;
    }
    if (c == '\r') continue;
    if (c == '\n' || c == '\0') break;
    buf[len++] = c;
  }
  buf[len] = '\0';
  return result < 0 ? result : len;
}

int nread_line(FaxData *fb, char *buf, int maxlength) {
  deadline_t d;
  deadline_init(kLineTenths, &d);
  return nread_linet(fb, buf, maxlength, &d);
}

int vbuf_readline(vbuf_t *vbuf, FaxData *fb, const deadline_t *deadline) {
  if (!vbuf) return 0;
  vbuf_init(vbuf);
  char piece[kLinePiece + 1];
  for (;;) {
    const int r = nread_linet(fb, piece, kLinePiece, deadline);
    if (r < 0) return r;
    if (!append_all(vbuf, piece, r)) return -1;
    if (r < kLinePiece) return vbuf_length(vbuf);
  }
}

int get_line(FaxData *fb, char *buf, int size) {
  if (!buf || size < 1) return -1;
  deadline_t d;
  deadline_init(kLineTenths, &d);
  int consumed = 0;
  int len = 0;
  for (;;) {
    char c;
    if (next_byte(fb, &c, &d) < 0) {
      buf[len] = '\0';
      return -1;
    }
    consumed++;
    if (c == '\r') continue;
    if (c == '\n') break;
    if (len < size - 1) buf[len++] = c;
  }
  buf[len] = '\0';
  return consumed;
}

int fd_read_until(FaxData *FD, vbuf_t *vbuf, int stopchar, int maxlen, const deadline_t *deadline) {
  Ref ref(FD);
  FaxData *fb = ref.get();
  if (!fb) return -2;
  vbuf_init(vbuf);
  if (vbuf && maxlen >= 0) vbuf_ensure(vbuf, maxlen);
  if (stopchar < 0 && maxlen >= 0) return read_exact(fb, vbuf, maxlen, deadline);
  return read_to_stop(fb, vbuf, stopchar, maxlen, deadline);
}

int fd_skip_until(FaxData *FD, int stopchar, const deadline_t *deadline) {
  return fd_read_until(FD, nullptr, stopchar, -1, deadline);
}

int fd_read_line(FaxData *FD, char *buf, int maxlen, const deadline_t *deadline) {
  Ref ref(FD);
  if (!ref.get()) return -2;
  return nread_linet(ref.get(), buf, maxlen, deadline);
}

int fd_read_vbuf(FaxData *FD, vbuf_t *vbuf, const deadline_t *deadline) {
  Ref ref(FD);
  if (!ref.get()) return -2;
  return vbuf_readline(vbuf, ref.get(), deadline);
}

int fb_is_closed(FaxData *FD, int peek) {
  if (!FD) return 0;
  {
    // A connection torn down or woken by our side reads as closed from now on, although the peer
    // may not know yet: no new reference would be given to look. Neither mark set (the usual
    // case) needs no look at the descriptor under the lock.
    if (flags_of(FD) & (FAXDATA_ABORTED | FAXDATA_WOKEN)) {
      kyt::MutexLock guard(FD->lock);
      if (FD->fd >= 0 && (FD->flags & (FAXDATA_ABORTED | FAXDATA_WOKEN))) return 1;
    }
  }
  if (!peek) return 0;
  Ref ref(FD);
  FaxData *fb = ref.get();
  if (!fb || fb->ssl || fb->fd < 0) return 0;
  // The read buffer belongs to whichever thread reads the connection: the probe leaves it alone
  // and peeks at the kernel's, one system call, the bytes staying there for that reader.
  unsigned char byte;
  const ssize_t r = recv(fb->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r > 0) return 0;
  if (r == 0) return 1;
  if (errno == ENOTSOCK) {
    // A serial line or a pipe: hung up once nothing is left to read.
    struct pollfd p = {fb->fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return 0;
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p.revents & POLLIN) ? 1 : 0;
  }
  return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? 0 : 1;
}

int nread(int fd, void *buf, int size) {
  auto p = static_cast<char *>(buf);
  int got = 0;
  int empty_reads = 0;
  while (got < size) {
    const int rc = io_poll(fd, 0, 60, 0);
    if (rc < 0) return rc;
    if (rc == 0) continue;
    const ssize_t r = read(fd, p + got, static_cast<size_t>(size - got));
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return -1;
    }
    if (r == 0) {
      if (++empty_reads >= 20) return got;
      continue;
    }
    got += static_cast<int>(r);
  }
  return got;
}

int xbwritet(FaxData *fb, const void *ptr, int size, const deadline_t *deadline) {
  if (!fb) return -1;
  if (size <= 0) return 0;
  auto p = static_cast<const char *>(ptr);
  deadline_t stall;
  if (!deadline) deadline_init(kWriteStallTenths, &stall);
  const deadline_t *limit = deadline ? deadline : &stall;
  bool plain_write = false;  // not a socket (a tty, a pipe): write() instead of send()
  int done = 0;
  int err = 0;
  while (done < size) {
    ssize_t w = -1;
    bool tls = false;
    const size_t want = static_cast<size_t>(size - done);
    if (flags_of(fb) & FAXDATA_TLS) {
      kyt::MutexLock guard(fb->ssl_lock);
      tls = fb->ssl != nullptr;
      if (tls) w = ssl_write(fb->ssl, p + done, size - done);
    }
    if (tls) {
      // The session never blocks: its socket layer sends without waiting.
    } else if (fb->fd < 0) {
      err = EBADF;
      break;
    } else if (!plain_write) {
      // Without waiting even on a blocking socket, so that the deadline below holds.
      w = send(fb->fd, p + done, want, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno == ENOTSOCK) {
        if (make_nonblocking(fb) < 0) {
          err = EBADF;
          break;
        }
        plain_write = true;
        continue;
      }
    } else {
      w = write_without_sigpipe(fb->fd, p + done, want);
    }
    if (w > 0) {
      done += static_cast<int>(w);
      if (!deadline) deadline_init(kWriteStallTenths, &stall);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct timeval left;
      if (deadline_remains(limit, &left) < 0) {
        err = ETIMEDOUT;
        break;
      }
      if (handle_poll(fb, 1, static_cast<int>(left.tv_sec), static_cast<int>(left.tv_usec)) < 0) {
        err = errno;
        break;
      }
      continue;
    }
    err = w < 0 ? errno : EIO;
    break;
  }
  if (done == size) return size;
  errno = err;
  xlog(XLOG_DEBUG, "%s: wrote %d of %d, fd=%d, errno=%d\n", __func__, done, size, fb->fd, err);
  return done > 0 ? done : -1;
}

int xbwrite(FaxData *fb, const void *ptr, int size) { return xbwritet(fb, ptr, size, nullptr); }

int fd_write(FaxData *FD, const void *ptr, int len) {
  if (len < 0) len = ptr ? static_cast<int>(std::strlen(static_cast<const char *>(ptr))) : 0;
  if (len == 0 || !ptr) return 0;
  Ref ref(FD);
  if (!ref.get()) return -2;
  // The release keeps errno, so the caller still reads why a write failed.
  return xbwrite(ref.get(), ptr, len) == len ? 0 : -1;
}

int fd_write_vbuf(FaxData *FD, const vbuf_t *vbuf) {
  if (!vbuf || vbuf->len == 0) return 0;
  return fd_write(FD, vbuf->ptr, static_cast<int>(vbuf->len));
}

int nwrite(int fd, const void *buf, int size) {
  auto p = static_cast<const char *>(buf);
  int done = 0;
  bool socket = true;  // until send() says otherwise
  while (done < size) {
    const int rc = io_poll(fd, 1, 5, 0);
    if (rc < 0) return rc;
    const size_t want = static_cast<size_t>(size - done);
    ssize_t w = socket ? send(fd, p + done, want, MSG_NOSIGNAL) : -1;
    if (socket && w < 0 && errno == ENOTSOCK) socket = false;
    if (!socket) w = write_without_sigpipe(fd, p + done, want);
    if (w < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        xlog(XLOG_DEBUG2, "%s: write returned %d errno %d\n", __func__, static_cast<int>(w), errno);
        continue;
      }
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<int>(w);
  }
  return size;
}

}  // extern "C"
