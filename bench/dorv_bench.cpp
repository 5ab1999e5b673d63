// DORV frames and user data headers on the per-message path. The allocs_per_iter counter comes
// from counting every malloc the process makes while the loop runs.
//
//  - FrameEncode: a SENDMESSAGE of 20 options (addresses, hexadecimal text, numbers, a custom
//    option) encoded into a 4096-byte stack buffer, as dorv_send_operation does.
//  - FrameParse: the same frame parsed back from memory into a set that is emptied (its array
//    kept) after each round: every option is a new heap object with its text.
//  - FrameEncodeParse: both, one message's round trip.
//  - UdhConcat: udh_parse of a concatenation header into a structure that is reused, then
//    udh_generate into a stack buffer, as a splitting connector does per part.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>

#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/udh.h"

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

// Twenty options of a typical submission.
void fill(dorv_oh_t *oh) {
  dorv_option_add(oh, DORV_KEY_SOURCEADDR, "4670000000");
  dorv_option_addint(oh, DORV_KEY_SOURCEADDRTON, 1);
  dorv_option_addint(oh, DORV_KEY_SOURCEADDRNPI, 1);
  dorv_option_add(oh, DORV_KEY_DESTADDR, "46701234567");
  dorv_option_addint(oh, DORV_KEY_DESTADDRTON, 1);
  dorv_option_addint(oh, DORV_KEY_DESTADDRNPI, 1);
  dorv_option_add(oh, DORV_KEY_MESSAGE,
                  "Hello, this is a message of some eighty characters in length!!");
  dorv_option_add2(oh, DORV_KEY_UDH, "\x05\x00\x03\x2a\x02\x01", 6);
  dorv_option_addint(oh, DORV_KEY_DLR, 1);
  dorv_option_addint(oh, DORV_KEY_CHARCODE, 3);
  dorv_option_addint(oh, DORV_KEY_VP, 1440);
  dorv_option_add(oh, DORV_KEY_ROUTE, "smpp-out");
  dorv_option_addint(oh, DORV_KEY_PRIORITY, 0);
  dorv_option_addint(oh, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL);
  dorv_option_addint(oh, DORV_KEY_CONCATSMSREF, 42);
  dorv_option_addint(oh, DORV_KEY_CONCATSMSSEQ, 1);
  dorv_option_addint(oh, DORV_KEY_CONCATSMSMAX, 2);
  dorv_option_add(oh, DORV_KEY_BILLINGID, "campaign-2024-17");
  dorv_option_add(oh, DORV_KEY_SERVICETYPE, "CMT");
  dorv_option_add(oh, DORV_CUSTOM_OPTION, "tracking=a b&c");
}

struct Fixture {
  dorv_oh_t request;
  dorv_oh_t parsed;
  Fixture() {
    dorv_init_options();
    dorv_oh_init(&request, 20);
    fill(&request);
    dorv_oh_init(&parsed, 20);
  }
  ~Fixture() {
    dorv_oh_destroy(&parsed);
    dorv_oh_destroy(&request);
    dorv_options_shutdown();
  }
};

void BM_FrameEncode(benchmark::State &state) {
  Fixture f;
  const long before = allocations.load();
  for (auto _ : state) {
    kyt::StackVbuf<4096> frame;
    dorv_encode(DORV_OP_SENDMESSAGE, &f.request, frame.get());
    benchmark::DoNotOptimize(frame.data());
  }
  report(state, before);
}
BENCHMARK(BM_FrameEncode);

void BM_FrameParse(benchmark::State &state) {
  Fixture f;
  kyt::Vbuf frame;
  dorv_encode(DORV_OP_SENDMESSAGE, &f.request, frame.get());
  kyt::Vbuf chunk(frame.view().substr(1));
  const long before = allocations.load();
  for (auto _ : state) {
    dorv_process_chunk(chunk.get(), &f.parsed);
    benchmark::DoNotOptimize(f.parsed.noptions);
    dorv_oh_clear(&f.parsed);
  }
  report(state, before);
}
BENCHMARK(BM_FrameParse);

void BM_FrameEncodeParse(benchmark::State &state) {
  Fixture f;
  const long before = allocations.load();
  for (auto _ : state) {
    kyt::StackVbuf<4096> frame;
    dorv_encode(DORV_OP_SENDMESSAGE, &f.request, frame.get());
    vbuf_truncatehead(frame.get(), 1);  // what follows STX, as a batch holds it
    dorv_process_chunk(frame.get(), &f.parsed);
    benchmark::DoNotOptimize(f.parsed.noptions);
    dorv_oh_clear(&f.parsed);
  }
  report(state, before);
}
BENCHMARK(BM_FrameEncodeParse);

void BM_UdhConcat(benchmark::State &state) {
  const unsigned char header[] = {0x05, 0x00, 0x03, 0x2a, 0x02, 0x01};
  udh_t *udh = udh_create(0);
  int consumed = 0;
  const long before = allocations.load();
  for (auto _ : state) {
    udh = udh_parse(udh, header, &consumed, sizeof header);
    kyt::StackVbuf<260> out;
    udh_generate(udh, out.get());
    benchmark::DoNotOptimize(out.data());
  }
  report(state, before);
  udh_free(udh);
}
BENCHMARK(BM_UdhConcat);

}  // namespace
