/* vbuf_t: the growable byte buffer in which nearly all text and binary data of the system travels.
 *
 * Length-counted and binary-safe; the byte after the content is always NUL, so the storage can be
 * handed to functions that expect a C string. Small contents live in the 16-byte inline area,
 * larger ones on the heap, grown in steps of `chunksize`; a caller may lend its own storage
 * (vbuf_initbuf) so that the common case allocates nothing. With `maxlen` set, appends and inserts
 * stop short instead of growing past it.
 *
 * Every operation accepts a NULL buffer: those returning a length return 0, the others do nothing
 * (vbuf_ensure is the exception). A length argument below 0, where allowed, means strlen(source).
 * A buffer has no lock: whatever holds it guards it. */
#ifndef KYT_VBUFTYPE_H
#define KYT_VBUFTYPE_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <kyt/amount.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bit of `flags`: the storage was lent by the caller and is never freed or resized by the buffer.
 */
#define VBUF_FLAG_LENT 0x1u
#define VBUF_INLINE_SIZE 16
#define VBUF_MIN_CHUNK 32

typedef struct vbuf_s {
  uint32_t flags;
  uint32_t len;       /* content bytes, the NUL not counted */
  uint32_t maxlen;    /* 0: no limit; else the largest len appends and inserts may produce */
  uint32_t size;      /* bytes of storage at ptr; always > len */
  uint32_t chunksize; /* growth step, at least 32 */
  char *ptr;          /* abuf, owned heap storage, or lent storage */
  char abuf[VBUF_INLINE_SIZE];
} vbuf_t;

/* Life cycle. An embedded buffer (a field, a local) starts with vbuf_init3, vbuf_init0 or
 * vbuf_initbuf and ends with vbuf_freeptr; a buffer from vbuf_create* ends with vbuf_destroy. */
/* Makes `b` an empty buffer with room for `size` bytes (below 16: the inline area, no allocation)
 * growing by `chunksize` (<= 0: size / 2; at least 32). `b` must not hold storage: whatever it
 * points to is forgotten, not freed. */
void vbuf_init3(vbuf_t *b, int size, int chunksize);
/* vbuf_init3(b, 0, 0): empty and inline; allocates nothing. */
void vbuf_init0(vbuf_t *b);
/* An empty buffer on `storagesize` bytes of the caller's `storage`, which must outlive the
 * buffer's use of it; content that outgrows it moves to the heap. NULL storage or a size <= 0
 * gives vbuf_init0. */
void vbuf_initbuf(vbuf_t *b, char *storage, int storagesize);
/* A new heap buffer as vbuf_init3 makes it; the caller owns it (vbuf_destroy). */
vbuf_t *vbuf_create(int size, int chunksize);
/* A new heap buffer holding a copy of n bytes (n < 0: strlen; NULL bytes: empty). */
vbuf_t *vbuf_createbuf2(const void *bytes, int n);
/* A new heap buffer holding a copy of the C string (NULL: empty). */
vbuf_t *vbuf_createbuf(const char *s);
/* Sets *pb to a copy of n bytes (n < 0: strlen), creating the buffer when *pb is NULL. */
void vbuf_setvbuf(vbuf_t **pb, const void *bytes, int n);
/* Empties the content and keeps the storage, the growth step and the limit. Only for a buffer
 * that is initialised already: it never initialises uninitialised memory. */
void vbuf_init(vbuf_t *b);
/* Frees owned heap storage (never lent storage) and leaves an empty inline buffer, so a second
 * call does no harm; initialise the buffer again before further use. */
void vbuf_freeptr(vbuf_t *b);
/* Frees a buffer from vbuf_create* with its storage; never for an embedded buffer. */
void vbuf_destroy(vbuf_t *b);
/* Scope-exit clean-up: vbuf_destroy(*pb), then *pb = NULL. */
void vbuf_destroy_ptr(vbuf_t **pb);
/* Adopts `heap` (from ovk_malloc, holding at least n bytes) as the content; the storage is resized
 * to n + 1 so that the terminating NUL has its own byte. */
void vbuf_replaceptr(vbuf_t *b, char *heap, int n);
/* Hands the content over as a heap string (freed with ovk_free) and leaves the buffer empty; a
 * buffer without storage (zero-filled) gives an empty string. */
char *vbuf_steal(vbuf_t *b);

/* Capacity and limit. */
/* Room for n more bytes and the NUL (n < 0: none), moving inline or lent content to the heap when
 * it must grow; a size beyond 4 GiB aborts. The one operation that does not accept NULL. */
void vbuf_ensure(vbuf_t *b, int n);
/* Room for `total` bytes of content in all. */
void vbuf_ensurelen(vbuf_t *b, int total);
/* Empties the buffer and returns room for n bytes to write into directly; len stays 0. */
char *vbuf_ensuredptr(vbuf_t *b, int n);
/* Limits later appends and inserts to `maxlen` bytes of content (<= 0: no limit); content longer
 * already is not cut. */
void vbuf_setmaxlen(vbuf_t *b, int maxlen);

/* Appending: each returns the new length unless stated. Sources may lie inside the buffer itself;
 * a NULL source appends nothing; everything stops short at the limit. */
/* n bytes (n < 0: strlen), NUL bytes included. */
int vbuf_append2(vbuf_t *b, const void *bytes, int n);
/* The C string without its NUL. */
int vbuf_append(vbuf_t *b, const char *s);
/* The content of `src` (which may be `b`). */
int vbuf_appendbuf(vbuf_t *b, const vbuf_t *src);
/* One byte, NUL included (the value is taken modulo 256). */
int vbuf_appendbyte(vbuf_t *b, int byte);
/* n copies of one byte (n <= 0: none). */
int vbuf_memset(vbuf_t *b, int byte, int n);
/* Decimal with at least `width` characters, the sign included, zero-padded after the sign;
 * width -1 pads nothing; a width above 254 appends nothing. */
int vbuf_appendint0(vbuf_t *b, int64_t value, int width);
/* Decimal, a "-" for negative values, no padding. */
int vbuf_appendint(vbuf_t *b, long value);
int vbuf_appendint64(vbuf_t *b, int64_t value);
/* YYYY-MM-DD<sep>hh:mm:ss; a NULL time appends nothing. */
void vbuf_appendtm(vbuf_t *b, const struct tm *tm, int separator);
/* 12.5 for {12, 500000000}, 3 for {3, 0}, -0.5 for {0, -500000000}. */
void vbuf_appendamount(vbuf_t *b, amount_t amount);
/* "1 day, 1 hour, 1 minute, 1 second"; 0 appends nothing. */
int vbuf_append_human_delta_time(vbuf_t *b, unsigned int seconds);
/* Each byte as two upper-case hexadecimal digits. vbuf_appendhex takes a C string and returns 0
 * for a NULL one. */
int vbuf_appendhex2(vbuf_t *b, const void *bytes, int n);
int vbuf_appendhex(vbuf_t *b, const char *s);
/* Form encoding: blank as "+", letters, digits and "_" as they are, every other byte as %XX. */
int vbuf_appendurldata2(vbuf_t *b, const void *bytes, int n);
int vbuf_appendurldata(vbuf_t *b, const char *s);
/* Precedes each byte equal to `escape` or found in `bad` (NULL: none) with `escape`; the source
 * is cut to the room the limit leaves before escaping. */
int vbuf_appendescaped2(vbuf_t *b, const void *bytes, int n, int escape, const char *bad);
int vbuf_appendescaped(vbuf_t *b, const char *s, int escape, const char *bad);
/* Appends with every non-overlapping occurrence of `needle` replaced; a NULL needle appends
 * plainly, a NULL replacement counts as empty. */
int vbuf_append_replacing(vbuf_t *b, const void *bytes, int n, const char *needle,
                          const char *replacement);
int vbuf_appendbuf_replacing(vbuf_t *b, const vbuf_t *src, const char *needle,
                             const char *replacement);
/* XML character data: " & ' < > as entities, bytes below 0x20 and from 0x80 as &#xH; (so the
 * input is read as Latin-1). XML 1.0 forbids the references of bytes 0x00-0x1F other than TAB, LF
 * and CR: callers writing XML documents must not pass such bytes (encode those fields otherwise).
 */
int vbuf_appendcdata2(vbuf_t *b, const void *bytes, int n);
int vbuf_appendcdata(vbuf_t *b, const char *s);
int vbuf_appendcdatabuf(vbuf_t *b, const vbuf_t *src);
/* The bytes without any CR. */
int vbuf_appendstripcr2(vbuf_t *b, const void *bytes, int n);
/* The bytes with ASCII capitals lowered (other bytes as they are). */
int vbuf_append_lower(vbuf_t *b, const void *bytes, int n);

/* Inserting at the front: each returns the new length. Like the appends: n < 0 means strlen, the
 * source may lie inside the buffer, a NULL source inserts nothing, and the limit cuts the source
 * to the room left. */
int vbuf_insert2(vbuf_t *b, const void *bytes, int n);
int vbuf_insert(vbuf_t *b, const char *s);
int vbuf_insertbuf(vbuf_t *b, const vbuf_t *src);
/* Replaces the first `oldlen` bytes by src's content; maxlen is not checked. */
int vbuf_replacehead(vbuf_t *b, int oldlen, const vbuf_t *src);

/* Removing: each returns the new length; the storage stays. */
/* Drops the first n bytes (all of them when n >= the length; none when n <= 0). */
int vbuf_truncatehead(vbuf_t *b, int n);
/* Drops `prefix` from the front when the content begins with it. */
int vbuf_truncate_prefix(vbuf_t *b, const char *prefix);
/* Cuts the content at `pos` when it points into the content; otherwise nothing changes. */
int vbuf_truncateat(vbuf_t *b, const char *pos);
/* Drops every trailing copy of `byte`. */
int vbuf_chop(vbuf_t *b, int byte);
/* Drops trailing bytes while they are in `set`; returns 0 for a NULL set. */
int vbuf_chop_all(vbuf_t *b, const char *set);
/* Cuts the content at the first copy of `byte`, which goes too; 0 for an empty buffer. */
int vbuf_cuton(vbuf_t *b, int byte);

/* Reading and saving. */
/* One line of any length; keepnl 0 drops the LF (a CR before it stays). -1 at end of file. */
int vbuf_gets2(vbuf_t *b, FILE *fp, int keepnl);
/* vbuf_gets2 without the LF. */
int vbuf_gets(vbuf_t *b, FILE *fp);
/* The whole rest of the descriptor; -1 when a read fails (what was read is discarded). */
int vbuf_readfd(vbuf_t *b, int fd);
/* The whole file in place of the content: its length, -1 with errno when it cannot be opened or
 * read (0 and an empty buffer for a NULL path). */
int vbuf_readfile(vbuf_t *b, const char *path);
/* Saves the content with xsave: 0 or -1. */
int vbuf_save(const vbuf_t *b, const char *path);
/* Replaces the file at `path` so that a crash leaves either the old or the new content: the bytes
 * go to "<path>.new", are synced, and the file is renamed over `path`, whose directory is synced
 * then; a reader opening `path` meanwhile finds the old or the new content, never none. Saves of
 * one path, from threads or processes, take turns: each holds an exclusive flock on the ".new"
 * file from opening it to renaming it. Thread-safe. 0 or -1. */
int xsave(const char *path, const void *bytes, int n);

/* Queries. The texts returned point into the buffer: they stay valid until it next changes, and
 * content holding NUL bytes reads short as a C string. */
/* Bytes of content (0 for NULL). */
int vbuf_length(const vbuf_t *b);
/* The content as a C string; NULL for a NULL buffer. */
char *vbuf_tostring(const vbuf_t *b);
/* The content as a C string; "" (a static string, not to be written) for a NULL buffer. */
char *vbuf_notnull(const vbuf_t *b);
/* The content as a C string, or NULL when the buffer is NULL or empty. */
char *vbuf_nonempty_string(const vbuf_t *b);
/* strcmp of the content and `s`; a NULL buffer orders after every string, a NULL string before
 * every buffer, and the two NULLs are equal. */
int vbuf_strcmp(const vbuf_t *b, const char *s);
/* Orders two buffers: an empty (or NULL) buffer after every other, two empty ones equal; else
 * strcmp of the contents, that is byte values unsigned, up to the first NUL. */
int vbuf_compare(const vbuf_t *a, const vbuf_t *b);
/* The decimal number the content begins with (leading blanks and a sign allowed, anything after
 * the digits ignored); `def` when it begins with none or the buffer is NULL. */
int vbuf_atoi(const vbuf_t *b, int def);
int64_t vbuf_atoi64(const vbuf_t *b, int64_t def);
/* Raises the ASCII letters of the content in place and returns the content ("" for no storage,
 * NULL for a NULL buffer). */
char *vbuf_toupper(vbuf_t *b);

#ifdef __cplusplus
}
#endif

#endif
