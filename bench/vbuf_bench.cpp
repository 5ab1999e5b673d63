// Small appends on the hot paths: bytes, short strings, numbers up to 999 and hex bytes, into
// inline and lent storage, through the owning kyt::Vbuf as C++ code writes them (each iteration
// includes making and freeing the buffer). allocs_per_iter counts every malloc of the loop.
#include <benchmark/benchmark.h>

#include <kyt/vbuftype.h>
#include "allocs.h"
#include "foundation/vbuf.h"

namespace {

// Inline storage: a line of up to 14 bytes.
void BM_InlineSmallAppends(benchmark::State &state) {
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    kyt::Vbuf b;
    vbuf_append2(b.get(), "ab", 2);
    vbuf_appendbyte(b.get(), ':');
    vbuf_appendint0(b.get(), 7, 2);
    vbuf_appendint(b.get(), 999);
    vbuf_appendhex2(b.get(), "\xfe\x01", 2);
    benchmark::DoNotOptimize(b.data());
  }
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
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    kyt::StackVbuf<256> b;
    append_fields(b.get());
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_LentSmallAppends);

// For comparison: the same pieces into a heap buffer that starts inline and grows.
void BM_GrowingAppends(benchmark::State &state) {
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    kyt::Vbuf b;
    append_fields(b.get());
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_GrowingAppends);

void BM_AppendInt(benchmark::State &state) {
  const int64_t v = state.range(0);
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    kyt::StackVbuf<64> b;
    vbuf_appendint0(b.get(), v, -1);
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_AppendInt)->Arg(7)->Arg(42)->Arg(999)->Arg(123456789);

}  // namespace
