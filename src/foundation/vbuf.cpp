/*
 * Implements vbuf_t, a growable byte buffer that counts its length and keeps a NUL after the
 * content, along with line and file reading and atomic file saving. The bytes live inside the
 * struct, in storage lent by the caller or on the heap; vbuf_ensure moves them to the heap when
 * they outgrow the first two. Plain appends end in vbuf_append2, while the encoders feed a
 * VbufWriter that must be flushed before the length is read. Growth may move the storage, so
 * pointers into a buffer are stale after a call that adds to it, and a source that may lie inside
 * the buffer goes through with_stable_source. xsave writes a locked ".new" file and renames it
 * over the target.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <kyt/memory.h>
#include <kyt/vbuftype.h>
#include "foundation/log.h"
#include "foundation/vbufwriter.h"

namespace {

// Returned by the accessors for a buffer without storage.
char empty_string[1] = {'\0'};

// Decimal forms of 0..99 and 0..999, zero-padded, and the uppercase hex pairs of every byte:
// the hot paths of the appends read these instead of formatting.
struct Tables {
  // The entries carry no terminating NUL, so they must be appended with an explicit length.
  char two[100][2];
  char three[1000][3];
  char hex[256][2];
};

constexpr Tables make_tables() {
  Tables t{};
  for (int i = 0; i < 100; i++) {
    t.two[i][0] = static_cast<char>('0' + i / 10);
    t.two[i][1] = static_cast<char>('0' + i % 10);
  }
  for (int i = 0; i < 1000; i++) {
    t.three[i][0] = static_cast<char>('0' + i / 100);
    // The middle digit: 407 / 10 is 40, and 40 % 10 gives 0.
    t.three[i][1] = static_cast<char>('0' + i / 10 % 10);
    t.three[i][2] = static_cast<char>('0' + i % 10);
  }
  constexpr char digits[] = "0123456789ABCDEF";
  for (int i = 0; i < 256; i++) {
    // The high half of the byte comes first: 0xAF gives "AF".
    t.hex[i][0] = digits[i >> 4];
    t.hex[i][1] = digits[i & 15];
  }
  return t;
}

// Computed at compile time, so the tables are ready before any code runs and need no
// initialisation order.
constexpr Tables tables = make_tables();

// Short copies are the common case on every path; a byte loop beats the call to memcpy there.
inline void copy_bytes(char *dst, const char *src, size_t n) {
  if (n <= 8) {
    for (size_t i = 0; i < n; i++) dst[i] = src[i];
  } else {
    std::memcpy(dst, src, n);
  }
}

// NULL counts as an empty string, which lets the callers pass optional text straight on.
int strlen_int(const void *p) {
  return p ? static_cast<int>(std::strlen(static_cast<const char *>(p))) : 0;
}

// Room left under maxlen (INT_MAX without a limit).
int room_left(const vbuf_t *b) {
  if (b->maxlen == 0) return INT_MAX;
  // The limit may have been set below the present length; the comparison comes first because the
  // unsigned subtraction would wrap.
  return b->len >= b->maxlen ? 0 : static_cast<int>(b->maxlen - b->len);
}

using Out = kyt::VbufWriter;

using kyt::owns_heap;
using kyt::with_stable_source;

// The shared frame of the byte-wise encoders: missing arguments, string length, a source inside
// the buffer, batching.
template <typename Encode>
int append_encoded(vbuf_t *b, const void *bytes, int n, Encode encode) {
  if (!b) return 0;
  if (!bytes) return static_cast<int>(b->len);
  // A negative length means a NUL-terminated string; with an explicit length, NUL bytes are
  // ordinary data.
  if (n < 0) n = strlen_int(bytes);
  return with_stable_source(b, bytes, n, [&](const char *src) {
    auto p = reinterpret_cast<const unsigned char *>(src);
    Out out(b);
    for (int i = 0; i < n; i++) encode(out, p[i]);
    // Hands the batched bytes to the buffer before its length is read for the result.
    out.flush();
    return static_cast<int>(b->len);
  });
}

// Opens the ".new" file of a save and locks it (flock, exclusive) until the save has renamed it
// or given up: saves of one path, from threads or processes, take turns on it. The file we opened
// may have been renamed (published) or removed by the saver we waited for: it is then no longer
// the ".new" file and we open again. One that is not a plain file of its own (a link, or a second
// name of another file, from an interrupted save or someone else) is removed and replaced by a
// fresh one. The locked file is emptied and given mode 0600. -1 with errno on failure.
int open_locked(const char *newpath) {
  // Each round lost means another save went through; the bound only stops someone who keeps
  // putting links in the way.
  for (int round = 0; round < 1000; round++) {
    // O_TRUNC is left out on purpose: another saver may still be writing this file, so it is
    // emptied only once the lock is held. O_NOFOLLOW makes a symbolic link fail with ELOOP, and
    // O_NONBLOCK keeps the open from waiting on a FIFO.
    const int fd = open(newpath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != ELOOP) return -1;
      unlink(newpath);
      continue;
    }
    int rc;
    while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat held, named;
    if (rc != 0 || fstat(fd, &held) != 0) {
      const kyt::ErrnoKeeper keep;
      close(fd);
      return -1;
    }
    // The lock belongs to the file, not to its name, so the name must still lead to the same
    // device and inode.
    const bool current =
        lstat(newpath, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
    if (current && S_ISREG(held.st_mode) && held.st_nlink == 1) {
      // The mode given to open applies only to a file it creates, so one left by an earlier save
      // gets its mode here.
      if (ftruncate(fd, 0) == 0 && fchmod(fd, 0600) == 0) return fd;
      const kyt::ErrnoKeeper keep;
      unlink(newpath);
      close(fd);
      return -1;
    }
    // Only a name that still leads to the unsuitable file is removed. Otherwise it may already
    // belong to another saver's file and must stay.
    if (current) unlink(newpath);
    close(fd);
  }
  errno = EBUSY;
  return -1;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped; a signal
// before any byte was taken just repeats the call.
bool write_all(int fd, const char *p, size_t left) {
  while (left > 0) {
    const ssize_t w = write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

extern "C" {

// Sets up raw memory: whatever the struct held before is overwritten, not freed. A chunk size of 0
// or less becomes half the initial size, and VBUF_MIN_CHUNK is the lower bound.
void vbuf_init3(vbuf_t *b, int size, int chunksize) {
  if (!b) return;
  if (size < VBUF_INLINE_SIZE) size = VBUF_INLINE_SIZE;
  if (chunksize <= 0) chunksize = size / 2;
  if (chunksize < VBUF_MIN_CHUNK) chunksize = VBUF_MIN_CHUNK;
  std::memset(b, 0, sizeof *b);
  b->chunksize = static_cast<uint32_t>(chunksize);
  if (size <= VBUF_INLINE_SIZE) {
    // The pointer leads into the struct itself, so a bytewise copy of the struct would still point
    // at the original's bytes.
    b->ptr = b->abuf;
    b->size = VBUF_INLINE_SIZE;
    return;
  }
  vbuf_ensure(b, size);
  b->len = 0;
  b->ptr[0] = '\0';
}

void vbuf_init0(vbuf_t *b) { vbuf_init3(b, 0, 0); }

// The caller keeps ownership of the storage and must keep it alive while the buffer uses it.
// `storagesize` includes the terminator, and any text already in the storage is dropped.
void vbuf_initbuf(vbuf_t *b, char *storage, int storagesize) {
  if (!b) return;
  vbuf_init3(b, 0, 0);
  if (storage && storagesize > 0) {
    b->flags |= VBUF_FLAG_LENT;
    b->ptr = storage;
    b->ptr[0] = '\0';
    b->size = static_cast<uint32_t>(storagesize);
  }
}

// The struct itself is on the heap too, so it is released with vbuf_destroy; vbuf_freeptr would
// leave the struct behind.
vbuf_t *vbuf_create(int size, int chunksize) {
  auto b = static_cast<vbuf_t *>(ovk_malloc(sizeof(vbuf_t)));
  vbuf_init3(b, size, chunksize);
  return b;
}

vbuf_t *vbuf_createbuf2(const void *bytes, int n) {
  if (n < 0) n = strlen_int(bytes);
  vbuf_t *b = vbuf_create(n + 1, 0);
  vbuf_append2(b, bytes, n);
  return b;
}

vbuf_t *vbuf_createbuf(const char *s) { return vbuf_createbuf2(s, strlen_int(s)); }

// Replaces the content of *pb, or creates the buffer when *pb is NULL, in which case the caller
// owns it.
void vbuf_setvbuf(vbuf_t **pb, const void *bytes, int n) {
  if (!pb) return;
  if (n < 0) n = strlen_int(bytes);
  if (*pb == nullptr) {
    *pb = vbuf_create(n, 0);
    vbuf_append2(*pb, bytes, n);
    return;
  }
  vbuf_t *b = *pb;
  // The new content may be part of the old one, which vbuf_init is about to overwrite.
  with_stable_source(b, bytes, n, [&](const char *src) {
    vbuf_init(b);
    return vbuf_append2(b, src, n);
  });
}

// Empties the buffer but keeps its storage, so refilling it needs no new allocation.
void vbuf_init(vbuf_t *b) {
  if (!b) return;
  b->len = 0;
  if (b->ptr) b->ptr[0] = '\0';
}

// Releases the storage but not the struct, for buffers embedded in other structs. Lent storage is
// left to its owner, and the buffer stays usable with its chunk size and maxlen unchanged.
void vbuf_freeptr(vbuf_t *b) {
  if (!b) return;
  if (owns_heap(b)) ovk_free(b->ptr);
  // Leave an empty inline buffer behind rather than a dangling pointer, so a second call or a
  // stray vbuf_init cannot touch freed memory.
  b->flags &= ~VBUF_FLAG_LENT;
  b->ptr = b->abuf;
  b->size = VBUF_INLINE_SIZE;
  b->len = 0;
  b->abuf[0] = '\0';
}

void vbuf_destroy(vbuf_t *b) {
  if (!b) return;
  if (owns_heap(b)) ovk_free(b->ptr);
  ovk_free(b);
}

void vbuf_destroy_ptr(vbuf_t **pb) {
  if (!pb) return;
  vbuf_destroy(*pb);
  *pb = nullptr;
}

// Takes over a heap block holding n bytes; the realloc adds the byte for the terminator. The old
// storage is freed first, so `heap` must not be the buffer's own pointer. maxlen is not applied.
void vbuf_replaceptr(vbuf_t *b, char *heap, int n) {
  if (!b) return;
  if (n < 0) n = 0;
  if (owns_heap(b)) ovk_free(b->ptr);
  b->flags &= ~VBUF_FLAG_LENT;
  b->ptr = static_cast<char *>(ovk_realloc(heap, static_cast<size_t>(n) + 1));
  b->ptr[n] = '\0';
  b->len = static_cast<uint32_t>(n);
  b->size = static_cast<uint32_t>(n) + 1;
}

// Returns the content as a block the caller must release, and leaves the buffer empty. Heap
// storage is handed over without copying; inline and lent bytes have to be duplicated because they
// cannot be given away.
char *vbuf_steal(vbuf_t *b) {
  if (!b) return nullptr;
  char *result;
  if (owns_heap(b)) {
    result = b->ptr;
    b->ptr = b->abuf;
    b->size = VBUF_INLINE_SIZE;
  } else {
    result = xstrndup(b->ptr ? b->ptr : empty_string, b->len);
  }
  b->len = 0;
  if (b->ptr) b->ptr[0] = '\0';  // a zero-filled buffer has no storage to terminate
  return result;
}

// Makes room for n more bytes plus the terminator, without changing the length or looking at
// maxlen. `b` must not be NULL.
void vbuf_ensure(vbuf_t *b, int n) {
  if (n < 0) n = 0;
  // Computed in 64 bits so that the sum cannot wrap before the size check below.
  const uint64_t needed = static_cast<uint64_t>(b->len) + static_cast<uint64_t>(n) + 1;
  if (b->size > needed) return;
  const uint64_t chunk = b->chunksize ? b->chunksize : VBUF_MIN_CHUNK;
  // Rounds up to a multiple of the chunk that lies strictly above the need: with a chunk of 4096,
  // both 4096 and 5000 give 8192.
  const uint64_t newsize = chunk * (needed / chunk + 1);
  if (newsize > UINT32_MAX) std::abort();  // lengths are 32-bit throughout the system
  if (owns_heap(b)) {
    b->ptr = static_cast<char *>(xrealloc(b->ptr, b->size, newsize));
  } else {
    auto p = static_cast<char *>(ovk_malloc(newsize));
    if (b->ptr) {
      // Inline or lent storage cannot be reallocated, so its whole extent is copied, terminator
      // included.
      std::memcpy(p, b->ptr, b->size);
    } else {
      p[0] = '\0';  // a zero-filled buffer: empty, and now terminated
    }
    b->ptr = p;
    // The buffer now owns its storage; with the flag left set, the block would still be taken for
    // the caller's.
    b->flags &= ~VBUF_FLAG_LENT;
  }
  b->size = static_cast<uint32_t>(newsize);
}

// `total` is the full length wanted, not an increase. A buffer already longer gives a negative
// difference, which vbuf_ensure treats as 0.
void vbuf_ensurelen(vbuf_t *b, int total) {
  if (!b) return;
  vbuf_ensure(b, total - static_cast<int>(b->len));
}

// Drops the content and returns room for n bytes and a terminator to be filled directly. The
// length stays 0, so the caller has to set it after writing.
char *vbuf_ensuredptr(vbuf_t *b, int n) {
  if (!b) return nullptr;
  vbuf_init(b);
  vbuf_ensure(b, n);
  return b->ptr;
}

// Content already longer than the limit is not cut; appends just add nothing more. 0 or less
// removes the limit.
void vbuf_setmaxlen(vbuf_t *b, int maxlen) {
  if (!b) return;
  b->maxlen = maxlen > 0 ? static_cast<uint32_t>(maxlen) : 0;
}

// Bytes beyond maxlen are dropped silently, so only the returned length shows it: with length 8
// and a limit of 10, appending 5 bytes adds 2 and returns 10.
int vbuf_append2(vbuf_t *b, const void *bytes, int n) {
  if (!b) return 0;
  if (!bytes || n == 0) return static_cast<int>(b->len);
  if (n < 0) n = strlen_int(bytes);
  n = std::min(n, room_left(b));
  if (n <= 0) return static_cast<int>(b->len);
  // vbuf_ensure may move the storage, which would leave a source inside this buffer dangling.
  return with_stable_source(b, bytes, n, [&](const char *src) {
    vbuf_ensure(b, n);
    copy_bytes(b->ptr + b->len, src, static_cast<size_t>(n));
    b->len += static_cast<uint32_t>(n);
    b->ptr[b->len] = '\0';
    return static_cast<int>(b->len);
  });
}

int vbuf_append(vbuf_t *b, const char *s) {
  if (!b) return 0;
  if (!s || !*s) return static_cast<int>(b->len);
  return vbuf_append2(b, s, strlen_int(s));
}

// Copies by length, so NUL bytes in `src` are kept, and a buffer may be appended to itself.
int vbuf_appendbuf(vbuf_t *b, const vbuf_t *src) {
  if (!b) return 0;
  if (!src) return static_cast<int>(b->len);
  return vbuf_append2(b, src->ptr, static_cast<int>(src->len));
}

int vbuf_appendbyte(vbuf_t *b, int byte) {
  if (!b) return 0;
  if (room_left(b) == 0) return static_cast<int>(b->len);
  // The same test as in vbuf_ensure for one byte, made here to spare the call. It also catches a
  // zero-filled buffer, whose size is 0.
  if (b->size <= b->len + 2) vbuf_ensure(b, 1);
  b->ptr[b->len++] = static_cast<char>(byte);
  b->ptr[b->len] = '\0';
  return static_cast<int>(b->len);
}

// Appends n copies of the byte, as far as maxlen allows; existing content is not overwritten.
int vbuf_memset(vbuf_t *b, int byte, int n) {
  if (!b) return 0;
  if (n <= 0) return static_cast<int>(b->len);
  n = std::min(n, room_left(b));
  vbuf_ensure(b, n);
  std::memset(b->ptr + b->len, byte, static_cast<size_t>(n));
  b->len += static_cast<uint32_t>(n);
  b->ptr[b->len] = '\0';
  return static_cast<int>(b->len);
}

// `width` is the least number of characters, sign included, filled up with zeros. Widths above 254
// append nothing, which keeps the padding inside the work buffer.
int vbuf_appendint0(vbuf_t *b, int64_t value, int width) {
  if (!b) return 0;
  if (width > 254) return static_cast<int>(b->len);
  if (value >= 0) {
    // The tables serve only values whose digits fill the entry exactly or whose width asks for
    // that padding; the rest are built digit by digit below.
    if (width == 2 && value <= 99) return vbuf_append2(b, tables.two[value], 2);
    if (width == 3 && value <= 999) return vbuf_append2(b, tables.three[value], 3);
    if (width <= 1) {
      if (value <= 9) return vbuf_appendbyte(b, static_cast<int>('0' + value));
      if (value <= 99) return vbuf_append2(b, tables.two[value], 2);
      if (value <= 999) return vbuf_append2(b, tables.three[value], 3);
    }
  }
  char work[256];
  int pos = sizeof work;
  // Negating as unsigned also works for the smallest int64_t, whose positive counterpart does not
  // fit the signed type.
  uint64_t u = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // Digits are written from the end backwards, and the body runs at least once so that 0 yields a
  // digit.
  do {
    work[--pos] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  const int sign = value < 0 ? 1 : 0;
  // For -5 with width 4 there is one digit and one sign, so two zeros are added and the result is
  // "-005".
  int pad = width - (static_cast<int>(sizeof work) - pos) - sign;
  while (pad-- > 0) work[--pos] = '0';
  if (sign) work[--pos] = '-';
  return vbuf_append2(b, work + pos, static_cast<int>(sizeof work) - pos);
}

int vbuf_appendint(vbuf_t *b, long value) { return vbuf_appendint0(b, value, -1); }

int vbuf_appendint64(vbuf_t *b, int64_t value) { return vbuf_appendint0(b, value, -1); }

// struct tm counts years from 1900 and months from 0, hence the two corrections. `separator` is
// the byte between date and time.
void vbuf_appendtm(vbuf_t *b, const struct tm *tm, int separator) {
  if (!b || !tm) return;
  vbuf_appendint0(b, tm->tm_year + 1900, 4);
  vbuf_appendbyte(b, '-');
  vbuf_appendint0(b, tm->tm_mon + 1, 2);
  vbuf_appendbyte(b, '-');
  vbuf_appendint0(b, tm->tm_mday, 2);
  vbuf_appendbyte(b, separator);
  vbuf_appendint0(b, tm->tm_hour, 2);
  vbuf_appendbyte(b, ':');
  vbuf_appendint0(b, tm->tm_min, 2);
  vbuf_appendbyte(b, ':');
  vbuf_appendint0(b, tm->tm_sec, 2);
}

// `d` holds billionths and carries the same sign as `i`: {3, 50000000} gives "3.05" and {-2,
// -500000000} gives "-2.5".
void vbuf_appendamount(vbuf_t *b, amount_t amount) {
  if (!b) return;
  // Below one unit the sign is the fraction's alone: minus one half is {0, -500000000}.
  if (amount.i == 0 && amount.d < 0) vbuf_appendbyte(b, '-');
  vbuf_appendint0(b, amount.i, -1);
  if (amount.d == 0) return;
  char frac[9];
  int d = amount.d < 0 ? -amount.d : amount.d;
  // Fills all nine places from the right, so the leading zeros of a small fraction survive:
  // 50000000 becomes "050000000" before its trailing zeros are cut.
  for (int i = 8; i >= 0; i--) {
    frac[i] = static_cast<char>('0' + d % 10);
    d /= 10;
  }
  int n = 9;
  while (n > 0 && frac[n - 1] == '0') n--;
  vbuf_appendbyte(b, '.');
  vbuf_append2(b, frac, n);
}

// Units that are 0 are left out: 3660 seconds gives "1 hour, 1 minute". Zero seconds appends
// nothing at all.
int vbuf_append_human_delta_time(vbuf_t *b, unsigned int seconds) {
  if (!b) return 0;
  if (seconds == 0) return static_cast<int>(b->len);
  // Stops the trimming at the end from eating commas or blanks that were in the buffer before.
  const uint32_t start = b->len;
  struct Unit {
    unsigned int value;
    const char *one;
    const char *many;
  };
  const Unit units[] = {
      {seconds / 86400, " day, ", " days, "},
      {seconds % 86400 / 3600, " hour, ", " hours, "},
      {seconds % 3600 / 60, " minute, ", " minutes, "},
      {seconds % 60, " second", " seconds"},
  };
  for (const Unit &u : units) {
    if (u.value == 0) continue;
    vbuf_appendint0(b, u.value, -1);
    vbuf_append(b, u.value == 1 ? u.one : u.many);
  }
  while (b->len > start && (b->ptr[b->len - 1] == ',' || b->ptr[b->len - 1] == ' ')) b->len--;
  b->ptr[b->len] = '\0';
  return static_cast<int>(b->len);
}

int vbuf_appendhex2(vbuf_t *b, const void *bytes, int n) {
  if (b && bytes && n > 0 && n <= 4) {  // one or a few bytes: straight from the table
    // Each append may move the storage while later source bytes are still to be read.
    return with_stable_source(b, bytes, n, [&](const char *src) {
      auto p = reinterpret_cast<const unsigned char *>(src);
      for (int i = 0; i < n; i++) vbuf_append2(b, tables.hex[p[i]], 2);
      return static_cast<int>(b->len);
    });
  }
  return append_encoded(b, bytes, n, [](Out &out, unsigned char c) { out.put_hex(c); });
}

int vbuf_appendhex(vbuf_t *b, const char *s) {
  if (!s) return 0;
  return vbuf_appendhex2(b, s, strlen_int(s));
}

// Encodes byte by byte for form data: "a b&" becomes "a+b%26". Only ASCII letters, digits and "_"
// pass unchanged, so "-" and "." are encoded as well.
int vbuf_appendurldata2(vbuf_t *b, const void *bytes, int n) {
  return append_encoded(b, bytes, n, [](Out &out, unsigned char c) {
    if (c == ' ') {
      out.put('+');
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_') {
      out.put(static_cast<char>(c));
    } else {
      out.put('%');
      out.put_hex(c);
    }
  });
}

int vbuf_appendurldata(vbuf_t *b, const char *s) {
  return vbuf_appendurldata2(b, s, strlen_int(s));
}

int vbuf_appendescaped2(vbuf_t *b, const void *bytes, int n, int escape, const char *bad) {
  if (!b) return 0;
  if (bytes && n < 0) n = strlen_int(bytes);
  // Each source byte yields at least one byte of output, so reading more of them than there is
  // room for would be wasted.
  n = std::min(n, room_left(b));
  const size_t nbad = bad ? std::strlen(bad) : 0;
  return append_encoded(b, bytes, n, [&](Out &out, unsigned char c) {
    // The escape byte is itself escaped, so that it can be told from an inserted one. memchr with
    // the explicit length keeps a NUL byte from matching the terminator of `bad`.
    if (c == static_cast<unsigned char>(escape) || (nbad && std::memchr(bad, c, nbad))) {
      out.put(static_cast<char>(escape));
    }
    out.put(static_cast<char>(c));
  });
}

int vbuf_appendescaped(vbuf_t *b, const char *s, int escape, const char *bad) {
  return vbuf_appendescaped2(b, s, strlen_int(s), escape, bad);
}

int vbuf_append_replacing(vbuf_t *b, const void *bytes, int n, const char *needle,
                          const char *replacement) {
  if (!b) return 0;
  if (!bytes) return static_cast<int>(b->len);
  if (n < 0) n = strlen_int(bytes);
  const size_t nlen = needle ? std::strlen(needle) : 0;
  // An empty needle would match everywhere without moving the scan forward, so the text is copied
  // as it is.
  if (nlen == 0) return vbuf_append2(b, bytes, n);
  const size_t rlen = replacement ? std::strlen(replacement) : 0;
  return with_stable_source(b, bytes, n, [&](const char *p) {
    const size_t total = static_cast<size_t>(n);
    Out out(b);
    size_t i = 0;
    while (i < total) {
      // Fewer bytes are left than the needle has, so no match is possible and memcmp would read
      // past the source.
      if (total - i < nlen) {
        out.put(p + i, total - i);
        break;
      }
      if (std::memcmp(p + i, needle, nlen) == 0) {
        // Matches are taken from left to right without overlap, and inserted text is not searched
        // again: replacing "aa" by "b" turns "aaa" into "ba". A NULL replacement deletes the
        // match.
        out.put(replacement ? replacement : "", rlen);
        i += nlen;
      } else {
        out.put(p[i]);
        i++;
      }
    }
    out.flush();
    return static_cast<int>(b->len);
  });
}

int vbuf_appendbuf_replacing(vbuf_t *b, const vbuf_t *src, const char *needle,
                             const char *replacement) {
  if (!b) return 0;
  if (!src) return static_cast<int>(b->len);
  return vbuf_append_replacing(b, src->ptr, static_cast<int>(src->len), needle, replacement);
}

int vbuf_appendcdata2(vbuf_t *b, const void *bytes, int n) {
  return append_encoded(b, bytes, n, [](Out &out, unsigned char c) {
    switch (c) {
      case '"':
        out.put("&quot;", 6);
        break;
      case '&':
        out.put("&amp;", 5);
        break;
      case '\'':
        out.put("&apos;", 6);
        break;
      case '<':
        out.put("&lt;", 4);
        break;
      case '>':
        out.put("&gt;", 4);
        break;
      default:
        // Control characters and bytes from 0x80 up become numeric references, a line feed for
        // example "&#xA;". The longest, "&#xFF;", takes 7 bytes with its NUL and fits `ref`.
        if (c < 0x20 || c >= 0x80) {
          char ref[8];
          const int k = std::snprintf(ref, sizeof ref, "&#x%X;", c);
          out.put(ref, static_cast<size_t>(k));
        } else {
          out.put(static_cast<char>(c));
        }
    }
  });
}

int vbuf_appendcdata(vbuf_t *b, const char *s) { return vbuf_appendcdata2(b, s, strlen_int(s)); }

int vbuf_appendcdatabuf(vbuf_t *b, const vbuf_t *src) {
  if (!b) return 0;
  if (!src) return static_cast<int>(b->len);
  return vbuf_appendcdata2(b, src->ptr, static_cast<int>(src->len));
}

// Removes every carriage return, not just those in front of a line feed.
int vbuf_appendstripcr2(vbuf_t *b, const void *bytes, int n) {
  return append_encoded(b, bytes, n, [](Out &out, unsigned char c) {
    if (c != '\r') out.put(static_cast<char>(c));
  });
}

// Changes ASCII letters only, whatever the locale; other bytes pass through.
int vbuf_append_lower(vbuf_t *b, const void *bytes, int n) {
  return append_encoded(b, bytes, n, [](Out &out, unsigned char c) {
    out.put(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
  });
}

// Inserts at the front. If maxlen leaves too little room, the inserted bytes are cut, not the
// content already there.
int vbuf_insert2(vbuf_t *b, const void *bytes, int n) {
  if (!b) return 0;
  if (!bytes || n == 0) return static_cast<int>(b->len);
  if (n < 0) n = strlen_int(bytes);
  n = std::min(n, room_left(b));
  if (n <= 0) return static_cast<int>(b->len);
  // The shift below would move a source that lies in this buffer before it is copied.
  return with_stable_source(b, bytes, n, [&](const char *src) {
    vbuf_ensure(b, n);
    // Moves one byte more than the length, so the terminator travels along.
    std::memmove(b->ptr + n, b->ptr, b->len + 1);
    copy_bytes(b->ptr, src, static_cast<size_t>(n));
    b->len += static_cast<uint32_t>(n);
    return static_cast<int>(b->len);
  });
}

int vbuf_insert(vbuf_t *b, const char *s) {
  if (!b) return 0;
  if (!s) return static_cast<int>(b->len);
  return vbuf_insert2(b, s, strlen_int(s));
}

int vbuf_insertbuf(vbuf_t *b, const vbuf_t *src) {
  if (!b) return 0;
  if (!src) return static_cast<int>(b->len);
  return vbuf_insert2(b, src->ptr, static_cast<int>(src->len));
}

// Exchanges the first `oldlen` bytes for the content of `src`: "abcdef" with 2 and "XYZ" becomes
// "XYZcdef". An empty or NULL `src` just removes them, and maxlen is not applied.
int vbuf_replacehead(vbuf_t *b, int oldlen, const vbuf_t *src) {
  if (!b) return 0;
  if (oldlen < 0) oldlen = 0;
  if (oldlen > static_cast<int>(b->len)) oldlen = static_cast<int>(b->len);
  const int k = src && src->ptr ? static_cast<int>(src->len) : 0;
  if (k == 0 && oldlen == 0) return static_cast<int>(b->len);  // also a buffer without storage
  return with_stable_source(b, k > 0 ? src->ptr : nullptr, k, [&](const char *repl) {
    if (k > oldlen) vbuf_ensure(b, k - oldlen);
    // The tail moves before the new head is written, since a longer head would overwrite its
    // start.
    std::memmove(b->ptr + k, b->ptr + oldlen, b->len - static_cast<uint32_t>(oldlen) + 1);
    if (k > 0) std::memcpy(b->ptr, repl, static_cast<size_t>(k));
    b->len = b->len - static_cast<uint32_t>(oldlen) + static_cast<uint32_t>(k);
    return static_cast<int>(b->len);
  });
}

// Drops the first n bytes and closes the gap; the rest moves down, so pointers into it no longer
// match.
int vbuf_truncatehead(vbuf_t *b, int n) {
  if (!b) return 0;
  if (n <= 0) return static_cast<int>(b->len);
  if (static_cast<uint32_t>(n) >= b->len) {
    vbuf_init(b);
    return 0;
  }
  std::memmove(b->ptr, b->ptr + n, b->len - static_cast<uint32_t>(n) + 1);
  b->len -= static_cast<uint32_t>(n);
  return static_cast<int>(b->len);
}

int vbuf_truncate_prefix(vbuf_t *b, const char *prefix) {
  if (!b) return 0;
  if (!prefix) return static_cast<int>(b->len);
  const size_t n = std::strlen(prefix);
  // Comparing lengths before the bytes keeps memcmp within the content and off a buffer without
  // storage.
  if (n == 0 || n > b->len || std::memcmp(b->ptr, prefix, n) != 0) {
    return static_cast<int>(b->len);
  }
  return vbuf_truncatehead(b, static_cast<int>(n));
}

// `pos` is a pointer into the content, such as a search result; one outside it, NULL included,
// leaves the buffer unchanged.
int vbuf_truncateat(vbuf_t *b, const char *pos) {
  if (!b) return 0;
  if (b->ptr && pos >= b->ptr && pos < b->ptr + b->len) {
    b->len = static_cast<uint32_t>(pos - b->ptr);
    b->ptr[b->len] = '\0';
  }
  return static_cast<int>(b->len);
}

// Removes all trailing repeats of the byte, not just one.
int vbuf_chop(vbuf_t *b, int byte) {
  if (!b) return 0;
  const char c = static_cast<char>(byte);
  while (b->len > 0 && b->ptr[b->len - 1] == c) b->len--;
  if (b->ptr) b->ptr[b->len] = '\0';
  return static_cast<int>(b->len);
}

int vbuf_chop_all(vbuf_t *b, const char *set) {
  if (!b || !set) return 0;
  const size_t n = std::strlen(set);
  while (b->len > 0 && n && std::memchr(set, b->ptr[b->len - 1], n)) b->len--;
  if (b->ptr) b->ptr[b->len] = '\0';
  return static_cast<int>(b->len);
}

// Cuts at the first occurrence, and the byte itself goes as well. Without a match the content
// stays.
int vbuf_cuton(vbuf_t *b, int byte) {
  if (!b || b->len == 0) return 0;
  auto p = static_cast<char *>(std::memchr(b->ptr, byte, b->len));
  if (p) {
    b->len = static_cast<uint32_t>(p - b->ptr);
    b->ptr[b->len] = '\0';
  }
  return static_cast<int>(b->len);
}

int vbuf_gets2(vbuf_t *b, FILE *fp, int keepnl) {
  if (!fp) return -1;
  if (!b) return 0;
  vbuf_init(b);
  // Tells the end of the input, returned as -1, from an empty line, returned as 0. A last line
  // without a newline is returned like any other.
  bool any = false;
  // One lock for the whole line permits the faster getc_unlocked and keeps threads reading the
  // same stream from splitting a line between them.
  flockfile(fp);
  for (;;) {
    const int c = getc_unlocked(fp);
    if (c == EOF) break;
    any = true;
    if (c == '\n') {
      if (keepnl) vbuf_appendbyte(b, c);
      break;
    }
    // At maxlen nothing more is stored, but the line is read to its end, so the next call starts
    // on a new one.
    vbuf_appendbyte(b, c);
  }
  funlockfile(fp);
  return any ? static_cast<int>(b->len) : -1;
}

int vbuf_gets(vbuf_t *b, FILE *fp) { return vbuf_gets2(b, fp, 0); }

int vbuf_readfd(vbuf_t *b, int fd) {
  if (!b) return 0;
  vbuf_init(b);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return -1;
  // The reported size is only a hint to save reallocations: a file may grow meanwhile, and special
  // files can report 0. The loop reads until read returns 0.
  if (st.st_size > 0 && st.st_size < INT_MAX) vbuf_ensure(b, static_cast<int>(st.st_size));
  for (;;) {
    int want = room_left(b);
    // maxlen is reached: the part that fits is returned as a success.
    if (want == 0) break;
    if (b->size - b->len < 1025) vbuf_ensure(b, 1024);
    // Leaves one byte free for the terminator written after each read.
    want = std::min(want, static_cast<int>(b->size - b->len - 1));
    const ssize_t r = read(fd, b->ptr + b->len, static_cast<size_t>(want));
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      // A failed read leaves an empty buffer, not half a file.
      vbuf_init(b);
      return -1;
    }
    b->len += static_cast<uint32_t>(r);
    b->ptr[b->len] = '\0';
  }
  return static_cast<int>(b->len);
}

// A NULL path gives an empty buffer and 0, whereas a file that cannot be opened gives -1.
int vbuf_readfile(vbuf_t *b, const char *path) {
  if (!b) return -1;
  vbuf_init(b);
  if (!path) return 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int r = vbuf_readfd(b, fd);
  const kyt::ErrnoKeeper keep;
  close(fd);
  return r;
}

int vbuf_save(const vbuf_t *b, const char *path) {
  if (!b) return -1;
  return xsave(path, b->ptr ? b->ptr : empty_string, static_cast<int>(b->len));
}

// Returns 0 once the new content is in place under `path`, else -1 with the target untouched. The
// target is replaced, not rewritten, so its earlier mode is lost and the file has mode 0600.
int xsave(const char *path, const void *bytes, int n) {
  if (!path || (!bytes && n > 0)) return -1;
  if (n < 0) n = strlen_int(bytes);
  char newpath[4096];
  char oldpath[4096];
  // Both names are checked before anything is created, so a path that is too long leaves no trace.
  if (std::snprintf(newpath, sizeof newpath, "%s.new", path) >= static_cast<int>(sizeof newpath) ||
      std::snprintf(oldpath, sizeof oldpath, "%s.old", path) >= static_cast<int>(sizeof oldpath)) {
    return -1;
  }
  const int fd = open_locked(newpath);
  if (fd < 0) return -1;
  bool ok = write_all(fd, static_cast<const char *>(bytes), static_cast<size_t>(n));
  // The data must be on disk before the rename, or a crash could leave the name on an incomplete
  // file.
  if (ok && fsync(fd) != 0) ok = false;
  // rename() replaces the target atomically: at every moment the path holds the old or the new
  // content, never nothing. The lock is held until the file has its new name.
  if (!ok || rename(newpath, path) != 0) {
    const kyt::ErrnoKeeper keep;
    // Removed while the lock is still held, so the name cannot yet belong to the next saver.
    unlink(newpath);
    close(fd);
    return -1;
  }
  close(fd);
  std::string dir(path);
  const size_t slash = dir.rfind('/');
  // The directory that holds the file: "/a/b" gives "/a", "/b" gives "/" and "b" gives ".".
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // Makes the rename itself durable. A failure here is ignored because the new content is
    // already in place.
    fsync(dfd);
    close(dfd);
  }
  // Earlier versions left the previous content as ".old" while saving; none must linger.
  unlink(oldpath);
  return 0;
}

int vbuf_length(const vbuf_t *b) { return b ? static_cast<int>(b->len) : 0; }

// NULL only for a NULL buffer. Without storage the shared empty string is returned, which callers
// must not write to.
char *vbuf_tostring(const vbuf_t *b) {
  if (!b) return nullptr;
  return b->ptr ? b->ptr : empty_string;
}

char *vbuf_notnull(const vbuf_t *b) { return b && b->ptr ? b->ptr : empty_string; }

// For callers that treat an empty value like a missing one: both give NULL.
char *vbuf_nonempty_string(const vbuf_t *b) { return b && b->len > 0 ? b->ptr : nullptr; }

// A missing side sorts last, but a buffer with storage and no content compares as "".
int vbuf_strcmp(const vbuf_t *b, const char *s) {
  const bool has = b && b->ptr;
  if (!has && !s) return 0;
  if (!has) return 1;
  if (!s) return -1;
  return std::strcmp(b->ptr, s);
}

// Empty and NULL buffers count as equal and sort after all others. The strcmp stops at the first
// NUL byte.
int vbuf_compare(const vbuf_t *a, const vbuf_t *b) {
  const bool ea = !a || a->len == 0;
  const bool eb = !b || b->len == 0;
  if (ea && eb) return 0;
  if (ea) return 1;
  if (eb) return -1;
  return std::strcmp(a->ptr, b->ptr);
}

// The default is used only when no number starts the text: "12ab" gives 12, "ab" gives `def`.
int vbuf_atoi(const vbuf_t *b, int def) {
  if (!b || !b->ptr) return def;
  char *end;
  const long v = std::strtol(b->ptr, &end, 10);
  return end == b->ptr ? def : static_cast<int>(v);
}

// Values beyond the range come back as the limit strtoll clamps them to, not as `def`.
int64_t vbuf_atoi64(const vbuf_t *b, int64_t def) {
  if (!b || !b->ptr) return def;
  char *end;
  const long long v = std::strtoll(b->ptr, &end, 10);
  return end == b->ptr ? def : static_cast<int64_t>(v);
}

// Works in place over the counted length, past NUL bytes too, and changes ASCII letters only.
char *vbuf_toupper(vbuf_t *b) {
  if (!b) return nullptr;
  for (uint32_t i = 0; i < b->len; i++) {
    const char c = b->ptr[i];
    if (c >= 'a' && c <= 'z') b->ptr[i] = static_cast<char>(c - 'a' + 'A');
  }
  return b->ptr ? b->ptr : empty_string;
}

}  // extern "C"
