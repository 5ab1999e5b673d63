// DORV frames and user data headers on the per-message path; allocs_per_iter counts every malloc
// of the loop (allocs.h).
//
//  - FrameEncode: a SENDMESSAGE of 20 options (addresses, hexadecimal text, numbers, a custom
//    option) encoded into a 4096-byte stack buffer, as dorv_send_operation does.
//  - FrameParse: the same frame parsed back from memory into a set that is emptied (its array
//    kept) after each round: every option is a new heap object with its text.
//  - FrameEncodeParse: both, one message's round trip.
//  - UdhConcat: udh_parse of a concatenation header into a structure that is reused, then
//    udh_generate into a stack buffer, as a splitting connector does per part.
#include <benchmark/benchmark.h>

#include "allocs.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/udh.h"

namespace {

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
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    kyt::StackVbuf<4096> frame;
    dorv_encode(DORV_OP_SENDMESSAGE, &f.request, frame.get());
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_FrameEncode);

void BM_FrameParse(benchmark::State &state) {
  Fixture f;
  kyt::Vbuf frame;
  dorv_encode(DORV_OP_SENDMESSAGE, &f.request, frame.get());
  kyt::Vbuf chunk(frame.view().substr(1));
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    dorv_process_chunk(chunk.get(), &f.parsed);
    benchmark::DoNotOptimize(f.parsed.noptions);
    dorv_oh_clear(&f.parsed);
  }
}
BENCHMARK(BM_FrameParse);

void BM_FrameEncodeParse(benchmark::State &state) {
  Fixture f;
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    kyt::StackVbuf<4096> frame;
    dorv_encode(DORV_OP_SENDMESSAGE, &f.request, frame.get());
    vbuf_truncatehead(frame.get(), 1);  // what follows STX, as a batch holds it
    dorv_process_chunk(frame.get(), &f.parsed);
    benchmark::DoNotOptimize(f.parsed.noptions);
    dorv_oh_clear(&f.parsed);
  }
}
BENCHMARK(BM_FrameEncodeParse);

void BM_UdhConcat(benchmark::State &state) {
  const unsigned char header[] = {0x05, 0x00, 0x03, 0x2a, 0x02, 0x01};
  udh_t *udh = udh_create(0);
  int consumed = 0;
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    udh = udh_parse(udh, header, &consumed, sizeof header);
    kyt::StackVbuf<260> out;
    udh_generate(udh, out.get());
    benchmark::DoNotOptimize(out.data());
  }
  udh_free(udh);
}
BENCHMARK(BM_UdhConcat);

}  // namespace
