// Character-set conversions of message texts: 160 characters (one SMS) and 1,000 characters (a
// long concatenated message). The source is Latin text with a few extension characters, so every
// conversion runs on text that fits all three charsets. The output buffer is reused, so the figures
// are the conversion itself; allocs_per_iter counts what one conversion allocates.
#include <benchmark/benchmark.h>

#include <string>

#include <kyt/memory.h>
#include <kyt/vbuftype.h>
#include "allocs.h"
#include "foundation/vbuf.h"
#include "foundation/xstring.h"

namespace {

std::string text_in(int chars, int charset) {
  const std::string pattern = "Hello {world}, meet me at 10:30 near the caf\xC3\xA9 [gate 5]. ";
  std::string utf8;
  vbuf_t *probe =
      xstrcharset(pattern.data(), static_cast<int>(pattern.size()), CHARSET_UTF8, CHARSET_UCS2);
  const int pattern_chars = static_cast<int>(probe->len / 2);
  vbuf_destroy(probe);
  for (int n = 0; n < chars; n += pattern_chars) utf8 += pattern;
  // Cut at a character boundary: the pattern's only multi-byte character is "é".
  vbuf_t *ucs2 =
      xstrcharset(utf8.data(), static_cast<int>(utf8.size()), CHARSET_UTF8, CHARSET_UCS2);
  vbuf_t *out = xstrcharset(ucs2->ptr, chars * 2, CHARSET_UCS2, charset);
  std::string s(kyt::view(out));
  vbuf_destroy(ucs2);
  vbuf_destroy(out);
  return s;
}

void convert(benchmark::State &state, int from, int to) {
  const std::string in = text_in(static_cast<int>(state.range(0)), from);
  kyt::Vbuf out;
  vbuf_ensure(out.get(), 4096);
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    out.clear();
    xstrcharset2(in.data(), static_cast<int>(in.size()), from, to, out.get());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

void BM_GsmToUcs2(benchmark::State &s) { convert(s, CHARSET_GSM, CHARSET_UCS2); }
void BM_GsmToUtf8(benchmark::State &s) { convert(s, CHARSET_GSM, CHARSET_UTF8); }
void BM_Utf8ToGsm(benchmark::State &s) { convert(s, CHARSET_UTF8, CHARSET_GSM); }
void BM_Utf8ToUcs2(benchmark::State &s) { convert(s, CHARSET_UTF8, CHARSET_UCS2); }
void BM_Ucs2ToUtf8(benchmark::State &s) { convert(s, CHARSET_UCS2, CHARSET_UTF8); }
void BM_Ucs2ToGsm(benchmark::State &s) { convert(s, CHARSET_UCS2, CHARSET_GSM); }

void BM_ShrinkUcs2ToGsm(benchmark::State &state) {
  const std::string in = text_in(static_cast<int>(state.range(0)), CHARSET_UCS2);
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    char *out = nullptr;
    int len = 0, code = 0;
    xstrshrink(in.data(), static_cast<int>(in.size()), &out, &len, CHARSET_GSM, &code);
    benchmark::DoNotOptimize(out);
    ovk_free(out);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_GsmToUcs2)->Arg(160)->Arg(1000);
BENCHMARK(BM_GsmToUtf8)->Arg(160)->Arg(1000);
BENCHMARK(BM_Utf8ToGsm)->Arg(160)->Arg(1000);
BENCHMARK(BM_Utf8ToUcs2)->Arg(160)->Arg(1000);
BENCHMARK(BM_Ucs2ToUtf8)->Arg(160)->Arg(1000);
BENCHMARK(BM_Ucs2ToGsm)->Arg(160)->Arg(1000);
BENCHMARK(BM_ShrinkUcs2ToGsm)->Arg(160)->Arg(1000);
