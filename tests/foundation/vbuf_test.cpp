#include "foundation/vbuf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <kyt/memory.h>
#include <kyt/vbuftype.h>
#include "support/process.h"
#include "support/tempdir.h"
#include "support/timing.h"

// fsync as the C library has it, and a record of what it was asked to sync while a test listens:
// the file's name at that moment and what the watched path then held.
namespace fsync_watch {
std::mutex lock;
std::string watched;  // empty: not listening
std::vector<std::pair<std::string, std::string>> calls;
}  // namespace fsync_watch

extern "C" int fsync(int fd) {
  {
    std::lock_guard<std::mutex> g(fsync_watch::lock);
    if (!fsync_watch::watched.empty()) {
      char name[4096];
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      const ssize_t n = readlink(link.c_str(), name, sizeof name - 1);
      std::ifstream in(fsync_watch::watched, std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      fsync_watch::calls.emplace_back(std::string(name, n > 0 ? static_cast<size_t>(n) : 0),
                                      in ? content.str() : "(missing)");
    }
  }
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

using kyt::test::read_file;
using kyt::test::run_process;
using kyt::test::TempDir;
using kyt::test::write_file;

std::string str(const vbuf_t *b) { return std::string(kyt::view(b)); }

// Running out of memory is no result a caller sees: each wrapper writes one line naming itself and
// aborts. (The sanitizers hand a failed allocation back as NULL, as the C library does.)
TEST(Memory, AllocationFailureWritesOneLineAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const size_t huge = SIZE_MAX / 4;
  EXPECT_DEATH(ovk_malloc(huge), "ovk_malloc: out of memory allocating [0-9]+ bytes");
  EXPECT_DEATH(ovk_calloc(huge, 8), "ovk_calloc: out of memory");
  EXPECT_DEATH(ovk_realloc(nullptr, huge), "ovk_realloc: out of memory");
  EXPECT_DEATH(xrealloc(nullptr, 0, huge), "xrealloc: out of memory");
  EXPECT_DEATH(xstrndup("x", SIZE_MAX), "xstrndup: out of memory");
  // A request for nothing is no failure.
  ovk_free(ovk_malloc(0));
}

// A zeroed block is zero however it is made: a small one from memory just freed with other
// bytes in it (the thread's cache hands that back first), a large one, and a count whose product
// overflows is refused rather than wrapped.
TEST(Memory, ZeroedBlocksAreZero) {
  for (size_t size :
       {size_t{1}, size_t{24}, size_t{1000}, size_t{4096}, size_t{4097}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    for (int round = 0; round < 3; round++) {
      auto dirty = static_cast<unsigned char *>(ovk_malloc(size));
      std::memset(dirty, 0xa5, size);
      ovk_free(dirty);
      auto zeroed = static_cast<unsigned char *>(ovk_calloc(size, 1));
      ASSERT_NE(zeroed, nullptr);
      EXPECT_EQ(std::count(zeroed, zeroed + size, 0), static_cast<std::ptrdiff_t>(size));
      ovk_free(zeroed);
    }
  }
  ovk_free(ovk_calloc(0, 8));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ovk_calloc(SIZE_MAX / 2, 3), "ovk_calloc: out of memory");
}

TEST(Vbuf, InitSizesAndChunks) {
  struct Case {
    int size, chunk;
    uint32_t want_size, want_chunk;
    bool inline_storage;
  } cases[] = {
      {0, 0, 16, 32, true},     {16, 0, 16, 32, true},       {40, 0, 64, 32, false},
      {100, 0, 150, 50, false}, {1000, 0, 1500, 500, false}, {100, 64, 128, 64, false},
      {-5, -5, 16, 32, true},
  };
  for (const Case &c : cases) {
    vbuf_t b;
    vbuf_init3(&b, c.size, c.chunk);
    EXPECT_EQ(b.size, c.want_size) << c.size << "/" << c.chunk;
    EXPECT_EQ(b.chunksize, c.want_chunk) << c.size << "/" << c.chunk;
    EXPECT_EQ(b.ptr == b.abuf, c.inline_storage);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.ptr[0], '\0');
    vbuf_freeptr(&b);
  }
  // The in-line setup gives what vbuf_init0 gives.
  vbuf_t a, b;
  std::memset(&a, 0x5a, sizeof a);
  std::memset(&b, 0xa5, sizeof b);
  vbuf_init0(&a);
  kyt::init_empty(&b);
  EXPECT_EQ(b.ptr, b.abuf);
  EXPECT_EQ(std::tie(a.flags, a.len, a.maxlen, a.size, a.chunksize),
            std::tie(b.flags, b.len, b.maxlen, b.size, b.chunksize));
  EXPECT_EQ(std::memcmp(a.abuf, b.abuf, sizeof a.abuf), 0);
}

TEST(Vbuf, InlineAreaHoldsFourteenBytesThenGrowsByChunk) {
  kyt::Vbuf x;
  vbuf_append(x.get(), "12345678901234");
  EXPECT_EQ(x.get()->ptr, x.get()->abuf);
  EXPECT_EQ(x.get()->size, 16u);
  vbuf_appendbyte(x.get(), '5');
  EXPECT_NE(x.get()->ptr, x.get()->abuf);
  EXPECT_EQ(x.get()->size, 32u);
  EXPECT_EQ(x.str(), "123456789012345");
  // needed = len + n + 1 equal to size still grows: 31 bytes need 32.
  vbuf_append(x.get(), "6789012345678901");
  EXPECT_EQ(x.get()->len, 31u);
  EXPECT_EQ(x.get()->size, 64u);
  EXPECT_EQ(x.get()->ptr[x.get()->len], '\0');
}

TEST(Vbuf, MaxlenStopsAppendsAndInserts) {
  kyt::Vbuf x;
  vbuf_setmaxlen(x.get(), 10);
  vbuf_append(x.get(), "12345678");
  EXPECT_EQ(vbuf_append(x.get(), "abcdef"), 10);
  EXPECT_EQ(x.str(), "12345678ab");
  EXPECT_EQ(vbuf_append(x.get(), "z"), 10);
  EXPECT_EQ(vbuf_appendbyte(x.get(), 'z'), 10);
  EXPECT_EQ(vbuf_memset(x.get(), 'z', 3), 10);
  EXPECT_EQ(vbuf_insert(x.get(), "z"), 10);
  EXPECT_EQ(vbuf_appendint0(x.get(), 5, -1), 10);
  EXPECT_EQ(x.str(), "12345678ab");

  kyt::Vbuf y;
  vbuf_setmaxlen(y.get(), 6);
  vbuf_append(y.get(), "abcd");
  EXPECT_EQ(vbuf_insert(y.get(), "XYZ"), 6);  // cut to the room left
  EXPECT_EQ(y.str(), "XYabcd");

  // The escaped append cuts its source to the room left before escaping.
  kyt::Vbuf z;
  vbuf_setmaxlen(z.get(), 8);
  vbuf_append(z.get(), "ab");
  vbuf_appendescaped(z.get(), "c:d:efgh", '\\', ":");
  EXPECT_EQ(z.str(), "abc\\:d\\:");

  // An existing longer content is not cut by setting a smaller limit.
  kyt::Vbuf w;
  vbuf_append(w.get(), "0123456789");
  vbuf_setmaxlen(w.get(), 4);
  EXPECT_EQ(vbuf_length(w.get()), 10);
}

TEST(Vbuf, AppendInt0Widths) {
  struct Case {
    int64_t v;
    int width;
    const char *want;
  } cases[] = {
      {7, 3, "007"},
      {-7, 3, "-07"},
      {12345, 2, "12345"},
      {-5, 3, "-05"},
      {5, 2, "05"},
      {5, -1, "5"},
      {5, 1, "5"},
      {0, -1, "0"},
      {42, -1, "42"},
      {999, -1, "999"},
      {1000, -1, "1000"},
      {-5, -1, "-5"},
      {123, 5, "00123"},
      {-123, 5, "-0123"},
      {99, 3, "099"},
      {100, 2, "100"},
      {7, 300, ""},
      {7, 254, nullptr},
      {INT64_MIN, -1, "-9223372036854775808"},
      {INT64_MAX, 0, "9223372036854775807"},
  };
  for (const Case &c : cases) {
    kyt::Vbuf x;
    vbuf_append(x.get(), "<");
    vbuf_appendint0(x.get(), c.v, c.width);
    if (c.want) {
      EXPECT_EQ(x.str(), std::string("<") + c.want) << c.v << " width " << c.width;
    } else {
      EXPECT_EQ(x.str(), "<" + std::string(253, '0') + "7");
    }
  }
  kyt::Vbuf y;
  vbuf_appendint(y.get(), -42L);
  vbuf_appendint64(y.get(), 1234567890123LL);
  EXPECT_EQ(y.str(), "-421234567890123");
}

TEST(Vbuf, StealFromInlineLentAndHeapStorage) {
  kyt::Vbuf in;
  vbuf_append(in.get(), "inline");
  char *s = vbuf_steal(in.get());
  EXPECT_STREQ(s, "inline");
  EXPECT_EQ(in.get()->len, 0u);
  vbuf_append(in.get(), "again");
  EXPECT_EQ(in.str(), "again");
  ovk_free(s);

  char stack[64];
  vbuf_t lent;
  vbuf_initbuf(&lent, stack, sizeof stack);
  vbuf_append(&lent, "lent");
  s = vbuf_steal(&lent);
  EXPECT_STREQ(s, "lent");
  EXPECT_NE(s, stack);
  EXPECT_EQ(lent.ptr, stack);
  EXPECT_EQ(lent.len, 0u);
  ovk_free(s);
  vbuf_freeptr(&lent);

  kyt::Vbuf heap;
  vbuf_append(heap.get(), std::string(100, 'h').c_str());
  char *storage = heap.get()->ptr;
  s = vbuf_steal(heap.get());
  EXPECT_EQ(s, storage);  // handed over, not copied
  EXPECT_EQ(heap.get()->ptr, heap.get()->abuf);
  EXPECT_EQ(heap.get()->size, 16u);
  EXPECT_EQ(heap.get()->len, 0u);
  ovk_free(s);

  // Binary content survives a steal of inline storage.
  kyt::Vbuf bin;
  vbuf_append2(bin.get(), "a\0b", 3);
  s = vbuf_steal(bin.get());
  EXPECT_EQ(std::string(s, 3), std::string("a\0b", 3));
  ovk_free(s);
  EXPECT_EQ(vbuf_steal(nullptr), nullptr);
}

TEST(Vbuf, LentStorageIsUsedUntilOutgrown) {
  char stack[8];
  vbuf_t b;
  vbuf_initbuf(&b, stack, sizeof stack);
  EXPECT_TRUE(b.flags & VBUF_FLAG_LENT);
  vbuf_append(&b, "1234567");  // needed = 8 is not below size 8: moves to the heap
  EXPECT_NE(b.ptr, stack);
  EXPECT_FALSE(b.flags & VBUF_FLAG_LENT);
  EXPECT_EQ(str(&b), "1234567");
  vbuf_freeptr(&b);

  vbuf_initbuf(&b, stack, sizeof stack);
  vbuf_append(&b, "123456");
  EXPECT_EQ(b.ptr, stack);
  vbuf_freeptr(&b);  // frees nothing: the storage is the caller's
  EXPECT_STREQ(stack, "123456");
}

TEST(Vbuf, SelfAppendAndInsertSurviveGrowth) {
  kyt::Vbuf x;
  vbuf_append(x.get(), "0123456789");
  vbuf_appendbuf(x.get(), x.get());
  vbuf_appendbuf(x.get(), x.get());
  EXPECT_EQ(x.str(), "0123456789012345678901234567890123456789");
  vbuf_insert2(x.get(), x.get()->ptr + 30, 10);
  EXPECT_EQ(x.str().substr(0, 12), "012345678901");
  EXPECT_EQ(x.get()->len, 50u);
}

// Every append whose source lies in the buffer itself, at the edges where it grows (from the
// inline area, from lent storage, on the heap) and where it does not: the result is what the same
// append from an outside copy gives (ASan sees a read of the storage the growth gave up).
TEST(Vbuf, AppendsFromTheBufferIntoItself) {
  using Op = int (*)(vbuf_t *, const void *, int);
  struct Case {
    const char *name;
    Op op;
  } ops[] = {
      {"append2", vbuf_append2},
      {"appendhex2", vbuf_appendhex2},
      {"appendurldata2", vbuf_appendurldata2},
      {"appendcdata2", vbuf_appendcdata2},
      {"appendstripcr2", vbuf_appendstripcr2},
      {"append_lower", vbuf_append_lower},
      {"insert2", vbuf_insert2},
      {"appendescaped2",
       [](vbuf_t *b, const void *p, int n) { return vbuf_appendescaped2(b, p, n, '\\', "a"); }},
      {"append_replacing",
       [](vbuf_t *b, const void *p, int n) { return vbuf_append_replacing(b, p, n, "a", "<>"); }},
  };
  const std::string texts[] = {"aB\rc", "0123456789ab", "Hello, wide world & <all>",
                               std::string(300, 'a')};
  for (const Case &c : ops) {
    for (const std::string &text : texts) {
      for (int where = 0; where < 3; where++) {  // inline, lent, heap
        for (int n : {1, 4, static_cast<int>(text.size())}) {
          SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(n) + " bytes, storage " +
                       std::to_string(where));
          char lent[32];
          vbuf_t b;
          if (where == 1) {
            vbuf_initbuf(&b, lent, sizeof lent);
          } else {
            vbuf_init3(&b, where == 2 ? 64 : 0, 0);
          }
          vbuf_append2(&b, text.data(), static_cast<int>(text.size()));
          kyt::Vbuf want(text);
          const std::string source = text.substr(0, static_cast<size_t>(n));
          c.op(want.get(), source.data(), n);
          c.op(&b, b.ptr, n);
          EXPECT_EQ(str(&b), want.str());
          vbuf_freeptr(&b);
        }
      }
    }
  }

  // Replacing the whole content by a piece of itself, and the head by the buffer itself.
  vbuf_t *s = vbuf_createbuf("0123456789");
  vbuf_setvbuf(&s, s->ptr + 2, 5);
  EXPECT_EQ(str(s), "23456");
  vbuf_setvbuf(&s, s->ptr, -1);
  EXPECT_EQ(str(s), "23456");
  vbuf_replacehead(s, 1, s);
  EXPECT_EQ(str(s), "234563456");
  vbuf_destroy(s);
}

// A zero-filled vbuf_t (a field of a structure from ovk_calloc that nobody initialised) has no
// storage at all; every operation must still work on it.
TEST(Vbuf, ZeroFilledBufferIsUsable) {
  struct Case {
    const char *why;
    void (*op)(vbuf_t *);
    const char *want;
  } cases[] = {
      {"steal hands over an empty string",
       [](vbuf_t *b) {
         char *s = vbuf_steal(b);
         ASSERT_NE(s, nullptr);
         EXPECT_STREQ(s, "");
         ovk_free(s);
       },
       ""},
      {"replacehead by nothing", [](vbuf_t *b) { vbuf_replacehead(b, 0, nullptr); }, ""},
      {"replacehead by an empty buffer",
       [](vbuf_t *b) {
         kyt::Vbuf e;
         vbuf_replacehead(b, 3, e.get());
       },
       ""},
      {"replacehead by content",
       [](vbuf_t *b) {
         const kyt::Vbuf head("head");
         vbuf_replacehead(b, 0, head.get());
       },
       "head"},
      {"insert", [](vbuf_t *b) { vbuf_insert(b, "in"); }, "in"},
      {"append after a steal",
       [](vbuf_t *b) {
         ovk_free(vbuf_steal(b));
         vbuf_append(b, "after");
       },
       "after"},
      {"truncatehead", [](vbuf_t *b) { vbuf_truncatehead(b, 3); }, ""},
      {"chop and cuton",
       [](vbuf_t *b) {
         vbuf_chop(b, 'x');
         vbuf_cuton(b, 'x');
       },
       ""},
      {"appendbyte", [](vbuf_t *b) { vbuf_appendbyte(b, 'z'); }, "z"},
      {"init", [](vbuf_t *b) { vbuf_init(b); }, ""},
  };
  for (const Case &c : cases) {
    vbuf_t b;
    std::memset(&b, 0, sizeof b);
    c.op(&b);
    EXPECT_EQ(str(&b), c.want) << c.why;
    EXPECT_STREQ(vbuf_notnull(&b), c.want) << c.why;
    vbuf_freeptr(&b);
  }
}

TEST(Vbuf, FormattingAppends) {
  kyt::Vbuf x;
  struct tm tm = {};
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 13;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  vbuf_appendtm(x.get(), &tm, ' ');
  EXPECT_EQ(x.str(), "2024-03-07 13:05:09");

  struct {
    amount_t a;
    const char *want;
  } amounts[] = {{{12, 500000000}, "12.5"},
                 {{3, 0}, "3"},
                 {{0, 1}, "0.000000001"},
                 {{-4, 250000000}, "-4.25"},
                 {{7, 999999999}, "7.999999999"}};
  for (const auto &c : amounts) {
    kyt::Vbuf y;
    vbuf_appendamount(y.get(), c.a);
    EXPECT_EQ(y.str(), c.want);
  }

  struct {
    unsigned secs;
    const char *want;
  } deltas[] = {{90061, "1 day, 1 hour, 1 minute, 1 second"},
                {0, ""},
                {1, "1 second"},
                {60, "1 minute"},
                {7201, "2 hours, 1 second"},
                {172800, "2 days"},
                {200000, "2 days, 7 hours, 33 minutes, 20 seconds"}};
  for (const auto &c : deltas) {
    kyt::Vbuf y;
    vbuf_append(y.get(), "took ");
    vbuf_append_human_delta_time(y.get(), c.secs);
    EXPECT_EQ(y.str(), std::string("took ") + c.want) << c.secs;
  }

  kyt::Vbuf h;
  vbuf_appendhex2(h.get(), "\x00\x0f\xa0\xff", 4);
  vbuf_appendhex(h.get(), "Kyt-1 hexadecimal");
  EXPECT_EQ(h.str(), "000FA0FF4B79742D312068657861646563696D616C");
  EXPECT_EQ(vbuf_appendhex(h.get(), nullptr), 0);
}

TEST(Vbuf, ReplacingEscapingAndStripping) {
  struct Case {
    const char *in, *needle, *repl, *want;
  } cases[] = {
      {"a/b//c", "/", "-", "a-b--c"},
      {"aaa", "aa", "b", "ba"},                    // no overlap, no rescanning
      {"x_DASH_y_DAS", "_DASH_", "-", "x-y_DAS"},  // a tail shorter than the needle
      {"a/b", "/", nullptr, "ab"},
      {"a/b", nullptr, "-", "a/b"},
      {"", "/", "-", ""},
  };
  for (const Case &c : cases) {
    kyt::Vbuf x;
    vbuf_append_replacing(x.get(), c.in, -1, c.needle, c.repl);
    EXPECT_EQ(x.str(), c.want) << c.in;
  }
  kyt::Vbuf src;
  vbuf_append(src.get(), "p/q");
  kyt::Vbuf y;
  vbuf_appendbuf_replacing(y.get(), src.get(), "/", "//");
  EXPECT_EQ(y.str(), "p//q");

  kyt::Vbuf e;
  vbuf_appendescaped(e.get(), "a\"b\\c", '\\', "\"");
  EXPECT_EQ(e.str(), "a\\\"b\\\\c");

  kyt::Vbuf s;
  vbuf_appendstripcr2(s.get(), "a\r\nb\r", -1);
  EXPECT_EQ(s.str(), "a\nb");

  kyt::Vbuf l;
  vbuf_append_lower(l.get(), "MiXeD 123 \xC4", -1);
  EXPECT_EQ(l.str(), "mixed 123 \xC4");

  kyt::Vbuf u;
  vbuf_append(u.get(), "MiXeD 123");
  EXPECT_STREQ(vbuf_toupper(u.get()), "MIXED 123");
}

TEST(Vbuf, InsertReplaceHeadAndRemoving) {
  kyt::Vbuf x;
  vbuf_append(x.get(), "world");
  vbuf_insert(x.get(), "hello ");
  EXPECT_EQ(x.str(), "hello world");
  EXPECT_EQ(vbuf_insert2(x.get(), "zz", 0), 11);

  kyt::Vbuf head;
  vbuf_append(head.get(), "HI");
  vbuf_replacehead(x.get(), 5, head.get());
  EXPECT_EQ(x.str(), "HI world");
  vbuf_replacehead(x.get(), 2, nullptr);
  EXPECT_EQ(x.str(), " world");
  vbuf_setmaxlen(x.get(), 3);  // replacehead does not check the limit
  vbuf_append(head.get(), "GHLONG");
  vbuf_replacehead(x.get(), 1, head.get());
  EXPECT_EQ(x.str(), "HIGHLONGworld");

  struct Case {
    const char *in;
    int (*op)(vbuf_t *);
    const char *want;
  } cases[] = {
      {"abcdef", [](vbuf_t *b) { return vbuf_truncatehead(b, 2); }, "cdef"},
      {"abcdef", [](vbuf_t *b) { return vbuf_truncatehead(b, 6); }, ""},
      {"abcdef", [](vbuf_t *b) { return vbuf_truncatehead(b, 60); }, ""},
      {"abcdef", [](vbuf_t *b) { return vbuf_truncate_prefix(b, "abc"); }, "def"},
      {"abcdef", [](vbuf_t *b) { return vbuf_truncate_prefix(b, "abd"); }, "abcdef"},
      {"abcdef", [](vbuf_t *b) { return vbuf_truncateat(b, b->ptr + 4); }, "abcd"},
      {"abcdef", [](vbuf_t *b) { return vbuf_truncateat(b, b->ptr + 6); }, "abcdef"},
      {"abcdef", [](vbuf_t *b) { return vbuf_truncateat(b, "elsewhere"); }, "abcdef"},
      {"line\n\n\n", [](vbuf_t *b) { return vbuf_chop(b, '\n'); }, "line"},
      {"line \r\n\t", [](vbuf_t *b) { return vbuf_chop_all(b, " \r\n"); }, "line \r\n\t"},
      {"line \r\n", [](vbuf_t *b) { return vbuf_chop_all(b, " \r\n"); }, "line"},
      {"key=value=x", [](vbuf_t *b) { return vbuf_cuton(b, '='); }, "key"},
      {"novalue", [](vbuf_t *b) { return vbuf_cuton(b, '='); }, "novalue"},
  };
  for (const Case &c : cases) {
    kyt::Vbuf y;
    vbuf_append(y.get(), c.in);
    const int n = c.op(y.get());
    EXPECT_EQ(y.str(), c.want) << c.in;
    EXPECT_EQ(n, static_cast<int>(y.get()->len));
    EXPECT_EQ(y.get()->ptr[y.get()->len], '\0');
  }
  kyt::Vbuf empty;
  EXPECT_EQ(vbuf_chop_all(empty.get(), nullptr), 0);
  EXPECT_EQ(vbuf_cuton(empty.get(), '='), 0);
}

TEST(Vbuf, QueriesAndComparisons) {
  kyt::Vbuf a, b, e;
  vbuf_append(a.get(), "abc");
  vbuf_append(b.get(), "abd");
  EXPECT_LT(vbuf_compare(a.get(), b.get()), 0);
  EXPECT_EQ(vbuf_compare(e.get(), a.get()), 1);  // empty sorts last
  EXPECT_EQ(vbuf_compare(a.get(), e.get()), -1);
  EXPECT_EQ(vbuf_compare(e.get(), nullptr), 0);
  EXPECT_EQ(vbuf_strcmp(nullptr, "x"), 1);
  EXPECT_EQ(vbuf_strcmp(a.get(), nullptr), -1);
  EXPECT_EQ(vbuf_strcmp(nullptr, nullptr), 0);
  EXPECT_EQ(vbuf_strcmp(a.get(), "abc"), 0);
  EXPECT_EQ(vbuf_strcmp(e.get(), ""), 0);

  EXPECT_EQ(vbuf_tostring(nullptr), nullptr);
  EXPECT_STREQ(vbuf_notnull(nullptr), "");
  EXPECT_EQ(vbuf_nonempty_string(e.get()), nullptr);
  EXPECT_STREQ(vbuf_nonempty_string(a.get()), "abc");
  EXPECT_EQ(vbuf_length(nullptr), 0);

  struct {
    const char *text;
    int want;
  } nums[] = {{"42", 42}, {" -17x", -17}, {"x1", 99}, {"", 99}, {"0x10", 0}};
  for (const auto &c : nums) {
    kyt::Vbuf n;
    vbuf_append(n.get(), c.text);
    EXPECT_EQ(vbuf_atoi(n.get(), 99), c.want) << c.text;
  }
  kyt::Vbuf big;
  vbuf_append(big.get(), "9000000000");
  EXPECT_EQ(vbuf_atoi64(big.get(), -1), 9000000000LL);
  EXPECT_EQ(vbuf_atoi64(nullptr, -1), -1);
}

TEST(Vbuf, MissingBuffersAreIgnored) {
  EXPECT_EQ(vbuf_append(nullptr, "x"), 0);
  EXPECT_EQ(vbuf_append2(nullptr, "x", 1), 0);
  EXPECT_EQ(vbuf_insert(nullptr, "x"), 0);
  EXPECT_EQ(vbuf_appendint0(nullptr, 1, 1), 0);
  EXPECT_EQ(vbuf_readfile(nullptr, "/etc/hostname"), -1);
  vbuf_init(nullptr);
  vbuf_freeptr(nullptr);
  vbuf_destroy(nullptr);
  vbuf_appendtm(nullptr, nullptr, ' ');
  kyt::Vbuf x;
  EXPECT_EQ(vbuf_append2(x.get(), nullptr, 5), 0);
  EXPECT_EQ(vbuf_append(x.get(), ""), 0);
}

TEST(Vbuf, HeapBuffersAndSetvbuf) {
  vbuf_t *b = vbuf_createbuf2("a\0b", 3);
  EXPECT_EQ(std::string(b->ptr, b->len), std::string("a\0b", 3));
  vbuf_destroy_ptr(&b);
  EXPECT_EQ(b, nullptr);
  b = vbuf_createbuf(nullptr);
  EXPECT_EQ(b->len, 0u);
  vbuf_destroy(b);

  vbuf_t *s = nullptr;
  vbuf_setvbuf(&s, "first", -1);
  EXPECT_EQ(str(s), "first");
  vbuf_setvbuf(&s, "2nd", 3);
  EXPECT_EQ(str(s), "2nd");
  vbuf_destroy(s);

  kyt::Vbuf x;
  char *heap = static_cast<char *>(ovk_malloc(5));
  std::memcpy(heap, "abcde", 5);  // no room for a NUL: the buffer must make its own
  vbuf_replaceptr(x.get(), heap, 5);
  EXPECT_EQ(x.str(), "abcde");
  EXPECT_EQ(x.get()->ptr[5], '\0');
  vbuf_append(x.get(), "f");
  EXPECT_EQ(x.str(), "abcdef");

  kyt::Vbuf d;
  char *p = vbuf_ensuredptr(d.get(), 100);
  EXPECT_GE(d.get()->size, 101u);
  EXPECT_EQ(d.get()->len, 0u);
  std::memcpy(p, "direct", 7);
  vbuf_ensurelen(d.get(), 300);
  EXPECT_GE(d.get()->size, 301u);

  // A freed embedded buffer is left empty and inline: freeing twice is harmless.
  kyt::Vbuf f;
  vbuf_append(f.get(), std::string(50, 'f').c_str());
  vbuf_freeptr(f.get());
  vbuf_freeptr(f.get());
  EXPECT_EQ(f.get()->ptr, f.get()->abuf);
}

TEST(Vbuf, GetsSplitsLines) {
  TempDir dir;
  const std::string long_line(3000, 'L');
  write_file(dir.file("lines"), "x\r\ny\n" + long_line + "\nlast");
  FILE *fp = fopen(dir.file("lines").c_str(), "r");
  ASSERT_NE(fp, nullptr);
  kyt::Vbuf x;
  EXPECT_EQ(vbuf_gets(x.get(), fp), 2);
  EXPECT_EQ(x.str(), "x\r");
  EXPECT_EQ(vbuf_gets2(x.get(), fp, 1), 2);
  EXPECT_EQ(x.str(), "y\n");
  EXPECT_EQ(vbuf_gets(x.get(), fp), 3000);
  EXPECT_EQ(x.str(), long_line);
  EXPECT_EQ(vbuf_gets(x.get(), fp), 4);
  EXPECT_EQ(x.str(), "last");
  EXPECT_EQ(vbuf_gets(x.get(), fp), -1);
  EXPECT_EQ(vbuf_gets(nullptr, fp), 0);
  fclose(fp);
  EXPECT_EQ(vbuf_gets(x.get(), nullptr), -1);
}

TEST(Vbuf, ReadFileAndDescriptor) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 5000; i++) content += static_cast<char>(i * 7);
  write_file(dir.file("data"), content);
  kyt::Vbuf x;
  EXPECT_EQ(vbuf_readfile(x.get(), dir.file("data").c_str()), 5000);
  EXPECT_EQ(x.str(), content);
  EXPECT_EQ(vbuf_readfile(x.get(), dir.file("missing").c_str()), -1);
  EXPECT_EQ(vbuf_readfile(x.get(), nullptr), 0);

  // A pipe has no size to reserve and delivers in pieces.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], content.data(), 3000), 3000);
  close(p[1]);
  EXPECT_EQ(vbuf_readfd(x.get(), p[0]), 3000);
  close(p[0]);

  // A read error is a failure, not a short success.
  vbuf_append(x.get(), "stale");
  const int dfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(vbuf_readfd(x.get(), dfd), -1);
  EXPECT_EQ(x.get()->len, 0u);
  close(dfd);
  EXPECT_EQ(vbuf_readfd(x.get(), -1), -1);
}

// A signal whose handler was installed without SA_RESTART interrupts a read from a pipe that
// waits for data: the read is taken up again and the whole content still arrives.
TEST(Vbuf, ReadfdGoesOnAfterASignal) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  int result = -9;
  std::string got;
  std::thread reader([&] {
    tid = gettid();
    kyt::Vbuf b;
    result = vbuf_readfd(b.get(), p[0]);
    got = b.str();
    done = true;
  });
  // Blocked in read(2): the kernel names the system call the thread waits in.
  auto in_read = [&] {
    const std::string path = "/proc/self/task/" + std::to_string(tid.load()) + "/syscall";
    std::ifstream f(path);
    std::string number;
    f >> number;
    return number == std::to_string(SYS_read);
  };
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(kyt::test::eventually([&] { return done || (tid != 0 && in_read()); }));
    if (done) break;  // the signal ended the read
    pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(done.load());
  EXPECT_EQ(write(p[1], "payload", 7), 7);
  close(p[1]);
  reader.join();
  close(p[0]);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(result, 7);
  EXPECT_EQ(got, "payload");
}

TEST(Vbuf, XsaveReplacesSafely) {
  TempDir dir;
  const std::string target = dir.file("queues.dat");
  write_file(target, "old content");
  // A stale, longer ".new" from an interrupted save must not leak into the result.
  write_file(target + ".new", "stale and much longer than the new content");
  write_file(target + ".old", "leftover");
  EXPECT_EQ(xsave(target.c_str(), "fresh", 5), 0);
  EXPECT_EQ(read_file(target), "fresh");
  EXPECT_NE(access((target + ".new").c_str(), F_OK), 0);
  EXPECT_NE(access((target + ".old").c_str(), F_OK), 0);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A ".new" that is a link is replaced, not followed.
  const std::string victim = dir.file("victim");
  write_file(victim, "untouched");
  ASSERT_EQ(symlink(victim.c_str(), (target + ".new").c_str()), 0);
  kyt::Vbuf b;
  vbuf_append2(b.get(), "bin\0ary", 7);
  EXPECT_EQ(vbuf_save(b.get(), target.c_str()), 0);
  EXPECT_EQ(read_file(target), std::string("bin\0ary", 7));
  EXPECT_EQ(read_file(victim), "untouched");

  // A file in a missing directory fails and leaves nothing behind.
  EXPECT_EQ(xsave(dir.file("no/such/file").c_str(), "x", 1), -1);
  EXPECT_EQ(vbuf_save(nullptr, target.c_str()), -1);
  EXPECT_EQ(xsave(nullptr, "x", 1), -1);
}

// The order of a save: the new content reaches the disk (fsync of the ".new" file) while the path
// still holds the old one, then it takes the path's place, then the directory entry is made durable
// (fsync of the directory); and a reader opening the path at any moment finds a whole version.
TEST(Vbuf, XsaveSyncsBeforeAndAfterTheRename) {
  TempDir dir;
  const std::string target = dir.file("seqno2");
  write_file(target, "1000\n");
  {
    std::lock_guard<std::mutex> g(fsync_watch::lock);
    fsync_watch::watched = target;
    fsync_watch::calls.clear();
  }
  ASSERT_EQ(xsave(target.c_str(), "2000\n", 5), 0);
  std::vector<std::pair<std::string, std::string>> calls;
  {
    std::lock_guard<std::mutex> g(fsync_watch::lock);
    fsync_watch::watched.clear();
    calls.swap(fsync_watch::calls);
  }
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, std::string(real) + "/seqno2.new");
  EXPECT_EQ(calls[0].second, "1000\n");
  EXPECT_EQ(calls[1].first, real);
  EXPECT_EQ(calls[1].second, "2000\n");
}

// Saves of one path from several threads and another process at once: each save succeeds, and a
// reader opening the path in a loop never misses it and never sees a torn or mixed version.
TEST(Vbuf, ConcurrentSavesOfOnePathPublishWholeVersions) {
  TempDir dir;
  const std::string target = dir.file("queues.dat");
  constexpr size_t kSize = 256 * 1024;
  constexpr int kSaves = 60;
  write_file(target, std::string(kSize, '0'));
  auto save_all = [&](char mark) {
    const std::string content(kSize, mark);
    int failed = 0;
    for (int i = 0; i < kSaves; i++) {
      if (xsave(target.c_str(), content.data(), static_cast<int>(kSize)) != 0) failed++;
    }
    return failed;
  };
  // The other process starts before any thread of this one.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(save_all('P') == 0 ? 0 : 1);

  std::atomic<bool> saving{true};
  std::atomic<int> reads{0}, missed{0}, torn{0};
  std::thread reader([&] {
    while (saving) {
      const int fd = open(target.c_str(), O_RDONLY);
      if (fd < 0) {
        missed++;
        continue;
      }
      std::string got;
      char buf[65536];
      for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(r));
      close(fd);
      reads++;
      if (got.size() != kSize || got.find_first_not_of(got[0]) != std::string::npos) torn++;
    }
  });
  std::atomic<int> failed{0};
  std::vector<std::thread> savers;
  for (char mark : {'A', 'B', 'C'}) savers.emplace_back([&, mark] { failed += save_all(mark); });
  for (auto &t : savers) t.join();
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  saving = false;
  reader.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(missed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  // The names stay the system's: nothing is left beside the file.
  EXPECT_NE(access((target + ".new").c_str(), F_OK), 0);
  EXPECT_NE(access((target + ".old").c_str(), F_OK), 0);
}

// The form encoder must produce what an independent decoder turns back into the same bytes.
TEST(Vbuf, UrlFormEncodingDecodesWithPython) {
  kyt::Vbuf spec;
  vbuf_appendurldata(spec.get(), "a b-c");
  EXPECT_EQ(spec.str(), "a+b%2Dc");

  std::string all;
  for (int i = 1; i < 256; i++) all += static_cast<char>(i);
  kyt::Vbuf x;
  vbuf_appendurldata2(x.get(), all.data(), static_cast<int>(all.size()));
  for (char c : x.str()) {
    EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '+' || c == '%') << c;
  }
  auto r = run_process({kyt::test::kDebianPython, "-c",
                        "import sys, urllib.parse;"
                        "sys.stdout.buffer.write(urllib.parse.unquote_to_bytes("
                        "sys.stdin.read().replace('+', ' ')))"},
                       x.str());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, all);
}

// Character data must parse as XML text equal to the input read as Latin-1.
TEST(Vbuf, CdataDecodesWithXmllint) {
  std::string in = "Tom & \"Jerry\" <'cat'> \t\n\r\x7f";
  for (int i = 0x80; i < 0x100; i++) in += static_cast<char>(i);
  kyt::Vbuf doc;
  vbuf_append(doc.get(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r a=\"");
  vbuf_appendcdata(doc.get(), in.c_str());
  vbuf_append(doc.get(), "\">");
  vbuf_appendcdata(doc.get(), in.c_str());
  vbuf_append(doc.get(), "</r>");
  EXPECT_NE(doc.str().find("&#xA;"), std::string::npos);
  EXPECT_NE(doc.str().find("&#xE9;"), std::string::npos);

  std::string latin1_as_utf8;
  for (unsigned char c : in) {
    if (c < 0x80) {
      latin1_as_utf8 += static_cast<char>(c);
    } else {
      latin1_as_utf8 += static_cast<char>(0xC0 | (c >> 6));
      latin1_as_utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  for (const char *xpath : {"string(/r)", "string(/r/@a)"}) {
    auto r = run_process({"xmllint", "--xpath", xpath, "-"}, doc.str());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    r.out.pop_back();  // xmllint ends its answer with a newline
    EXPECT_EQ(r.out, latin1_as_utf8) << xpath;
  }
}

}  // namespace

// The owning wrapper: every way a content can live (inline, lent, heap) survives a move, and the
// moved-from buffer stays usable; ASan catches a double free or a pointer into the old object.
TEST(VbufOwner, MovesKeepContentWhereverItLives) {
  const std::string big(300, 'x');
  for (const std::string &text : {std::string("short"), std::string(40, 'm'), big}) {
    kyt::Vbuf a(text);
    kyt::Vbuf b(std::move(a));
    EXPECT_EQ(b.view(), text);
    EXPECT_TRUE(a.empty());
    a.append("again");
    EXPECT_EQ(a.view(), "again");
    kyt::Vbuf c;
    c = std::move(b);
    EXPECT_EQ(c.str(), text);

    kyt::StackVbuf<64> s(text);
    EXPECT_EQ(s.get()->flags & VBUF_FLAG_LENT, text.size() < 64 ? VBUF_FLAG_LENT : 0u);
    kyt::StackVbuf<64> t(std::move(s));
    EXPECT_EQ(t.view(), text);
    EXPECT_STREQ(t.c_str(), text.c_str());
    s.append("reused");
    EXPECT_EQ(s.view(), "reused");
  }
  EXPECT_EQ(kyt::view(static_cast<const vbuf_t *>(nullptr)), "");
}
