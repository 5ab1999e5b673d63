/* FaxData: the reference-counted I/O handle through which every socket, TLS session and serial
 * line is read and written.
 *
 * One owner (a connector instance, the DORV client, the fork helper's worker) keeps one handle and
 * reuses it for connection after connection. fd_fb_create starts a connection with one reference
 * (the session's); readers and writers take their own (fd_fb_get) and give them back; the last
 * release frees the TLS session and closes the descriptor. fd_abort stops new references while
 * a session is torn down; readers already holding one finish their wait. The life-cycle functions
 * (fd_fb_create, fd_fb_get*, fd_fb_release, fd_abort, xbclose, fd_ssl_new) take FD->lock.
 *
 * One thread reads a connection at a time, while other threads may write through references of
 * their own. A TLS session shared that way is safe: every library call on it is made under the
 * handle's ssl_lock (held for that call alone, never across a wait; taken before FD->lock).
 *
 * No write of this module raises SIGPIPE: sockets are written with MSG_NOSIGNAL (TLS sessions
 * too, through their own socket layer), other descriptors with SIGPIPE held back in the writing
 * thread; a peer that is gone gives EPIPE. Every program's main (kytd and each tool) still ignores
 * SIGPIPE first thing, before any library can start a thread, for the libraries that write on
 * their own. Writes never wait past their deadline, whatever the descriptor's blocking mode.
 *
 * Results of reads: a count >= 0, -1 when nothing arrived before the deadline (or another
 * failure), -2 when the connection is closed or the handle is missing. Deadlines are absolute
 * (deadline_t, monotonic); a NULL deadline means "no deadline" as each function says.
 *
 * Which reader: a frame up to its end byte, fd_read_until (bounded by maxlen); a text line,
 * vbuf_readline (any length) or nread_linet (a fixed buffer); a counted binary field, xbreadt with
 * a negative size. The fd_* forms take a reference of their own, the others use the caller's.
 * nread_line and get_line are the five-second line readers of dialogues (modems, helpers); nread
 * and nwrite serve plain descriptors without a handle. Waiting: io_poll on a descriptor (1 ready,
 * 0 time out) and iopoll on a handle against a deadline (0 ready, -1 deadline passed): 0 means
 * opposite things. */
#ifndef KYT_FOUNDATION_IO_H
#define KYT_FOUNDATION_IO_H

#include <kyt/vbuftype.h>
#include "foundation/deadline.h"
#include "foundation/mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ssl_st;
struct sslinfo_s;

/* Stop check of a waiting operation (a TLS accept, a connect): non-zero means give up. */
typedef int (*kyt_func_stop_t)(void *obj);

#define FAXDATA_BUFSIZE 4096
/* Bits of `flags`, cleared by fd_fb_create. */
#define FAXDATA_ABORTED 0x1     /* the connection is being torn down: no new references */
#define FAXDATA_WOKEN 0x2       /* fd_wakeup ended every wait on the connection */
#define FAXDATA_SOCKET 0x4      /* the descriptor is a socket (known once a wait asked) */
#define FAXDATA_NONBLOCKING 0x8 /* the descriptor was made non-blocking (make_nonblocking) */
#define FAXDATA_TLS 0x10        /* a TLS session was started on the connection (it may be gone) */

typedef struct FaxData_s {
  int fd;   /* socket or tty; -1 when none */
  int n;    /* bytes held in rbuf */
  int rinx; /* next byte of rbuf not yet handed out; rinx <= n */
  char rbuf[FAXDATA_BUFSIZE];
  struct ssl_st *ssl; /* when set, every read and write goes through it */
  int baud;           /* serial lines: bit/s */
  int databits;       /* 7 or 8 */
  int parity;         /* 'E'/'e' even, 'O'/'o' odd, anything else none */
  int message;        /* last modem result code */
  int refcount;       /* references held on the current connection; atomic (io.cpp) */
  int flags;          /* FAXDATA_* bits; changed under lock, atomically */
  char *line;         /* device path of the serial line, owned */
  char remote_id[64]; /* identity reported by the remote station */
  char msgtxt[256];   /* last modem response line */
  mutex_t *lock;      /* guards flags, wakefd, the closing of fd and ssl and the changes of
                       * refcount that open or close (io.cpp) */
  int wakefd;         /* event descriptor that waits on a non-socket poll beside fd; -1 none */
  mutex_t *ssl_lock;  /* held around each library call on ssl; taken before lock */
} FaxData;

/* Handle and connection lifetime. */
FaxData *fd_create(void);
void fd_free(FaxData *FD);
/* Frees a handle whose descriptor was already closed with xbclose. */
void fb_destroy(FaxData *fb);
/* Starts a connection on `fd` with one reference (the caller's), the read buffer empty. 0, or -1
 * (errno EBUSY, logged) while references to the previous connection are still held: `fd` then
 * stays the caller's and the handle unchanged. A missing handle gives -1. */
int fd_fb_create(FaxData *FD, int fd);
/* A new reference, or NULL when the handle is missing or aborted. */
FaxData *fd_fb_get(FaxData *FD);
/* A new reference even when aborted: for the code that tears the connection down. */
FaxData *fd_fb_get_for_close(FaxData *FD);
void fd_fb_release(FaxData *fb);
/* Scope-exit clean-up: releases *pfb and clears it. */
void fd_release_ptr(FaxData **pfb);
void fd_abort(FaxData *FD);
/* fd_abort, and every wait on the current connection ends at once: a blocked or later read
 * returns -2 and a write fails. A socket is shut down in both directions; any other descriptor (a
 * serial line, a pipe) wakes through the handle's event descriptor, which its waits poll beside
 * it. The next fd_fb_create starts clean. Any thread; takes FD->lock; keeps errno. */
void fd_wakeup(FaxData *FD);
/* Ends the connection without reference counting (DORV client, fork helper): frees the TLS
 * session, closes the descriptor and drops every reference, so the handle may take the next. */
void xbclose(FaxData *fb);
int fb_isvalid(const FaxData *fb);
/* Starts TLS on the connection's descriptor; 1 when a session was set up, else 0. Bytes already
 * read ahead came in clear and are discarded (logged as a protocol error at WARNING): nothing is
 * handed out as if the session had carried it. */
int fd_ssl_new(FaxData *FD, struct sslinfo_s *sslinfo, int is_outgoing, const char *host,
               vbuf_t *ssl_version, kyt_func_stop_t stopfunc, void *obj);

/* Reading. */
/* sz bytes into ptr before the deadline (NULL: wait as long as it takes); a negative sz asks for
 * -sz bytes without reading ahead beyond them. The count (fewer when the time ran out or the peer
 * closed after some bytes), -1 when nothing arrived in time, -2 when the connection is closed. */
int xbreadt(FaxData *fb, void *ptr, int sz, const deadline_t *deadline);
/* One line: CR dropped, LF or NUL ends it and is not stored. buf must hold maxlength + 1 bytes:
 * the text is always NUL-terminated. At most maxlength characters are stored; a longer line
 * returns maxlength and its rest stays unread for the next call. */
int nread_linet(FaxData *fb, char *buf, int maxlength, const deadline_t *deadline);
/* nread_linet with a deadline 5 seconds ahead. */
int nread_line(FaxData *fb, char *buf, int maxlength);
/* One line of any length, bounded only by the buffer's own limit (vbuf_setmaxlen): a line that
 * the limit cuts gives -1, the rest of it unread. 0 for a missing buffer. */
int vbuf_readline(vbuf_t *vbuf, FaxData *fb, const deadline_t *deadline);
/* One line with a deadline 5 seconds ahead into buf of `size` bytes (NUL included): CR dropped,
 * LF ends it. The result counts every byte consumed (CR and LF included); characters beyond
 * size - 1 are consumed and dropped. -1 when the line did not complete. */
int get_line(FaxData *fb, char *buf, int size);
/* Reads into vbuf (emptied first) up to the stop byte (0..255; negative: none), which is consumed
 * and not stored, or exactly maxlen bytes when there is no stop byte. With a stop byte and
 * maxlen >= 0, a line longer than maxlen gives -1; so does a frame that the buffer's own limit
 * (vbuf_setmaxlen) cuts. Without a deadline only buffered bytes are used (-1 when they do not
 * suffice). Under a reference: -2 when none can be had. */
int fd_read_until(FaxData *FD, vbuf_t *vbuf, int stopchar, int maxlen, const deadline_t *deadline);
/* Discards bytes up to and including the stop byte; 0 or a negative fd_read_until result. */
int fd_skip_until(FaxData *FD, int stopchar, const deadline_t *deadline);
/* nread_linet and vbuf_readline under a reference of their own: -2 when none can be had. */
int fd_read_line(FaxData *FD, char *buf, int maxlen, const deadline_t *deadline);
int fd_read_vbuf(FaxData *FD, vbuf_t *vbuf, const deadline_t *deadline);
/* 1 when our side aborted or woke the connection (fd_abort, fd_wakeup) or, with `peek`, the peer
 * has closed a plain (non-TLS) connection (a system call), else 0. Without `peek`: for a reader
 * that has just read from the connection, whose next read meets the peer's close. Takes
 * FD->lock. */
int fb_is_closed(FaxData *FD, int peek);
/* Plain descriptor: exactly size bytes, waiting up to 60 seconds per wait; after 20 reads of
 * nothing the count so far; -1 when a read fails, a failing wait's negative result. */
int nread(int fd, void *buf, int size);

/* Writing. Writes go on until every byte is written, each step without waiting (a descriptor
 * that is no socket is made non-blocking), and wait for room in between. */
/* All size bytes before the deadline (NULL: give up only after 30 seconds without progress).
 * Returns size, else the bytes written before the failure (-1 when none), errno telling why
 * (ETIMEDOUT when the time ran out). */
int xbwritet(FaxData *fb, const void *ptr, int size, const deadline_t *deadline);
int xbwrite(FaxData *fb, const void *ptr, int size);
/* len < 0: the text's length. 0 when every byte went (or there was nothing to write), -1 when
 * not, -2 when no reference can be had. */
int fd_write(FaxData *FD, const void *ptr, int len);
int fd_write_vbuf(FaxData *FD, const vbuf_t *vbuf);
/* Plain descriptor: waits up to 5 seconds per wait for room and writes until all size bytes went;
 * returns size, -1 when a write fails other than with EAGAIN, a failing wait's negative result. */
int nwrite(int fd, const void *buf, int size);

/* Waiting. */
/* 1 readable (writable), 0 time ran out, -2 error, hang-up or invalid descriptor, -1 another
 * failure of the wait. A readable descriptor counts as readable even when the peer hung up, so
 * the bytes it sent before are read first. */
int io_poll(int fd, int for_writing, int secs, int usecs);
/* 0 when the handle can be read now or before the deadline (buffered TLS bytes, or no deadline,
 * answer at once); -1 with errno EINTR once the deadline passed; -2 for a missing handle or an
 * error condition. */
int iopoll(FaxData *fb, const deadline_t *deadline);

#ifdef __cplusplus
}
#endif

#endif
