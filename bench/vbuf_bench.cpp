// Small appends on the hot paths: bytes, short strings, numbers up to 999 and hex bytes, into
// inline and lent storage. The allocs_per_iter counter comes from counting every malloc the
// process makes while the loop runs.
#include <benchmark/benchmark.h>
#include <kyt/vbuftype.h>

#include <atomic>
#include <cstddef>

namespace {
std::atomic<long> allocations{0};
}

// Sanitizer builds compile the benchmarks only to keep them building; their runtimes own malloc.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_calloc(size_t, size_t);

extern "C" void *malloc(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void *realloc(void *p, size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
extern "C" void *calloc(size_t c, size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(c, n);
}
#endif

namespace {

void report(benchmark::State &state, long before) {
  state.counters["allocs_per_iter"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

// Inline storage: a line of up to 14 bytes.
void BM_InlineSmallAppends(benchmark::State &state) {
  const long before = allocations.load();
  for (auto _ : state) {
    vbuf_t b;
    vbuf_init0(&b);
    vbuf_append2(&b, "ab", 2);
    vbuf_appendbyte(&b, ':');
    vbuf_appendint0(&b, 7, 2);
    vbuf_appendint(&b, 999);
    vbuf_appendhex2(&b, "\xfe\x01", 2);
    benchmark::DoNotOptimize(b.ptr);
    vbuf_freeptr(&b);
  }
  report(state, before);
}
BENCHMARK(BM_InlineSmallAppends);

// Twenty small fields, as a protocol encoder writes them.
void append_fields(vbuf_t *b) {
  for (int i = 0; i < 20; i++) {
    vbuf_append2(b, "key=", 4);
    vbuf_appendint(b, i * 37 % 1000);
    vbuf_appendhex2(b, "\x2a", 1);
    vbuf_appendbyte(b, ';');
  }
}

// Lent stack storage: a 256-byte scratch line built from many small pieces.
void BM_LentSmallAppends(benchmark::State &state) {
  char stack[256];
  const long before = allocations.load();
  for (auto _ : state) {
    vbuf_t b;
    vbuf_initbuf(&b, stack, sizeof stack);
    append_fields(&b);
    benchmark::DoNotOptimize(b.ptr);
    vbuf_freeptr(&b);
  }
  report(state, before);
}
BENCHMARK(BM_LentSmallAppends);

// For comparison: the same pieces into a heap buffer that starts inline and grows.
void BM_GrowingAppends(benchmark::State &state) {
  const long before = allocations.load();
  for (auto _ : state) {
    vbuf_t b;
    vbuf_init0(&b);
    append_fields(&b);
    benchmark::DoNotOptimize(b.ptr);
    vbuf_freeptr(&b);
  }
  report(state, before);
}
BENCHMARK(BM_GrowingAppends);

void BM_AppendInt(benchmark::State &state) {
  char stack[64];
  const int64_t v = state.range(0);
  for (auto _ : state) {
    vbuf_t b;
    vbuf_initbuf(&b, stack, sizeof stack);
    vbuf_appendint0(&b, v, -1);
    benchmark::DoNotOptimize(b.ptr);
  }
}
BENCHMARK(BM_AppendInt)->Arg(7)->Arg(42)->Arg(999)->Arg(123456789);

}  // namespace
